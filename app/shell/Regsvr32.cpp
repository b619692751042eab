// corvana-regsvr32: calls a library's registration entry, as the Windows
// tool does. Usage: corvana-regsvr32 [-u] [-s] <library>
// Exit codes: 0 done, 3 the library cannot be loaded, 4 it has no such
// entry, 5 the entry failed (2 for a wrong command line).
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "platform/CommandLine.h"

int main(int argc, char** argv) {
    using namespace quillon::platform;
    const ProgramUsage usage{"corvana-regsvr32", "[-u] [-s] <library>",
                             "  calls the library's DllRegisterServer (with -u DllUnregisterServer); -s: silent\n",
                             QN_BUILD_VERSION};
    if (const auto answered = answerHelpOrVersion(wordsOf(argc, argv), usage, std::cout)) return *answered;
    bool unregister = false;
    bool silent = false;
    const char* library = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-u") == 0) {
            unregister = true;
        } else if (std::strcmp(argv[i], "-s") == 0) {
            silent = true;
        } else if (argv[i][0] == '-') {
            return refuseCommandLine(usage, std::string("unknown option: ") + argv[i], std::cerr);
        } else if (library == nullptr) {
            library = argv[i];
        } else {
            library = nullptr;
            break;
        }
    }
    if (library == nullptr) {
        std::cerr << usageLine(usage);
        return EXIT_USAGE;
    }
    // A name without a folder is taken from the current folder, never
    // searched for on the library path.
    std::string path = library;
    if (path.find('/') == std::string::npos) path = "./" + path;
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        if (!silent) std::printf("cannot load %s: %s\n", library, ::dlerror());
        return 3;
    }
    const char* entryName = unregister ? "DllUnregisterServer" : "DllRegisterServer";
    void* symbol = ::dlsym(handle, entryName);
    if (symbol == nullptr) {
        if (!silent) std::printf("%s has no entry %s\n", library, entryName);
        return 4;
    }
    using Entry = std::int32_t (*)();
    const std::int32_t result = reinterpret_cast<Entry>(symbol)();
    if (result < 0) {
        if (!silent) std::printf("%s failed in %s: 0x%08x\n", library, entryName, static_cast<unsigned>(result));
        return 5;
    }
    if (!silent) std::printf("%s succeeded in %s\n", entryName, library);
    return 0;
}
