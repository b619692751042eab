/*
 * Runs one support request from start to end: it claims a process-wide flag, flushes the logs,
 * sends a first message describing the log files, keeps the request ID that comes back, then zips
 * the logs and uploads them. The upload step is reached only after the first message succeeded and
 * gave an ID. Flag, ID and client live in one State object shared by all threads. Scope guards
 * delete the archive and clear the flag on every way out, so a failed request does not block the
 * next one.
 */
#include "status/SupportHelper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

#include "api/SupportAdapter.h"
#include "model/Guarded.h"
#include "platform/Faults.h"
#include "platform/Log.h"
#include "platform/Platform.h"
#include "platform/UniqueFd.h"
#include "settings/SettingHelper.h"

namespace quillon {

namespace {

constinit const logging::FileLogger supportHelperLog{"SupportHelper"};

// The agent's request client.
class AdapterSupportClient final : public SupportClient {
  public:
    explicit AdapterSupportClient(const Text& keystorePath) : adapter_(orEmpty(keystorePath)) {}
    bool sendSupportMessage(const std::string& cloudName, const NewSupportElement& document,
                            const std::string& serverAddress) override {
        return adapter_.sendSupportMessage(cloudName, document, serverAddress);
    }
    Text getRequestID() const override { return adapter_.getRequestID(); }
    bool sendSupportLogsNew(const std::filesystem::path& archive, const Text& cloudName, const Text& userName,
                            const std::string& serverAddress) override {
        return adapter_.sendSupportLogsNew(archive, cloudName, userName, serverAddress);
    }

  private:
    SupportAdapter adapter_;
};

// Each member has its own protection: initiated is atomic, requestId sits in a Guarded, and client
// may be touched only with clientMutex held.
struct State {
    std::atomic<bool> initiated{false};
    Guarded<Text> requestId;
    std::mutex clientMutex;
    std::shared_ptr<SupportClient> client;
};

State& state() {
    static State s;
    return s;
}

// Builds the default client on first use, under the lock so that two threads cannot build two. The
// key-store path is read at that moment; a later change of the setting is seen only after
// resetClient(). The caller gets its own shared_ptr, so replacing the client does not destroy one
// that is still sending.
std::shared_ptr<SupportClient> client() {
    State& s = state();
    std::lock_guard lock(s.clientMutex);
    if (!s.client) s.client = std::make_shared<AdapterSupportClient>(SettingHelper::getKeystorePath());
    return s.client;
}

std::filesystem::path productFolder() {
    return std::filesystem::path(orEmpty(SettingHelper::getCorvanaQuillonAppDataFolderUrl()));
}

std::filesystem::path archivePath() {
    return productFolder() / SupportHelper::ARCHIVE_NAME;
}

// Removes the archive (a file, or a link, never what a link points to).
void removeArchive(const std::filesystem::path& archive) {
    // The error_code overload reports a failure instead of throwing, which matters because this
    // also runs from ScopeExit's destructor. An archive that is already gone is not an error.
    std::error_code ec;
    std::filesystem::remove(archive, ec);
    if (ec) supportHelperLog()->error("Could not delete {}: {}", archive.string(), ec.message());
}

// Runs the action when it goes out of scope (every way out).
template <class Action>
class ScopeExit {
  public:
    explicit ScopeExit(Action action) : action_(std::move(action)) {}
    ~ScopeExit() { action_(); }
    // Not copyable, since a copy would run the action a second time.
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;

