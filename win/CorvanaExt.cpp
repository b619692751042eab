// CorvanaExt64.dll / CorvanaExt32.dll: the Explorer context-menu extension,
// an in-process COM server with one class, CVizidiZozOru.
#include <windows.h>
// The other Windows headers build on windows.h's definitions.
#include <shellapi.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <new>
#include <string>
#include <vector>

#include "WinText.h"
#include "shellext/core/Menu.h"

using namespace quillon::shellext;

namespace {

// {5E2121EE-0300-11D4-8D3B-444553540000}
const CLSID CLSID_VizidiZozOru = {0x5E2121EE, 0x0300, 0x11D4, {0x8D, 0x3B, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
// The text form of the class id above, used for registry keys and values. The two must be changed
// together, or the registry would point at a class that DllGetClassObject() refuses.
const wchar_t* const CLSID_TEXT = L"{5E2121EE-0300-11D4-8D3B-444553540000}";
const wchar_t* const APPROVED_KEY = L"Software\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved";
// Parents below HKEY_CLASSES_ROOT: text files, a folder's background, folders, and files of every
// type. Registering and unregistering both walk this list, so an entry dropped here is no longer
// removed from machines that have it.
const wchar_t* const HANDLER_PARENTS[] = {
    L"txtfile\\ShellEx\\ContextMenuHandlers",
    L"Directory\\Background\\shellex\\ContextMenuHandlers",
    L"Directory\\shellex\\ContextMenuHandlers",
    L"*\\shellex\\ContextMenuHandlers",
};

// Set in DllMain() and needed by modulePath(): with a null handle GetModuleFileNameW would name
// the host program instead of this DLL.
HMODULE module = nullptr;
// Counts the living context-menu objects, while locks counts LockServer() calls. DllCanUnloadNow()
// allows unloading only when both are zero, so both are changed with interlocked operations.
LONG objects = 0;
LONG locks = 0;

// ---- Bitmaps: loaded once per module -------------------------------------------

INIT_ONCE bitmapsOnce = INIT_ONCE_STATIC_INIT;
HBITMAP bitmaps[7] = {};  // the six items, then the parent
std::wstring iconsFolder;

// The folder is set here, inside the one-time initialisation: the first
// caller's folder, seen whole by every later caller.
BOOL CALLBACK loadBitmaps(PINIT_ONCE, PVOID folder, PVOID*) {
    iconsFolder = *static_cast<const std::wstring*>(folder);
    // The value of a MenuItem is its index in the table, so the six items have to keep the values
    // 0 to 5, with 6 left for the parent.
    for (int i = 0; i < 7; ++i) {
        const bool parent = i == 6;
        const MenuItem item = static_cast<MenuItem>(i);
        const std::wstring file = iconsFolder + widen(parent ? PARENT_BITMAP : infoOf(item).bitmap);
        UINT flags = LR_LOADFROMFILE | LR_CREATEDIBSECTION;
        if (!parent && item == MenuItem::OpenWebsite) flags |= LR_LOADTRANSPARENT;
        // A picture that cannot be loaded leaves a null entry; callers then show the item without
        // one. As this runs once, the file is not tried again while the module stays loaded.
        bitmaps[i] = static_cast<HBITMAP>(LoadImageW(nullptr, file.c_str(), IMAGE_BITMAP, 0, 0, flags));
    }
    return TRUE;
}

// Takes 0 to 5 for an item and 6 for the parent. The folder only matters on the first call. The
// const_cast is there because the callback takes a plain pointer; the callback only reads the
// string.
HBITMAP bitmapFor(int index, const std::wstring& folder) {
    InitOnceExecuteOnce(&bitmapsOnce, loadBitmaps, const_cast<std::wstring*>(&folder), nullptr);
    return bitmaps[index];
}

// ---- Files below the profile ---------------------------------------------------

// The profile folder, or empty when unset or not absolute.
std::wstring profileFolder() {
    const std::wstring profile = environmentValue(L"USERPROFILE");
    // A relative value is refused, because it would be resolved against the host process's current
    // folder.
    if (!isAbsoluteFor(narrow(profile), '\\')) return {};
    return profile;
}

// The result ends with a backslash, and callers append to it directly.
std::wstring makerFolder(const std::wstring& profile) {
    return profile + L"\\AppData\\Roaming\\Corvana\\";
}

// For the profile C:\Users\alice and the name UserValidityFile.txt this gives
// C:\Users\alice\AppData\Roaming\Corvana\Quillon\Settings\UserValidityFile.txt.
std::wstring settingsFile(const std::wstring& profile, const char* name) {
    return makerFolder(profile) + L"Quillon\\Settings\\" + widen(name);
}

// Really opens the file instead of asking for its attributes, so missing read permission counts as
// unreadable. Full sharing lets other programs go on writing, renaming or deleting it meanwhile.
bool canRead(const std::wstring& file) {
    HANDLE h = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    CloseHandle(h);
    return true;
}

// Reads in blocks until a read succeeds with zero bytes, which is the end of the file. A failed
// read returns false and may leave the part read so far in out, so use out only after true.
bool readBytes(const std::wstring& file, std::string& out) {
    HANDLE h = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    char buffer[4096];
    DWORD got = 0;
    bool ok = true;
    out.clear();
    while ((ok = ReadFile(h, buffer, sizeof buffer, &got, nullptr) != 0) && got > 0) out.append(buffer, got);
    CloseHandle(h);
    return ok;
}

bool writeBytes(const std::wstring& file, const std::string& bytes) {
    // CREATE_ALWAYS replaces an existing file's content, so a marker holds only the latest
    // command's bytes.
    HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    // A short write counts as a failure too, so true means that every byte was accepted.
    const bool ok =
        WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) != 0 && written == bytes.size();
    CloseHandle(h);
    return ok;
}

// The agent is taken to run when a mutex of this name exists; the mutex is opened but never waited
// on. The handle is closed at once, because holding it would keep the mutex alive after the agent
// has ended.
bool agentRunning() {
    HANDLE mutex = OpenMutexW(MUTEX_ALL_ACCESS, FALSE, L"Corvana");
    if (mutex == nullptr) return false;
    CloseHandle(mutex);
    return true;
}

// The module's own path, read to its length.
std::wstring modulePath() {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        const DWORD n = GetModuleFileNameW(module, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return {};
        // A cut path fills the buffer and returns its full size, so only a smaller result is
        // whole. The buffer doubles from 260 up to 33280 and then gives up with an empty path,
        // which makes registration fail.
        if (n < buffer.size()) return std::wstring(buffer.data(), n);
        if (buffer.size() >= 32768) return {};
        buffer.resize(buffer.size() * 2);
    }
}

// ---- The class ---------------------------------------------------------------------

class CVizidiZozOru final : public IShellExtInit, public IContextMenu {
  public:
    // Counting in the constructor and destructor ties the module's life to its objects, whichever
    // way they end.
    CVizidiZozOru() { InterlockedIncrement(&objects); }
    virtual ~CVizidiZozOru() { InterlockedDecrement(&objects); }

    // IUnknown
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        // IUnknown is answered through the IShellExtInit base each time: COM requires one identity
        // pointer per object, and with two bases a bare cast to IUnknown would be ambiguous.
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IShellExtInit)) {
            *ppv = static_cast<IShellExtInit*>(this);
        } else if (IsEqualIID(riid, IID_IContextMenu)) {
            *ppv = static_cast<IContextMenu*>(this);
        } else {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        // The pointer handed out carries its own reference, which the caller must release.
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }
    STDMETHODIMP_(ULONG) Release() override {
        // The count is kept in a local, because the object may be gone when the value is returned.
        const LONG left = InterlockedDecrement(&refs_);
        if (left == 0) delete this;
        return static_cast<ULONG>(left);
    }

