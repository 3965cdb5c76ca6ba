// omztool create ARCHIVE -o FILE.omz [--member NAME]... [--every BYTES] [-j N]
//
// Members are scanned N at a time, each into a scan file of its own in the
// run's work folder; their sections are appended one after another in the
// order asked for, so the OMZ file is the same whatever N.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "platform/process.h"
#include "tools/tool.h"

namespace tools {

namespace {

[[noreturn]] void FailWrite(const std::string& omz, int err) { Fail(omz + ": " + seek::OmzErrorText(err)); }

// One member's scan, waiting for its section to be appended: its scan file
// (already without a name) and where its points are read from. The scanner
// itself goes on to the next member.
struct MemberScan {
  platform::File scanFile;
  seek::SeekPointReader points;
  seek::Result result = seek::Result::Done;
  std::exception_ptr failure;  // what stopped the scan, raised when its turn comes
};

void ScanInto(const archive::ArchiveReader& reader, const archive::ArchiveEntry& m, const std::string& scanFileName,
              bool progress, seek::Scanner& s, MemberScan& scan, seek::ProgressHook shared = {}) {
  scan.result = ScanOne(reader, m, scanFileName, progress, s, scan.points, shared);
  scan.scanFile = std::move(s.scanFile);
  scan.points.file = &scan.scanFile;
}

// How far scans running at once have come, on a terminal: their compressed
// bytes added up, on one line that any worker may redraw.
struct SharedProgress {
  struct Slot {
    SharedProgress* progress;
    size_t member;
  };
  std::mutex mutex;
  std::vector<uint64_t> done;
  std::vector<Slot> slots;
  uint64_t total = 0;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  const bool terminal = platform::IsTerminal(2);
  bool shown = false;

  explicit SharedProgress(const std::vector<const archive::ArchiveEntry*>& members) : done(members.size()) {
    for (size_t i = 0; i < members.size(); i++) {
      slots.push_back({this, i});
      total += members[i]->compressedSize;
    }
  }
  ~SharedProgress() {
    if (shown) platform::WriteStderr("\r\033[K");
  }
  seek::ProgressHook Hook(size_t member) {
    return terminal ? seek::ProgressHook{Report, &slots[member]} : seek::ProgressHook{};
  }
  // Takes the line away, so that a note starts a line of its own.
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex);
    if (shown) platform::WriteStderr("\r\033[K");
    shown = false;
  }
  static void Report(void* context, uint64_t bytes) {
    const Slot& slot = *static_cast<Slot*>(context);
    slot.progress->Set(slot.member, bytes);
  }
  void Set(size_t member, uint64_t bytes) {
    std::lock_guard<std::mutex> lock(mutex);
    done[member] = bytes;
    if (!terminal) return;
    using namespace std::chrono;
    const double seconds = duration<double>(steady_clock::now() - start).count();
    if (seconds < 0.5) return;
    uint64_t sum = 0;
    for (uint64_t d : done) sum += d;
    const unsigned pct = total ? static_cast<unsigned>(std::min<uint64_t>(100, sum * 100 / total)) : 100;
    const double rate = static_cast<double>(sum) / seconds;
    const double left = rate > 0 && total > sum ? static_cast<double>(total - sum) / rate : 0;
    char line[96];
    std::snprintf(line, sizeof line, "scanning %zu members  %u%%  %.1f MB/s  %d:%02d left", done.size(), pct,
                  rate / 1e6, static_cast<int>(left) / 60, static_cast<int>(left) % 60);
    platform::WriteStderr(std::string("\romztool: ") + line + "\033[K");
    shown = true;
  }
};

// Scans the members on worker threads, each with a scanner of its own,
// handing them out in order. A worker takes a member only while it is fewer
// than 2N ahead of the one being appended, so that open scan files stay
// bounded whatever the number of members; a finished scan waits for its
// turn.
struct ParallelScans {
  const archive::ArchiveReader& reader;
  const std::vector<const archive::ArchiveEntry*>& members;
  std::vector<std::string> scanFiles;  // one per member, named before any thread runs
  size_t ahead;
  std::vector<std::unique_ptr<MemberScan>> done;  // by member, until appended
  std::mutex mutex;
  std::condition_variable changed;
  size_t next = 0;      // next member to hand out
  size_t appended = 0;  // members whose turn has passed
  bool stopping = false;
  std::vector<std::thread> workers;
  SharedProgress progress;

  ParallelScans(const archive::ArchiveReader& r, const std::vector<const archive::ArchiveEntry*>& m, WorkFolder& w,
                unsigned jobs)
      : reader(r), members(m), ahead(2 * size_t{jobs}), done(m.size()), progress(m) {
    for (size_t i = 0; i < members.size(); i++) scanFiles.push_back(w.ScanFile(i));
    for (unsigned j = 0; j < jobs && j < members.size(); j++) workers.emplace_back([this] { Work(); });
  }
  ~ParallelScans() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stopping = true;
    }
    changed.notify_all();
    for (std::thread& t : workers) t.join();
  }

  void Work() {
    seek::Scanner s;
    for (;;) {
      size_t i;
      {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return stopping || next == members.size() || next < appended + ahead; });
        if (stopping || next == members.size()) return;
        i = next++;
      }
      auto scan = std::make_unique<MemberScan>();
      try {
        ScanInto(reader, *members[i], scanFiles[i], false, s, *scan, progress.Hook(i));
        progress.Set(i, members[i]->compressedSize);
      } catch (...) {
        scan->failure = std::current_exception();
      }
      {
        std::lock_guard<std::mutex> lock(mutex);
        done[i] = std::move(scan);
      }
      changed.notify_all();
    }
  }

  // The scan of member i (in turn), once it is finished.
  std::unique_ptr<MemberScan> Take(size_t i) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return done[i] != nullptr; });
    return std::move(done[i]);
  }
  void Appended() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      appended++;
    }
    changed.notify_all();
  }
};

}  // namespace

