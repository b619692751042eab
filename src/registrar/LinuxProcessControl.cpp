/*
 * Implements the process operations that stopFileManager() drives, using /proc to list and pidfds
 * to signal and watch. askToEnd() records a descriptor for each pid, or -1 when there is nothing
 * to wait for, and hasEnded() reads that record. The descriptors stay open until the object is
 * destroyed.
 */
#include "registrar/LinuxProcessControl.h"

#include <dirent.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <thread>

// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

namespace quillon::registrar {

std::string executableNameOf(std::uint32_t pid) {
    std::error_code ec;
    // The link may be unreadable, for example for a kernel thread or another user's process; the
    // name is then empty and matches nothing.
    const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (ec) return {};
    std::string name = exe.filename().string();
    // A replaced executable reads "<path> (deleted)".
    static constexpr std::string_view DELETED = " (deleted)";
    if (name.ends_with(DELETED)) name.resize(name.size() - DELETED.size());
    return name;
}

std::optional<std::uint32_t> ownerOf(std::uint32_t pid) {
    struct stat st {};
    if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint32_t>(st.st_uid);
}

bool isLinuxFileManager(const ProcessEntry& entry) {
    if (entry.name != LINUX_FILE_MANAGER || entry.pid == 1 || entry.pid == static_cast<std::uint32_t>(::getpid()))
        return false;
    // Only the calling user's own file manager.
    return ownerOf(entry.pid) == static_cast<std::uint32_t>(::getuid());
}

LinuxProcessControl::~LinuxProcessControl() {
    for (auto& [pid, fd] : handles_)
        if (fd >= 0) ::close(fd);
}

std::optional<std::vector<ProcessEntry>> LinuxProcessControl::snapshot() {
    DIR* dir = ::opendir("/proc");
    // An unreadable /proc gives no value, which the caller tells apart from an empty list.
    if (dir == nullptr) return std::nullopt;
    std::vector<ProcessEntry> entries;
    while (const dirent* d = ::readdir(dir)) {
        const std::string_view name = d->d_name;
        // Process folders are the entries of /proc named by digits alone.
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        ProcessEntry entry;
        entry.pid = static_cast<std::uint32_t>(std::stoul(std::string(name)));
        entry.name = executableNameOf(entry.pid);
        entries.push_back(std::move(entry));
    }
    ::closedir(dir);
    // The order of readdir() is not guaranteed; sorting makes the listing run by pid.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
    return entries;
}

void LinuxProcessControl::askToEnd(std::uint32_t pid) {
    // Opened before the name is checked: in the other order, the pid could pass to a new process
    // between the check and the open.
    const int fd = ::pidfd_open(static_cast<pid_t>(pid), 0);
    if (fd < 0) {
        handles_[pid] = -1;  // already gone
        return;
    }
    // Held by the handle now: still the same program?
    if (executableNameOf(pid) != LINUX_FILE_MANAGER) {
        ::close(fd);
        handles_[pid] = -1;
        return;
    }
    handles_[pid] = fd;
    ::pidfd_send_signal(fd, SIGTERM, nullptr, 0);
}

bool LinuxProcessControl::hasEnded(std::uint32_t pid) {
    auto it = handles_.find(pid);
    // A pid never asked to end counts as ended, just like one recorded as -1.
    if (it == handles_.end() || it->second < 0) return true;
    pollfd p{it->second, POLLIN, 0};
    // A pidfd turns readable when its process terminates. The zero timeout makes this a test
    // without waiting, and a poll error counts as still running.
    return ::poll(&p, 1, 0) > 0;
}

// Nothing to repeat here: askToEnd() has already sent SIGTERM.
void LinuxProcessControl::nudge(std::uint32_t) {}

void LinuxProcessControl::pause(std::chrono::milliseconds duration) {
    std::this_thread::sleep_for(duration);
}

// stopFileManager() adds the pid to its terminated list after this call, so on Linux that list
// names processes left running.
void LinuxProcessControl::terminate(std::uint32_t) {
    // Never killed: a file manager that has not ended may be writing the
    // user's files (a copy cut short stays under its final name).
}

void LinuxProcessControl::print(std::string_view text) {
    // Written by length, since a string_view need not end in a null character.
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace quillon::registrar
