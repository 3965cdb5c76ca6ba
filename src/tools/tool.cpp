/*
 * Holds the machinery the commands share: failures as a thrown Failure, notes and tables on the
 * standard streams, number parsing, the per-run work folder, the progress line and the scan of one
 * member. WorkFolder creates its held folder on the first ScanFile call and copies its paths into
 * fixed buffers through Register, so that OnSignal can delete the scan files and the folder
 * without allocating. AppendGuard likewise publishes the OMZ append in progress so that OnSignal
 * can cut it back. ProgressLine gives each member a Slot whose address reaches Report through a
 * ProgressHook, and Report forwards to Set under the mutex.
 */
#include "tools/tool.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/process.h"

namespace tools {

void Fail(const std::string& message) { throw Failure{message}; }
void Fail(const platform::Error& error) { throw Failure{error.message}; }

void Note(const std::string& line) { platform::WriteStderr("omztool: " + line + "\n"); }

uint64_t ParseNumber(const std::string& text, const char* what) {
  // Digits only: a sign, a space or empty text fails, which is how a negative number given as an
  // operand is refused.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
    Fail(std::string("not a number for ") + what + ": " + text);
  // Twenty digits could exceed 18446744073709551615, while 19 nines stay below it, so std::stoull
  // never overflows here.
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
  // Both buffers are emptied first, so when the scan file's path does not fit, OnSignal finds an
  // empty name and deletes nothing. Checking scanFile is enough for the folder too, since it is
  // the folder's path with "/scan" added.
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
  // The folder is created on the first call only; later calls return the same name.
  if (path.empty()) {
    const std::string temp = platform::TempDirectory();
    // Folders of runs that were killed: no one holds them any more.
    platform::RemoveAbandonedDirectories(temp, kWorkFolderPrefix);
    // hold keeps the folder held for the whole run, which is what lets a later run tell this
    // folder from one left by a killed run.
    if (int err = platform::TryMakeHeldDirectory(temp, kWorkFolderPrefix, hold, path))
      Fail("cannot create a work folder in " + temp + ": " + platform::ErrorText(err));
    scanFile = path + "/scan";
    Register(this);
  }
  return scanFile;
}

std::string WorkFolder::ScanFile(size_t index) {
  ScanFile();
  // Keeps the highest count handed out, so after ScanFile(3) Remove deletes scan-0 through scan-3;
  // signalNumbered is updated too, for the signal path.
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
  // Clearing path makes a second Remove, such as the destructor's after an explicit call, do
  // nothing.
  path.clear();
  Register(nullptr);
}

AppendGuard::AppendGuard(seek::OmzAppend& a) { signalAppend = &a; }
AppendGuard::~AppendGuard() { signalAppend = nullptr; }

void WorkFolder::OnSignal() {
  // The file is truncated back to its size before the append only while the append is writing.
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
      // Digits come out least significant first and are then copied back reversed, so i = 12 gives
      // "21" and then "12". The n == 0 test makes i = 0 yield "0".
      for (size_t v = i; n == 0 || v > 0; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
      for (size_t k = 0; k < n; k++) name[folder + 6 + k] = digits[n - 1 - k];
      name[folder + 6 + n] = '\0';
      platform::TryDelete(name);
    }
    platform::TryRemoveDirectory(signalFolder);
  }
}

void OpenArchiveOrFail(archive::ArchiveReader& reader, const std::string& path) {
  if (platform::Error e = archive::OpenZip(reader, path)) Fail(e);
}

const archive::ArchiveEntry& FindMemberOrFail(const archive::ArchiveReader& reader, const std::string& name) {
  if (const archive::ArchiveEntry* m = archive::FindMember(reader, name)) return *m;
  Fail(reader.ArchiveFile.name + ": no member named " + name);
}

