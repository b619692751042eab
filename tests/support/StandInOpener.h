#pragma once
// A stand-in for the desktop's opener, "xdg-open" in a folder of the test's.
// It records how the page a "file://" word names is kept (mode and owner of
// the file, then of its folder) and what it reads there, then its words
// ("xdg-open.args", one a line), and then runs until release(), so that
// another account can look at it while it runs (OtherUserScan).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/TempDir.h"
#include "support/TimeScale.h"

namespace quillon::testing {

class StandInOpener {
  public:
    explicit StandInOpener(const std::filesystem::path& folder) : folder_(folder) {
        std::filesystem::create_directories(folder_);
        writeFile(program(),
                  "#!/bin/sh\n"
                  "page=\"${1#file://}\"\n"
                  "stat -c '%a %u' \"$page\" \"$(dirname \"$page\")\" > \"$0.kept\"\n"
                  "cat \"$page\" > \"$0.page\"\n"
                  "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.tmp\"\n"
                  "mv \"$0.tmp\" \"$0.args\"\n"
                  "flock \"$0.lock\" true\n");
        std::filesystem::permissions(program(), std::filesystem::perms::owner_all);
        // A lock the test holds until release(): the stand-in waits for it.
        hold_ = ::open((program().string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ::flock(hold_, LOCK_EX);
    }
    ~StandInOpener() { release(); }
    StandInOpener(const StandInOpener&) = delete;
    StandInOpener& operator=(const StandInOpener&) = delete;

    std::filesystem::path program() const { return folder_ / "xdg-open"; }
    // What only the stand-in's own command line holds (its shell runs it as
    // a script), for OtherUserScan.
    std::string marker() const { return program().string() + std::string(1, '\0'); }

    // Lets the stand-in end, now or whenever it comes to wait.
    void release() {
        if (hold_ >= 0) ::close(hold_);
        hold_ = -1;
    }

    // True once the stand-in has recorded its words, at most `bound` (scaled).
    bool awaitWords(std::chrono::milliseconds bound) const {
        return eventually([&] { return std::filesystem::exists(file("args")); }, bound);
    }
    std::vector<std::string> words() const {
        std::vector<std::string> out;
        std::istringstream in(read("args"));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    // The page as the stand-in read it.
    std::string page() const { return read("page"); }
    // "<mode> <owner>" of the page's file, then of its folder, a line each.
    std::string kept() const { return read("kept"); }

  private:
    std::filesystem::path file(const std::string& what) const { return program().string() + "." + what; }
    std::string read(const std::string& what) const {
        return std::filesystem::exists(file(what)) ? readFile(file(what)) : std::string();
    }

    std::filesystem::path folder_;
    int hold_ = -1;
};

}  // namespace quillon::testing
