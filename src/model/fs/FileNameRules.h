#pragma once
// Small rules about file names shared by the crawler, the part splitter and
// the restore destinations.

#include <string>
#include <string_view>

namespace quillon::fs {

// The text after the last "." of a name or path, when that dot comes after
// the last "/" and the last "\"; otherwise the empty text.
std::string_view extensionOf(std::string_view name);

// True when the name is valid UTF-8 and holds no character that XML cannot
// carry (C0 controls other than tab, line feed and carriage return, U+FFFE,
// U+FFFF). A name failing this would make every document that lists it
// unreadable for the server.
bool isXmlSafeName(std::string_view name);

// The one rule both crawls (backup and sync) apply to every name they list.
// A name that is not XML-safe (above) cannot travel in any document; a name
// holding a carriage return or a line feed cannot travel in a plain header
// line (how a backup section names its file) and is no valid component of a
// sync path (the sync upload refuses it). Such an entry (and all below it) is
// left out, with one warning naming the folder and the name, its bytes
// escaped; it is no error of the run. True when the entry is left out.
bool leftOutForItsName(std::string_view folder, std::string_view name);

// True when the text can name one file inside a folder: not empty, not "."
// or "..", and without "/" or NUL (nor "\" when `backslashSeparates`).
bool isPlainFileName(std::string_view name, bool backslashSeparates);

// True when the text holds a control character (below U+0020, or DEL).
bool hasControlCharacter(std::string_view text);

}  // namespace quillon::fs
