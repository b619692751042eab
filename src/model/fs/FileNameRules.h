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

// The rule the sync crawl applies to every name it lists (the backup crawl's
// is leftOutOfBackupForItsName below).
// A name that is not XML-safe (above) cannot travel in any document; a name
// holding a carriage return or a line feed cannot travel in a plain header
// line (how a backup section names its file) and is no valid component of a
// sync path (the sync upload refuses it). Such an entry (and all below it) is
// left out, with one warning naming the folder and the name, its bytes
// escaped; it is no error of the run. True when the entry is left out.
bool leftOutForItsName(std::string_view folder, std::string_view name);

// The rule a name kept by a backup and brought back by a restore follows on
// both sides, so that every file a backup reports as backed up can be
// restored. A TAB is a legal name character: it travels as it is in the XML
// documents and in the headers that name a file (the part headers of the
// upload and restore streams, the request headers of a single file). CR and
// LF end a header line, the other C0 controls are no XML character, and DEL
// is no character of an HTTP header value: a name holding one of them is
// never backed up and never restored.
// True when the byte is such a control character: below U+0020 but TAB, or DEL.
bool isRefusedNameControl(unsigned char c);
// True when the text (a name or a folder path) holds such a control character.
bool holdsRefusedNameControl(std::string_view text);
// True when a backup keeps the name: XML-safe (above) and without a refused
// control character.
bool isBackupName(std::string_view name);
// The backup crawl's test of every name it lists: a name that is not a
// backup name (and all below it) is left out with the same warning as
// leftOutForItsName's; it is no error of the run. True when it is left out.
bool leftOutOfBackupForItsName(std::string_view folder, std::string_view name);

// True when the text can name one file inside a folder: not empty, not "."
// or "..", and without "/" or NUL (nor "\" when `backslashSeparates`).
bool isPlainFileName(std::string_view name, bool backslashSeparates);

// True when the text holds a control character (below U+0020, or DEL).
bool hasControlCharacter(std::string_view text);

}  // namespace quillon::fs