  private:
    Action action_;
};

}  // namespace

// Both the list sent to the server and the archive are built from these names, so a change here
// affects both.
const std::vector<std::string>& SupportHelper::logFileNames() {
    static const std::vector<std::string> names{"Quillon.debug", "Quillon.warn", "Quillon.error", "Quillon.info"};
    return names;
}

Text SupportHelper::getSupportRequestId() {
    return state().requestId.get();
}

void SupportHelper::setSupportRequestId(Text id) {
    state().requestId.set(std::move(id));
}

bool SupportHelper::isSupportRequestInitiated() {
    return state().initiated.load();
}

void SupportHelper::setSupportRequestInitiated(bool initiated) {
    state().initiated.store(initiated);
}

// A null pointer has the same effect as resetClient(): the next request builds the default client.
void SupportHelper::setClient(std::shared_ptr<SupportClient> c) {
    std::lock_guard lock(state().clientMutex);
    state().client = std::move(c);
}

void SupportHelper::resetClient() {
    std::lock_guard lock(state().clientMutex);
    state().client.reset();
}

std::vector<LogFileInfoElement> SupportHelper::getLogFileInfo() {
    std::vector<LogFileInfoElement> list;
    const std::filesystem::path folder = productFolder();
    for (const std::string& name : logFileNames()) {
        LogFileInfoElement info;
        info.filename = name;
        struct ::stat st {};
        const std::string path = (folder / name).string();
        // stat follows links, so a link to a regular file counts; a folder with a log's name is
        // reported like a missing file.
        if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            // Seconds are widened to 64 bits before the multiplication, and nanoseconds are cut to
            // whole milliseconds: 1700000000 s and 123456789 ns give 1700000000123.
            const std::int64_t millis =
                static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
            info.size = std::to_string(static_cast<std::int64_t>(st.st_size));
            info.lastModified = std::to_string(millis);
        } else {
            info.size = "0";
            info.lastModified = "0";
        }
        list.push_back(std::move(info));
    }
    return list;
}

// Only registers the file with the archive: libzip reads the contents in zip_close, so the file
// must still be there then. True also covers a file that was skipped, so the result does not tell
// whether an entry was added.
bool SupportHelper::addEntryToZip(const std::filesystem::path& file, zip* archive) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) return true;  // nothing to add
    const auto size = std::filesystem::file_size(file, ec);
    if (ec) return true;  // gone in between
    // The bytes the file holds now: lines written later stay out of the entry.
    zip_source_t* source = zip_source_file(archive, file.c_str(), 0, static_cast<zip_int64_t>(size));
    if (source == nullptr) {
        supportHelperLog()->error("IOException while entering to zip {}", zip_strerror(archive));
        return false;
    }
    const std::string name = file.filename().string();
    // On success the archive owns the source and frees it; on failure it still belongs to this
    // method, hence the zip_source_free below.
    if (zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE) < 0) {
        supportHelperLog()->error("IOException while entering to zip {}", zip_strerror(archive));
        zip_source_free(source);
        return false;
    }
    return true;
}