    // IShellExtInit
    STDMETHODIMP Initialize(PCIDLIST_ABSOLUTE folder, IDataObject* data, HKEY) override {
        // The shell may initialise the same object again, so everything from an earlier selection
        // is cleared before any return.
        selection_ = SelectionState{};
        background_ = false;
        count_ = 0;
        // No data object means a click on a folder's background, and the folder itself becomes the
        // subject. With neither of the two there is nothing to work on.
        if (data == nullptr) {
            if (folder == nullptr) return E_INVALIDARG;
            std::vector<wchar_t> path(32768);
            // Fails for folders that have no path in the file system, such as virtual ones; the
            // extension then refuses the click.
            if (!SHGetPathFromIDListEx(folder, path.data(), static_cast<DWORD>(path.size()), GPFIDL_DEFAULT))
                return E_INVALIDARG;
            if (!convertsWhole(path.data())) return E_INVALIDARG;
            background_ = true;
            selection_.background = narrow(path.data());
            return S_OK;
        }
        FORMATETC format = {CF_HDROP, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
        STGMEDIUM medium = {};
        if (FAILED(data->GetData(&format, &medium))) return E_INVALIDARG;
        HDROP drop = static_cast<HDROP>(GlobalLock(medium.hGlobal));
        HRESULT result = drop != nullptr ? S_OK : E_INVALIDARG;
        if (drop != nullptr) {
            // The index 0xFFFFFFFF asks for the number of paths instead of a path.
            const UINT count = DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0);
            for (UINT i = 0; i < count && result == S_OK; ++i) {
                // Each path is read to its length; one not read whole is refused.
                const UINT length = DragQueryFileW(drop, i, nullptr, 0);
                // The length does not include the terminating null, hence the extra character.
                std::vector<wchar_t> path(length + 1);
                // A name holding a lone surrogate is refused: converted, it
                // would name another file.
                if (length == 0 || DragQueryFileW(drop, i, path.data(), length + 1) != length ||
                    !convertsWhole(path.data())) {
                    result = E_INVALIDARG;
                    break;
                }
                // Only the first path is kept, yet all are checked: one bad name refuses the whole
                // selection.
                if (i == 0) selection_.firstSelected = narrow(path.data());
            }
            if (count == 0) result = E_INVALIDARG;
            if (result == S_OK) count_ = count;
            GlobalUnlock(medium.hGlobal);
        }
        // Runs on success and failure alike, since the medium from GetData() belongs to this code.
        // The unlock above has to come first.
        ReleaseStgMedium(&medium);
        // A refused selection leaves no first path behind; count_ is still zero, because it is set
        // only on success.
        if (result != S_OK) selection_ = SelectionState{};
        return result;
    }

