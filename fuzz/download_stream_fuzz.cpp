// The download-stream tokenizer and its three readers on arbitrary bytes,
// fed in pieces whose sizes come from the input. Checks: no crash, no
// exception other than a malformed stream, and no file written anywhere but
// below the destination folder.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "model/elements/DeviceElements.h"
#include "model/stream/DownloadStreamReaders.h"
#include "model/stream/MultipartStream.h"

namespace {

namespace fsys = std::filesystem;
using namespace quillon;

class Discard : public stream::MultipartListener {
  public:
    void partBegin(const stream::PartHeaders& headers) override { count += headers.size(); }
    void partData(std::string_view bytes) override {
        if (bytes.empty()) abort();  // the parser never reports an empty piece
        count += bytes.size();
    }
    void partEnd() override {}
    void streamEnd() override {}
    std::size_t count = 0;
};

const fsys::path& root() {
    static const fsys::path folder = [] {
        std::string pattern = (fsys::temp_directory_path() / "qn-stream-fuzz-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) abort();
        return fsys::path(pattern);
    }();
    return folder;
}

// Feeds the stream in pieces of 1 to 64 bytes as the first byte says.
template <class Feed>
void feedAll(std::string_view input, std::size_t step, Feed&& feed) {
    for (std::size_t i = 0; i < input.size(); i += step) feed(input.substr(i, step));
}

void run(stream::DownloadStreamReader& reader, std::string_view input, std::size_t step) {
    try {
        feedAll(input, step, [&](std::string_view piece) { reader.consume(piece); });
        reader.finish();
    } catch (const stream::MalformedStreamException&) {
        reader.abandon();
    }
}

// Every entry below the fuzzing root lies in the destination folder.
void checkConfined(const fsys::path& destination) {
    for (const auto& entry : fsys::directory_iterator(root())) {
        if (entry.path() != destination) abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t step = 1 + data[0] % 64;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

    Discard discard;
    stream::MultipartStreamParser parser(discard);
    try {
        feedAll(input, step, [&](std::string_view piece) { parser.feed(piece); });
        parser.finish();
    } catch (const stream::MalformedStreamException&) {
    }

    const fsys::path destination = root() / "dest";
    fsys::create_directories(destination);
    RestoreElement element;
    element.destinationPath = destination.string();
    // The second byte picks the restore level.
    switch (size > 1 ? data[1] % 3 : 0) {
        case 1:
            element.devicePath = "/home/u";
            break;
        case 2:
            element.devicePath = "/home/u";
            element.fileName = "chosen.txt";
            break;
        default:
            break;
    }
    {
        stream::ChunkStreamReader chunks(element.destinationPath, element);
        run(chunks, input, step);
        stream::WholeFileStreamReader whole(element.destinationPath, element);
        run(whole, input, step);
        stream::SyncStreamReader sync(fs::SyncRoot(destination, "d"), {});
        run(sync, input, step);
    }
    checkConfined(destination);
    std::error_code ec;
    fsys::remove_all(destination, ec);
    return 0;
}
