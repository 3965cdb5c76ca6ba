// omztool: the command-line companion of seekopt. It lists archive members,
// scans them exactly as the program does, writes and reads OMZ files, proves
// their seek points and reads ranges of a member through them.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "platform/files.h"
#include "platform/process.h"
#include "seek/omz.h"
#include "seek/scan.h"
#include "tools/table.h"

namespace tools {

namespace {

constexpr const char* kUsage =
    "usage: omztool [--json] COMMAND ...\n"
    "\n"
    "  members ARCHIVE                       the archive's members\n"
    "  scan ARCHIVE MEMBER                   the seek points of one member\n"
    "  create ARCHIVE -o FILE.omz [--member NAME]... [--every BYTES]\n"
    "                                        append a section per member (default: every\n"
    "                                        optimisable member); --every keeps only seek\n"
    "                                        points at least BYTES apart\n"
    "  list FILE.omz                         the sections and seek points of an OMZ file\n"
    "  verify FILE.omz ARCHIVE               resume at every seek point and compare\n"
    "  read FILE.omz ARCHIVE MEMBER OFFSET LENGTH\n"
    "                                        write LENGTH decoded bytes from OFFSET to\n"
    "                                        standard output, starting at the nearest\n"
    "                                        seek point\n"
    "\n"
    "Output is tab-separated with a header line, or JSON with --json.\n"
    "Exit status: 0 success, 1 error, 2 a member that does not decode cleanly.\n";

struct Failure {
  std::string message;
};

[[noreturn]] void Fail(const std::string& message) { throw Failure{message}; }

void Note(const std::string& line) { platform::WriteStderr("omztool: " + line + "\n"); }

struct Options {
  bool json = false;
  std::vector<std::string> args;
  std::string output;
  std::vector<std::string> members;
  uint64_t every = 0;
};

uint64_t ParseNumber(const std::string& text, const char* what) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 19)
    Fail(std::string("not a number for ") + what + ": " + text);
  return std::stoull(text);
}

Options ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    auto value = [&](const char* name) -> std::string {
      if (i + 1 >= argc) Fail(std::string(name) + " needs a value");
      return argv[++i];
    };
    if (a == "--json") o.json = true;
    else if (a == "-o" || a == "--output") o.output = value("-o");
    else if (a == "--member") o.members.push_back(value("--member"));
    else if (a == "--every") o.every = ParseNumber(value("--every"), "--every");
    else if (a == "-h" || a == "--help") {
      platform::WriteStdout(kUsage);
      std::exit(0);
    } else if (a.size() > 1 && a[0] == '-' && a != "-") Fail("unknown option " + a);
    else o.args.push_back(a);
  }
  return o;
}

void Expect(const Options& o, size_t count, const char* usage) {
  if (o.args.size() != count) Fail(std::string("usage: omztool ") + usage);
}

// The private folder where this run keeps its scan file; parallel runs never
// share one. Removed at the end, and on a fatal signal.
struct WorkFolder {
  std::string path;
  std::string scanFile;

  ~WorkFolder() { Remove(); }
  const std::string& ScanFile() {
    if (path.empty()) {
      if (int err = platform::TryMakePrivateDirectory(platform::TempDirectory(), path))
        Fail("cannot create a work folder in " + platform::TempDirectory() + ": " + platform::ErrorText(err));
      scanFile = path + "/scan";
      Register(this);
    }
    return scanFile;
  }
  void Remove() {
    if (path.empty()) return;
    platform::TryDelete(scanFile);
    platform::TryRemoveDirectory(path);
    path.clear();
    Register(nullptr);
  }

