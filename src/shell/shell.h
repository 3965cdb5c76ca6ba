// The program's spine: start-up, the state loop over the screens, shutdown.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "platform/clock.h"
#include "screen/screen.h"
#include "seek/seek.h"

namespace shell {

// Which screen runs next.
enum class AppState : int32_t {
  Quit = 0,
  MainMenu = 1,
  ArchiveChooser = 2,
  EditOmz = 3,  // the OMZ file chooser
  MemberSelection = 10,
  Optimization = 20,
  OmzSections = 30,  // the sections of the OMZ file chosen
};

// The scan file's name is refused beyond this length (it is never cut).
inline constexpr size_t kMaxPath = 255;
inline constexpr char kScanFileName[] = "~$TEMP$~.___";

// The screens draw in the first 25 rows and keep copies of those; the start
// screen is kept for up to 50 rows.
inline constexpr int kSavedRows = 25;
inline constexpr int kStartScreenRows = 50;
using SavedScreen = std::array<screen::ScreenCell, kSavedRows * screen::kColumns>;

struct Shell {
  screen::Screen* screen = nullptr;
  AppState CurrentState = AppState::MainMenu;
  bool QuitRequested = false;
  std::string ArchivePath;  // the archive being worked on
  std::string OmzName;      // OMZ file of the current run
  std::string EditPath;     // the OMZ file being edited
  std::string ScanPath;     // where a scan writes its seek records
  std::array<screen::ScreenCell, kStartScreenRows * screen::kColumns> StartScreen{};
  uint8_t StartCursorColumn = 0;
  uint8_t StartCursorRow = 0;

  archive::ArchiveReader reader;  // the archive of the current run
  // Its optimisable members; `method` 24 marks one for the run, 8 not.
  std::vector<archive::ArchiveEntry> OptimizableList;
  // One per member of OptimizableList: its first block is its last, so it
  // has no seek point and the run passes it over without a scan.
  std::vector<bool> OneBlock;
  seek::Scanner scanner;
  bool Recording = false;  // scans record their seek points while it is on
  // The run in progress: the sections it wrote to OmzName, and, once the
  // user chose it for the members left, one point kept every so many bytes
  // of output (those members are written without their screens; 0 for
  // none) and how many members that left without a point.
  int RunSections = 0;
  uint64_t RunEvery = 0;
  int RunNoPoint = 0;
  // What the last run wrote, shown once in the main menu's status row.
  std::string MenuNote;

  // Milliseconds, for telling a long scan and pauses in type-ahead; tests
  // put in their own.
  std::function<uint64_t()> clock = platform::MonotonicMs;
};

// The chosen archive cannot be opened: the program ends after the terminal
// is put back.
struct ArchiveOpenFailed {
  int error = 0;
};
inline constexpr char kArchiveOpenFailedText[] = "ERROR OPPENING ZIP FILE";

// The scan file's full name for a temporary directory. It is never cut:
// a scan refuses a name longer than 255 bytes.
std::string MakeScanPath(const std::string& temp_directory);

// Saves the start screen, draws the desktop, works out ScanPath and sets
// the loop to start at the main menu.
void StartUp(Shell& sh);
void SaveStartScreen(Shell& sh);
void DrawBackground(Shell& sh);
void RunStateLoop(Shell& sh);
// Puts the start screen, cursor and cursor shape back; returns the line to
// print once the terminal is restored.
std::string ShutDown(Shell& sh);
void RestoreStartScreen(Shell& sh);

// Whole-screen copies for the screens.
void SaveScreen(Shell& sh, SavedScreen& saved);
void RestoreScreen(Shell& sh, const SavedScreen& saved);

}  // namespace shell
