// Drives the registered menu extension as Explorer does: creates the object
// through COM, initialises it with its own data object (the dropped-file list
// of one file, two files or a folder) or a folder's id list, builds a real
// popup menu and checks the items, their ids and the result, then invokes
// items and checks the marker written and the command line the stand-in
// command program received. Prints one "FAIL" line per fault.
// Usage: menu-client <stand-in command program>
#include <windows.h>
// The other Windows headers build on windows.h's definitions.
#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <cstdio>
#include <string>
#include <vector>

#include "WinText.h"

namespace {

// {5E2121EE-0300-11D4-8D3B-444553540000}
const CLSID CLSID_Menu = {0x5E2121EE, 0x0300, 0x11D4, {0x8D, 0x3B, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};

// Runs the menu extension through its COM interfaces against files, settings and a named mutex
// that wmain sets up under the user's profile. Each check starts from a Menu object, initialises
// it with a selection, lets build record what was added to a popup menu, and may then invoke an
// item by its offset. Invocations are judged by two files: the marker in the settings folder and
// the command line recorded beside the command program. Checks share these files, the environment
// and the mutex, so each block puts back what later ones need. Faults add up in this counter,
// which decides the exit code.
int failures = 0;

// A failed check is printed and counted but does not stop the run, so callers must still guard
// whatever they use next.
void expect(bool ok, const std::string& what) {
    if (!ok) {
        std::printf("FAIL %s\n", what.c_str());
        ++failures;
    }
}

std::string hex(HRESULT hr) {
    // The text takes 2 characters for 0x, 8 digits and a terminator, 11 in all, so 16 suffice.
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(hr));
    return text;
}

// A data object that offers only the dropped-file list (CF_HDROP); `fails`
// makes it refuse that too.
class DataObject final : public IDataObject {
  public:
    DataObject(std::vector<std::wstring> paths, bool fails) : paths_(std::move(paths)), fails_(fails) {}

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDataObject)) {
            *ppv = static_cast<IDataObject*>(this);
            // The caller gets a reference of its own and has to release it.
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }
    STDMETHODIMP_(ULONG) Release() override {
        // The count is kept in a local because the object, and refs_ with it, is gone after the
        // delete.
        const LONG left = InterlockedDecrement(&refs_);
        if (left == 0) delete this;
        return static_cast<ULONG>(left);
    }

    // Builds the block CF_HDROP prescribes: a DROPFILES header, each path with its terminator, and
    // one more terminator to end the list. A single path of 3 characters takes (3 + 1) * 2 = 8
    // bytes plus 2 after the header; with no paths just the header and the final terminator
    // remain.
    STDMETHODIMP GetData(FORMATETC* format, STGMEDIUM* medium) override {
        if (format == nullptr || medium == nullptr) return E_INVALIDARG;
        if (fails_ || format->cfFormat != CF_HDROP || !(format->tymed & TYMED_HGLOBAL)) return DV_E_FORMATETC;
        SIZE_T size = sizeof(DROPFILES) + sizeof(wchar_t);
        for (const auto& p : paths_) size += (p.size() + 1) * sizeof(wchar_t);
        HGLOBAL memory = GlobalAlloc(GHND, size);
        if (memory == nullptr) return E_OUTOFMEMORY;
        auto* drop = static_cast<DROPFILES*>(GlobalLock(memory));
        // The offset from the start of the block to the first path; fWide tells the reader that
        // the paths are UTF-16.
        drop->pFiles = sizeof(DROPFILES);
        drop->fWide = TRUE;
        auto* out = reinterpret_cast<wchar_t*>(reinterpret_cast<char*>(drop) + sizeof(DROPFILES));
        for (const auto& p : paths_) {
            std::copy(p.begin(), p.end(), out);
            out += p.size() + 1;  // GHND zeroed the terminators
        }
        GlobalUnlock(memory);
        medium->tymed = TYMED_HGLOBAL;
        medium->hGlobal = memory;
        // Null hands the memory to the receiver, who frees it with ReleaseStgMedium.
        medium->pUnkForRelease = nullptr;
        return S_OK;
    }
    STDMETHODIMP GetDataHere(FORMATETC*, STGMEDIUM*) override { return E_NOTIMPL; }
    // Gives the same answer as GetData about the format and fails_, so a caller that asks first
    // sees the refusal too.
    STDMETHODIMP QueryGetData(FORMATETC* format) override {
        return format != nullptr && format->cfFormat == CF_HDROP && !fails_ ? S_OK : DV_E_FORMATETC;
    }
    STDMETHODIMP GetCanonicalFormatEtc(FORMATETC*, FORMATETC* out) override {
        if (out != nullptr) out->ptd = nullptr;
        return E_NOTIMPL;
    }
    STDMETHODIMP SetData(FORMATETC*, STGMEDIUM*, BOOL) override { return E_NOTIMPL; }
    STDMETHODIMP EnumFormatEtc(DWORD, IEnumFORMATETC**) override { return E_NOTIMPL; }
    STDMETHODIMP DAdvise(FORMATETC*, DWORD, IAdviseSink*, DWORD*) override { return OLE_E_ADVISENOTSUPPORTED; }
    STDMETHODIMP DUnadvise(DWORD) override { return OLE_E_ADVISENOTSUPPORTED; }
    STDMETHODIMP EnumDAdvise(IEnumSTATDATA**) override { return OLE_E_ADVISENOTSUPPORTED; }

  private:
    // Starts at 1 for the creator, so the object lives until initFiles releases it and any other
    // holder has done the same.
    LONG refs_ = 1;
    std::vector<std::wstring> paths_;
    bool fails_;
};

