#pragma once
// Another user's move on a transfer's part folder: when the named checkpoint
// is passed (the first time), the part folder is renamed aside and a link to
// a folder of the transfer's owner takes its name. That folder ("theirs")
// holds "0" and "keep.txt"; whether it is still as it was, and whether its
// content went anywhere, is for the test to ask. The link and that folder go
// with the object.

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>

#include "model/Checkpoints.h"
#include "model/MD5Generator.h"
#include "platform/Log.h"
#include "support/TempDir.h"

namespace quillon::testing {

class PartFolderSwap {
  public:
    // The points of a split upload, in their order.
    static constexpr const char* MADE = "partFolder.made";
    static constexpr const char* BEFORE_SPLIT = "partFolder.beforeSplit";
    static constexpr const char* BEFORE_LIST = "partFolder.beforeList";
    static constexpr const char* BEFORE_SEND = "partFolder.beforeSend";
    static constexpr const char* BEFORE_REMOVE = "partFolder.beforeRemove";

    // `folder`: the part folder's path; `theirs`: the folder the link points
    // to (made here, mode 0700).
    PartFolderSwap(const std::filesystem::path& folder, const std::filesystem::path& theirs, const char* checkpoint) {
        std::filesystem::create_directories(theirs);
        writeFile(theirs / "0", "their file named like a part");
        writeFile(theirs / "keep.txt", "their file to keep");
        ::chmod(theirs.c_str(), 0700);
        theirs_ = theirs;
        before_ = contentOf(theirs);
        state().folder = folder;
        state().theirs = theirs;
        state().swapped = false;
        Checkpoints::setKillAction(&swap);
        Checkpoints::arm(std::string(checkpoint) + ":1");
    }
    ~PartFolderSwap() {
        Checkpoints::disarm();
        Checkpoints::setKillAction(nullptr);
        undo();
        std::error_code ec;
        std::filesystem::remove_all(theirs_, ec);
    }
    PartFolderSwap(const PartFolderSwap&) = delete;
    PartFolderSwap& operator=(const PartFolderSwap&) = delete;

    bool swapped() const { return state().swapped; }
    // The linked folder holds what it held, and nothing more.
    bool theirsUnchanged() const { return contentOf(theirs_) == before_; }
    // Whether a body of this MD5 is one of their files.
    bool isTheirs(const std::string& md5) const {
        for (const auto& [name, content] : before_)
            if (MD5Generator::generateMD5OfString(content) == md5) return true;
        return false;
    }
    // Warnings (and worse) of the log that name the part folder.
    int warningsNamingTheFolder(const logging::Capture& logs) const {
        int n = 0;
        for (const auto& line : logs.lines())
            if (line.level >= spdlog::level::warn && line.text.find(state().folder.string()) != std::string::npos) ++n;
        return n;
    }
    // The link goes (the part folder moved aside stays).
    void undo() const {
        std::error_code ec;
        if (std::filesystem::is_symlink(state().folder, ec)) std::filesystem::remove(state().folder, ec);
    }

  private:
    struct State {
        std::filesystem::path folder;
        std::filesystem::path theirs;
        std::atomic<bool> swapped{false};
    };
    static State& state() {
        static State s;
        return s;
    }
    static void swap(std::string_view) {
        State& s = state();
        std::error_code ec;
        std::filesystem::rename(s.folder, s.folder.string() + ".aside", ec);
        if (ec) return;
        std::filesystem::create_directory_symlink(s.theirs, s.folder, ec);
        s.swapped = !ec;
    }
    static std::map<std::string, std::string> contentOf(const std::filesystem::path& folder) {
        std::map<std::string, std::string> out;
        std::error_code ec;
        for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
            out[it->path().filename().string()] = readFile(it->path());
        return out;
    }

    std::filesystem::path theirs_;
    std::map<std::string, std::string> before_;
};

}  // namespace quillon::testing
