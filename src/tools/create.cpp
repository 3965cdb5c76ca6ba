// omztool create ARCHIVE -o FILE.omz [--member NAME]... [--every BYTES] [--format 1|2] [-j N]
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

// One member's scan, waiting for its section to be appended: its scan file
// (already without a name) and where its points are read from. The scanner
// itself goes on to the next member.
struct MemberScan {
  platform::File scanFile;
  seek::SeekPointReader points;
  seek::ScanResult result = seek::ScanResult::Done;
  std::string note;            // what a scan that did not end cleanly says
  std::exception_ptr failure;  // what stopped the scan, raised when its turn comes
};

void ScanInto(const archive::ArchiveReader& reader, const archive::ArchiveEntry& m, const std::string& scanFileName,
              seek::Scanner& s, MemberScan& scan, seek::ProgressHook progress) {
  scan.result = ScanOne(reader, m, scanFileName, s, scan.points, progress);
  scan.note = ResultNote(reader, m, scan.result, s.run);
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
      : reader(r), members(m), ahead(2 * size_t{jobs}), done(m.size()), progress(line) {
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
        ScanInto(reader, *members[i], scanFiles[i], s, *scan, progress.Hook(i));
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

// What the run wrote, told in one line at its end.
struct Tally {
  uint64_t scanned = 0;
  uint64_t points = 0;   // kept
  uint64_t bytes = 0;    // of the sections written
  uint64_t without = 0;  // members that got no section for want of a point
};

// Whether a classic OMZ section can carry the member's name; if not, says so.
bool NameFits(const archive::ArchiveEntry& m) {
  if (m.name.size() <= seek::kMaxMemberName) return true;
  Note(m.name + ": its name is longer than 255 bytes, more than a classic OMZ section can hold; no section");
  return false;
}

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
      if (NameFits(m)) chosen.push_back(&m);
    }
  } else {
    for (const auto& name : o.members) {
      const archive::ArchiveEntry& m = FindMemberOrFail(reader, name);
      if (m.encrypted) Fail(m.name + ": the member is encrypted");
      if (NameFits(m)) chosen.push_back(&m);
    }
  }
  return chosen;
}

// A name that could not take a section is refused before any member is
// scanned; the append checks again under the lock. Sections add up: a
// second section for a member is allowed, but said. Returns the format to
// write: an existing file's own; for a new one, the one asked for, or OMZ 2
// when a member reaches 4 GiB (which a classic file cannot hold).
seek::OmzFormat CheckOutput(const Options& o, const std::vector<const archive::ArchiveEntry*>& chosen) {
  const std::string& omz = o.output;
  seek::OmzIndex index;
  bool exists = false;
  if (platform::Error e = seek::CheckOmzTarget(omz, index, exists)) Fail(e);
  std::set<std::string> present;
  for (const seek::OmzSection& s : index.sections) present.insert(s.memberName);
  for (const archive::ArchiveEntry* m : chosen)
    if (present.count(m->name)) Note(omz + " already has a section for " + m->name + "; another one is added");
  const auto asked = o.format == 2 ? seek::OmzFormat::Omz2 : seek::OmzFormat::Classic;
  if (exists) {
    if (o.format && asked != index.format)
      Fail(omz + ": " + (index.format == seek::OmzFormat::Omz2 ? "an OMZ 2 file" : "a classic OMZ file") +
           ", which takes sections of its own format only (--format " + (asked == seek::OmzFormat::Omz2 ? "2" : "1") +
           " asks for the other)");
    return index.format;
  }
  if (o.format) return asked;
  for (const archive::ArchiveEntry* m : chosen) {
    if (m->uncompressedSize >= (uint64_t{1} << 32) || m->compressedSize >= (uint64_t{1} << 32)) {
      Note(omz + ": a new OMZ 2 file, since " + m->name +
           " reaches 4 GiB, past what a classic file holds (--format 1 asks for a classic one)");
      return seek::OmzFormat::Omz2;
    }
  }
  return seek::OmzFormat::Classic;
}

// Appends the member's section: the points go from the scan file into the
// OMZ file one by one, the section begun at the first one kept. Adds its
// line to the table; false when the member did not decode cleanly.
bool AppendClassic(const Options& o, const archive::ArchiveEntry& m, MemberScan& scan, ProgressLine& progress,
                   Table& t, Tally& tally) {
  const auto say = [&](const std::string& line) {
    progress.Clear();
    Note(line);
  };
  if (scan.result != seek::ScanResult::Done) say(scan.note);
  // Bytes other than the archive's: no point of theirs can be trusted.
  if (DataDamaged(scan.result)) {
    say(m.name + ": no section written");
    t.Add({m.name, uint64_t{0}, uint64_t{0}, uint64_t{0}, std::string(seek::ResultText(scan.result))});
    return false;
  }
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
    const uint64_t every = o.every.value_or(0);
    if (every != 0 && pos < last + every) continue;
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
        " seek point(s) past 4 GiB left out: a classic OMZ file holds positions below 4 GiB only (OMZ 2, "
        "--format 2, would hold all of them)");
  if (kept > 0) {
    if (platform::Error e = seek::CommitOmzSection(append)) Fail(e);
    tally.points += kept;
    tally.bytes += append.end - append.oldSize;
  } else {
    tally.without++;
  }
  t.Add({m.name, total, kept, infoBytes, std::string(seek::ResultText(scan.result))});
  return scan.result == seek::ScanResult::Done;
}

