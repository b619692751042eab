#pragma once
// Our own operating-system layer. Everything the agent asks of the operating
// system (separator, profile and application-data folders, drives, host name,
// time) is asked of a Platform, so engines can be tested with a fake that plays
// Windows as well as on the real Linux implementation.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace quillon::platform {

// What a mounted file system (a "drive" on Windows) is used for.
enum class RootKind {
    Usable,     // local disk that may hold user files
    Network,    // nfs, cifs, sshfs, ...
    Optical,    // iso9660, udf
    Removable,  // a block device the kernel reports as removable or attached over USB
    Pseudo      // proc, sysfs, tmpfs, cgroup, ... never a place for user files
};

const char* toString(RootKind kind);

struct FileSystemRoot {
    std::string path;    // mount point ("/", "/home") or a drive root ("C:\\")
    std::string device;  // mount source ("/dev/sda1", "server:/export")
    std::string fsType;  // "ext4", "nfs4", "NTFS"
    RootKind kind = RootKind::Usable;
    std::uint64_t totalBytes = 0;
    std::uint64_t freeBytes = 0;    // free to the super-user
    std::uint64_t usableBytes = 0;  // free to this user
    // Whether this user may read and write the root folder itself (access(2)
    // on Linux). Network and pseudo roots are not asked (a hung server would
    // block the call) and read false.
    bool readable = true;
    bool writable = true;
    // The device number that stat(2) gives for the file system's folders
    // (mountinfo's major:minor); 0 when not known.
    std::uint64_t deviceNumber = 0;
    bool operator==(const FileSystemRoot&) const = default;
};

// Wall clock and a monotonic clock, both in milliseconds.
class Clock {
  public:
    virtual ~Clock() = default;
    // Milliseconds since 1970-01-01 UTC.
    virtual std::int64_t nowMillis() const = 0;
    // Monotonic milliseconds, for measuring waits.
    virtual std::int64_t steadyMillis() const = 0;
};

// Sleeping that a stop request cuts short.
class Sleeper {
  public:
    virtual ~Sleeper() = default;
    // Sleeps for the given time; returns false when the stop token ended the
    // sleep early, true when the full time passed.
    virtual bool sleepFor(std::chrono::milliseconds duration, std::stop_token stop = {}) = 0;
};

class Platform {
  public:
    virtual ~Platform() = default;

    // Operating-system name as the server expects it ("Windows 10", "Linux").
    virtual std::string osName() const = 0;
    // The file separator: "/" on Linux, "\\" when playing Windows.
    virtual std::string fileSeparator() const = 0;
    // The user's profile folder (home).
    virtual std::string homeFolder() const = 0;
    // The user's application-data folder: $XDG_DATA_HOME, default ~/.local/share.
    virtual std::string appDataFolder() const = 0;
    // Folder for temporary files.
    virtual std::string tempFolder() const = 0;
    // The logged-on user's name.
    virtual std::string userName() const = 0;
    // The computer's host name.
    virtual std::string hostName() const = 0;
    // An environment variable, absent when unset.
    virtual std::optional<std::string> getEnv(const std::string& name) const = 0;
    // Mounted file systems with their kind and sizes.
    virtual std::vector<FileSystemRoot> fileSystemRoots() const = 0;

    virtual Clock& clock() = 0;
    virtual Sleeper& sleeper() = 0;

    bool isWindows() const;  // the os name contains "win" (any case)
};

// The process-wide platform: the real Linux one unless a test replaced it.
Platform& current();

// Replaces the process-wide platform for the life of this object (tests).
class ScopedPlatform {
  public:
    explicit ScopedPlatform(Platform& replacement);
    ~ScopedPlatform();
    ScopedPlatform(const ScopedPlatform&) = delete;
    ScopedPlatform& operator=(const ScopedPlatform&) = delete;

  private:
    Platform* previous_;
};

// The installation's settings file when no environment variable names
// another. A test program puts a file of its own in its place at its start,
// so that no test reads the machine's installation unless it means to.
inline constexpr const char* INSTALL_SETTINGS_PATH = "/etc/corvana/quillon.properties";
std::string installSettingsPath();
// Replaces that file for this process (test programs).
void setInstallSettingsPathForTesting(std::string path);

// Names the calling thread. Logs show the whole name; the kernel keeps at most
// 15 characters, so the OS gets a shortened one.
void setThreadName(const std::string& name);
// The name given with setThreadName, or empty.
const std::string& threadName();

}  // namespace quillon::platform