int Create(const Options& o) {
  Expect(o, 2, "create ARCHIVE -o FILE.omz [--member NAME]... [--every BYTES] [-j N]");
  if (o.output.empty()) Fail("create needs -o FILE.omz");
  archive::ArchiveReader reader;
  OpenArchiveOrFail(reader, o.args[1]);
  if (!archive::IsZipArchive(reader)) Fail(o.args[1] + ": not a ZIP archive");

  // A section's name stands for the first member of that name.
  std::vector<const archive::ArchiveEntry*> chosen;
  if (o.members.empty()) {
    for (const auto& m : reader.members) {
      if (!archive::Optimisable(m)) continue;
      if (!archive::FirstOfItsName(reader, m)) {
        Note(m.name + ": another member of that name comes first; only the first gets a section");
        continue;
      }
      chosen.push_back(&m);
    }
  } else {
    for (const auto& name : o.members) {
      const archive::ArchiveEntry& m = FindMember(reader, name);
      if (m.encrypted) Fail(m.name + ": the member is encrypted");
      chosen.push_back(&m);
    }
  }

  // A name that could not take a section is refused before any member is
  // scanned; the append checks again under the lock. Sections add up: a
  // second section for a member is allowed, but said.
  {
    platform::File existing;
    seek::OmzIndex index;
    const int err = platform::TryOpenRegular(existing, o.output, platform::Access::ReadWrite);
    if (err == platform::kNotRegularFile) FailWrite(o.output, seek::kNotAnOmzFile);
    if (err != 0 && err != ENOENT) FailWrite(o.output, err);
    if (err == 0) {
      if (int bad = seek::CheckOmzFile(existing, index, seek::OmzKeep::Names)) FailWrite(o.output, bad);
      std::set<std::string> present;
      for (const seek::OmzSection& s : index.sections) present.insert(s.memberName);
      for (const archive::ArchiveEntry* m : chosen)
        if (present.count(m->name)) Note(o.output + " already has a section for " + m->name + "; another one is added");
    }
  }

  WorkFolder work;
  Table t{{"member", "seekPoints", "kept", "seekInfoBytes", "result"}, {}};
  int status = 0;
  const unsigned jobs = o.jobs ? o.jobs : std::min(CoreCount(), 64u);
  // One at a time, the scan runs here, with its progress shown.
  std::optional<ParallelScans> parallel;
  if (jobs > 1 && chosen.size() > 1) parallel.emplace(reader, chosen, work, jobs);
  const auto say = [&](const std::string& line) {
    if (parallel) parallel->progress.Clear();
    Note(line);
  };
  for (size_t index = 0; index < chosen.size(); index++) {
    const archive::ArchiveEntry* m = chosen[index];
    std::unique_ptr<MemberScan> scan;
    if (parallel) {
      scan = parallel->Take(index);
      if (scan->failure) std::rethrow_exception(scan->failure);
    } else {
      scan = std::make_unique<MemberScan>();
      seek::Scanner s;
      ScanInto(reader, *m, work.ScanFile(), true, s, *scan);
    }
    seek::SeekPointReader& points = scan->points;
    const seek::Result result = scan->result;
    if (result != seek::Result::Done) {
      say(ResultNote(*m, result));
      status = 2;
    }
    // The points go from the scan file into the OMZ file one by one; the
    // section is begun at the first one kept.
    seek::OmzAppend append;
    std::optional<AppendGuard> guard;
    uint64_t total = 0, last = 0, kept = 0, infoBytes = 0;
    seek::SeekPointItem it;
    while (seek::NextSeekPoint(points, it)) {
      total++;
      const uint64_t pos = it.record.Position();
      if (o.every != 0 && pos < last + o.every) continue;
      if (kept == 0) {
        if (int err = seek::BeginOmzSection(append, o.output, m->name)) FailWrite(o.output, err);
        guard.emplace(append);
        if (append.tornBytes)
          say(o.output + ": a section cut short (" + std::to_string(append.tornBytes) + " bytes at offset " +
              std::to_string(append.tornAt) + ", a write that did not finish) was removed first");
      }
      if (int err = seek::AddOmzRecord(append, it.record, scan->scanFile, it.infoOffset)) FailWrite(o.output, err);
      last = pos;
      kept++;
      infoBytes += it.record.seekInfoSize;
    }
    if (kept > 0) {
      if (int err = seek::CommitOmzSection(append)) FailWrite(o.output, err);
    } else {
      say(m->name + ": no seek point to write");
    }
    t.Add({m->name, total, kept, infoBytes, std::string(seek::ResultText(result))});
    scan.reset();  // its scan file goes
    if (parallel) parallel->Appended();
  }
  if (parallel) parallel->progress.Clear();
  Print(t, o.json);
  return status;
}

}  // namespace tools
