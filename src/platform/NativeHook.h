#pragma once
// One entry of a native library that the agent loads by absolute path: the
// library is loaded at most once (even when several threads ask at the same
// time), with RTLD_NOW | RTLD_LOCAL, and never unloaded, so an entry that is
// still running when the process ends keeps its code. A library is never
// searched for by name: a path that is not absolute is refused.

#include <mutex>
#include <string>

namespace quillon::platform {

class NativeHook {
  public:
    // An entry without arguments and without a result.
    using Entry = void (*)();

    // The outcome of the one load.
    struct Load {
        bool loaded = false;
        bool firstUse = false;  // true only for the call that performed the load
        std::string path;
        std::string error;  // why the load failed; empty when loaded
    };

    explicit NativeHook(std::string entryName) : entryName_(std::move(entryName)) {}
    NativeHook(const NativeHook&) = delete;
    NativeHook& operator=(const NativeHook&) = delete;

    // The first call loads the library at the path that pathOf() gives then;
    // every call returns the outcome of that load.
    template <class PathOf>
    Load load(PathOf&& pathOf) {
        bool first = false;
        std::call_once(once_, [&] {
            first = true;
            loadPath(pathOf());
        });
        Load out = outcome_;
        out.firstUse = first;
        return out;
    }

    // The entry of the loaded library; null with the reason in `error` when
    // the library is not loaded or does not export the entry.
    Entry entry(std::string& error) const { return entryAs<Entry>(error); }

    // The same entry with its own signature, for entries that take arguments
    // or give a result.
    template <class Function>
    Function entryAs(std::string& error) const {
        // POSIX guarantees that a data pointer from dlsym converts to a function pointer.
        return reinterpret_cast<Function>(symbol(error));
    }

    const std::string& entryName() const { return entryName_; }

  private:
    void loadPath(const std::string& path);
    void* symbol(std::string& error) const;

    std::string entryName_;
    std::once_flag once_;
    Load outcome_;            // written once inside call_once, read after it
    void* handle_ = nullptr;  // likewise
};

}  // namespace quillon::platform
