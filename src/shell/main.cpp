// seekopt: prepares seek files for the deflate members of ZIP archives.
#include <new>
#include <string>

#include "platform/process.h"
#include "platform/terminal_console.h"
#include "screen/screen.h"
#include "shell/shell.h"

namespace {

constexpr char kUsage[] = "usage: seekopt [--help | --version]\n";
constexpr char kHelp[] =
    "\n"
    "A full-screen program for a terminal of at least 80x25 characters. Choose a\n"
    "ZIP archive, mark the deflated members to optimise and, member by member,\n"
    "the seek points to keep; they are appended to an OMZ file.\n"
    "\n"
    "Keys: Up, Down, Home, End, PgUp and PgDn move; Enter chooses; Space marks;\n"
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

// The few options there are; anything else is refused before the terminal
// is touched. Returns the exit status, or -1 to run the program.
int TakeOptions(int argc, char** argv) {
  if (argc < 2) return -1;
  auto refuse = [](const std::string& why) {
    platform::WriteStderr("seekopt: " + why + "\n" + kUsage);
    return 2;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h" || arg == "--version") continue;
    return refuse((arg.size() > 1 && arg[0] == '-' ? "unknown option '" : "unexpected argument '") + arg + "'");
  }
  if (argc > 2) return refuse("one option at a time");
  if (std::string(argv[1]) == "--version") {
    platform::WriteStdout("seekopt " SEEKOPT_VERSION "\n");
  } else {
    platform::WriteStdout(std::string(kUsage) + kHelp);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (const int status = TakeOptions(argc, argv); status >= 0) return status;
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
