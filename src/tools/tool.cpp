#include "tools/tool.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/process.h"

namespace tools {

void Fail(const std::string& message) { throw Failure{message}; }

void Note(const std::string& line) { platform::WriteStderr("omztool: " + line + "\n"); }

uint64_t ParseNumber(const std::string& text, const char* what) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
    Fail(std::string("not a number for ") + what + ": " + text);
  if (text.size() > 19) Fail(std::string("too large for ") + what + ": " + text);
  return std::stoull(text);
}

void Expect(const Options& o, size_t count, const char* usage) {
  if (o.args.size() != count) Fail(std::string("usage: omztool ") + usage);
}

void Print(const Table& t, bool json) { platform::WriteStdout(t.Render(json)); }

namespace {

// What a signal handler may touch: fixed buffers, no allocation.
char signalScan[4096];
char signalFolder[4096];
// Numbered scan files handed out ("scan-0" ...); written before any of them
// is created.
volatile size_t signalNumbered = 0;
seek::OmzAppend* signalAppend = nullptr;

void Register(const WorkFolder* w) {
  signalScan[0] = signalFolder[0] = '\0';
  signalNumbered = w ? w->numberedFiles : 0;
  if (w && w->scanFile.size() < sizeof signalScan) {
    std::memcpy(signalScan, w->scanFile.c_str(), w->scanFile.size() + 1);
    std::memcpy(signalFolder, w->path.c_str(), w->path.size() + 1);
  }
}

}  // namespace

WorkFolder::~WorkFolder() { Remove(); }

namespace {
constexpr char kWorkFolderPrefix[] = "omztool-";
}

const std::string& WorkFolder::ScanFile() {
  if (path.empty()) {
    const std::string temp = platform::TempDirectory();
    // Folders of runs that were killed: no one holds them any more.
    platform::RemoveAbandonedDirectories(temp, kWorkFolderPrefix);
    if (int err = platform::TryMakeHeldDirectory(temp, kWorkFolderPrefix, hold, path))
      Fail("cannot create a work folder in " + temp + ": " + platform::ErrorText(err));
    scanFile = path + "/scan";
    Register(this);
  }
  return scanFile;
}

std::string WorkFolder::ScanFile(size_t index) {
  ScanFile();
  numberedFiles = std::max(numberedFiles, index + 1);
  signalNumbered = numberedFiles;
  return path + "/scan-" + std::to_string(index);
}

void WorkFolder::Remove() {
  if (path.empty()) return;
  platform::TryDelete(scanFile);
  for (size_t i = 0; i < numberedFiles; i++) platform::TryDelete(path + "/scan-" + std::to_string(i));
  numberedFiles = 0;
  platform::TryRemoveDirectory(path);
  platform::TryClose(hold);
  path.clear();
  Register(nullptr);
}

AppendGuard::AppendGuard(seek::OmzAppend& a) { signalAppend = &a; }
AppendGuard::~AppendGuard() { signalAppend = nullptr; }