// One menu object, with both of its interfaces.
struct Menu {
    IShellExtInit* init = nullptr;
    IContextMenu* menu = nullptr;

    // A constructor can't return a failure, so it is counted here and the pointers stay null.
    // Callers have to test ok() before using the object.
    Menu() {
        const HRESULT hr = CoCreateInstance(CLSID_Menu, nullptr, CLSCTX_INPROC_SERVER, IID_IShellExtInit,
                                            reinterpret_cast<void**>(&init));
        expect(SUCCEEDED(hr), "the registered class cannot be created: " + hex(hr));
        if (init != nullptr) init->QueryInterface(IID_IContextMenu, reinterpret_cast<void**>(&menu));
        expect(menu != nullptr, "no IContextMenu");
    }
    // Each pointer holds its own reference. This has to run before CoUninitialize, which is why
    // the objects in wmain live in loops and inner blocks.
    ~Menu() {
        if (menu != nullptr) menu->Release();
        if (init != nullptr) init->Release();
    }
    // A copy would release the same two references a second time.
    Menu(const Menu&) = delete;
    Menu& operator=(const Menu&) = delete;
    bool ok() const { return init != nullptr && menu != nullptr; }

    // Drops its reference right after Initialize, so the extension must have read the paths or
    // taken a reference by then. Setting fails gives it a data object that refuses the file list.
    HRESULT initFiles(const std::vector<std::wstring>& paths, bool fails = false) {
        auto* data = new DataObject(paths, fails);
        const HRESULT hr = init->Initialize(nullptr, data, nullptr);
        data->Release();
        return hr;
    }
    // A folder id list without a data object is how the shell describes a click on a folder's
    // background.
    HRESULT initFolder(const std::wstring& folder) {
        PIDLIST_ABSOLUTE list = ILCreateFromPathW(folder.c_str());
        expect(list != nullptr, "no id list for the folder");
        const HRESULT hr = init->Initialize(list, nullptr, nullptr);
        ILFree(list);
        return hr;
    }
    HRESULT invoke(UINT offset) {
        CMINVOKECOMMANDINFO info = {};
        info.cbSize = sizeof info;
        // A verb whose high word is zero is read as a number, not as text. It is the offset from
        // the first id: the item with id 103 in a range starting at 100 has offset 3.
        info.lpVerb = MAKEINTRESOURCEA(offset);
        info.nShow = SW_HIDE;
        return menu->InvokeCommand(&info);
    }
};