// The same for an OMZ 2 file: the points kept, then the section made from
// them (the member decoded once more, on `jobs` threads) and appended.
bool AppendOmz2(const Options& o, const archive::ArchiveReader& reader, const archive::ArchiveEntry& m,
                MemberScan& scan, unsigned jobs, ProgressLine& progress, Table& t, Tally& tally) {
  const auto say = [&](const std::string& line) {
    progress.Clear();
    Note(line);
  };
  const uint64_t every = o.every.value_or(seek::omz2::kDefaultSpacing);
  std::vector<seek::SeekPointItem> kept;
  uint64_t total = 0, last = 0;
  seek::SeekPointItem it;
  while (seek::NextSeekPoint(scan.points, it)) {
    total++;
    const uint64_t pos = it.point.Position();
    if (every != 0 && !kept.empty() && pos < last + every) continue;
    if (every != 0 && kept.empty() && pos < every) continue;
    kept.push_back(it);
    last = pos;
  }
  if (scan.points.error) Fail(scan.points.error);
  const auto row = [&](uint64_t keptCount, uint64_t infoBytes, const std::string& result) {
    t.Add({m.name, total, keptCount, infoBytes, result});
  };
  if (scan.result != seek::ScanResult::Done) {
    say(scan.note + "; nothing is written for it (an OMZ 2 section needs the member whole)");
    row(0, 0, seek::ResultText(scan.result));
    return false;
  }
  if (kept.empty()) {
    tally.without++;
    row(0, 0, seek::ResultText(scan.result));
    return true;
  }
  seek::Omz2Append append;
  AppendGuard guard(append);
  seek::Omz2Written written;
  const platform::Error e =
      seek::AppendOmz2Section(append, o.output, m.name, archive::DataOf(reader, m), seek::FingerprintOf(m),
                              scan.scanFile, kept, {.threads = jobs}, &written);
  if (e.status == platform::Status::BadData || e.status == platform::Status::OmzMismatch) {
    say(e.message + "; nothing is written for it");
    row(0, 0, e.message);
    return false;
  }
  if (e) Fail(e);
  if (written.tornBytes)
    say(o.output + ": a chunk cut short (" + std::to_string(written.tornBytes) + " bytes at offset " +
        std::to_string(written.tornAt) + ", a write that did not finish) was removed first");
  row(kept.size(), written.infoBytes, seek::ResultText(scan.result));
  tally.points += kept.size();
  tally.bytes += written.sectionBytes;
  return true;
}

}  // namespace

int Create(const Options& o) {
  Expect(o, 2, "create ARCHIVE -o FILE.omz [--member NAME]... [--every BYTES] [--format 1|2] [-j N]");
  if (o.output.empty()) Fail("create needs -o FILE.omz");
  archive::ArchiveReader reader;
  OpenArchiveOrFail(reader, o.args[1]);
  const std::vector<const archive::ArchiveEntry*> chosen = ChooseMembers(o, reader);
  const seek::OmzFormat format = CheckOutput(o, chosen);

  // Scans and appends, in the order asked for. One at a time, the scan runs
  // here; else N workers scan ahead.
  WorkFolder work;
  Table t{{"member", "seekPoints", "kept", "seekInfoBytes", "result"}, {}};
  int status = 0;
  Tally tally;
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
      ScanInto(reader, *chosen[index], work.ScanFile(), s, *scan, progress.Hook(index));
    }
    const bool clean = format == seek::OmzFormat::Omz2
                           ? AppendOmz2(o, reader, *chosen[index], *scan, jobs, progress, t, tally)
                           : AppendClassic(o, *chosen[index], *scan, progress, t, tally);
    tally.scanned++;
    if (!clean) status = 2;
    scan.reset();  // its scan file goes
    if (parallel) parallel->Appended();
  }
  progress.Clear();
  Print(t, o.json);
  // One line for the run, however many members had no point.
  const auto members = [](uint64_t n) { return std::to_string(n) + (n == 1 ? " member" : " members"); };
  Note(members(tally.scanned) + " scanned, " + std::to_string(tally.points) + " seek points kept, " +
       std::to_string(tally.bytes) + " bytes written to " + o.output + ", " + members(tally.without) +
       " without seek points");
  if (tally.bytes == 0) {
    Note("nothing was written to " + o.output + ": " +
         (chosen.empty() ? std::string("no member to scan")
                         : tally.without == chosen.size()
                               ? "no member had a seek point" +
                                     std::string(o.every ? " --every " + std::to_string(*o.every) + " keeps" : "") +
                                     " (a member of one deflate block has none)"
                               : "see the notes above"));
    if (status == 0) status = 1;
  }
  return status;
}

}  // namespace tools
