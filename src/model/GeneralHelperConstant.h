#pragma once
// General constants of the agent: media types, log prefixes, folder and file
// names, and the media extension lists handed to the media crawl.

#include <array>
#include <string_view>

namespace quillon {

struct GeneralHelperConstant {
    GeneralHelperConstant() = delete;

    static constexpr int MEDIA_TYPE_PICTURE = 0;
    static constexpr int MEDIA_TYPE_VIDEO = 1;
    static constexpr int MEDIA_TYPE_MUSIC = 2;
    static constexpr int MEDIA_TYPE_UNKNOWN = 3;

    // Prefixes of log lines about failures.
    static constexpr const char* EXCEPTION = "Exception";
    static constexpr const char* IOEXCEPTION = "IOException";
    static constexpr const char* ILLEGALTHREADSTATEEXCEPTION = "IllegalThreadStateException";
    static constexpr const char* INTERRUPTEDEXCEPTION = "InterruptedException";

    static constexpr const char* FOLDER_MUSIC = "Music";
    static constexpr const char* FOLDER_VIDEOS = "videos";
    static constexpr const char* FOLDER_PICTURES = "Pictures";
    // The sync folder's name.
    static constexpr const char* FOLDER_CORVANA = "Corvana";

    // Media type names of the media crawl.
    static constexpr const char* SYNC_MUSIC = "Music";
    static constexpr const char* SYNC_PICTURES = "Picture";
    static constexpr const char* SYNC_VIDEOS = "Video";

    static constexpr const char* PATH_SEPARATOR_ANDROID = "/";
    static constexpr const char* PATH_SEPARATOR_WINDOWS = "\\";

    static constexpr const char* CLOUD_NAME_FILE = "cloudName";
    // Prefix of the agent's temporary files.
    static constexpr const char* CORVANA_TEMP_FILENAME = ".cvsdn";
    static constexpr const char* CORVANA_CHUNK_FOLDERNAME = "cvchnkz";
    static constexpr const char* CORVANA_OLD_CHUNK_FOLDERNAME = "CHUNK";
    static constexpr const char* APP_DATA = "AppData";
    static constexpr const char* ROAMING = "Roaming";
    // The command-line word of a silent registration.
    static constexpr const char* SILENT = "silent";

    // Extension lists, lower case and without dots. The music list has "acc"
    // (not "aac"), and "gif" is both a video and a picture extension; the
    // media crawl has always matched on these lists as they are.
    static constexpr std::array<std::string_view, 9> supportedExtensionsForMusic{"mp3", "acc", "mp1", "mp2", "wma",
                                                                                 "pcm", "wav", "raw", "mpc"};
    static constexpr std::array<std::string_view, 13> supportedExtensionsForVideos{
        "flv", "avi", "3gp", "gif", "dat", "mkv", "wmv", "mpg", "mpeg", "mp4", "mov", "ogg", "fla"};
    static constexpr std::array<std::string_view, 22> supportedExtensionsForPictures{
        "jpeg", "yuv", "gif", "bmp", "pix", "dpx", "exr", "jpg",  "pam", "pbm", "pcx",
        "pgm",  "pic", "png", "ppm", "ptx", "sgi", "ras", "tiff", "tga", "xbm", "xwd"};
};

}  // namespace quillon
