// omztool: the command-line companion of seekopt. It lists archive members,
// scans them exactly as the program does, writes and reads OMZ files, proves
// their seek points and reads ranges of a member through them.
#include <new>

#include "platform/process.h"
#include "tools/tool.h"

namespace tools {

namespace {

// SEEKOPT_VERSION joins the two literals beside it at compile time, so the text is one constant
// with a trailing newline.
constexpr const char* kVersion = "omztool " SEEKOPT_VERSION "\n";

// Written to standard output for --help, and to standard error with status 1 when no command is
// given.
constexpr const char* kUsage =
    "usage: omztool [--json] COMMAND ...\n"
    "\n"
    "  members ARCHIVE                       the archive's members\n"
    "  scan ARCHIVE MEMBER                   the seek points of one member\n"
    "  create ARCHIVE -o FILE.omz [--member NAME]... [--every BYTES] [--format 1|2] [-j N]\n"
    "                                        append a section per member (default: every\n"
    "                                        optimisable member); --every keeps only seek\n"
    "                                        points at least BYTES apart; -j scans N members\n"
    "                                        at once, and a large member on N threads\n"
    "                                        (default: one per core); --format 2\n"
    "                                        writes OMZ 2 (the default for a new file when\n"
    "                                        a member reaches 4 GiB; a file keeps its own)\n"
    "  convert ARCHIVE OLD.omz -o NEW.omz [-j N]\n"
    "                                        an OMZ 2 file of OLD's seek points, each one\n"
    "                                        checked against ARCHIVE's member\n"
    "  list FILE.omz                         the sections and seek points of an OMZ file\n"
    "  edit FILE.omz [--remove MEMBER]... [--thin MEMBER --every BYTES]... [--archive ARCHIVE]\n"
    "                                        write the OMZ file anew without MEMBER's\n"
    "                                        sections, or keeping only its points at least\n"
    "                                        BYTES apart (an OMZ 2 file's archive is read\n"
    "                                        for that)\n"
    "  verify ARCHIVE [--omz FILE.omz]...    check every seek point against a decode of\n"
    "                                        its member from the start\n"
    "  read ARCHIVE MEMBER OFFSET LENGTH [--omz FILE.omz]...\n"
    "                                        write LENGTH decoded bytes from OFFSET to\n"
    "                                        standard output, starting at the nearest\n"
    "                                        seek point\n"
    "  mount ARCHIVE MOUNTPOINT [--omz FILE.omz]... [-f] [--cache-mb N]\n"
    "                                        show the members as read-only files; deflated\n"
    "                                        ones resume at the nearest seek point of the\n"
    "                                        OMZ files or at a checkpoint an earlier read\n"
    "                                        left (N MiB of them, default 64); serves in\n"
    "                                        the background until fusermount3 -u\n"
    "                                        MOUNTPOINT; -f stays in the foreground\n"
    "\n"
    "verify, read and mount take ARCHIVE's name with .omz for its extension as the\n"
    "OMZ file when no --omz is given (and it exists). -- ends the options.\n"
    "Output is tab-separated with a header line, or JSON with --json.\n"
    "Exit status: 0 success, 1 error, 2 a member that does not decode cleanly.\n";

// Options that end the run at once.
struct EarlyExit {
  // Thrown by ParseOptions and caught in main, where it becomes the exit status; --help and
  // --version both use 0.
  int status;
};

// Whether an argument is an operand: a negative number is one (reported as
// not a number where a number belongs), and so is "-".
bool Operand(const std::string& a) {
  // Examples: "-" and "x" are operands by their length, "file" because it has no leading dash, and
  // "-12" because a digit follows the dash; "--json" and "-j" are options. An empty argument is an
  // operand too.
  return a.size() < 2 || a[0] != '-' || (a[1] >= '0' && a[1] <= '9');
}

// Options and operands may be mixed in any order, and operands keep their order in args with the
// command first. A repeated single-valued option keeps its last value, while list options such as
// --member collect every one.
Options ParseOptions(int argc, char** argv) {
  Options o;
  bool optionsEnded = false;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    // Takes the next argument as the option's value and skips it, whatever it looks like, so
    // --member -x names a member "-x". At the end of argv it fails.
    auto value = [&](const char* name) -> std::string {
      if (i + 1 >= argc) Fail(std::string(name) + " needs a value");
      return argv[++i];
    };
    // After --, every argument is an operand, even one that starts with a dash.
    if (optionsEnded || Operand(a))
      o.args.push_back(a);
    else if (a == "--")
      optionsEnded = true;
    else if (a == "--json")
      o.json = true;
    else if (a == "-o" || a == "--output")
      o.output = value("-o");
    else if (a == "--member")
      o.members.push_back(value("--member"));
    else if (a == "--every")
      o.every = ParseNumber(value("--every"), "--every");
    else if (a == "--format") {
      const std::string f = value("--format");
      // "classic" is accepted as another name for format 1.
      if (f == "1" || f == "classic")
        o.format = 1;
      else if (f == "2")
        o.format = 2;
      else
        Fail("--format takes 1 (classic) or 2: " + f);
    }
    else if (a == "-j" || a == "--jobs") {
      const uint64_t jobs = ParseNumber(value("-j"), "-j");
      // Each job keeps a scanner of about 600 KB.
      if (jobs == 0 || jobs > 64) Fail("-j takes a number of jobs from 1 to 64");
      // The cast keeps every bit, since 64 is the largest value that gets this far.
      o.jobs = static_cast<unsigned>(jobs);
    } else if (a == "--omz")
      o.omzFiles.push_back(value("--omz"));
    else if (a == "--remove")
      o.remove.push_back(value("--remove"));
    else if (a == "--thin")
      o.thin.push_back(value("--thin"));
    else if (a == "--archive")
      o.archive = value("--archive");
    else if (a == "-f" || a == "--foreground")
      o.foreground = true;
    else if (a == "--cache-mb")
      o.cacheMb = ParseNumber(value("--cache-mb"), "--cache-mb");
    else if (a == "-h" || a == "--help") {
      platform::WriteStdout(kUsage);
      // Throwing here stops parsing at once, so later arguments, even unknown ones, are never
      // checked.
      throw EarlyExit{0};
    } else if (a == "--version") {
      platform::WriteStdout(kVersion);
      throw EarlyExit{0};
    } else {
      Fail("unknown option " + a + " (omztool --help lists them; -- ends the options)");
    }
  }
  return o;
}

// Dispatches on the first operand; each command checks its own operand count. Fail throws, so a
// name that matches no command leaves by exception, not by return.
int Run(int argc, char** argv) {
  const Options o = ParseOptions(argc, argv);
  if (o.args.empty()) {
    platform::WriteStderr(kUsage);
    return 1;
  }
  const std::string& command = o.args[0];
  if (command == "members") return Members(o);
  if (command == "scan") return Scan(o);
  if (command == "create") return Create(o);
  if (command == "list") return List(o);
  if (command == "verify") return Verify(o);
  if (command == "convert") return Convert(o);
  if (command == "read") return Read(o);
  if (command == "mount") return Mount(o);
  if (command == "edit") return Edit(o);
  Fail("unknown command " + command + " (omztool --help lists them)");
}

}  // namespace

}  // namespace tools

int main(int argc, char** argv) {
  // These three run before Run, so the signal and restore handling is in place before any option
  // is parsed or any file is opened.
  seek::UndoOnFatalSignal();
  platform::SetRestoreHook(seek::UndoNow);
  platform::InstallFatalSignalHandlers();
  // Status 1 stands unless Run returns a status or an EarlyExit carries one; each caught failure
  // has its message noted on standard error with the "omztool: " prefix.
  int status = 1;
  try {
    status = tools::Run(argc, argv);
  } catch (const tools::EarlyExit& e) {
    status = e.status;
  } catch (const tools::Failure& f) {
    // A Failure, a platform stop and an allocation failure all leave the status at 1 after their
    // note.
    tools::Note(f.message);
  } catch (const platform::RunTimeErrorStop& stop) {
    tools::Note(stop.message);
  } catch (const std::bad_alloc&) {
    tools::Note("out of memory");
  }
  return status;
}