  // What a signal handler may touch: fixed buffers, no allocation.
  static inline char signalScan[4096];
  static inline char signalFolder[4096];
  static void Register(const WorkFolder* w) {
    signalScan[0] = signalFolder[0] = '\0';
    if (w && w->scanFile.size() < sizeof signalScan) {
      std::memcpy(signalScan, w->scanFile.c_str(), w->scanFile.size() + 1);
      std::memcpy(signalFolder, w->path.c_str(), w->path.size() + 1);
    }
  }
  static void OnSignal() {
    if (signalScan[0]) {
      platform::TryDelete(signalScan);
      platform::TryRemoveDirectory(signalFolder);
    }
  }
};

void OpenArchiveOrFail(archive::ArchiveReader& reader, const std::string& path) {
  if (int err = archive::OpenArchive(reader, path)) Fail(path + ": " + platform::ErrorText(err));
}

const archive::ArchiveEntry& FindMember(const archive::ArchiveReader& reader, const std::string& name) {
  for (const auto& m : reader.members)
    if (m.name == name) return m;
  Fail("no member named " + name + " in " + reader.ArchiveFile.name);
}

// Shows how far a long scan has come, on a terminal only.
struct Progress {
  std::string name;
  uint32_t total = 0;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  bool shown = false;

  static void Report(void* context, const seek::Scanner& s) {
    auto& p = *static_cast<Progress*>(context);
    using namespace std::chrono;
    if (steady_clock::now() - p.start < milliseconds(500)) return;
    const uint64_t done = seek::ScanProgress(s);
    const unsigned pct = p.total ? static_cast<unsigned>(std::min<uint64_t>(100, done * 100 / p.total)) : 100;
    platform::WriteStderr("\romztool: scanning " + p.name + "  " + std::to_string(pct) + "%\033[K");
    p.shown = true;
  }
  ~Progress() {
    if (shown) platform::WriteStderr("\r\033[K");
  }
};

// Scans one member as the program does: through the scan file and back.
int32_t ScanOne(archive::ArchiveReader& reader, const archive::ArchiveEntry& m, WorkFolder& work,
                std::vector<seek::SeekPointItem>& items) {
  seek::Scanner s;
  s.Recording = true;
  s.ScanFileName = work.ScanFile();
  s.SeekPointPending = false;
  s.engine.sink = {0, m.uncompressedSize, m.uncompressedSize, nullptr, 0};
  Progress progress{m.name, m.compressedSize};
  if (platform::IsTerminal(2)) {
    s.progress = Progress::Report;
    s.progressContext = &progress;
  }
  const int32_t result = seek::ScanMember(s, reader.ArchiveFile, m.dataOffset, m.compressedSize, m.method, 0, 0, 0,
                                          0, nullptr, 0);
  items.clear();
  if (result == seek::kScanFileError) Fail(s.ScanFileName + ": " + platform::ErrorText(s.scanError));
  if (s.scanFile.IsOpen()) seek::LoadSeekPoints(s, items);
  return result;
}

void Print(const Table& t, bool json) { platform::WriteStdout(t.Render(json)); }

int Members(const Options& o) {
  Expect(o, 2, "members ARCHIVE");
  archive::ArchiveReader reader;
  OpenArchiveOrFail(reader, o.args[1]);
  Table t{{"name", "method", "dataOffset", "compressedSize", "uncompressedSize", "optimisable"}, {}};
  for (const auto& m : reader.members)
    t.Add({m.name, uint64_t{m.method}, m.dataOffset, uint64_t{m.compressedSize}, uint64_t{m.uncompressedSize},
           Optimisable(m)});
  Print(t, o.json);
  return 0;
}

int Scan(const Options& o) {
  Expect(o, 3, "scan ARCHIVE MEMBER");
  archive::ArchiveReader reader;
  OpenArchiveOrFail(reader, o.args[1]);
  const archive::ArchiveEntry& m = FindMember(reader, o.args[2]);
  WorkFolder work;
  std::vector<seek::SeekPointItem> items;
  const int32_t result = ScanOne(reader, m, work, items);
  Table t{{"compressedPos", "uncompressedPos", "windowPos", "bitBuffer", "bitCount", "seekInfoSize"}, {}};
  for (const auto& it : items)
    t.Add({uint64_t{it.compressedPos}, uint64_t{it.uncompressedPos}, uint64_t{it.windowPos}, uint64_t{it.bitBuffer},
           uint64_t{it.bitCount}, uint64_t{it.seekInfoSize}});
  Print(t, o.json);
  if (result != inflater::kDone) {
    Note(m.name + ": scan result " + std::to_string(result) + ": " + seek::ScanResultText(result));
    return 2;
  }
  return 0;
}

