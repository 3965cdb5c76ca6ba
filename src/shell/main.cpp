// seekopt: prepares seek files for the deflate members of ZIP archives.
#include <new>
#include <string>

#include "platform/dirs.h"
#include "platform/process.h"
#include "platform/terminal_console.h"
#include "screen/screen.h"
#include "shell/shell.h"

namespace {

constexpr char kUsage[] = "usage: seekopt [DIR | --help | --version]\n";
constexpr char kHelp[] =
    "\n"
    "A full-screen program for a terminal of at least 80x25 characters. Choose a\n"
    "ZIP archive, mark the deflated members to optimise and, member by member,\n"
    "the seek points to keep; they are appended to an OMZ file. It starts in DIR\n"
    "when one is given, as if started there.\n"
    "\n"
    "Keys: Up, Down, Home, End, PgUp and PgDn move; Enter chooses; typing jumps to\n"
    "a name; Space marks, A marks all, C clears, E marks one point every N MiB;\n"
    "F5 goes on with what is marked; Esc goes back.\n"
    "\n"
    "Environment: TEMP (else TMPDIR, else /tmp) holds the scan file for a member;\n"
    "NO_COLOR shows the screens in monochrome.\n"
    "\n"
    "  --help     show this and exit\n"
    "  --version  show the version and exit\n";

// The second line of "Wrong video mode": what is wrong.
std::string WhyNoScreen(const platform::TerminalRefusal& refusal) {
  using Reason = platform::TerminalRefusal::Reason;
  const std::string needs = " (seekopt needs one of 80x25 or more).";
  switch (refusal.reason) {
    case Reason::InputNotTerminal: return "Standard input is not a terminal" + needs;
    case Reason::OutputNotTerminal: return "Standard output is not a terminal" + needs;
    case Reason::TooSmall:
      return "The terminal is " + std::to_string(refusal.columns) + "x" + std::to_string(refusal.rows) +
             "; seekopt needs at least 80x25.";
    case Reason::UnknownType: return "Unknown terminal type \"" + refusal.type + "\"" + needs;
    case Reason::None: break;
  }
  return "seekopt needs a terminal of at least 80x25.";
}

int Run() {
  platform::TerminalConsole console;
  screen::Screen scr;
  if (!screen::InitScreen(scr, console)) {
    platform::WriteStdout("Wrong video mode\n" + WhyNoScreen(console.Refusal()) + "\n");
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

// The few options there are, and the folder to start in; anything else is
// refused before the terminal is touched. Returns the exit status, or -1 to
// run the program.
int TakeArguments(int argc, char** argv) {
  if (argc < 2) return -1;
  auto refuse = [](const std::string& why) {
    platform::WriteStderr("seekopt: " + why + "\n" + kUsage);
    return 2;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h" || arg == "--version") continue;
    if (arg.size() > 1 && arg[0] == '-') return refuse("unknown option '" + arg + "'");
  }
  if (argc > 2) return refuse("one argument at a time");
  const std::string arg = argv[1];
  if (arg == "--version") {
    platform::WriteStdout("seekopt " SEEKOPT_VERSION "\n");
    return 0;
  }
  if (arg == "--help" || arg == "-h") {
    platform::WriteStdout(std::string(kUsage) + kHelp);
    return 0;
  }
  // DIR: the program runs as if started there (the chooser opens there, OMZ
  // names are taken from there).
  int err = 0;
  const platform::PathKind kind = platform::KindOfPath(arg, &err);
  if (kind == platform::PathKind::Missing) return refuse("'" + arg + "': " + platform::ErrorText(err));
  if (kind != platform::PathKind::Directory) return refuse("'" + arg + "' is not a folder");
  if (int e = platform::ChangeDirectory(arg)) return refuse("'" + arg + "': " + platform::ErrorText(e));
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (const int status = TakeArguments(argc, argv); status >= 0) return status;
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
