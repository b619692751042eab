/*
 * Finds, parses and edits properties files, and serves their values to the program. One scanner
 * feeds both reading and editing: it gives each entry with its byte range, so an edit can replace
 * one entry and leave the other bytes alone. A file's location comes from an environment variable,
 * else from the system's usual place, else from beside the executable. The white-label values are
 * parsed once and kept behind a mutex, whereas the lookups by key read the file on each call. An
 * edit on disk therefore shows in the kept values only after a reload.
 */
#include "model/PropertyHelper.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <list>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "model/Ascii.h"
#include "model/Utf8.h"
#include "platform/Files.h"
#include "platform/Log.h"

namespace quillon {

namespace {

constinit const logging::FileLogger propertyHelperLog{"PropertyHelper"};

// Line breaks are not counted as blanks: splitLines has removed them before scan looks for any.
bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\f';
}

// Reads \uXXXX at s[i] (s[i] is the 'u'); returns the code unit or -1.
int hex4(std::string_view s, std::size_t i) {
    // s[i + 4] is the last digit, so it must lie inside the text: "u0041" with i = 0 just fits,
    // "u004" is refused.
    if (i + 4 >= s.size()) return -1;
    int v = 0;
    for (std::size_t k = 1; k <= 4; ++k) {
        char c = s[i + k];
        // Each digit moves the earlier ones up four bits: "0041" gives 0, 0, 4 and then 65.
        v <<= 4;
        if (c >= '0' && c <= '9')
            v |= c - '0';
        else if (c >= 'a' && c <= 'f')
            v |= c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v |= c - 'A' + 10;
        else
            return -1;
    }
    return v;
}

// Undoes the backslash escapes of a raw key or value. It runs after scan has split the entry,
// since an unescaped "=" could no longer be told from the separator.
std::string unescape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        // A backslash with nothing after it is kept as an ordinary character.
        if (c != '\\' || i + 1 >= s.size()) {
            out += c;
            continue;
        }
        char e = s[++i];
        switch (e) {
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            case 'r':
                out += '\r';
                break;
            case 'f':
                out += '\f';
                break;
            case 'u': {
                int unit = hex4(s, i);
                if (unit < 0) {  // not a valid escape: keep the letter, as the JDK would reject it
                    out += 'u';
                    break;
                }
                // Leaves i on the last digit; the loop's own step then moves past it.
                i += 4;
                char32_t cp = static_cast<char32_t>(unit);
                // A high surrogate followed by \uDC00..\uDFFF forms one character.
                if (unit >= 0xD800 && unit <= 0xDBFF && i + 2 < s.size() && s[i + 1] == '\\' && s[i + 2] == 'u') {
                    int low = hex4(s, i + 2);
                    if (low >= 0xDC00 && low <= 0xDFFF) {
                        // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) +
                        // 0x200 = 0x1F600.
                        cp = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                             (static_cast<char32_t>(low) - 0xDC00);
                        // Six characters make up the second escape: the backslash, the "u" and
                        // four digits. Without a valid low half i stays put, and the next escape
                        // is read on its own.
                        i += 6;
                    }
                }
                // UTF-8 has no form for a surrogate, so the replacement character is written
                // instead.
                if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;  // a lone surrogate
                appendUtf8(out, cp);
                break;
            }
            default:
                out += e;
        }
    }
    return out;
}

// One logical entry of a properties text, with the byte range it takes.
struct Entry {
    // Key and value are held unescaped, so they can be compared with plain strings; the byte range
    // refers to the raw text.
    std::string key;
    std::string value;
    std::size_t begin;  // first byte of its first natural line
    std::size_t end;    // one past the last byte of its last natural line (terminator excluded)
};

struct NaturalLine {
    std::size_t begin, end;  // without terminator
};

// Accepts LF, CR and CRLF, even mixed. A final line break adds no empty line: "a\n" is one line,
// "a\n\nb" is three.
std::vector<NaturalLine> splitLines(std::string_view text) {
    std::vector<NaturalLine> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' || text[i] == '\r') {
            lines.push_back({start, i});
            // Takes CRLF as one break; otherwise an extra empty line would appear and end a
            // continuation too early.
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            start = i + 1;
        }
    }
    if (start < text.size()) lines.push_back({start, text.size()});
    return lines;
}