int Create(const Options& o) {
  Expect(o, 2, "create ARCHIVE -o FILE.omz [--member NAME]... [--every BYTES]");
  if (o.output.empty()) Fail("create needs -o FILE.omz");
  archive::ArchiveReader reader;
  OpenArchiveOrFail(reader, o.args[1]);
  std::vector<const archive::ArchiveEntry*> chosen;
  if (o.members.empty()) {
    for (const auto& m : reader.members)
      if (Optimisable(m)) chosen.push_back(&m);
  } else {
    for (const auto& name : o.members) chosen.push_back(&FindMember(reader, name));
  }

  WorkFolder work;
  Table t{{"member", "seekPoints", "kept", "seekInfoBytes", "result"}, {}};
  int status = 0;
  for (const archive::ArchiveEntry* m : chosen) {
    std::vector<seek::SeekPointItem> items;
    const int32_t result = ScanOne(reader, *m, work, items);
    if (result != inflater::kDone) {
      Note(m->name + ": scan result " + std::to_string(result) + ": " + seek::ScanResultText(result));
      status = 2;
    }
    uint64_t last = 0, kept = 0, infoBytes = 0;
    for (auto& it : items) {
      const uint64_t pos = uint64_t{it.uncompressedPos} + it.windowPos;
      it.marked = o.every == 0 || pos >= last + o.every;
      if (!it.marked) continue;
      last = pos;
      kept++;
      infoBytes += it.seekInfoSize;
    }
    const uint64_t total = items.size();
    if (kept > 0) {
      if (int err = seek::WriteOmzSection(o.output, m->name, items)) Fail(o.output + ": " + platform::ErrorText(err));
    } else {
      Note(m->name + ": no seek point to write");
    }
    t.Add({m->name, total, kept, infoBytes, std::string(seek::ScanResultText(result))});
  }
  Print(t, o.json);
  return status;
}

int List(const Options& o) {
  Expect(o, 2, "list FILE.omz");
  std::vector<seek::OmzSection> sections;
  if (std::string err = seek::ReadOmzFile(o.args[1], sections); !err.empty()) Fail(err);
  Table t{{"section", "member", "compressedPos", "uncompressedPos", "windowPos", "bitBuffer", "bitCount",
           "seekInfoSize", "offset"},
          {}};
  for (size_t i = 0; i < sections.size(); i++) {
    const auto& s = sections[i];
    if (s.records.empty()) t.Add({uint64_t{i + 1}, s.memberName, "", "", "", "", "", "", ""});
    for (const auto& r : s.records)
      t.Add({uint64_t{i + 1}, s.memberName, uint64_t{r.compressedPos}, uint64_t{r.uncompressedPos},
             uint64_t{r.windowPos}, uint64_t{r.bitBuffer}, uint64_t{r.bitCount}, uint64_t{r.seekInfo.size()},
             uint64_t{r.uncompressedPos} + r.windowPos});
  }
  Print(t, o.json);
  return 0;
}

// Resumes a member at a record with only its seek info (the rest of the
// window holds bytes that differ from the truth, given by `window`) and
// decodes [from, to) into `out`.
int32_t Resume(platform::File& file, const archive::ArchiveEntry& m, const seek::OmzRecord& r, const uint8_t* window,
               uint32_t from, uint32_t to, std::vector<uint8_t>& out) {
  seek::Scanner s;
  out.assign(to - from, 0);
  s.engine.sink = {r.uncompressedPos, from, to - from, out.data(), 0};
  const int32_t result =
      seek::ScanMember(s, file, m.dataOffset, m.compressedSize, m.method, r.compressedPos, r.windowPos, r.bitBuffer,
                       r.bitCount, r.seekInfo.data(), static_cast<uint32_t>(r.seekInfo.size()), window);
  out.resize(s.engine.sink.RangeCopied);
  return result;
}

