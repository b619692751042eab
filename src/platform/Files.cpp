/*
 * Reads and replaces whole files and turns paths into file addresses. A write goes to a hidden
 * temporary file beside the target, which is then renamed over it, so a reader sees the old
 * content or the new, never a part. Each successful write ends by sweeping its folder for old
 * temporaries, recognized by the name pattern that the writer itself uses. Failures of reading and
 * writing are thrown as std::system_error, while the sweep ignores its own.
 */
#include "platform/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "platform/UniqueFd.h"

namespace quillon::platform {

namespace {

// Reads errno, so nothing that may change it can come between the failed call and this one;
// callers that clean up first save and restore it.
[[noreturn]] void fail(const std::string& what, const std::filesystem::path& file) {
    throw std::system_error(errno, std::generic_category(), what + " " + file.string());
}

constexpr std::string_view kTemporaryMark = ".tmp-";
constexpr std::size_t kTemporarySuffix = 6;  // the XXXXXX that mkstemp fills in

// Matches the names writeFileAtomically makes: a dot, the file name, the mark and six letters or
// digits. The shortest match has 13 characters, such as ".a.tmp-Ab12Cd".
bool isOurTemporaryName(std::string_view name) {
    if (name.size() < 1 + kTemporaryMark.size() + kTemporarySuffix + 1 || name.front() != '.') return false;
    std::string_view mark = name.substr(name.size() - kTemporarySuffix - kTemporaryMark.size(), kTemporaryMark.size());
    if (mark != kTemporaryMark) return false;
    for (char c : name.substr(name.size() - kTemporarySuffix)) {
        const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alnum) return false;
    }
    return true;
}

}  // namespace

// A folder that cannot be opened gives 0. Each entry has its own error code, so one that cannot be
// examined is skipped without ending the walk.
std::size_t removeStaleTemporaries(const std::filesystem::path& folder, std::chrono::seconds minimumAge) {
    namespace fs = std::filesystem;
    std::size_t removed = 0;
    std::error_code ec;
    const auto now = fs::file_time_type::clock::now();
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& path = it->path();
        std::error_code entryError;
        if (!isOurTemporaryName(path.filename().string())) continue;
        // is_regular_file follows links, so a link to a file has to be excluded separately.
        if (!it->is_regular_file(entryError) || it->is_symlink(entryError)) continue;
        const auto changed = fs::last_write_time(path, entryError);
        // The age limit spares a temporary that another writer may still be filling.
        if (entryError || now - changed < minimumAge) continue;
        // Counts only files this call removed; one that another sweep took first gives false.
        if (fs::remove(path, entryError)) ++removed;
    }
    return removed;
}

void writeFileAtomically(const std::filesystem::path& file, std::string_view bytes, mode_t mode,
                         Durability durability) {
    const bool durable = durability == Durability::Durable;
    std::filesystem::path dir = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
    // The temporary shares the target's folder because rename works only within one file system.
    // For "settings.xml" the pattern is ".settings.xml.tmp-XXXXXX".
    std::string tmpl = (dir / ("." + file.filename().string() + ".tmp-XXXXXX")).string();
    // mkstemp writes the chosen letters into tmpl, which from here on names the real file.
    UniqueFd fd(::mkstemp(tmpl.data()));
    if (fd.get() < 0) fail("cannot create a temporary file for", file);
    auto cleanup = [&] { ::unlink(tmpl.c_str()); };
    // mkstemp creates the file for its owner alone; fchmod sets the wanted mode exactly,
    // unaffected by the umask.
    if (::fchmod(fd.get(), mode) != 0) {
        int e = errno;
        cleanup();
        errno = e;
        fail("cannot set the mode of", file);
    }
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    // write may take fewer bytes than asked, so the loop goes on from where it stopped; an
    // interrupted call is simply repeated.
    while (left > 0) {
        ssize_t n = ::write(fd.get(), p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int e = errno;
            cleanup();
            errno = e;
            fail("cannot write", file);
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    // close is checked because some file systems report a failed write only there. The sync must
    // come before the rename, or a crash could leave the new name with incomplete content.
    if ((durable && ::fsync(fd.get()) != 0) || fd.close() != 0) {
        int e = errno;
        cleanup();
        errno = e;
        fail("cannot flush", file);
    }
    if (::rename(tmpl.c_str(), file.c_str()) != 0) {
        int e = errno;
        cleanup();
        errno = e;
        fail("cannot replace", file);
    }
    // Make the rename itself durable.
    if (durable) {
        // The new content is already in place, so a failure here is not reported.
        UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dirFd.get() >= 0) ::fsync(dirFd.get());
    }
    // Every folder written into this way is cleared of what a killed writer
    // left there, by the same rule (start-up also sweeps the settings folder).
    removeStaleTemporaries(dir);
}

// Reads until end of file without asking for the size first, so a file that grows meanwhile or
// reports no size is still read. An empty file gives an empty text.
std::string readWholeFile(const std::filesystem::path& file) {
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) fail("cannot open", file);
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("cannot read", file);
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

std::string percentEncoded(std::string_view text, std::string_view keptPunctuation) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        // Without the unsigned type, a byte above 127 could be negative and index HEX out of
        // range.
        const auto byte = static_cast<unsigned char>(c);
        const bool keep = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                          (byte >= '0' && byte <= '9') || keptPunctuation.find(c) != std::string_view::npos;
        if (keep) {
            out += c;
        } else {
            out += '%';
            // One digit for each half of the byte: a blank, 0x20, gives "%20", and the two bytes
            // of "é" give "%C3%A9".
            out += HEX[byte >> 4];
            out += HEX[byte & 0xf];
        }
    }
    return out;
}

std::string fileUrlOf(std::string_view absolutePath) {
    return "file://" + percentEncoded(absolutePath, "-._~/");
}

}  // namespace quillon::platform