// Pairs of backslashes are escaped backslashes, so only an odd one left over continues the line:
// one or three do, two do not.
bool endsWithOddBackslashes(std::string_view s) {
    std::size_t n = 0;
    for (auto it = s.rbegin(); it != s.rend() && *it == '\\'; ++it) ++n;
    return n % 2 == 1;
}

// Returns the entries in file order and keeps duplicate keys, leaving it to the callers which one
// counts.
std::vector<Entry> scan(std::string_view text) {
    std::size_t bom = (text.substr(0, 3) == "\xEF\xBB\xBF") ? 3 : 0;
    std::vector<Entry> entries;
    auto lines = splitLines(text);
    for (std::size_t li = 0; li < lines.size(); ++li) {
        // The byte order mark contains no line break, so it lies within the first line and only
        // that line's start is moved.
        std::size_t b = std::max(lines[li].begin, bom);
        std::string_view line = text.substr(b, lines[li].end - b);
        std::size_t p = 0;
        while (p < line.size() && isBlank(line[p])) ++p;
        // Tested only where an entry starts: a continuation line beginning with "#" belongs to the
        // value, and a comment ending in a backslash does not swallow the line after it.
        if (p == line.size() || line[p] == '#' || line[p] == '!') continue;
        std::string logical(line.substr(p));
        std::size_t end = lines[li].end;
        // Joins continuation lines, without the backslash and the next line's leading blanks:
        // "a=b\" followed by "  c" becomes "a=bc". At the end of the text the backslash is just
        // dropped.
        while (endsWithOddBackslashes(logical)) {
            logical.pop_back();
            if (li + 1 >= lines.size()) break;
            ++li;
            std::string_view next = text.substr(lines[li].begin, lines[li].end - lines[li].begin);
            std::size_t q = 0;
            while (q < next.size() && isBlank(next[q])) ++q;
            logical.append(next.substr(q));
            end = lines[li].end;
        }
        // The key ends at the first "=" that is not escaped.
        std::size_t sep = std::string::npos;
        // Skipping the character after a backslash makes "a\=b=c" the key "a=b" with value "c".
        // Neither ":" nor a blank separates, so "a b=c" has the key "a b".
        for (std::size_t i = 0; i < logical.size(); ++i) {
            if (logical[i] == '\\') {
                ++i;
            } else if (logical[i] == '=') {
                sep = i;
                break;
            }
        }
        std::string_view raw(logical);
        std::string_view rawKey = raw.substr(0, sep);
        while (!rawKey.empty() && isBlank(rawKey.back()) && !(rawKey.size() >= 2 && rawKey[rawKey.size() - 2] == '\\'))
            rawKey.remove_suffix(1);
        // Without a separator the whole line is the key. The check is needed because npos + 1
        // wraps to 0, which would make the line its own value as well.
        std::string_view rawValue = sep == std::string::npos ? std::string_view() : raw.substr(sep + 1);
        // Only leading blanks are dropped; blanks at the end belong to the value, so "k = v "
        // gives "v ".
        std::size_t v = 0;
        while (v < rawValue.size() && isBlank(rawValue[v])) ++v;
        // The range starts after any byte order mark and indentation, so a replacement leaves both
        // in place.
        entries.push_back({unescape(rawKey), unescape(rawValue.substr(v)), b + p, end});
    }
    return entries;
}

// Writes text so that scan and unescape give it back. Bytes outside ASCII pass through unchanged,
// as they do when read.
std::string escape(std::string_view s, bool isKey) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\f':
                out += "\\f";
                break;
            // The first unescaped "=" separates, so one in a key must be escaped while one in a
            // value is harmless.
            case '=':
                out += isKey ? "\\=" : "=";
                break;
            // A value needs only its first space escaped: the backslash stops scan from trimming
            // there, and later spaces are then kept too.
            case ' ':
                out += (isKey || i == 0) ? "\\ " : " ";
                break;
            case '#':
            case '!':
                out += (isKey && i == 0) ? std::string("\\") + c : std::string(1, c);
                break;
            default:
                out += c;
        }
    }
    return out;
}

// The link names the running executable, so the result does not depend on the working folder
// unless reading it fails.
std::filesystem::path exeFolder() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::current_path() : exe.parent_path();
}