// Decodes a member from its start and checks each record as soon as the
// truth around it is known: resuming there must give the same 32768 bytes
// after the point (beyond that the window holds nothing from before it).
struct Verifier {
  Verifier(platform::File& file, const archive::ArchiveEntry& m) : resumeFile(file), member(m) {}

  platform::File& resumeFile;
  const archive::ArchiveEntry& member;
  std::vector<const seek::OmzRecord*> records;  // by position
  size_t next = 0;
  std::vector<uint8_t> truth;  // output from truthBase on
  uint64_t truthBase = 0;
  uint64_t produced = 0;
  uint64_t ok = 0, failed = 0;

  static uint64_t Point(const seek::OmzRecord& r) { return uint64_t{r.uncompressedPos} + r.windowPos; }

  uint8_t TruthAt(int64_t abs) const {
    if (abs < 0) return 0;
    return truth[static_cast<size_t>(static_cast<uint64_t>(abs) - truthBase)];
  }

  void Check(const seek::OmzRecord& r) {
    const uint64_t point = Point(r);
    const uint64_t end = std::min<uint64_t>(point + inflater::kWindowSize, produced);
    if (r.uncompressedPos < truthBase || end < r.uncompressedPos) {
      failed++;
      return;
    }
    std::vector<uint8_t> wrong(inflater::kWindowSize);
    const uint64_t p = point & inflater::kWindowMask;
    for (uint64_t w = 0; w < inflater::kWindowSize; w++) {
      const int64_t abs = static_cast<int64_t>(point - p + w) - (w < p ? 0 : int64_t{inflater::kWindowSize});
      wrong[w] = static_cast<uint8_t>(~TruthAt(abs));
    }
    std::vector<uint8_t> got;
    const int32_t result = Resume(resumeFile, member, r, wrong.data(), r.uncompressedPos,
                                  static_cast<uint32_t>(end), got);
    const bool same = result == inflater::kDone && got.size() == end - r.uncompressedPos &&
                      std::equal(got.begin(), got.end(), truth.begin() + static_cast<long>(r.uncompressedPos - truthBase));
    (same ? ok : failed)++;
  }

  // Checks what the truth so far allows, then forgets what no record needs.
  void Advance(bool atEnd) {
    while (next < records.size() && (atEnd || Point(*records[next]) + inflater::kWindowSize <= produced))
      Check(*records[next++]);
    uint64_t keep = produced > 2 * inflater::kWindowSize ? produced - 2 * inflater::kWindowSize : 0;
    if (next < records.size()) {
      const seek::OmzRecord& r = *records[next];
      keep = std::min<uint64_t>({keep, r.uncompressedPos, Point(r) > inflater::kWindowSize ? Point(r) - inflater::kWindowSize : 0});
    }
    if (keep > truthBase + 4 * inflater::kWindowSize) {
      truth.erase(truth.begin(), truth.begin() + static_cast<long>(keep - truthBase));
      truthBase = keep;
    }
  }

  static void OnOutput(void* context, const uint8_t* data, uint32_t n) {
    auto& v = *static_cast<Verifier*>(context);
    v.truth.insert(v.truth.end(), data, data + n);
    v.produced += n;
    v.Advance(false);
  }
};

