// omztool create ARCHIVE -o FILE.omz [--member NAME]... [--every BYTES] [-j N]
//
// Members are scanned N at a time, each into a scan file of its own in the
// run's work folder, and a member large enough is scanned on N threads
// itself; their sections are appended one after another in the order asked
// for, so the OMZ file is the same whatever N.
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

// One member's scan, waiting for its section to be appended: its scan file
// (already without a name) and where its points are read from. The scanner
// itself goes on to the next member.
struct MemberScan {
  platform::File scanFile;
  seek::SeekPointReader points;
  seek::ScanResult result = seek::ScanResult::Done;
  std::exception_ptr failure;  // what stopped the scan, raised when its turn comes
};

void ScanInto(const archive::ArchiveReader& reader, const archive::ArchiveEntry& m, const std::string& scanFileName,
              seek::Scanner& s, MemberScan& scan, seek::ProgressHook progress, unsigned threads) {
  scan.result = ScanOne(reader, m, scanFileName, s, scan.points, progress, threads);
  scan.scanFile = std::move(s.recorder.scanFile);
  scan.points.file = &scan.scanFile;
}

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
  unsigned threadsPerMember;
  std::vector<std::unique_ptr<MemberScan>> done;  // by member, until appended
  std::mutex mutex;
  std::condition_variable changed;
  size_t next = 0;      // next member to hand out
  size_t appended = 0;  // members whose turn has passed
  bool stopping = false;
  std::vector<std::thread> workers;
  ProgressLine& progress;

  ParallelScans(const archive::ArchiveReader& r, const std::vector<const archive::ArchiveEntry*>& m, WorkFolder& w,
                unsigned jobs, ProgressLine& line)
      : reader(r), members(m), ahead(2 * size_t{jobs}), threadsPerMember(jobs), done(m.size()), progress(line) {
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
        ScanInto(reader, *members[i], scanFiles[i], s, *scan, progress.Hook(i), threadsPerMember);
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

// The members to scan: those named, or every optimisable one. A section's
// name stands for the first member of that name.
std::vector<const archive::ArchiveEntry*> ChooseMembers(const Options& o, const archive::ArchiveReader& reader) {
  std::vector<const archive::ArchiveEntry*> chosen;
  if (o.members.empty()) {
    for (const auto& m : reader.members) {
      if (!archive::Optimisable(m)) continue;
      if (archive::FindMember(reader, m.name) != &m) {
        Note(m.name + ": another member of that name comes first; only the first gets a section");
        continue;
      }
      chosen.push_back(&m);
    }
  } else {
    for (const auto& name : o.members) {
      const archive::ArchiveEntry& m = FindMemberOrFail(reader, name);
      if (m.encrypted) Fail(m.name + ": the member is encrypted");
      chosen.push_back(&m);
    }
  }
  return chosen;
}

// A name that could not take a section is refused before any member is
// scanned; the append checks again under the lock. Sections add up: a
// second section for a member is allowed, but said.
void CheckOutput(const std::string& omz, const std::vector<const archive::ArchiveEntry*>& chosen) {
  seek::OmzIndex index;
  if (platform::Error e = seek::CheckOmzTarget(omz, index)) Fail(e);
  std::set<std::string> present;
  for (const seek::OmzSection& s : index.sections) present.insert(s.memberName);
  for (const archive::ArchiveEntry* m : chosen)
    if (present.count(m->name)) Note(omz + " already has a section for " + m->name + "; another one is added");
}

// Appends the member's section: the points go from the scan file into the
// OMZ file one by one, the section begun at the first one kept. Adds its
// line to the table; false when the member did not decode cleanly.
bool AppendSection(const Options& o, const archive::ArchiveEntry& m, MemberScan& scan, ProgressLine& progress,
                   Table& t) {
  const auto say = [&](const std::string& line) {
    progress.Clear();
    Note(line);
  };
  if (scan.result != seek::ScanResult::Done) say(ResultNote(m, scan.result));
  seek::OmzAppend append;
  std::optional<AppendGuard> guard;
  uint64_t total = 0, last = 0, kept = 0, infoBytes = 0, tooFar = 0;
  seek::SeekPointItem it;
  while (seek::NextSeekPoint(scan.points, it)) {
    total++;
    if (!seek::omz_record::Fits(it.point)) {
      tooFar++;
      continue;
    }
    const uint64_t pos = it.point.Position();
    if (o.every != 0 && pos < last + o.every) continue;
    if (kept == 0) {
      if (platform::Error e = seek::BeginOmzSection(append, o.output, m.name)) Fail(e);
      guard.emplace(append);
      if (append.tornBytes)
        say(o.output + ": a section cut short (" + std::to_string(append.tornBytes) + " bytes at offset " +
            std::to_string(append.tornAt) + ", a write that did not finish) was removed first");
    }
    if (platform::Error e = seek::AddOmzRecord(append, it, scan.scanFile)) Fail(e);
    last = pos;
    kept++;
    infoBytes += it.point.seekInfoSize;
  }
  if (scan.points.error) Fail(scan.points.error);
  if (tooFar)
    say(m.name + ": " + std::to_string(tooFar) +
        " seek point(s) past 4 GiB left out: a classic OMZ file holds positions below 4 GiB only");
  if (kept > 0) {
    if (platform::Error e = seek::CommitOmzSection(append)) Fail(e);
  } else {
    say(m.name + ": no seek point to write");
  }
  t.Add({m.name, total, kept, infoBytes, std::string(seek::ResultText(scan.result))});
  return scan.result == seek::ScanResult::Done;
}

}  // namespace

int Create(const Options& o) {
  Expect(o, 2, "create ARCHIVE -o FILE.omz [--member NAME]... [--every BYTES] [-j N]");
  if (o.output.empty()) Fail("create needs -o FILE.omz");
  archive::ArchiveReader reader;
  OpenArchiveOrFail(reader, o.args[1]);
  const std::vector<const archive::ArchiveEntry*> chosen = ChooseMembers(o, reader);
  CheckOutput(o.output, chosen);

  // Scans and appends, in the order asked for. One at a time, the scan runs
  // here; else N workers scan ahead.
  WorkFolder work;
  Table t{{"member", "seekPoints", "kept", "seekInfoBytes", "result"}, {}};
  int status = 0;
  const unsigned jobs = o.jobs ? o.jobs : std::min(CoreCount(), 64u);
  ProgressLine progress(chosen);
  std::optional<ParallelScans> parallel;
  if (jobs > 1 && chosen.size() > 1) parallel.emplace(reader, chosen, work, jobs, progress);
  for (size_t index = 0; index < chosen.size(); index++) {
    std::unique_ptr<MemberScan> scan;
    if (parallel) {
      scan = parallel->Take(index);
      if (scan->failure) std::rethrow_exception(scan->failure);
    } else {
      scan = std::make_unique<MemberScan>();
      seek::Scanner s;
      ScanInto(reader, *chosen[index], work.ScanFile(), s, *scan, progress.Hook(index), jobs);
    }
    if (!AppendSection(o, *chosen[index], *scan, progress, t)) status = 2;
    scan.reset();  // its scan file goes
    if (parallel) parallel->Appended();
  }
  progress.Clear();
  Print(t, o.json);
  return status;
}

}  // namespace tools