// What one QueryContextMenu built in a popup menu that held one item of
// Explorer's own.
struct Built {
    HRESULT result = E_FAIL;
    int topItems = 0;
    std::wstring parent;
    UINT parentId = 0;
    std::vector<std::wstring> texts;
    std::vector<UINT> ids;
};

std::wstring menuText(HMENU menu, UINT position) {
    wchar_t text[256] = {};
    GetMenuStringW(menu, position, text, 256, MF_BYPOSITION);
    return text;
}

// Puts one item with id 1, outside the offered range, into a fresh menu and lets the extension
// insert at position 0. Two top items then mean that a parent item was added, and its submenu is
// read; with any other count those fields keep their defaults. The texts are copied, so the result
// outlives the menu.
Built build(Menu& m, UINT first = 100, UINT last = 200, UINT flags = CMF_NORMAL) {
    Built out;
    HMENU menu = CreatePopupMenu();
    AppendMenuW(menu, MF_STRING, 1, L"Open");
    out.result = m.menu->QueryContextMenu(menu, 0, first, last, flags);
    out.topItems = GetMenuItemCount(menu);
    if (out.topItems == 2) {
        out.parent = menuText(menu, 0);
        MENUITEMINFOW info = {};
        info.cbSize = sizeof info;
        info.fMask = MIIM_ID | MIIM_SUBMENU;
        // TRUE makes 0 a position; with FALSE it would be taken for an item id.
        GetMenuItemInfoW(menu, 0, TRUE, &info);
        out.parentId = info.wID;
        for (int i = 0; info.hSubMenu != nullptr && i < GetMenuItemCount(info.hSubMenu); ++i) {
            out.texts.push_back(menuText(info.hSubMenu, static_cast<UINT>(i)));
            out.ids.push_back(GetMenuItemID(info.hSubMenu, i));
        }
    }
    // The item must be last whether or not something was added: position 1 of two items, position
    // 0 when it is alone.
    expect(menuText(menu, static_cast<UINT>(out.topItems - 1)) == L"Open", "Explorer's own item moved or went");
    DestroyMenu(menu);
    return out;
}

// The submenu `items` with ids 100, 101, ... and the parent after them.
void expectMenu(const Built& b, const std::vector<std::wstring>& items, const std::string& name) {
    const auto n = static_cast<UINT>(items.size());
    // The code in the result is the highest offset used plus one. Five items take ids 100 to 104
    // and the parent 105, which is offset 5, so the code is 6.
    expect(b.result == MAKE_HRESULT(SEVERITY_SUCCESS, 0, n + 1), name + ": result " + hex(b.result));
    expect(b.topItems == 2 && b.parent == L"Corvana", name + ": no Corvana item");
    expect(b.parentId == 100 + n, name + ": parent id " + std::to_string(b.parentId));
    expect(b.texts == items, name + ": items differ (" + std::to_string(b.texts.size()) + ")");
    // build adds a text and an id together, so the comparison of the texts also covers the number
    // of ids.
    for (UINT i = 0; i < b.ids.size(); ++i) expect(b.ids[i] == 100 + i, name + ": item id");
}

// The result is passed in because adding nothing can be a success with code 0 or an error,
// depending on the reason.
void expectNothing(const Built& b, HRESULT result, const std::string& name) {
    expect(b.result == result, name + ": result " + hex(b.result));
    expect(b.topItems == 1, name + ": a menu was added");
}