std::optional<std::filesystem::path> SupportHelper::compressLogs() {
    const std::filesystem::path folder = productFolder();
    const std::filesystem::path archivePathName = archivePath();
    std::error_code ec;
    // symlink_status looks at the link itself, so even a link whose target is gone is found and
    // removed. Left in place, it would make the O_EXCL open below fail.
    if (std::filesystem::symlink_status(archivePathName, ec).type() != std::filesystem::file_type::not_found) {
        std::filesystem::remove(archivePathName, ec);
        if (ec) {
            supportHelperLog()->error("IOException while entering to zip {}", ec.message());
            return std::nullopt;
        }
    }

    // The logs are private and so is their archive: it is made empty here,
    // readable by its owner only whatever the umask, and libzip gives the
    // temporary file it writes beside the archive (and renames over it at the
    // end) the mode of the file it replaces. A failure leaves nothing, and
    // nothing is ever written through a link.
    {
        // O_EXCL makes the open fail if something took the name after the removal above. The inner
        // block closes the descriptor before libzip opens the path.
        const platform::UniqueFd made(
            ::open(archivePathName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR));
        if (!made || ::fchmod(made.get(), S_IRUSR | S_IWUSR) != 0) {
            supportHelperLog()->error("IOException while entering to zip {}", std::strerror(errno));
            // Deletes only a file made here; when open failed, whatever holds the name is left
            // alone.
            if (made) removeArchive(archivePathName);
            return std::nullopt;
        }
    }
    int error = 0;
    // ZIP_TRUNCATE makes libzip ignore the present contents, so the empty file just made is not
    // parsed as an archive.
    zip_t* archive = zip_open(archivePathName.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (archive == nullptr) {
        zip_error_t ze;
        zip_error_init_with_code(&ze, error);
        supportHelperLog()->error("IOException while entering to zip {}", zip_error_strerror(&ze));
        zip_error_fini(&ze);
        removeArchive(archivePathName);
        return std::nullopt;
    }
    bool ok = true;
    std::size_t entries = 0;
    for (const std::string& name : logFileNames()) {
        const std::filesystem::path file = folder / name;
        // Tested here as well because addEntryToZip returns true for a missing file; without it,
        // entries would count files that were never added. With two of the four logs present,
        // entries ends at 2.
        if (!std::filesystem::is_regular_file(file, ec)) continue;
        if (!addEntryToZip(file, archive)) {
            ok = false;
            break;
        }
        ++entries;
    }
    if (!ok || entries == 0) {
        if (entries == 0 && ok) supportHelperLog()->error("IOException while entering to zip: no log file to send");
        zip_discard(archive);
        removeArchive(archivePathName);
        return std::nullopt;
    }
    if (zip_close(archive) != 0) {
        supportHelperLog()->error("IOException while entering to zip {}", zip_strerror(archive));
        // A failed zip_close leaves the archive allocated, so it has to be discarded; a successful
        // one has already freed it.
        zip_discard(archive);
        removeArchive(archivePathName);
        return std::nullopt;
    }
    return archivePathName;
}

int SupportHelper::sendNewSupportLogs(const Text& cloudName, const Text& userName, const Text& deviceName,
                                      bool attachLogs) {
    State& s = state();
    bool expected = false;
    // Test and claim are one atomic step, so of two simultaneous calls only one goes on. This
    // return comes before clearFlag exists, so the refused call cannot clear the other's flag.
    if (!s.initiated.compare_exchange_strong(expected, true)) {
        supportHelperLog()->info("A support request is under way; this one is not sent");
        return RESULT_FAILED;
    }
    // Declared outside the try block, so it runs last, after the archive is deleted and any
    // exception is logged. A new request therefore cannot start writing the same archive path
    // while this one still uses it.
    ScopeExit clearFlag([&s] { s.initiated.store(false); });

    try {
        const std::string server = orEmpty(SettingHelper::getCurrentCloudIpAddress());
        std::shared_ptr<SupportClient> requests = client();
        const platform::Clock& clock = platform::current().clock();

        // The lines logged so far reach the files before they are listed.
        logging::flush();
        NewSupportElement document;
        document.id = std::to_string(clock.nowMillis());
        document.timestamp = std::to_string(clock.nowMillis());
        document.userName = userName;
        document.deviceName = deviceName;
        document.cloudName = cloudName;
        document.fileElementList->logFiles = getLogFileInfo();

        supportHelperLog()->debug("Sending prelim request");
        if (!requests->sendSupportMessage(orEmpty(cloudName), document, server) || !requests->getRequestID()) {
            supportHelperLog()->info("Support Request ID is null");
            return RESULT_FAILED;
        }
        // Stored before attachLogs is tested, so the ID can be read even when the result is
        // RESULT_FAILED, as it is for an accepted request without logs.
        setSupportRequestId(requests->getRequestID());
        if (!attachLogs) return RESULT_FAILED;

        supportHelperLog()->info("Compressing Files");
        // Flushed again so that lines logged since the listing reach the archive too; an archived
        // log can thus be longer than the size sent in the first message.
        logging::flush();
        std::optional<std::filesystem::path> archive = compressLogs();
        if (!archive) return RESULT_FAILED;
        ScopeExit deleteArchive([&archive] { removeArchive(*archive); });
        supportHelperLog()->info("Sending Support File");
        return requests->sendSupportLogsNew(*archive, cloudName, userName, server) ? RESULT_SENT : RESULT_FAILED;
    } catch (const std::exception& e) {
        passFaults(e);
        supportHelperLog()->error("Exception while sending the support request: {}", e.what());
        return RESULT_FAILED;
    }
}

}  // namespace quillon
