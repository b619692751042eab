/*
 * Builds the right-click menu and carries out the chosen item. initialize records what was
 * clicked, queryContextMenu looks at the agent's lock and settings files and passes the planned
 * items to the sink, and invokeCommand writes a marker file if the plan has one and starts the
 * command program. The calls must come in that order, because selection_ carries the click and the
 * openWebsiteOnly choice from one to the next. Two process-wide counters follow living menu
 * objects and running programs.
 */
#include "shellext/ContextMenu.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/Files.h"
#include "shellext/AgentProbe.h"

extern char** environ;

namespace quillon::shellext {

namespace stdfs = std::filesystem;

namespace {

// A file that cannot be read becomes an empty result, so isInside answers false instead of
// throwing into the file manager.
std::optional<std::string> readFile(const stdfs::path& file) {
    try {
        return platform::readWholeFile(file);
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

bool readable(const stdfs::path& file) {
    // O_NONBLOCK keeps the open from hanging the file manager if a named pipe lies at this path.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// What the waiting caller and the reaping thread share.
struct ChildEnd {
    // Guards done. Caller and thread each hold the struct through a shared_ptr, so it outlives a
    // caller that stopped waiting at the limit.
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
};

}  // namespace

std::optional<stdfs::path> dataFolderFromEnvironment() {
    // A relative XDG_DATA_HOME is passed over and HOME decides: HOME=/home/u gives
    // /home/u/.local/share.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') return stdfs::path(xdg);
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/')
        return stdfs::path(home) / ".local" / "share";
    return std::nullopt;
}

std::optional<std::uint32_t> attributesOf(const stdfs::path& path) {
    struct stat st {};
    // stat follows links, so a link to a folder counts as a folder and a dangling link gives no
    // attributes. The leading dot below is judged by the link's own name.
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    std::uint32_t attributes = S_ISDIR(st.st_mode) ? 16u : 0u;
    // No write bit for anybody: the read-only attribute (a permission check
    // would let the superuser write everywhere).
    if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) attributes += 1;
    const std::string name = path.filename().string();
    // A folder named .cache with mode 0555 gives 16 + 1 + 2 = 19. The name is empty when the path
    // ends in a slash.
    if (!name.empty() && name.front() == '.') attributes += 2;
    return attributes;
}

std::atomic<long>& liveObjects() {
    static std::atomic<long> count{0};
    return count;
}

std::atomic<long>& runningPrograms() {
    static std::atomic<long> count{0};
    return count;
}

bool startProgram(const std::vector<std::string>& argv, bool wait, std::chrono::seconds limit) {
    if (argv.empty()) return false;
    std::vector<char*> args;
    // The pointers refer into argv's own strings, which stay unchanged until the spawn below has
    // returned.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawnattr_t attr;
    if (::posix_spawnattr_init(&attr) != 0) return false;
    // The program gets default signal handling and no blocked signal, whatever
    // the file manager set for its own threads.
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    // The signal and group attributes take effect only through these flags. Group 0 puts the
    // program in a new process group, so signals sent to the file manager's group do not reach it.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    // Nothing the file manager holds open (files, sockets, locks) passes to
    // the program, nor on to the browser it starts.
    posix_spawn_file_actions_t actions;
    if (::posix_spawn_file_actions_init(&actions) != 0) {
        ::posix_spawnattr_destroy(&attr);
        return false;
    }
    ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
    if (rc != 0) return false;
    // A thread reaps the program, so no zombie stays in the file manager.
    auto end = std::make_shared<ChildEnd>();
    // Counted before the thread exists, so the thread's decrement cannot come first and take the
    // counter below zero.
    ++runningPrograms();
    try {
        std::thread([pid, end] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            {
                std::lock_guard lock(end->mutex);
                end->done = true;
            }
            end->ended.notify_all();
            --runningPrograms();
        }).detach();
    } catch (const std::system_error&) {
        --runningPrograms();
        int status = 0;
        if (wait) ::waitpid(pid, &status, 0);
        return true;
    }
    if (wait) {
        std::unique_lock lock(end->mutex);
        // The condition on done covers a program that ended before the wait began, as well as
        // spurious wake-ups.
        end->ended.wait_for(lock, limit, [&] { return end->done; });
    }
    return true;
}

ContextMenu::ContextMenu(ExtensionPlaces places) : places_(std::move(places)) {
    starter_ = [](const std::vector<std::string>& argv, bool wait) {
        return startProgram(argv, wait, LINUX_SHOW_WEBSITE_WAIT);
    };
    attributes_ = &attributesOf;
    // Matched by the destructor; copying is deleted, so no object goes uncounted.
    ++liveObjects();
}

ContextMenu::~ContextMenu() {
    --liveObjects();
}

std::int32_t ContextMenu::initialize(const char* folder, const char* const* paths, std::size_t count) {
    // Everything is reset before the arguments are checked, so a refused call leaves no earlier
    // selection behind.
    selection_ = SelectionState{};
    background_ = false;
    selectionCount_ = 0;
    knownAttributes_.reset();
    if (count == 0 || paths == nullptr) {
        if (folder == nullptr || folder[0] == '\0') return E_INVALIDARG_CODE;
        background_ = true;
        selection_.background = std::string(folder);
        return S_OK_CODE;
    }
    // Every path is checked, but only the first is kept along with the count. A folder passed
    // together with paths is ignored.
    for (std::size_t i = 0; i < count; ++i)
        if (paths[i] == nullptr || paths[i][0] == '\0') return E_INVALIDARG_CODE;
    selectionCount_ = count;
    selection_.firstSelected = std::string(paths[0]);
    return S_OK_CODE;
}

// Compares the clicked path with the last line of the agent's folder file. For a selection of
// several items only the first is tested.
bool ContextMenu::isInside() const {
    const auto content = readFile(places_.settingsFolder() / "CorvanaFolderPath.txt");
    if (!content) return false;
    const std::optional<std::string>& clicked = background_ ? selection_.background : selection_.firstSelected;
    if (!clicked) return false;
    return isInsideSyncFolder(*clicked, lastLineOf(*content), '/', false);
}

std::int32_t ContextMenu::queryContextMenu(std::uint32_t idCmdFirst, std::uint32_t idCmdLast, std::uint32_t flags,
                                           const Sink& sink) {
    // Cleared ahead of the early returns, so a query that adds no menu cannot leave the flag of an
    // earlier one for invokeCommand.
    selection_.openWebsiteOnly = false;
    if (flags & CMF_DEFAULTONLY_FLAG) return 0;
    // Must precede any use of places_ paths, which dereference dataFolder unchecked.
    if (!places_.dataFolder || !places_.dataFolder->is_absolute()) return 0;
    MenuState state;
    state.agentRunning = agentProbe()(places_.lockFile());
    if (state.agentRunning) {
        state.validityFileReadable = readable(places_.settingsFolder() / "UserValidityFile.txt");
        state.background = background_;
        state.selectionCount = selectionCount_;
        if (state.validityFileReadable) state.inside = isInside();
        // The item's attributes matter only for one item inside the sync
        // folder: decided from the path first, nothing else is examined.
        if (state.inside && !background_ && selectionCount_ == 1 && selection_.firstSelected)
            state.firstAttributes = knownAttributes_ ? knownAttributes_ : attributes_(*selection_.firstSelected);
    }
    const MenuPlan plan = planMenu(state, idCmdFirst, idCmdLast, flags);
    if (!plan.addParent) return plan.result;
    selection_.openWebsiteOnly = plan.openWebsiteOnly;
    const stdfs::path icons = places_.iconsFolder();
    // Items get consecutive ids in plan order: with idCmdFirst 100, three items get 100, 101 and
    // 102. The parent item is sent last.
    std::uint32_t id = idCmdFirst;
    for (MenuItem item : plan.items) {
        const MenuItemInfo& info = infoOf(item);
        if (sink) sink(id, info.text, (icons / info.bitmap).string(), false);
        ++id;
    }
    if (sink) sink(plan.parentId(idCmdFirst), PARENT_TEXT, (icons / PARENT_BITMAP).string(), true);
    return plan.result;
}

std::int32_t ContextMenu::invokeCommand(const char* verb, std::uint32_t offset) {
    const CommandPlan plan = planCommand(verb != nullptr, offset, selection_);
    if (plan.result != S_OK_CODE) return plan.result;
    // Without a data folder there is nowhere to write and nothing to start.
    if (!places_.dataFolder || !places_.dataFolder->is_absolute()) return S_OK_CODE;
    // The menu may have stayed open while the agent ended: nothing opens for
    // an agent that no longer runs.
    if (!agentProbe()(places_.lockFile())) return S_OK_CODE;
    // The marker has to be on disk before the program starts, since the program reads it.
    if (plan.marker != Marker::None) {
        const char* name = plan.marker == Marker::FileClicked ? FILE_CLICKED_MARKER : BACKGROUND_CLICKED_MARKER;
        try {
            platform::writeFileAtomically(places_.settingsFolder() / name, plan.markerBytes, 0600);
        } catch (const std::system_error&) {
            // The program would act on an older marker: start nothing.
            return S_OK_CODE;
        }
    }
    std::vector<std::string> argv{places_.commandProgram().string()};
    argv.insert(argv.end(), plan.words.begin(), plan.words.end());
    starter_(argv, plan.wait);
    return S_OK_CODE;
}

std::int32_t ContextMenu::getCommandString(std::uint32_t, std::uint32_t kind, char* buffer, std::uint32_t size) const {
    if (!(kind & GCS_HELPTEXT_FLAG)) return E_INVALIDARG_CODE;
    if (buffer == nullptr || size == 0) return S_OK_CODE;
    const std::string text = helpTextFor(size);
    // The text may be at most size - 1 bytes, because the closing zero goes right behind it; with
    // size 1 only an empty text fits.
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    return S_OK_CODE;
}

}  // namespace quillon::shellext