std::string readBytes(const std::wstring& file) {
    // Sharing reads, writes and deletes lets the file be opened while another process still has it
    // open.
    HANDLE h = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    // Differs from the empty string, so a file that is absent is told apart from one without
    // content.
    if (h == INVALID_HANDLE_VALUE) return "<missing>";
    std::string out;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(h, buffer, sizeof buffer, &got, nullptr) && got > 0) out.append(buffer, got);
    CloseHandle(h);
    return out;
}

void writeBytes(const std::wstring& file, const std::string& bytes) {
    // CREATE_ALWAYS empties an existing file first, so a shorter text leaves no rest of a longer
    // one.
    HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD written = 0;
    if (h != INVALID_HANDLE_VALUE) {
        WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
        CloseHandle(h);
    }
    expect(written == bytes.size(), "cannot write " + narrow(file));
}

// The stand-in's record of its command line, waited for (the program is
// started, not waited for, except by "Show In Website").
std::string awaitCommandLine(const std::wstring& record, bool atOnce) {
    // 600 looks 50 ms apart give the program about 30 seconds. With atOnce there is a single look,
    // because the record must already exist when the invocation returns.
    for (int i = 0; i < (atOnce ? 1 : 600); ++i) {
        if (GetFileAttributesW(record.c_str()) != INVALID_FILE_ATTRIBUTES) return readBytes(record);
        Sleep(50);
    }
    return "<not started>";
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) return 2;
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    // Folders, settings and records below are created under this profile, so a run changes files
    // there.
    const std::wstring profile = environmentValue(L"USERPROFILE");
    const std::wstring maker = profile + L"\\AppData\\Roaming\\Corvana\\";
    const std::wstring settings = maker + L"Quillon\\Settings\\";
    const std::wstring sync = profile + L"\\Corvana";
    const std::wstring record = maker + L"bin\\args.txt";
    SHCreateDirectoryExW(nullptr, settings.c_str(), nullptr);
    SHCreateDirectoryExW(nullptr, (maker + L"bin").c_str(), nullptr);
    SHCreateDirectoryExW(nullptr, (sync + L"\\plain").c_str(), nullptr);
    SHCreateDirectoryExW(nullptr, (sync + L"\\.hidden").c_str(), nullptr);
    SHCreateDirectoryExW(nullptr, (profile + L"\\CorvanaX").c_str(), nullptr);
    // FALSE lets the copy replace a program left by an earlier run.
    expect(CopyFileW(argv[1], (maker + L"bin\\corvana-shell-command.exe").c_str(), FALSE) != 0,
           "the stand-in command program cannot be placed");
    const std::wstring fileA = sync + L"\\a b.txt";
    const std::wstring fileB = sync + L"\\\u00e9\u00fc.txt";
    writeBytes(fileA, "a");
    writeBytes(fileB, "b");
    // Wine keeps no read-only mark on a folder, but reports a dot name hidden.
    SetFileAttributesW((sync + L"\\.hidden").c_str(), FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN);
    writeBytes(settings + L"UserValidityFile.txt", "");
    // The file names the parent folder, while the cases expect the folder Corvana inside it to be
    // the sync folder.
    writeBytes(settings + L"CorvanaFolderPath.txt", narrow(profile));
    // The named mutex is what marks the agent as running. It vanishes when its last handle is
    // closed, which a later check uses.
    HANDLE agent = CreateMutexW(nullptr, FALSE, L"Corvana");

    // The order in the lists below is also the order of ids and offsets: in the full menu the
    // first text is offset 0 and the last is offset 4.
    const std::wstring LP = L"Launch Portal Now", S = L"Search In Folder", W = L"Show In Website", K = L"Share Link",
                       V = L"Show Versions";
    // The menus for each selection, the agent running.
    struct Case {
        const char* name;
        std::vector<std::wstring> files;  // empty: the folder's background
        std::vector<std::wstring> items;
    };
    // CorvanaX catches a prefix comparison that forgets the separator. The hidden folder has
    // attributes 0x10 + 0x02 = 0x12, not 0x10 alone, and is expected to get the full menu as a
    // file does. The path with 300 letters is not created on disk, so its menu has to come from
    // the text of the path.
    const std::vector<Case> cases = {
        {"one file inside", {fileA}, {LP, S, W, K, V}},
        {"one non-ASCII file inside", {fileB}, {LP, S, W, K, V}},
        {"a plain folder inside", {sync + L"\\plain"}, {LP, S, W}},
        {"the sync folder itself", {sync}, {LP, S, W}},
        {"a hidden folder inside (not the directory attribute alone)", {sync + L"\\.hidden"}, {LP, S, W, K, V}},
        {"two files inside", {fileA, fileB}, {LP}},
        {"the background inside", {}, {LP, S}},
        {"a file outside", {profile + L"\\outside.txt"}, {LP}},
        {"a folder beside with a longer name", {profile + L"\\CorvanaX"}, {LP}},
        {"a path longer than MAX_PATH inside", {sync + L"\\" + std::wstring(300, L'x') + L".txt"}, {LP, S, W, K, V}},
    };
    for (const Case& c : cases) {
        Menu m;
        // The constructor has already counted the fault; the next case would need the same class,
        // so the loop ends.
        if (!m.ok()) break;
        const HRESULT hr = c.files.empty() ? m.initFolder(sync) : m.initFiles(c.files);
        expect(hr == S_OK, std::string(c.name) + ": Initialize " + hex(hr));
        expectMenu(build(m), c.items, c.name);
    }

    // Invoking: the marker holds the path whole, the program gets the word.
    const std::string program = "\"" + narrow(maker) + "bin\\corvana-shell-command.exe\"";
    struct Invocation {
        const char* name;
        std::vector<std::wstring> files;  // empty: the folder's background
        UINT offset;
        const wchar_t* marker;  // null: none written
        std::wstring markerPath;
        std::string words;
        bool waited;
    };
    // More than 300 characters, so a marker cut at MAX_PATH (260) would not match.
    const std::wstring longPath = sync + L"\\" + std::wstring(300, L'y') + L".txt";
    const std::vector<Invocation> invocations = {
        {"launch portal", {fileA}, 0, nullptr, L"", " launch_portal", false},
        {"search a file", {fileB}, 1, L"fileClickedIn.txt", fileB, " search_folder 1", false},
        {"search the background", {}, 1, L"backGrndClickedIn.txt", sync, " search_folder 2", false},
        {"show in website", {fileA}, 2, L"fileClickedIn.txt", fileA, " show_website ", true},
        {"share link", {longPath}, 3, L"fileClickedIn.txt", longPath, " share_link ", false},
        {"show versions", {fileB}, 4, L"fileClickedIn.txt", fileB, " show_versions ", false},
    };
    for (const Invocation& c : invocations) {
        Menu m;
        if (!m.ok()) break;
        // A record left by the previous invocation would satisfy awaitCommandLine at once with the
        // wrong command line.
        DeleteFileW(record.c_str());
        DeleteFileW((settings + L"fileClickedIn.txt").c_str());
        DeleteFileW((settings + L"backGrndClickedIn.txt").c_str());
        if (c.files.empty()) {
            m.initFolder(sync);
        } else {
            m.initFiles(c.files);
        }
        // The menu is built before the invocation, as the shell does it. It is already destroyed
        // when invoke runs, which passes just the offset.
        build(m);
        const HRESULT hr = m.invoke(c.offset);
        expect(hr == S_OK, std::string(c.name) + ": InvokeCommand " + hex(hr));
        const std::string line = awaitCommandLine(record, c.waited);
        // The comparison is exact, so a missing trailing space is a fault as well.
        expect(line == program + c.words, std::string(c.name) + ": command line " + line);
        if (c.marker != nullptr) {
            expect(readBytes(settings + c.marker) == narrow(c.markerPath), std::string(c.name) + ": marker differs");
        }
    }

    // Without the validity file only "Open Website", which opens the site.
    DeleteFileW((settings + L"UserValidityFile.txt").c_str());
    {
        Menu m;
        if (m.ok()) {
            m.initFiles({fileA});
            expectMenu(build(m), {L"Open Website"}, "no validity file");
            DeleteFileW(record.c_str());
            // Offset 0 now stands for another command: with the validity file present it started
            // launch_portal.
            expect(m.invoke(0) == S_OK, "open website: InvokeCommand");
            const std::string line = awaitCommandLine(record, false);
            expect(line == program + " goto_corvanasys", "open website: command line " + line);
        }
    }
    // The blocks below expect the normal menus again, so the file is put back.
    writeBytes(settings + L"UserValidityFile.txt", "");

    // A sync-folder file ending in a line break: nothing is inside.
    writeBytes(settings + L"CorvanaFolderPath.txt", narrow(profile) + "\r\n");
    {
        Menu m;
        if (m.ok()) {
            m.initFiles({fileA});
            expectMenu(build(m), {LP}, "sync-folder file with a line end");
        }
    }
    // Back to the text without a line end, or the later selections would count as outside.
    writeBytes(settings + L"CorvanaFolderPath.txt", narrow(profile));

    // Selections are per object: a second object's two files do not change
    // the first object's menu or command.
    {
        Menu first, second;
        if (first.ok() && second.ok()) {
            first.initFiles({fileA});
            second.initFiles({fileA, fileB});
            expectMenu(build(first), {LP, S, W, K, V}, "first of two objects");
            expectMenu(build(second), {LP}, "second of two objects");
            DeleteFileW(record.c_str());
            // Invoked after the second object was initialised and built. Its menu has no offset 4,
            // so a selection shared between the two would show here.
            expect(first.invoke(4) == S_OK, "first of two objects: InvokeCommand");
            const std::string line = awaitCommandLine(record, false);
            expect(line == program + " show_versions ", "first of two objects: command line " + line);
            expect(readBytes(settings + L"fileClickedIn.txt") == narrow(fileA), "first of two objects: marker");
        }
    }

    // A profile folder that is unset or relative: nothing added, written or started.
    for (const wchar_t* unusable : {static_cast<const wchar_t*>(nullptr), L"relative\\profile"}) {
        const std::string name = unusable == nullptr ? "no profile folder" : "a relative profile folder";
        Menu m;
        if (!m.ok()) break;
        DeleteFileW(record.c_str());
        DeleteFileW((settings + L"fileClickedIn.txt").c_str());
        m.initFiles({fileA});
        // Changed after the selection was accepted, so the check concerns building and invoking.
        // The extension runs in this process and sees the change; a null value removes the
        // variable.
        SetEnvironmentVariableW(L"USERPROFILE", unusable);
        expectNothing(build(m), MAKE_HRESULT(SEVERITY_SUCCESS, 0, 0), name);
        // Success is expected although nothing may happen, so the two file checks below carry the
        // test.
        expect(m.invoke(4) == S_OK, name + ": InvokeCommand");
        // Restored before the next object is made, since the later blocks need the real profile.
        SetEnvironmentVariableW(L"USERPROFILE", profile.c_str());
        Sleep(500);  // nothing is expected: a short look suffices
        expect(GetFileAttributesW(record.c_str()) == INVALID_FILE_ATTRIBUTES, name + ": the program was started");
        expect(GetFileAttributesW((settings + L"fileClickedIn.txt").c_str()) == INVALID_FILE_ATTRIBUTES,
               name + ": a marker was written");
    }

    // Refusals and empty results.
    {
        Menu m;
        if (m.ok()) {
            HRESULT hr = m.init->Initialize(nullptr, nullptr, nullptr);
            expect(hr == E_INVALIDARG, "no folder and no data: " + hex(hr));
            hr = m.initFiles({fileA}, true);
            expect(hr == E_INVALIDARG, "a data object without a file list: " + hex(hr));
            hr = m.initFiles({});
            expect(hr == E_INVALIDARG, "an empty file list: " + hex(hr));
            // A lone surrogate cannot be written to the marker as it stands.
            hr = m.initFiles({sync + L"\\a" + std::wstring(1, static_cast<wchar_t>(0xD800)) + L"b.txt"});
            expect(hr == E_INVALIDARG, "a name with a lone surrogate: " + hex(hr));

            // The same object must accept a good selection after the refused ones; the checks
            // below build on it.
            expect(m.initFiles({fileA}) == S_OK, "one file");
            expectNothing(build(m, 100, 200, CMF_DEFAULTONLY), MAKE_HRESULT(SEVERITY_SUCCESS, 0, 0), "default only");
            // 100 to 104 holds five ids, but five items and their parent need six. The next check
            // adds 105, which just fits.
            expectNothing(build(m, 100, 104), MAKE_HRESULT(SEVERITY_SUCCESS, 0, 0), "ids beyond the last");
            expectMenu(build(m, 100, 105), {LP, S, W, K, V}, "ids up to the last");

            CMINVOKECOMMANDINFO info = {};
            info.cbSize = sizeof info;
            // A real pointer has a non-zero high word, which marks the verb as text.
            info.lpVerb = "open";
            expect(m.menu->InvokeCommand(&info) == E_INVALIDARG, "a verb given as text");
            // The commands have offsets 0 to 4; offset 5 belongs to the parent item, which is not
            // a command.
            expect(m.invoke(5) == E_INVALIDARG, "offset 5");
            expect(m.menu->InvokeCommand(nullptr) == E_INVALIDARG, "no command information");

            // Filled with x so that the expected text can compare equal only if the call also
            // writes the terminator.
            char narrowText[16] = "xxxxxxxxxxxxxxx";
            expect(m.menu->GetCommandString(0, GCS_VERBA, nullptr, narrowText, 16) == E_INVALIDARG, "a verb request");
            expect(m.menu->GetCommandString(0, GCS_HELPTEXTA, nullptr, narrowText, 16) == S_OK &&
                       std::string(narrowText) == "   ",
                   "the help text");
            wchar_t wideText[16] = L"xxxxxxxxxxxxxxx";
            // The size counts characters, not bytes: 2 leaves room for one space and the
            // terminator.
            expect(m.menu->GetCommandString(1, GCS_HELPTEXTW, nullptr, reinterpret_cast<char*>(wideText), 2) == S_OK &&
                       std::wstring(wideText) == L" ",
                   "the wide help text cut to its buffer");

            // The agent stops: no menu at all.
            CloseHandle(agent);
            // Null tells the end of wmain that the handle is already closed.
            agent = nullptr;
            // The selection was accepted while the agent ran, so the refusal has to come from
            // building the menu. Unlike the other empty results it is an error.
            expectNothing(build(m), E_INVALIDARG, "agent not running");
        }
    }

    // Every object is gone: the module may be unloaded.
    auto canUnload = reinterpret_cast<HRESULT(WINAPI*)()>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"CorvanaExt64.dll"), "DllCanUnloadNow")));
    expect(canUnload != nullptr, "DllCanUnloadNow not found in the loaded module");
    if (canUnload != nullptr) {
        expect(canUnload() == S_OK, "DllCanUnloadNow with no object");
        Menu m;
        // The object lives to the end of this block and is thus released before CoUninitialize.
        expect(canUnload() == S_FALSE, "DllCanUnloadNow with an object alive");
    }
    // Still open only if the block that stops the agent was skipped because its object could not
    // be created.
    if (agent != nullptr) CloseHandle(agent);
    CoUninitialize();
    std::printf(failures == 0 ? "menu ok\n" : "menu failed\n");
    return failures == 0 ? 0 : 1;
}