// Reads and parses a properties file; throws when it cannot be read.
std::map<std::string, std::string> loadFile(const std::filesystem::path& file) {
    return parseProperties(platform::readWholeFile(file));
}

// A non-empty environment variable wins over the system's place. Whether the file exists is not
// checked, and a system name containing neither "win" nor "lin" gives no path.
std::optional<std::filesystem::path> chooseFile(const platform::Platform& p, const char* envName, bool whiteLabel) {
    if (auto overridden = p.getEnv(envName); overridden && !overridden->empty())
        return std::filesystem::path(*overridden);
    std::string os = ascii::lower(p.osName());
    const std::string sep = p.fileSeparator();
    const char* folder = whiteLabel ? "Quillon" : "Scripts";
    const char* name = whiteLabel ? "WL.properties" : "SC.properties";
    if (os.find("win") != std::string::npos)
        return std::filesystem::path(p.homeFolder() + sep + "AppData" + sep + "Roaming" + sep + "Corvana" + sep +
                                     folder + sep + name);
    if (os.find("lin") != std::string::npos)
        return std::filesystem::path(std::string("/opt/Corvana/") + folder + "/" + name);
    return std::nullopt;
}

// The packaged file is used only when no path was chosen, not when the chosen file is missing.
std::filesystem::path resolve(const platform::Platform& p, bool whiteLabel) {
    auto chosen = whiteLabel ? PropertyHelper::whiteLabelPath(p) : PropertyHelper::scriptPath(p);
    if (chosen) return *chosen;
    return whiteLabel ? PropertyHelper::packagedWhiteLabelPath() : PropertyHelper::packagedScriptPath();
}

}  // namespace

// With duplicate keys the later assignment overwrites the earlier: "a=1" followed by "a=2" gives
// "2".
std::map<std::string, std::string> parseProperties(std::string_view text) {
    std::map<std::string, std::string> out;
    for (auto& e : scan(text)) out[e.key] = std::move(e.value);
    return out;
}

// Returns the text with the key set, replacing its entry or appending a new one. A replaced entry
// that spanned several lines becomes a single line.
std::string setPropertyInText(std::string_view text, const std::string& key, const std::string& value) {
    std::string line = escape(key, true) + "=" + escape(value, false);
    auto entries = scan(text);
    // Searches from the end because parseProperties lets the last duplicate win; changing an
    // earlier one would have no effect on what is read.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        if (it->key == key) {
            std::string out(text.substr(0, it->begin));
            out += line;
            // The range excludes the line break, so the entry keeps the one it had.
            out.append(text.substr(it->end));
            return out;
        }
    }
    std::string out(text);
    // A single CRLF anywhere in the text is enough for the new line to use CRLF.
    std::string eol = text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
    if (!out.empty() && out.back() != '\n' && out.back() != '\r') out += eol;
    // A last entry whose last line ends in a continuation backslash would take
    // the new line into its value: an empty line ends the continuation first.
    const auto lines = splitLines(text);
    // The ends are compared because a comment may be the last line, and its final backslash
    // continues nothing.
    if (!entries.empty() && !lines.empty() && entries.back().end == lines.back().end &&
        endsWithOddBackslashes(text.substr(lines.back().begin, lines.back().end - lines.back().begin))) {
        // After a lone CR, a LF would join it into one line break and the
        // empty line would be lost: that line then ends in CR as well.
        out += (out.back() == '\r' && eol == "\n") ? "\r" : eol;
    }
    out += line;
    out += eol;
    return out;
}