    // IContextMenu
    STDMETHODIMP QueryContextMenu(HMENU menu, UINT index, UINT idCmdFirst, UINT idCmdLast, UINT flags) override {
        // Cleared before any early return, so that InvokeCommand() cannot act on the answer of an
        // earlier menu.
        selection_.openWebsiteOnly = false;
        // The caller wants only the default command, and this extension offers none. A success
        // code of zero tells the shell that no items were added.
        if (flags & CMF_DEFAULTONLY) return MAKE_HRESULT(SEVERITY_SUCCESS, 0, 0);
        MenuState state;
        state.agentRunning = agentRunning();
        if (!state.agentRunning) return E_INVALIDARG;
        const std::wstring profile = profileFolder();
        if (profile.empty()) return MAKE_HRESULT(SEVERITY_SUCCESS, 0, 0);
        state.validityFileReadable = canRead(settingsFile(profile, "UserValidityFile.txt"));
        state.background = background_;
        state.selectionCount = count_;
        if (state.validityFileReadable) {
            std::string content;
            const std::optional<std::string>& clicked = background_ ? selection_.background : selection_.firstSelected;
            // When no path is known or the folder file cannot be read, state.inside keeps its
            // initial value. The last line of the file is the one compared.
            if (clicked && readBytes(settingsFile(profile, "CorvanaFolderPath.txt"), content))
                state.inside = isInsideSyncFolder(*clicked, lastLineOf(content), '\\', true);
        }
        if (selection_.firstSelected) {
            const DWORD attributes = GetFileAttributesW(widen(*selection_.firstSelected).c_str());
            // The failure value has every bit set and would read as if the file had all
            // attributes, so it is not passed on.
            if (attributes != INVALID_FILE_ATTRIBUTES) state.firstAttributes = attributes;
        }
        const MenuPlan plan = planMenu(state, idCmdFirst, idCmdLast, flags);
        if (!plan.addParent) return MAKE_HRESULT(SEVERITY_SUCCESS, 0, 0);
        HMENU submenu = CreatePopupMenu();
        if (submenu == nullptr) return MAKE_HRESULT(SEVERITY_SUCCESS, 0, 0);
        const std::wstring icons = makerFolder(profile) + L"resource\\img\\icons_for_shell_extension\\";
        // Ids run on from idCmdFirst in the plan's order. With idCmdFirst 100, three items get
        // 100, 101 and 102, and a click on the third later arrives in InvokeCommand() as offset 2,
        // so this order has to agree with planCommand().
        UINT id = idCmdFirst;
        UINT position = 0;
        for (MenuItem item : plan.items) {
            const std::wstring text = widen(infoOf(item).text);
            InsertMenuW(submenu, position++, MF_BYPOSITION | MF_STRING, id, text.c_str());
            HBITMAP bitmap = bitmapFor(static_cast<int>(item), icons);
            // The menu does not own these bitmaps and does not destroy them with itself, so every
            // menu can share the module's set.
            if (bitmap != nullptr) SetMenuItemBitmaps(submenu, id, MF_BYCOMMAND, bitmap, bitmap);
            ++id;
        }
        std::wstring parentText = widen(PARENT_TEXT);
        MENUITEMINFOW info = {};
        info.cbSize = sizeof info;
        info.fMask = MIIM_STRING | MIIM_SUBMENU | MIIM_ID;
        info.wID = plan.parentId(idCmdFirst);
        info.hSubMenu = submenu;
        // The structure wants a writable pointer, which is why parentText is a non-const local; it
        // has to live until the insert below.
        info.dwTypeData = parentText.data();
        if (HBITMAP bitmap = bitmapFor(6, icons)) {
            info.fMask |= MIIM_CHECKMARKS;
            info.hbmpUnchecked = bitmap;
        }
        if (!InsertMenuItemW(menu, index, TRUE, &info)) {
            // A submenu belongs to its parent only once it has been inserted. When that fails, it
            // has to be destroyed here or it would leak.
            DestroyMenu(submenu);
            return MAKE_HRESULT(SEVERITY_SUCCESS, 0, 0);
        }
        // Set only now that the menu is in place; planCommand() receives it within selection_.
        selection_.openWebsiteOnly = plan.openWebsiteOnly;
        // The code part of the result tells the shell how many ids, counted from idCmdFirst, are
        // taken, so that the next extension starts after them.
        return MAKE_HRESULT(SEVERITY_SUCCESS, 0, static_cast<USHORT>(plan.result));
    }

