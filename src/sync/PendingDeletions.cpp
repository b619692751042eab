/*
 * Keeps the list of deletions still to apply in one record file, as a flat run of NUL-ended
 * fields. Writing replaces the whole record, or removes it when the list is empty, and reading
 * rebuilds the entries from it. An unreadable or damaged record costs only log warnings and the
 * entries concerned, while a failed removal is thrown to the caller.
 */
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
    // The link itself is examined, not its target, so a link to a regular file is refused below
    // too.
    const auto status = std::filesystem::symlink_status(record_, ec);
    if (!std::filesystem::exists(status)) return out;
    // Said, so the user learns why a file deleted elsewhere stays here.
    if (!std::filesystem::is_regular_file(status)) {
        pendingDeletionsLog()->warn(
            "The record {} of deletions still to apply is not a file (a folder or a link in its place): the "
            "deletions it held are forgotten, and those files stay here",
            record_.string());
        return out;
    }
    std::string text;
    try {
        text = platform::readWholeFile(record_);
    } catch (const std::system_error& e) {
        pendingDeletionsLog()->warn(
            "The record {} of deletions still to apply cannot be read ({}): the deletions it "
            "held are forgotten, and those files stay here",
            record_.string(), e.what());
        return out;
    }
    // These views point into `text`, which must stay unchanged until the entries are copied out.
    std::vector<std::string_view> fields;
    std::size_t from = 0;
    // Only ended fields are collected. "7", "/a", "b", "0", each with its NUL, make 9 bytes and
    // leave `from` at 9, the text's size; a cut-off tail leaves it short.
    for (std::size_t end = text.find('\0'); end != std::string::npos; end = text.find('\0', from)) {
        fields.emplace_back(text.data() + from, end - from);
        from = end + 1;
    }
    if (from != text.size() || fields.size() % kFields != 0)
        pendingDeletionsLog()->warn(
            "The record {} of deletions still to apply ends with an incomplete entry: that deletion is forgotten, "
            "and its file stays here",
            record_.string());
    std::size_t garbled = 0;
    // Six fields yield one entry; the two left over are ignored.
    for (std::size_t i = 0; i + kFields <= fields.size(); i += kFields) {
        // An empty mini-cloud id is accepted; only the path and name must be filled.
        if (fields[i + 1].empty() || fields[i + 2].empty() || (fields[i + 3] != "0" && fields[i + 3] != "1")) {
            ++garbled;
            continue;
        }
        FileTO f;
        f.miniCloudId = std::string(fields[i]);
        f.abstractFilePath = std::string(fields[i + 1]);
        f.fileName = std::string(fields[i + 2]);
        f.isFolder = fields[i + 3] == "1";
        out.push_back(std::move(f));
    }
    if (garbled > 0)
        pendingDeletionsLog()->warn(
            "The record {} of deletions still to apply holds {} damaged entries: those deletions are forgotten, "
            "and their files stay here",
            record_.string(), garbled);
    return out;
}

void PendingDeletions::write(const std::vector<FileTO>& entries) const {
    if (entries.empty()) {
        std::error_code ec;
        // A record that is already gone is no error here, so clearing twice works.
        std::filesystem::remove(record_, ec);
        if (ec) throw std::system_error(ec, "remove " + record_.string());
        return;
    }
    std::string text;
    for (const FileTO& f : entries) {
        for (const Text* field : {&f.miniCloudId, &f.abstractFilePath, &f.fileName}) {
            text += orEmpty(*field);
            // Added even after an empty field, since the reader tells fields apart by position
            // alone.
            text += '\0';
        }
        text += f.isFolder ? "1" : "0";
        text += '\0';
    }
    platform::writeFileAtomically(record_, text);
}

}  // namespace quillon
