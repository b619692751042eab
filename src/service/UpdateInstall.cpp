/*
 * Runs an install command so that it can outlive the calling process, and later reads back how it
 * ended. start clears old results and launches the shell line that wrapped builds, through
 * systemd-run or detached; report polls for the status file, logs the outcome with the tail of the
 * output, and deletes both files. The two sides share nothing but these files, so a restarted
 * process can report an install that an earlier one began. Both must be given the same folder.
 */
#include "service/UpdateInstall.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <deque>
#include <optional>
#include <sstream>
#include <system_error>

#include "platform/LogText.h"
#include "platform/ProcessRunner.h"
#include "platform/UniqueFd.h"
#include "service/DetachedLaunch.h"

namespace quillon::UpdateInstall {

namespace stdfs = std::filesystem;

namespace {

// $1 the output file, $2 the status file, then the command. The status goes
// in by a rename, so whoever finds it finds it whole.
constexpr const char* kScript =
    "out=$1 status=$2; shift 2; \"$@\" </dev/null >\"$out\" 2>&1; code=$?; "
    "echo \"$code\" >\"$status.new\" && mv -f \"$status.new\" \"$status\"";

// What of the output reaches the log: its last lines.
constexpr std::size_t kOutputLines = 200;
constexpr std::size_t kOutputBytes = 64 * 1024;

// The last bytes of a plain file, read without following a link; absent
// when there is none.
std::optional<std::string> tailOf(const stdfs::path& file, std::size_t bytes) {
    // O_NONBLOCK keeps the open from hanging on a FIFO left under this name; the S_ISREG check
    // then turns away whatever is not a plain file.
    const platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    const auto size = static_cast<std::size_t>(st.st_size);
    // A file of 100 KiB with a limit of 64 KiB is read from offset 36 KiB, so the first line of
    // the result may be cut. A smaller file is read from 0.
    const std::size_t from = size > bytes ? size - bytes : 0;
    std::string text(size - from, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::pread(fd.get(), text.data() + got, text.size() - got, static_cast<off_t>(from + got));
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    // If the file shrank after fstat or a read failed, just the bytes that arrived are kept,
    // without the zero padding.
    text.resize(got);
    return text;
}

}  // namespace

bool underSystemd() {
    struct stat st {};
    return ::lstat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<std::string> wrapped(const std::vector<std::string>& command, const stdfs::path& folder, bool systemd) {
    std::vector<std::string> argv;
    if (systemd) argv = {"systemd-run", "--collect", "--quiet", std::string("--unit=") + UNIT, "--"};
    // After "-c" and the script, the shell takes the next word as $0, here UNIT. The output and
    // status paths therefore become $1 and $2, and the script's "shift 2" leaves the command
    // itself in "$@".
    for (const char* word : {"/bin/sh", "-c", kScript, UNIT}) argv.emplace_back(word);
    argv.push_back((folder / INSTALL_OUTPUT).string());
    argv.push_back((folder / INSTALL_STATUS).string());
    argv.insert(argv.end(), command.begin(), command.end());
    return argv;
}

bool start(const std::vector<std::string>& command, const stdfs::path& folder, std::string& why) {
    if (command.empty()) {
        why = "no install command";
        return false;
    }
    // A status file left from an earlier install would make report announce that old result as the
    // outcome of this one.
    for (const char* name : {INSTALL_OUTPUT, INSTALL_STATUS}) {
        std::error_code ignored;
        stdfs::remove(folder / name, ignored);
    }
    const bool systemd = underSystemd();
    const std::vector<std::string> argv = wrapped(command, folder, systemd);
    if (!systemd) return launchDetached(argv, why);
    // systemd-run returns once the unit has started.
    platform::ProcessSpec spec;
    spec.argv = argv;
    // This bounds systemd-run alone; the install goes on in its unit and may take longer.
    spec.limits.total = std::chrono::seconds(60);
    try {
        const platform::ProcessOutcome outcome = platform::runProcess(spec);
        if (outcome.succeeded()) return true;
        why = std::string("systemd-run ") + platform::toString(outcome.end) + " (exit status " +
              std::to_string(outcome.exitCode) + "): " + outcome.errorOutput + outcome.standardOutput;
    } catch (const std::exception& e) {
        why = e.what();
    }
    return false;
}

bool report(const stdfs::path& folder, const logging::Logger& log) {
    const stdfs::path statusFile = folder / INSTALL_STATUS;
    const stdfs::path outputFile = folder / INSTALL_OUTPUT;
    const auto status = tailOf(statusFile, 64);
    if (!status) return false;
    int code = -1;
    // "0\n" is trimmed to "0" and counts as installed. For an empty file find_last_not_of gives
    // npos, and npos + 1 wraps to 0: the text is empty, from_chars fails and the update is logged
    // as failed.
    const std::string_view text(status->data(), status->find_last_not_of(" \n") + 1);
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), code);
    const bool installed = error == std::errc() && end == text.data() + text.size() && code == 0;
    std::deque<std::string> lines;
    std::istringstream output(tailOf(outputFile, kOutputBytes).value_or(""));
    for (std::string line; std::getline(output, line);) {
        lines.push_back(std::move(line));
        if (lines.size() > kOutputLines) lines.pop_front();
    }
    const auto level = installed ? spdlog::level::info : spdlog::level::err;
    if (installed) {
        log->info("The service update was installed");
    } else {
        log->error("The service update failed (exit status {})", logging::outside(text));
    }
    for (const auto& line : lines) log->log(level, "installer: {}", logging::outside(line));
    std::error_code ignored;
    // Removed only after logging, and the status first: without it, report returns false, so an
    // output file left alone is not taken for a new outcome.
    stdfs::remove(statusFile, ignored);
    stdfs::remove(outputFile, ignored);
    return true;
}

}  // namespace quillon::UpdateInstall
