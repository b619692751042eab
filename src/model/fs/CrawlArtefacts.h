#pragma once
// The agent's own left-overs that every crawler removes on its way through a
// tree, one rule for all of them:
//
//   ".cvsdn..."                 a temporary download file: deleted (a folder of
//                               that name only when it is empty)
//   "cvchnkz..." / ".cvchnkz..." a part folder of an upload in parts, left by
//                               a run that stopped: removed only when it is a
//                               folder (not a link) whose entries are all part
//                               files ("part000000001.<md5>") or the split's
//                               temporary names ("0", "1", ...). A file, a link
//                               or a folder holding anything else under such a
//                               name is the user's: it is left alone and the
//                               crawler treats it like any other entry.
//
// An entry that a running transfer registered (InFlightArtefacts) is left
// alone. Any other name, "CHUNK" and "CHUNKS" included, is no artefact: a
// user's files are never deleted by name.

#include <string>
#include <string_view>

namespace quillon::fs {

enum class ArtefactKind { None, TemporaryFile, PartFolder };

// What the name may stand for: a part folder's name alone does not make the
// entry one (see removeIfArtefact).
ArtefactKind artefactKind(std::string_view name);

// Whether a name is one the split writes into a part folder: a finished part
// ("part" with its number in digits, a dot and the part's 32 lower-case
// hexadecimal MD5 digits) or a part being written (its index in digits).
bool isPartFileName(std::string_view name);

// When the entry `name` of the open folder `dirFd` (whose absolute path is
// `folderPath`) is one of the agent's artefacts, removes it unless it is in
// flight, and returns true: the crawler leaves the entry out either way.
// False for any other entry, a user's entry named like a part folder
// included (nothing is touched). Removal failures are logged and ignored.
bool removeIfArtefact(int dirFd, const std::string& folderPath, std::string_view name);

// Makes room for a new part folder at `path`, whatever its name.
enum class PartFolderRoom {
    Free,    // nothing was there, or a left-over part folder was removed
    Taken,   // a user's file, link or folder is there: it is left as it is
    Failed,  // what is there could not be looked at, or a left-over part
             // folder could not be removed completely
};
PartFolderRoom clearForPartFolder(const std::string& path);

// A name as it can safely stand in a log line: control characters as \xNN,
// and every byte outside ASCII too when the name is not valid UTF-8.
std::string printable(std::string_view name);

}  // namespace quillon::fs