int Verify(const Options& o) {
  Expect(o, 3, "verify FILE.omz ARCHIVE");
  std::vector<seek::OmzSection> sections;
  if (std::string err = seek::ReadOmzFile(o.args[1], sections); !err.empty()) Fail(err);
  archive::ArchiveReader reader;
  OpenArchiveOrFail(reader, o.args[2]);
  platform::File resumeFile;  // the truth pass reads the archive's own handle
  if (int err = platform::TryOpen(resumeFile, o.args[2], platform::Access::ReadOnly))
    Fail(o.args[2] + ": " + platform::ErrorText(err));

  Table t{{"section", "member", "seekPoints", "verified", "failed", "status"}, {}};
  int status = 0;
  for (size_t i = 0; i < sections.size(); i++) {
    const seek::OmzSection& sec = sections[i];
    const archive::ArchiveEntry* m = nullptr;
    for (const auto& e : reader.members)
      if (e.name == sec.memberName) {
        m = &e;
        break;
      }
    if (!m) {
      t.Add({uint64_t{i + 1}, sec.memberName, uint64_t{sec.records.size()}, uint64_t{0},
             uint64_t{sec.records.size()}, std::string("member not in archive")});
      status = 1;
      continue;
    }
    Verifier v(resumeFile, *m);
    for (const auto& r : sec.records) v.records.push_back(&r);
    std::stable_sort(v.records.begin(), v.records.end(),
                     [](auto* a, auto* b) { return Verifier::Point(*a) < Verifier::Point(*b); });
    seek::Scanner s;
    s.engine.sink = {0, m->uncompressedSize, m->uncompressedSize, nullptr, 0};
    s.output = Verifier::OnOutput;
    s.outputContext = &v;
    const int32_t result =
        seek::ScanMember(s, reader.ArchiveFile, m->dataOffset, m->compressedSize, m->method, 0, 0, 0, 0, nullptr, 0);
    v.Advance(true);
    std::string what = v.failed ? "FAILED" : "ok";
    if (result != inflater::kDone) what += std::string(" (member: ") + seek::ScanResultText(result) + ")";
    if (v.failed) status = 1;
    t.Add({uint64_t{i + 1}, sec.memberName, uint64_t{sec.records.size()}, v.ok, v.failed, what});
  }
  Print(t, o.json);
  return status;
}

int Read(const Options& o) {
  Expect(o, 6, "read FILE.omz ARCHIVE MEMBER OFFSET LENGTH");
  const uint64_t offset = ParseNumber(o.args[4], "OFFSET");
  uint64_t length = ParseNumber(o.args[5], "LENGTH");
  std::vector<seek::OmzSection> sections;
  if (std::string err = seek::ReadOmzFile(o.args[1], sections); !err.empty()) Fail(err);
  archive::ArchiveReader reader;
  OpenArchiveOrFail(reader, o.args[2]);
  const archive::ArchiveEntry& m = FindMember(reader, o.args[3]);
  if (offset >= m.uncompressedSize) return 0;
  length = std::min<uint64_t>(length, m.uncompressedSize - offset);

  // The nearest seek point at or before the offset, else the member's start.
  seek::OmzRecord start;
  for (const auto& sec : sections) {
    if (sec.memberName != m.name) continue;
    for (const auto& r : sec.records) {
      const uint64_t pos = uint64_t{r.uncompressedPos} + r.windowPos;
      if (pos <= offset && pos >= uint64_t{start.uncompressedPos} + start.windowPos) start = r;
    }
  }
  std::vector<uint8_t> out;
  const int32_t result = Resume(reader.ArchiveFile, m, start, nullptr, static_cast<uint32_t>(offset),
                                static_cast<uint32_t>(offset + length), out);
  platform::WriteStdout(std::string(out.begin(), out.end()));
  if (result != inflater::kDone) {
    Note(m.name + ": " + seek::ScanResultText(result));
    return 2;
  }
  return 0;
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
  } catch (const tools::Failure& f) {
    tools::Note(f.message);
  } catch (const platform::RunTimeErrorStop& stop) {
    tools::Note(stop.message);
  } catch (const std::bad_alloc&) {
    tools::Note("out of memory");
  }
  return status;
}
