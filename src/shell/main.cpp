// seekopt: prepares seek files for the deflate members of ZIP archives.
#include <new>
#include <string>

#include "platform/process.h"
#include "platform/terminal_console.h"
#include "screen/screen.h"
#include "shell/shell.h"

namespace {

int Run() {
  platform::TerminalConsole console;
  screen::Screen scr;
  if (!screen::InitScreen(scr, console)) {
    platform::WriteStdout("Wrong video mode\nseekopt needs a terminal of at least 80x25 characters.\n");
    return 1;
  }
  shell::Shell sh;
  sh.screen = &scr;
  shell::StartUp(sh);
  shell::RunStateLoop(sh);
  std::string line = shell::ShutDown(sh);
  // The terminal first, then the closing line on the screen of before.
  platform::RunRestoreHook();
  platform::WriteStdout(line);
  return 0;
}

}  // namespace

int main() {
  try {
    return Run();
  } catch (const shell::ArchiveOpenFailed&) {
    // The console is gone with Run(), so the terminal is already back.
    platform::RunRestoreHook();
    platform::WriteStdout(std::string(shell::kArchiveOpenFailedText) + "\n");
    return 1;
  } catch (const platform::RunTimeErrorStop& stop) {
    platform::ReportAndExit(stop);
  } catch (const std::bad_alloc&) {
    platform::ReportAndExit(platform::RunTimeErrorStop(platform::kHeapOverflow, "", "out of memory"));
  }
}