    STDMETHODIMP InvokeCommand(CMINVOKECOMMANDINFO* info) override {
        if (info == nullptr) return E_INVALIDARG;
        // lpVerb holds either a pointer to a verb's name or, with a zero high word, the offset of
        // the chosen item: the value 3 gives high word 0 and offset 3.
        const auto verb = reinterpret_cast<ULONG_PTR>(info->lpVerb);
        const CommandPlan plan = planCommand(HIWORD(verb) != 0, LOWORD(verb), selection_);
        if (plan.result != S_OK_CODE) return E_INVALIDARG;
        const std::wstring profile = profileFolder();
        if (profile.empty()) return S_OK;
        if (plan.marker != Marker::None) {
            const char* name = plan.marker == Marker::FileClicked ? FILE_CLICKED_MARKER : BACKGROUND_CLICKED_MARKER;
            // The marker is written before the helper starts, so it is there when the helper runs.
            // If it cannot be written, the helper is not started.
            if (!writeBytes(settingsFile(profile, name), plan.markerBytes)) return S_OK;
        }
        // Not const, because CreateProcessW may change the command line in place.
        std::wstring line = widen(buildHelperCommandLine(narrow(profile), plan.commandText));
        // The whole line or nothing: CreateProcessW takes at most 32767 characters.
        if (line.empty() || line.size() >= 32767) return S_OK;
        const std::wstring program = makerFolder(profile) + widen(commandProgramRelative('\\', true));
        STARTUPINFOW startup = {};
        startup.cb = sizeof startup;
        // Without this flag wShowWindow is ignored, and the helper's window would not be hidden.
        startup.dwFlags = STARTF_USESHOWWINDOW;
        startup.wShowWindow = SW_HIDE;
        PROCESS_INFORMATION process = {};
        if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                            &startup, &process))
            return S_OK;
        // Blocks the calling thread until the helper ends or the limit passes; the constant is in
        // seconds and the call takes milliseconds. A helper that runs longer is left running.
        if (plan.wait) WaitForSingleObject(process.hProcess, SHOW_WEBSITE_WAIT_SECONDS * 1000);
        // Closing the handles does not end the helper; it only gives up this process's hold on it.
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        return S_OK;
    }

    STDMETHODIMP GetCommandString(UINT_PTR, UINT type, UINT*, CHAR* name, UINT size) override {
        if (!(type & GCS_HELPTEXT_FLAG)) return E_INVALIDARG;
        if (name == nullptr || size == 0) return S_OK;
        // The text must leave room for the null written after it, so it may have at most size - 1
        // characters; helpTextFor() gets the size for that. In the Unicode case the size counts
        // wide characters, not bytes.
        const std::string text = helpTextFor(size);
        if (type & GCS_UNICODE_FLAG) {
            auto* wide = reinterpret_cast<wchar_t*>(name);
            for (std::size_t i = 0; i < text.size(); ++i) wide[i] = static_cast<wchar_t>(text[i]);
            wide[text.size()] = L'\0';
        } else {
            for (std::size_t i = 0; i < text.size(); ++i) name[i] = text[i];
            name[text.size()] = '\0';
        }
        return S_OK;
    }

  private:
    // A new object starts with its creator's reference, which CreateInstance() gives up once
    // QueryInterface() has taken the caller's.
    LONG refs_ = 1;
    SelectionState selection_;
    bool background_ = false;
    std::size_t count_ = 0;
};