// A key absent from the map gives an empty string, so a caller cannot tell it from a key with an
// empty value.
WhiteLabel WhiteLabel::fromProperties(const std::map<std::string, std::string>& props) {
    auto v = [&](const char* key) {
        auto it = props.find(key);
        return it == props.end() ? std::string() : it->second;
    };
    WhiteLabel w;
    // Keys must match the file to the letter, case included. Respelling one here, such as
    // "Agent-Listner-Port", would leave its field empty for files that keep the present spelling.
    w.CLOUD_NAME = v("Cloud-Name");
    w.REGVIEW_APPNAME = v("App-Name");
    w.REGVIEW_CONNECT_TO_LABEL = v("Connect-to-Vault");
    w.REGVIEW_CLOUD_DETAILS = v("Cloud-details");
    w.REGVIEW_CLOUD_NAME = v("Cloud-Name-Label");
    w.REGVIEWPROGRESS_CONNECTING_LABEL = v("Connecting-Label");
    w.REGVIEWPROGRESS_SUCCESSFULL_LABEL = v("Success-Label");
    w.REGVIEWPROGRESS_CONFIGURE_FOLDER_LABEL = v("Configure-Folder-Label");
    w.SYSTRAY_BALLOONTIP_LABEL = v("Systray-Balloon-Label");
    w.SYSTRAY_BALLOONTIP_BELOW_LABEL = v("Systray-Balloon-Below-Label");
    w.SYSTRAY_TOOLTIP_LABEL = v("Systray-Tooltip-Label");
    w.SYSTRAY_OPEN_SHORTCUT_FOLDER_LABEL = v("Systray-Open-Folder-Label");
    w.EXIT_MSG_CONFIRMATION_LABEL = v("Exit-Msg-Label");
    w.DECOUPLE_CONFIRMATION_LABEL = v("Decouple-Msg-Label");
    w.NO_INTERNET_ICON = v("No-Internet-Icon");
    w.SYS_TRAY_ICON = v("Sys-Tray-Icon");
    w.TASK_BAR_ICON = v("Task-Bar-Icon");
    w.REG_VIEW_SEARCH_GIF = v("Reg-ViewSearch-Gif");
    w.REG_VIEW_VALIDATE_ICON = v("Reg-View-Validate-Icon");
    w.SYS_TRAY_CURRENT_SYNCING_ICON = v("Sys-Tray-Current-Syncing-Icon");
    w.SHORTCUT_FOLDER_NAME = v("Shortcut-Folder-Name");
    w.SHORTCUT_FOLDER_IMAGE = v("Shortcut-Folder-Image");
    w.USER_SYNC_BACK_DISABLED_ERROR_MESSAGE = v("No-Permissions-Error");
    w.DEVICE_REGISTRATION_ERROR_MESSAGE = v("Device-Registration-Error");
    w.DEVICE_REGISTRATION_ERROR_TITLE = v("Device-Registration-Error-Title");
    w.HELP_LINK_SEND_MAIL = v("Mail-Link");
    w.STATUS_CLOUD_UNREACHABLE = v("Cloud-Unreachable");
    w.STATUS_FINISHED_SYNC = v("Sync-Finished-Status");
    w.DEVICE_BLOCKED_FROM_ACCESS = v("Device-Blocked-From-Access");
    w.NO_CLOUDS_ATTACHED_ERROR_MESSAGE = v("No-Clouds-Attached-Error");
    w.INSYNC_LABEL = v("InSync-Label");
    w.USERNAME_TOOLTIP_LABEL = v("UserName-Tooltip");
    w.CLOUD_NAME_TOOL_TIP = v("CloudName-Tooltip");
    w.APP_WEBSITE_URL_FOR_SHELLEXT = v("App-Website-Url");
    w.DEVICE_BLOCKED_MESSAGE_TOOLTIP = v("Device-Blocked-Tooltip");
    w.SYNC_COMPLETE_MESSAGE_TOOLTIP = v("Sync-CompleteMsg-Tooltip");
    w.LOGIN_CREDENTIALS_EXPIRED_MESSAGE_TOOLTIP = v("Login-Credentials-Expired-Tooltip");
    w.QUILLON_VERSION_LABEL = v("Quillon-Version-Label");
    w.MAIN_KDMX_DOMAIN = v("Main-KDMX-domain");
    w.SUB_KDMX_DOMAIN = v("Sub-KDMX-domain");
    w.CERT_FILE_ALIAS = v("Cert-File-Alias");
    w.SUB_KDMX_DOMAIN_1 = v("Sub-KDMX-domain-1");
    w.ZANTREX_DOMAIN_FOR_SYNC = v("ZX-domain-sync");
    w.BACKUP_CRAWL_LIMIT = v("Backup-Crawl-Limit");
    w.AGENT_LISTNER_PORT = v("Agent-Listner-Port");
    w.COMMAND_LISTNER_ENABLED = v("Comand-Listner-Enabled");
    return w;
}

std::optional<std::filesystem::path> PropertyHelper::whiteLabelPath(const platform::Platform& p) {
    auto chosen = chooseFile(p, WL_PATH_ENV, true);
    if (chosen) return chosen;
    // Only the white-label file has a place on a Mac: inside the bundle,
    // which is where the packaged copy lives.
    return std::nullopt;
}