void WorkFolder::OnSignal() {
  if (seek::OmzAppend* a = signalAppend; a && a->writing && a->file.IsOpen()) platform::TryTruncate(a->file, a->oldSize);
  if (signalScan[0]) {
    platform::TryDelete(signalScan);
    // "<folder>/scan-<n>", made without allocating.
    char name[sizeof signalFolder + 32];
    const size_t folder = std::strlen(signalFolder);
    std::memcpy(name, signalFolder, folder);
    std::memcpy(name + folder, "/scan-", 6);
    for (size_t i = 0; i < signalNumbered; i++) {
      char digits[24];
      size_t n = 0;
      for (size_t v = i; n == 0 || v > 0; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
      for (size_t k = 0; k < n; k++) name[folder + 6 + k] = digits[n - 1 - k];
      name[folder + 6 + n] = '\0';
      platform::TryDelete(name);
    }
    platform::TryRemoveDirectory(signalFolder);
  }
}

void OpenArchiveOrFail(archive::ArchiveReader& reader, const std::string& path) {
  if (int err = archive::OpenArchive(reader, path)) Fail(path + ": " + platform::ErrorText(err));
}

const archive::ArchiveEntry* FindMemberOrNull(const archive::ArchiveReader& reader, const std::string& name) {
  for (const auto& m : reader.members)
    if (m.name == name) return &m;
  return nullptr;
}

const archive::ArchiveEntry& FindMember(const archive::ArchiveReader& reader, const std::string& name) {
  if (const archive::ArchiveEntry* m = FindMemberOrNull(reader, name)) return *m;
  Fail("no member named " + name + " in " + reader.ArchiveFile.name);
}

seek::MemberData DataOf(const archive::ArchiveReader& reader, const archive::ArchiveEntry& m) {
  return {&reader.ArchiveFile, m.dataOffset, m.compressedSize, m.method};
}

namespace {

// Shows how far a long scan has come, on a terminal only.
struct Progress {
  std::string name;
  uint32_t total = 0;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  bool shown = false;

  static void Report(void* context, uint64_t done) {
    auto& p = *static_cast<Progress*>(context);
    using namespace std::chrono;
    const double seconds = duration<double>(steady_clock::now() - p.start).count();
    if (seconds < 0.5) return;
    const unsigned pct = p.total ? static_cast<unsigned>(std::min<uint64_t>(100, done * 100 / p.total)) : 100;
    // Rate in compressed bytes: the only size known before the end.
    const double rate = static_cast<double>(done) / seconds;
    const double left = rate > 0 && p.total > done ? static_cast<double>(p.total - done) / rate : 0;
    char line[64];
    std::snprintf(line, sizeof line, "  %u%%  %.1f MB/s  %d:%02d left", pct, rate / 1e6, static_cast<int>(left) / 60,
                  static_cast<int>(left) % 60);
    platform::WriteStderr("\romztool: scanning " + p.name + line + "\033[K");
    p.shown = true;
  }
  ~Progress() {
    if (shown) platform::WriteStderr("\r\033[K");
  }
};

}  // namespace

unsigned CoreCount() {
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

seek::Result ScanOne(const archive::ArchiveReader& reader, const archive::ArchiveEntry& m,
                     const std::string& scanFileName, bool progress, seek::Scanner& s,
                     seek::SeekPointReader& points, seek::ProgressHook shared) {
  Progress shown{m.name, m.compressedSize};
  seek::ProgressHook hook = shared;
  if (!hook.report && progress && platform::IsTerminal(2)) hook = {Progress::Report, &shown};
  const seek::Result result = seek::ScanMember(s, {.member = DataOf(reader, m),
                                                   .output = seek::Output::Count(m.uncompressedSize),
                                                   .scanFileName = scanFileName,
                                                   .progress = hook});
  points = {};
  if (result == seek::Result::ScanFileError) Fail(s.ScanFileName + ": " + platform::ErrorText(s.scanError));
  if (s.scanFile.IsOpen()) seek::OpenSeekPoints(s, points);
  return result;
}

std::string ResultNote(const archive::ArchiveEntry& m, seek::Result result) {
  return m.name + ": scan result " + std::to_string(seek::Code(result)) + ": " + seek::ResultText(result);
}

platform::File OpenOmzIndex(const std::string& path, seek::OmzIndex& index, bool& whole) {
  platform::File f;
  if (int err = platform::TryOpenRegular(f, path, platform::Access::ReadOnly))
    Fail(path + ": " + (err == platform::kNotRegularFile ? "not an OMZ file" : platform::ErrorText(err)));
  // A lock that cannot be had only costs the guarantee; the index still reads.
  platform::TryLock(f, platform::LockKind::Shared, seek::kOmzLockWaitMs);
  const std::string err = seek::ReadOmzIndex(f, index);
  platform::Unlock(f);
  if (!err.empty()) Fail(path + ": " + err);
  whole = index.Whole();
  if (!whole) Note(path + ": damaged OMZ file: " + seek::OmzDamageText(index));
  return f;
}

}  // namespace tools
