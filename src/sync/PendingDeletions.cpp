#include "sync/PendingDeletions.h"

#include <string>
#include <string_view>
#include <system_error>

#include "platform/Files.h"
#include "platform/Log.h"

namespace quillon {

namespace {

constinit const logging::FileLogger pendingDeletionsLog{"SyncJob"};

// Each entry is four fields, each ended by a NUL byte (no path or name holds
// one): the mini-cloud id, the folder path, the name, and "1" for a folder or
// "0" for a file.
constexpr std::size_t kFields = 4;

}  // namespace

std::vector<FileTO> PendingDeletions::read() const {
    std::vector<FileTO> out;
    std::error_code ec;
    if (!std::filesystem::exists(record_, ec)) return out;
    std::string text;
    try {
        text = platform::readWholeFile(record_);
    } catch (const std::system_error& e) {
        pendingDeletionsLog()->error("The deletions waiting in {} cannot be read: {}", record_.string(), e.what());
        return out;
    }
    std::vector<std::string_view> fields;
    std::size_t from = 0;
    for (std::size_t end = text.find('\0'); end != std::string::npos; end = text.find('\0', from)) {
        fields.emplace_back(text.data() + from, end - from);
        from = end + 1;
    }
    if (from != text.size() || fields.size() % kFields != 0)
        pendingDeletionsLog()->error("The record {} ends with an incomplete entry; it is left out", record_.string());
    for (std::size_t i = 0; i + kFields <= fields.size(); i += kFields) {
        FileTO f;
        f.miniCloudId = std::string(fields[i]);
        f.abstractFilePath = std::string(fields[i + 1]);
        f.fileName = std::string(fields[i + 2]);
        f.isFolder = fields[i + 3] == "1";
        out.push_back(std::move(f));
    }
    return out;
}

void PendingDeletions::write(const std::vector<FileTO>& entries) const {
    if (entries.empty()) {
        std::error_code ec;
        std::filesystem::remove(record_, ec);
        if (ec) throw std::system_error(ec, "remove " + record_.string());
        return;
    }
    std::string text;
    for (const FileTO& f : entries) {
        for (const Text* field : {&f.miniCloudId, &f.abstractFilePath, &f.fileName}) {
            text += orEmpty(*field);
            text += '\0';
        }
        text += f.isFolder ? "1" : "0";
        text += '\0';
    }
    platform::writeFileAtomically(record_, text);
}

}  // namespace quillon
