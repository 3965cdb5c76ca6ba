// The screens the state loop runs; each returns the state to serve next.
#pragma once

#include <string>

#include "shell/shell.h"

namespace shell {

AppState ShowMainMenu(Shell& sh);
AppState ChooseArchive(Shell& sh);
// The same chooser for OMZ files (either format, known by their first
// bytes): the one chosen goes to EditPath.
AppState ChooseOmzFile(Shell& sh);
// The sections of the OMZ file at EditPath: listed, removed, thinned.
AppState EditOmzSections(Shell& sh);
AppState SelectMembers(Shell& sh);
AppState OptimizeMembers(Shell& sh);

// The full path of a file in a directory, whatever its length (only what is
// shown of it is cut).
std::string JoinArchivePath(const std::string& directory, const std::string& name);

// A member of OptimizableList marked for the run carries this method: 8
// (deflate) plus 16.
inline constexpr uint32_t kMarkedMethod = 24;
inline constexpr uint32_t kMarkBit = 16;

// Copies the optimisable members of the open archive to OptimizableList;
// returns how many.
int BuildOptimizableList(Shell& sh);
void ReleaseOptimizableList(Shell& sh);

// Scans one marked member and lets the user keep seek points of it (a
// member without any is named in a red box and passed over). True when the
// run is to end here (Esc, or a scan file that could not be made or read).
bool SelectSeekPoints(Shell& sh, const archive::ArchiveEntry& member);

// Asks for N, for marking one seek point every N MiB of output (a fraction
// such as 0.25 too): N MiB in bytes, or 0 after Esc. `rest` is set when F5
// chose it for this member and every member after it in the run (each then
// written without its screen), not only for this member's list (Enter).
uint64_t AskEvery(Shell& sh, bool& rest);
// The same window for thinning a section of an OMZ file: N MiB in bytes,
// or 0 after Esc (F5 means nothing there).
uint64_t AskThinning(Shell& sh);
inline constexpr uint64_t kMiB = 1024 * 1024;

// Asks for the OMZ file's name: the name typed (".omz" added when it has no
// dot), "default.omz" for an empty field, empty after Esc.
void AskOmzName(Shell& sh, std::string& answer);
// The same with the field starting at `typed` (after a name that could not
// be written, to be corrected); `typed` ends as the field was left.
void AskOmzName(Shell& sh, std::string& answer, std::string& typed);

}  // namespace shell