std::optional<std::filesystem::path> PropertyHelper::scriptPath(const platform::Platform& p) {
    return chooseFile(p, SC_PATH_ENV, false);
}

// PictureFiles::path takes the parent of this path as the folder holding the resources, so moving
// the file moves that lookup too.
std::filesystem::path PropertyHelper::packagedWhiteLabelPath() {
    return exeFolder() / "WL";
}
std::filesystem::path PropertyHelper::packagedScriptPath() {
    return exeFolder() / "SC";
}

namespace {

// A runtime_error while loading is logged and answered with a default WhiteLabel, so a missing
// file does not stop the caller.
WhiteLabel loadValues() {
    std::filesystem::path file = resolve(platform::current(), true);
    try {
        return WhiteLabel::fromProperties(loadFile(file));
    } catch (const std::runtime_error& e) {
        propertyHelperLog()->error("Exception getting Script Resource String :{}", e.what());
        return WhiteLabel{};
    }
}

// Every load is kept, so a reference handed out stays valid after a reload.
struct LoadedValues {
    std::mutex mutex;
    // A list never moves its elements when one is added; a vector could, and would leave earlier
    // references dangling.
    std::list<WhiteLabel> loads;
};

// The local static is built on first use, in a thread-safe way, so it is ready even for calls made
// during static initialization.
LoadedValues& loadedValues() {
    static LoadedValues v;
    return v;
}

}  // namespace

const WhiteLabel& PropertyHelper::values() {
    LoadedValues& v = loadedValues();
    std::lock_guard lock(v.mutex);
    // Loading under the lock makes simultaneous first callers share one load. Defaults from a
    // failed load are kept as well, until reloadValues runs.
    if (v.loads.empty()) v.loads.push_back(loadValues());
    return v.loads.back();
}

// References obtained earlier go on showing the old values, so callers must ask values() again. A
// failed reload also becomes current, with default values.
void PropertyHelper::reloadValues() {
    LoadedValues& v = loadedValues();
    std::lock_guard lock(v.mutex);
    v.loads.push_back(loadValues());
}

std::string PropertyHelper::getMessageResourceString(const std::string& key) {
    try {
        auto props = loadFile(resolve(platform::current(), true));
        auto it = props.find(key);
        // Thrown only to reach the handler below, so that a missing key and an unreadable file
        // both end in a log line and an empty string.
        if (it == props.end()) throw std::runtime_error("Can't find resource for key " + key);
        return it->second;
    } catch (const std::runtime_error& e) {  // no file, one that cannot be read, or no such key
        propertyHelperLog()->error("Exception getting Script Resource String :{}", e.what());
        return "";
    }
}

// Works like getMessageResourceString on the script file; a missing key leaves two error lines in
// the log.
std::string PropertyHelper::getScriptResourceString(const std::string& key) {
    propertyHelperLog()->info("Script key :{}", key);
    try {
        auto props = loadFile(resolve(platform::current(), false));
        auto it = props.find(key);
        if (it == props.end()) {
            propertyHelperLog()->error("Missing Resource");
            throw std::runtime_error("Can't find resource for key " + key);
        }
        return it->second;
    } catch (const std::runtime_error& e) {  // no file, one that cannot be read, or no such key
        propertyHelperLog()->error("Exception getting Script Resource String :{}", e.what());
        return "";
    }
}

// Unlike the lookups, this catches nothing: a failure to read or write reaches the caller.
void PropertyHelper::changeConfigProperty(const std::string& key, const std::string& value) {
    std::filesystem::path file = resolve(platform::current(), true);
    static std::mutex editLock;  // two edits in one process never interleave
    // Taken before the read, so a second edit starts from the first one's text instead of
    // overwriting it with an older copy.
    std::lock_guard lock(editLock);
    std::string text = platform::readWholeFile(file);
    struct stat st {};
    // Carries the file's permission bits over to the written one, or 0644 when stat fails. The
    // mask removes the file type: 0100640 becomes 0640.
    mode_t mode = ::stat(file.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
    platform::writeFileAtomically(file, setPropertyInText(text, key, value), mode);
}

}  // namespace quillon
