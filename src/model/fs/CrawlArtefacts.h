#pragma once
// The agent's own left-overs that every crawler removes on its way through a
// tree, one rule for all of them:
//
//   ".cvsdn..."                 a temporary download file: deleted (a folder of
//                               that name only when it is empty)
//   "cvchnkz..." / ".cvchnkz..." a part folder of an upload in parts: the files
//                               and links directly inside it, then the folder;
//                               a link or file of that name is removed itself;
//                               no link is followed
//
// An entry that a running transfer registered (InFlightArtefacts) is left
// alone. Any other name, "CHUNK" and "CHUNKS" included, is no artefact: a
// user's files are never deleted by name.

#include <string>
#include <string_view>

namespace quillon::fs {

enum class ArtefactKind { None, TemporaryFile, PartFolder };

// What the crawlers take the name for.
ArtefactKind artefactKind(std::string_view name);

// When `name` is an artefact, removes the entry `name` of the open folder
// `dirFd` (whose absolute path is `folderPath`) unless it is in flight, and
// returns true: the crawler leaves the entry out either way. False for any
// other name (nothing is touched). Removal failures are logged and ignored.
bool removeIfArtefact(int dirFd, const std::string& folderPath, std::string_view name);

// A name as it can safely stand in a log line: control characters as \xNN,
// and every byte outside ASCII too when the name is not valid UTF-8.
std::string printable(std::string_view name);

}  // namespace quillon::fs
