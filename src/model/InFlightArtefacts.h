#pragma once
// The agent's own files and folders that a running transfer is using right
// now: the part folder of a file being uploaded in parts, the temporary file
// of a download being written. The crawlers remove left-over artefacts of
// these names (what a crash left behind); an entry registered here is one
// that is still in use, so a crawl leaves it alone.
//
// Paths are absolute and compared exactly. The registry is process-wide and
// safe to use from any thread. A path may hold a lock (an open descriptor
// with a flock on it, see fs::makePartFolder) that ends with the path's last
// registration.

#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/UniqueFd.h"

namespace quillon {

class InFlightArtefacts {
  public:
    // The process-wide registry.
    static InFlightArtefacts& instance();

    // Registers a path; registering it again counts (each add needs its
    // remove).
    void add(std::string_view absolutePath);
    // Drops one registration of the path; unknown paths are ignored.
    void remove(std::string_view absolutePath);
    bool contains(std::string_view absolutePath) const;
    std::size_t size() const;
    // Keeps `lock` open while the path is registered (closed with its last
    // registration); nothing when the path is not registered.
    void holdLock(std::string_view absolutePath, platform::UniqueFd lock);

    // Holds one registration for its lifetime.
    class Registration {
      public:
        Registration() = default;
        explicit Registration(std::string absolutePath);
        Registration(Registration&& other) noexcept;
        Registration& operator=(Registration&& other) noexcept;
        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;
        ~Registration();

        // A registration of a path nobody else registered, or an empty one
        // (held() false) when the path is registered already.
        static Registration claim(std::string absolutePath);

        const std::string& path() const { return path_; }
        bool held() const { return held_; }
        // Drops the registration now (after the artefact was removed).
        void release();

      private:
        std::string path_;
        bool held_ = false;
    };

  private:
    struct Entry {
        int count = 0;
        platform::UniqueFd lock;
    };
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Entry> paths_;
};

}  // namespace quillon
