// Corvana-Quillon-Extensions.exe: stops every Explorer, then registers (or
// unregisters) the three DLLs with the system's regsvr32.exe.
#include <windows.h>
// The other Windows headers build on windows.h's definitions.
#include <tlhelp32.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "WinText.h"
#include "registrar/core/Registrar.h"

using namespace quillon::registrar;

namespace {

// Stops the running Explorers and then runs regsvr32.exe once for each planned component, one
// after another. The plan comes from the command line, and the two early plan kinds return before
// a process is touched. stopFileManager drives WindowsProcessControl through the ProcessControl
// interface; askToEnd has to run for a process id before hasEnded or terminate, because those two
// look up the handle it stored. In the component loop a failure is remembered while the remaining
// components still get their turn, and the exit code reports it at the end.
BOOL CALLBACK postQuit(HWND window, LPARAM target) {
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    if (owner == static_cast<DWORD>(target)) {
        PostMessageW(window, WM_ENDSESSION, 0, ENDSESSION_CLOSEAPP);
        PostMessageW(window, WM_QUIT, 0, 0);
    }
    return TRUE;
}

// Owns one handle per process asked to end and keeps it until destruction, so the object must
// outlive the whole stopping sequence.
class WindowsProcessControl final : public ProcessControl {
  public:
    ~WindowsProcessControl() override {
        // A process that could not be opened is stored as a null handle, which must not reach
        // CloseHandle.
        for (auto& [pid, h] : handles_)
            if (h != nullptr) CloseHandle(h);
    }

    // No value means the snapshot itself failed; an empty list means it was taken but gave no
    // entry.
    std::optional<std::vector<ProcessEntry>> snapshot() override {
        HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
        if (snap == INVALID_HANDLE_VALUE) return std::nullopt;
        std::vector<ProcessEntry> entries;
        PROCESSENTRY32W entry = {};
        // The size must be set before the first call, or Process32FirstW fails and the list stays
        // empty.
        entry.dwSize = sizeof entry;
        for (BOOL more = Process32FirstW(snap, &entry); more; more = Process32NextW(snap, &entry))
            entries.push_back({entry.th32ProcessID, narrow(entry.szExeFile)});
        CloseHandle(snap);
        return entries;
    }

    void askToEnd(std::uint32_t pid) override {
        // Held from here on, so a reused id is never terminated.
        handles_[pid] = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
        // The process id travels as the callback's LPARAM; postQuit compares it with each window's
        // owner and returns TRUE so the enumeration goes on to further windows.
        EnumWindows(postQuit, static_cast<LPARAM>(pid));
    }

    bool hasEnded(std::uint32_t pid) override {
        HANDLE h = handles_[pid];
        if (h == nullptr) return true;  // not openable: counted as ended
        // A zero timeout makes this a poll: it returns at once, and the process handle is
        // signalled once the process has ended.
        return WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
    }

    // Reaches a process through its threads instead of its windows. Posting fails for a thread
    // without a message queue, so the loop tries the next one and stops at the first that accepts.
    void nudge(std::uint32_t pid) override {
        HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
        if (snap == INVALID_HANDLE_VALUE) return;
        THREADENTRY32 entry = {};
        entry.dwSize = sizeof entry;
        for (BOOL more = Thread32First(snap, &entry); more; more = Thread32Next(snap, &entry)) {
            if (entry.th32OwnerProcessID == pid && PostThreadMessageW(entry.th32ThreadID, WM_QUIT, 0, 0)) break;
        }
        CloseHandle(snap);
    }

    void pause(std::chrono::milliseconds duration) override { Sleep(static_cast<DWORD>(duration.count())); }

    void terminate(std::uint32_t pid) override {
        HANDLE h = handles_[pid];
        if (h != nullptr) TerminateProcess(h, 0);
    }

    void print(std::string_view text) override {
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    }

  private:
    std::map<std::uint32_t, HANDLE> handles_;
};

// One argument quoted for CommandLineToArgvW's rules.
std::wstring quoted(const std::wstring& argument) {
    std::wstring out = L"\"";
    std::size_t slashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++slashes;
            continue;
        }
        // Backslashes matter only before a quote. One backslash and a quote become 1 * 2 + 1 = 3
        // backslashes and the quote, while the one in C:\x stays single.
        out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
        slashes = 0;
        out += c;
    }
    out.append(slashes * 2, L'\\');
    out += L"\"";
    return out;
}

std::wstring systemFolder() {
    std::vector<wchar_t> buffer(MAX_PATH);
    UINT n = GetSystemDirectoryW(buffer.data(), static_cast<UINT>(buffer.size()));
    // On success the length excludes the terminator and is below the buffer size; otherwise n is
    // the size needed, and a second call follows.
    if (n >= buffer.size()) {
        buffer.resize(n + 1);
        n = GetSystemDirectoryW(buffer.data(), static_cast<UINT>(buffer.size()));
    }
    return std::wstring(buffer.data(), n);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) arguments.push_back(narrow(argv[i]));
    const RegistrarPlan plan = planRegistrar(arguments);
    if (plan.kind == RegistrarPlan::Kind::Nothing) return EXIT_DONE;
    if (plan.kind == RegistrarPlan::Kind::Usage) {
        std::fputs(usageText("Corvana-Quillon-Extensions.exe").c_str(), stderr);
        return EXIT_USAGE;
    }
    WindowsProcessControl control;
    StopRules rules;
    rules.isFileManager = isExplorer;
    stopFileManager(control, rules);
    std::printf("\n");
    const std::wstring tool = systemFolder() + L"\\regsvr32.exe";
    bool failed = false;
    for (const std::string& component : plan.components) {
        const std::wstring path = widen(component);
        // A missing component does not set failed, so the run can still end with EXIT_DONE.
        if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
            std::printf("missing component %s: skipped\n", component.c_str());
            continue;
        }
        // The program path goes to CreateProcessW separately; this first word is what the tool
        // sees as its own name.
        std::wstring line = quoted(L"regsvr32.exe");
        for (const std::string& a : toolArguments(plan.install, component)) line += L" " + quoted(widen(a));
        STARTUPINFOW startup = {};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESHOWWINDOW;
        startup.wShowWindow = SW_HIDE;
        PROCESS_INFORMATION process = {};
        // Windows limits the line to 32767 characters with its terminator, so 32766 is the longest
        // accepted. CreateProcessW may write into the line, hence the mutable data().
        if (line.size() >= 32767 || !CreateProcessW(tool.c_str(), line.data(), nullptr, nullptr, FALSE,
                                                    CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process)) {
            std::printf("cannot start regsvr32.exe for %s\n", component.c_str());
            failed = true;
            continue;
        }
        // Stays 1 when the wait runs out, so a timeout counts as a failure below.
        DWORD code = 1;
        if (WaitForSingleObject(process.hProcess, static_cast<DWORD>(TOOL_LIMIT.count() * 1000)) != WAIT_OBJECT_0) {
            TerminateProcess(process.hProcess, 1);
            std::printf("%s %s: did not end within 60 seconds\n", plan.install ? "register" : "unregister",
                        component.c_str());
        } else {
            GetExitCodeProcess(process.hProcess, &code);
            std::printf("%s %s: exit code %lu\n", plan.install ? "register" : "unregister", component.c_str(),
                        static_cast<unsigned long>(code));
        }
        if (code != 0) failed = true;
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    std::fflush(stdout);
    return failed ? EXIT_TOOL_FAILED : EXIT_DONE;
}