// Makes the menu objects for COM. The one instance is static and never deleted, so it does not
// count its references, and holding it does not keep the module loaded; LockServer() is the means
// for that.
class ClassFactory final : public IClassFactory {
  public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
            *ppv = static_cast<IClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }  // a static object
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        *ppv = nullptr;
        if (outer != nullptr) return CLASS_E_NOAGGREGATION;
        auto* object = new (std::nothrow) CVizidiZozOru();
        if (object == nullptr) return E_OUTOFMEMORY;
        const HRESULT hr = object->QueryInterface(riid, ppv);
        // Gives up the creator's reference. If the interface was not supported, this was the last
        // one and the object deletes itself; otherwise the caller's reference remains.
        object->Release();
        return hr;
    }
    STDMETHODIMP LockServer(BOOL lock) override {
        if (lock) {
            InterlockedIncrement(&locks);
        } else {
            InterlockedDecrement(&locks);
        }
        return S_OK;
    }
};

ClassFactory factory;

// Creates the key when needed and sets one value; a null name means the key's default value. The
// size is in bytes and includes the null: "Apartment" has 9 characters and takes 20 bytes.
bool setString(HKEY root, const std::wstring& key, const wchar_t* name, const std::wstring& value) {
    HKEY h = nullptr;
    if (RegCreateKeyExW(root, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &h, nullptr) != ERROR_SUCCESS)
        return false;
    const LONG rc = RegSetValueExW(h, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                   static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(h);
    return rc == ERROR_SUCCESS;
}

}  // namespace

