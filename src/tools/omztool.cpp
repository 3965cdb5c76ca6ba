// omztool: the command-line companion of seekopt. It lists archive members,
// scans them exactly as the program does, writes and reads OMZ files, proves
// their seek points and reads ranges of a member through them.
#include <new>

#include "platform/process.h"
#include "tools/tool.h"

namespace tools {

namespace {

constexpr const char* kVersion = "omztool 0.2\n";

constexpr const char* kUsage =
    "usage: omztool [--json] COMMAND ...\n"
    "\n"
    "  members ARCHIVE                       the archive's members\n"
    "  scan ARCHIVE MEMBER                   the seek points of one member\n"
    "  create ARCHIVE -o FILE.omz [--member NAME]... [--every BYTES] [-j N]\n"
    "                                        append a section per member (default: every\n"
    "                                        optimisable member); --every keeps only seek\n"
    "                                        points at least BYTES apart; -j scans N members\n"
    "                                        at once, and a large member on N threads\n"
    "                                        (default: one per core)\n"
    "  list FILE.omz                         the sections and seek points of an OMZ file\n"
    "  verify FILE.omz ARCHIVE               resume at every seek point and compare\n"
    "  read FILE.omz ARCHIVE MEMBER OFFSET LENGTH\n"
    "                                        write LENGTH decoded bytes from OFFSET to\n"
    "                                        standard output, starting at the nearest\n"
    "                                        seek point\n"
    "  mount ARCHIVE MOUNTPOINT [--omz FILE.omz]... [-f] [--cache-mb N]\n"
    "                                        show the members as read-only files; deflated\n"
    "                                        ones resume at the nearest seek point of the\n"
    "                                        OMZ files (default: ARCHIVE's name with .omz,\n"
    "                                        when it exists) or at a checkpoint an earlier\n"
    "                                        read left (N MiB of them, default 64); serves\n"
    "                                        in the background until fusermount3 -u\n"
    "                                        MOUNTPOINT; -f stays in the foreground\n"
    "\n"
    "Output is tab-separated with a header line, or JSON with --json.\n"
    "Exit status: 0 success, 1 error, 2 a member that does not decode cleanly.\n";

// Options that end the run at once.
struct EarlyExit {
  int status;
};

Options ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    auto value = [&](const char* name) -> std::string {
      if (i + 1 >= argc) Fail(std::string(name) + " needs a value");
      return argv[++i];
    };
    if (a == "--json")
      o.json = true;
    else if (a == "-o" || a == "--output")
      o.output = value("-o");
    else if (a == "--member")
      o.members.push_back(value("--member"));
    else if (a == "--every")
      o.every = ParseNumber(value("--every"), "--every");
    else if (a == "-j" || a == "--jobs") {
      const uint64_t jobs = ParseNumber(value("-j"), "-j");
      // Each job keeps a scanner of about 600 KB.
      if (jobs == 0 || jobs > 64) Fail("-j takes a number of jobs from 1 to 64");
      o.jobs = static_cast<unsigned>(jobs);
    } else if (a == "--omz")
      o.omzFiles.push_back(value("--omz"));
    else if (a == "-f" || a == "--foreground")
      o.foreground = true;
    else if (a == "--cache-mb")
      o.cacheMb = ParseNumber(value("--cache-mb"), "--cache-mb");
    else if (a == "-h" || a == "--help") {
      platform::WriteStdout(kUsage);
      throw EarlyExit{0};
    } else if (a == "--version") {
      platform::WriteStdout(kVersion);
      throw EarlyExit{0};
    } else if (a.size() > 1 && a[0] == '-' && a != "-") {
      Fail("unknown option " + a);
    } else {
      o.args.push_back(a);
    }
  }
  return o;
}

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
  if (command == "read") return Read(o);
  if (command == "mount") return Mount(o);
  Fail("unknown command " + command + " (omztool --help lists them)");
}

}  // namespace

}  // namespace tools

int main(int argc, char** argv) {
  platform::SetRestoreHook(tools::WorkFolder::OnSignal);
  platform::InstallFatalSignalHandlers();
  int status = 1;
  try {
    status = tools::Run(argc, argv);
  } catch (const tools::EarlyExit& e) {
    status = e.status;
  } catch (const tools::Failure& f) {
    tools::Note(f.message);
  } catch (const platform::RunTimeErrorStop& stop) {
    tools::Note(stop.message);
  } catch (const std::bad_alloc&) {
    tools::Note("out of memory");
  }
  return status;
}