unsigned CoreCount() {
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

ProgressLine::ProgressLine(const std::vector<const archive::ArchiveEntry*>& members)
    : done_(members.size()), terminal_(platform::IsTerminal(2)) {
  what_ = members.size() == 1 ? members[0]->name : std::to_string(members.size()) + " members";
  for (size_t i = 0; i < members.size(); i++) {
    // slots_ is filled only here, so the &slots_[i] that Hook hands out stays valid for the line's
    // whole life.
    slots_.push_back({this, i});
    total_ += members[i]->compressedSize;
  }
}

ProgressLine::~ProgressLine() { Clear(); }

seek::ProgressHook ProgressLine::Hook(size_t i) {
  // Off a terminal the hook is empty, so scans have nothing to call.
  return terminal_ ? seek::ProgressHook{Report, &slots_[i]} : seek::ProgressHook{};
}

void ProgressLine::Report(void* context, uint64_t compressedDone) {
  const Slot& slot = *static_cast<Slot*>(context);
  slot.line->Set(slot.member, compressedDone);
}

void ProgressLine::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (shown_) platform::WriteStderr("\r\033[K");
  shown_ = false;
}

void ProgressLine::Set(size_t i, uint64_t compressedDone) {
  std::lock_guard<std::mutex> lock(mutex_);
  // done_ is recorded even off a terminal, before the early return.
  done_[i] = compressedDone;
  if (!terminal_) return;
  using namespace std::chrono;
  const double seconds = duration<double>(steady_clock::now() - start_).count();
  // Nothing is shown in the first half second, so short scans leave no line behind.
  if (seconds < 0.5) return;
  uint64_t sum = 0;
  for (uint64_t d : done_) sum += d;
  // With nothing to scan, total_ is 0 and the line shows 100%. Example: 50 MB of 200 MB done after
  // 10 s gives 25% at 5.0 MB/s, and 150 MB / 5 MB/s = 30 s, shown as 0:30 left.
  const unsigned pct = total_ ? static_cast<unsigned>(std::min<uint64_t>(100, sum * 100 / total_)) : 100;
  // Rate in compressed bytes: the only size known before the end.
  const double rate = static_cast<double>(sum) / seconds;
  const double left = rate > 0 && total_ > sum ? static_cast<double>(total_ - sum) / rate : 0;
  char line[64];
  std::snprintf(line, sizeof line, "  %u%%  %.1f MB/s  %d:%02d left", pct, rate / 1e6, static_cast<int>(left) / 60,
                static_cast<int>(left) % 60);
  // \r returns to the start of the line and \033[K erases whatever a longer earlier line left
  // behind.
  platform::WriteStderr("\romztool: scanning " + what_ + line + "\033[K");
  shown_ = true;
}

seek::ScanResult ScanOne(const archive::ArchiveReader& reader, const archive::ArchiveEntry& m,
                         const std::string& scanFileName, seek::Scanner& s, seek::SeekPointReader& points,
                         seek::ProgressHook progress, unsigned threads) {
  // The parallel path shares the member among threads, while the single path only counts output
  // against the declared uncompressed size.
  const seek::ScanResult result =
      seek::WorthScanningInParallel(m.compressedSize, threads)
          ? seek::ScanMemberParallel(s, {.member = archive::DataOf(reader, m),
                                         .declaredSize = m.uncompressedSize,
                                         .scanFileName = scanFileName,
                                         .threads = threads,
                                         .progress = progress})
          : seek::ScanMember(s, {.member = archive::DataOf(reader, m),
                                 .output = seek::CountOnly(m.uncompressedSize),
                                 .scanFileName = scanFileName,
                                 .progress = progress});
  // points is reset before any Fail, and it is opened on the recorder's file only when the scan
  // left that file open; otherwise it stays empty.
  points = {};
  if (result == seek::ScanResult::ScanFileError) Fail(s.recorder.error);
  if (s.recorder.scanFile.IsOpen()) {
    if (platform::Error e = seek::OpenSeekPoints(s.recorder, points)) Fail(e);
  }
  return result;
}

std::string ResultNote(const archive::ArchiveEntry& m, seek::ScanResult result) {
  return m.name + ": scan result " + std::to_string(seek::Code(result)) + ": " + seek::ResultText(result);
}

void OpenOmzIndex(seek::OmzFile& f, const std::string& path, seek::OmzIndex& index, bool& whole) {
  if (platform::Error e = seek::OpenOmzFile(f, path)) Fail(e);
  if (platform::Error e = seek::ReadOmzIndex(f, index)) Fail(e);
  // A damaged index is noted but not fatal: the caller gets what was read and sets its status from
  // whole.
  whole = index.Whole();
  if (!whole) Note(path + ": damaged OMZ file: " + seek::OmzDamageText(index));
}

}  // namespace tools