extern "C" {

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        module = instance;
        // Nothing here depends on threads starting or ending, so the loader is told not to call
        // for them.
        DisableThreadLibraryCalls(instance);
    }
    return TRUE;
}

STDAPI DllCanUnloadNow(void) {
    return objects == 0 && locks == 0 ? S_OK : S_FALSE;
}

STDAPI DllGetClassObject(REFCLSID clsid, REFIID riid, LPVOID* ppv) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    // The output is already null at this point, as COM expects when a call fails.
    if (!IsEqualCLSID(clsid, CLSID_VizidiZozOru)) return CLASS_E_CLASSNOTAVAILABLE;
    return factory.QueryInterface(riid, ppv);
}

STDAPI DllRegisterServer(void) {
    HKEY approved = nullptr;
    // Done first, because this key is in the machine's part of the registry and normally needs
    // administrator rights: without them registration stops before any class key has been touched.
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, APPROVED_KEY, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &approved, nullptr) !=
        ERROR_SUCCESS)
        return E_ACCESSDENIED;
    const std::wstring description = L"VizidiZozOru extension";
    const LONG rc = RegSetValueExW(approved, CLSID_TEXT, 0, REG_SZ, reinterpret_cast<const BYTE*>(description.c_str()),
                                   static_cast<DWORD>((description.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(approved);
    if (rc != ERROR_SUCCESS) return E_ACCESSDENIED;

    const std::wstring path = modulePath();
    if (path.empty()) return E_FAIL;
    const std::wstring classKey = std::wstring(L"CLSID\\") + CLSID_TEXT;
    // Old entries are removed first, so values from an earlier registration do not survive. A
    // missing key is no error here.
    RegDeleteTreeW(HKEY_CLASSES_ROOT, classKey.c_str());
    // Stops at the first failure. The shell loads the DLL from the path under InprocServer32, so
    // moving the file means registering again.
    bool ok = setString(HKEY_CLASSES_ROOT, classKey, nullptr, L"CorvanaExt Class") &&
              setString(HKEY_CLASSES_ROOT, classKey + L"\\InprocServer32", nullptr, path) &&
              setString(HKEY_CLASSES_ROOT, classKey + L"\\InprocServer32", L"ThreadingModel", L"Apartment");
    for (const wchar_t* parent : HANDLER_PARENTS) {
        const std::wstring handler = std::wstring(parent) + L"\\CorvanaExt";
        RegDeleteTreeW(HKEY_CLASSES_ROOT, handler.c_str());
        // The call stands before "&& ok" so that each parent is tried even after a failure; the
        // other way round, one failure would skip the rest.
        ok = setString(HKEY_CLASSES_ROOT, handler, nullptr, CLSID_TEXT) && ok;
    }
    return ok ? S_OK : E_FAIL;
}

// Removes what DllRegisterServer() writes. Each step goes on when an entry is already gone, so
// running it twice, or after a partial registration, also returns S_OK.
STDAPI DllUnregisterServer(void) {
    HKEY approved = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, APPROVED_KEY, 0, KEY_SET_VALUE, &approved) == ERROR_SUCCESS) {
        RegDeleteValueW(approved, CLSID_TEXT);
        RegCloseKey(approved);
    }
    RegDeleteTreeW(HKEY_CLASSES_ROOT, (std::wstring(L"CLSID\\") + CLSID_TEXT).c_str());
    for (const wchar_t* parent : HANDLER_PARENTS)
        RegDeleteTreeW(HKEY_CLASSES_ROOT, (std::wstring(parent) + L"\\CorvanaExt").c_str());
    return S_OK;
}
}
