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
// An entry that a running transfer registered (InFlightArtefacts) or whose
// lock a running transfer holds (makePartFolder; a transfer of another
// process too) is left alone. Any other name, "CHUNK" and "CHUNKS" included,
// is no artefact: a user's files are never deleted by name.

#include <string>
#include <string_view>

#include "model/InFlightArtefacts.h"
#include "model/fs/PartFolder.h"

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

// Makes room for a new part folder at `path`, whatever its name; removes
// only a left-over part folder, never one a running transfer holds.
enum class PartFolderRoom {
    Free,    // nothing was there, or a left-over part folder was removed
    Taken,   // a user's file, link or folder is there: it is left as it is
    Failed,  // what is there could not be looked at, or a left-over part
             // folder could not be removed completely
    InUse,   // a running transfer (of this process or another) holds it
};
PartFolderRoom clearForPartFolder(const std::string& path);

// A part folder made for one transfer.
struct NewPartFolder {
    PartFolderRoom room = PartFolderRoom::Failed;  // Free: `path` was made
    std::string path;
    int error = 0;  // why it could not be made (errno), when known
    // Held by the transfer while it uses the folder (hand it on with
    // InFlightArtefacts::add before it ends).
    InFlightArtefacts::Registration registration;
    // The folder made, held open: every later step goes through it.
    PartFolderHandle folder;
};
// Makes the part folder of one transfer at `wanted`, or, while a running
// transfer uses that, at the first free of "<wanted>.2", "<wanted>.3", ...
// (still named like a part folder, so the crawls skip it). The folder is
// made anew (a left-over part folder there is removed first), registered in
// flight and locked (an exclusive flock, held until its last registration
// ends) so that no transfer of this process or another clears or shares it.
// Taken or Failed when `wanted` is a user's entry or cannot be cleared (it
// is left as it is); InUse when every name is in use. The folder is private
// to the transfer's user.
NewPartFolder makePartFolder(const std::string& wanted);

// A name as it can safely stand in a log line: control characters as \xNN,
// and every byte outside ASCII too when the name is not valid UTF-8.
std::string printable(std::string_view name);

}  // namespace quillon::fs
