#include "seek/create.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <thread>

#include "seek/omz2.h"
#include "seek/omz2_build.h"
#include "seek/parallel_scan.h"
#include "seek/record.h"

namespace seek {

platform::Error ScanArchiveMember(const archive::ArchiveReader& reader, const archive::ArchiveEntry& m,
                                  const std::string& scanFileName, Scanner& s, SeekPointReader& points,
                                  ScanResult& result, ProgressHook progress, SeekInfoKind kind,
                                  RunObserver* observer, unsigned threads) {
  // A member listed from the central directory has its local header read
  // now, and checked against its entry.
  archive::ArchiveEntry located = m;
  if (platform::Error e = archive::Locate(reader, located)) return e;
  const archive::MemberData data = archive::DataOf(reader, located);
  if (kind == SeekInfoKind::Whole && !observer && !scanFileName.empty() &&
      WorthScanningInParallel(m.compressedSize, threads))
    result = ScanMemberParallel(s, {.member = data,
                                    .declaredSize = m.uncompressedSize,
                                    .scanFileName = scanFileName,
                                    .threads = threads,
                                    .progress = progress});
  else
    result = ScanMember(s, {.member = data,
                            .output = CountOnly(m.uncompressedSize),
                            .scanFileName = scanFileName,
                            .progress = progress,
                            .observer = observer,
                            .infoKind = kind});
  points = {};
  if (result == ScanResult::ScanFileError) return s.recorder.error;
  if (s.recorder.scanFile.IsOpen()) return OpenSeekPoints(s.recorder, points);
  return {};
}

std::string ResultNote(const archive::ArchiveReader& reader, const archive::ArchiveEntry& m, ScanResult result,
                       const Run& run) {
  std::string note = m.name + ": scan result " + std::to_string(Code(result)) + ": " + ResultText(result);
  if (DataDamaged(result)) note += " (" + DamageText(run, result) + ")";
  // A copy of the archive cut short: the data ends, rather than being wrong.
  if (const std::string cut = archive::DataCutText(reader, m); !cut.empty() && result != ScanResult::Done)
    note = m.name + ": scan result " + std::to_string(Code(result)) + ": " + cut;
  return note;
}

bool CreateReport::Clean() const {
  return std::all_of(members.begin(), members.end(), [](const CreatedMember& m) { return m.clean; });
}

namespace {

// An error that ends the run; caught where CreateOmz returns.
struct Stop {
  platform::Error error;
};
[[noreturn]] void Fail(platform::Error e) { throw Stop{std::move(e)}; }
[[noreturn]] void Fail(platform::Status s, std::string message) { throw Stop{{s, std::move(message), 0}}; }

// One member's scan, waiting for its section to be appended: its scan file
// (already without a name) and where its points are read from. The scanner
// itself goes on to the next member.
struct MemberScan {
  platform::File scanFile;
  SeekPointReader points;
  ScanResult result = ScanResult::Done;
  std::string note;            // what a scan that did not end cleanly says
  std::string headerFault;     // why the member could not be located: it was not scanned
  std::exception_ptr failure;  // what stopped the scan, raised when its turn comes
};

struct Progress {
  CreateObserver& observer;
  std::mutex mutex;
  struct Slot {
    Progress* progress;
    size_t member;
  };
  std::vector<Slot> slots;

  Progress(CreateObserver& o, size_t members) : observer(o) {
    for (size_t i = 0; i < members; i++) slots.push_back({this, i});
  }
  ProgressHook Hook(size_t i) { return {Report, &slots[i]}; }
  void Set(size_t i, uint64_t done) {
    std::lock_guard<std::mutex> lock(mutex);
    observer.Progress(i, done);
  }
  static void Report(void* context, uint64_t done) {
    const Slot& slot = *static_cast<Slot*>(context);
    slot.progress->Set(slot.member, done);
  }
};

void ScanInto(const archive::ArchiveReader& reader, const archive::ArchiveEntry& m, const std::string& scanFileName,
              Scanner& s, MemberScan& scan, ProgressHook progress, unsigned threads) {
  // Headers that disagree make the member damaged, not the run.
  archive::ArchiveEntry located = m;
  if (platform::Error e = archive::Locate(reader, located)) {
    scan.headerFault = e.message;
    return;
  }
  if (platform::Error e =
          ScanArchiveMember(reader, located, scanFileName, s, scan.points, scan.result, progress,
                            SeekInfoKind::Whole, nullptr, threads))
    Fail(e);
  scan.note = ResultNote(reader, located, scan.result, s.run);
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
  unsigned jobs;  // threads in all: workers, and those a large member is scanned on
  std::vector<std::unique_ptr<MemberScan>> done;  // by member, until appended
  std::mutex mutex;
  std::condition_variable changed;
  size_t next = 0;      // next member to hand out
  size_t appended = 0;  // members whose turn has passed
  unsigned scanning = 0;  // members being scanned
  size_t workerCount;
  bool stopping = false;
  std::vector<std::thread> workers;
  Progress& progress;

  ParallelScans(const archive::ArchiveReader& r, const std::vector<const archive::ArchiveEntry*>& m, WorkFolder& w,
                unsigned n, Progress& p)
      : reader(r), members(m), ahead(2 * size_t{n}), jobs(n), done(m.size()), workerCount(std::min<size_t>(n, m.size())),
        progress(p) {
    scanFiles.resize(members.size());
    for (size_t i = 0; i < members.size(); i++)
      if (platform::Error e = w.ScanFile(i, scanFiles[i])) Fail(e);
    for (size_t j = 0; j < workerCount; j++) workers.emplace_back([this] { Work(); });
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
    Scanner s;
    for (;;) {
      size_t i;
      unsigned threads;
      {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return stopping || next == members.size() || next < appended + ahead; });
        if (stopping || next == members.size()) return;
        i = next++;
        // The cores the other workers are not about to use: a member scanned
        // on several threads beside other scans would only slow them down.
        const size_t othersBusy = std::min<size_t>(workerCount - 1, scanning + (members.size() - next));
        threads = othersBusy >= jobs ? 1 : jobs - static_cast<unsigned>(othersBusy);
        scanning++;
      }
      auto scan = std::make_unique<MemberScan>();
      try {
        ScanInto(reader, *members[i], scanFiles[i], s, *scan, progress.Hook(i), threads);
        progress.Set(i, members[i]->compressedSize);
      } catch (...) {
        scan->failure = std::current_exception();
      }
      {
        std::lock_guard<std::mutex> lock(mutex);
        done[i] = std::move(scan);
        scanning--;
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

struct Creation {
  const CreateRequest& request;
  CreateObserver& observer;
  CreateReport& report;
  archive::ArchiveReader reader = {};
  std::vector<const archive::ArchiveEntry*> chosen = {};
  unsigned jobs = 1;
  OmzIndex before = {};  // the file before the run

  void Note(const std::string& line) { observer.Note(line); }

  // Whether a classic OMZ section can carry the member's name; if not, says so.
  bool NameFits(const archive::ArchiveEntry& m) {
    if (m.name.size() <= kMaxMemberName) return true;
    Note(m.name + ": its name is longer than 255 bytes, more than a classic OMZ section can hold; no section");
    return false;
  }

  // The members to scan: those named, or every optimisable one. A section's
  // name stands for the first member of that name.
  void ChooseMembers() {
    if (request.members.empty()) {
      for (const auto& m : reader.members) {
        if (!archive::Optimisable(m)) continue;
        if (archive::FindMember(reader, m.name) != &m) {
          Note(m.name + ": another member of that name comes first; only the first gets a section");
          continue;
        }
        chosen.push_back(&m);
      }
      return;
    }
    for (const auto& name : request.members) {
      const archive::ArchiveEntry* m = archive::FindMember(reader, name);
      if (!m) Fail(platform::Status::NoMember, reader.ArchiveFile.name + ": no member named " + name);
      if (m->encrypted) Fail(platform::Status::Encrypted, m->name + ": the member is encrypted");
      chosen.push_back(m);
    }
  }

  // A name that could not take a section is refused before any member is
  // scanned; the append checks again under the lock. Sets the format to
  // write: an existing file's own; for a new one, the one asked for, or
  // OMZ 2 when a member reaches 4 GiB (which a classic file cannot hold).
  // Sections add up: a second section for a member is allowed, but said.
  void CheckOutput() {
    FindFormat();
    if (report.format == OmzFormat::Classic)
      chosen.erase(std::remove_if(chosen.begin(), chosen.end(),
                                  [&](const archive::ArchiveEntry* m) { return !NameFits(*m); }),
                   chosen.end());
    std::set<std::string> present;
    for (const OmzSection& s : before.sections) present.insert(s.memberName);
    for (const archive::ArchiveEntry* m : chosen)
      if (present.count(m->name)) Note(request.omz + " already has a section for " + m->name + "; another one is added");
  }

  void FindFormat() {
    const std::string& omz = request.omz;
    bool exists = false;
    if (platform::Error e = CheckOmzTarget(omz, before, exists)) Fail(e);
    if (exists) {
      if (request.format && *request.format != before.format)
        Fail(platform::Status::WrongFormat,
             omz + ": " + (before.format == OmzFormat::Omz2 ? "an OMZ 2 file" : "a classic OMZ file") +
                 ", which takes sections of its own format only (" +
                 (*request.format == OmzFormat::Omz2 ? "OMZ 2" : "the classic format") + " was asked for)");
      report.format = before.format;
      return;
    }
    if (request.format) {
      report.format = *request.format;
      return;
    }
    report.format = OmzFormat::Classic;
    for (const archive::ArchiveEntry* m : chosen) {
      if (m->uncompressedSize >= (uint64_t{1} << 32) || m->compressedSize >= (uint64_t{1} << 32)) {
        Note(omz + ": a new OMZ 2 file, since " + m->name +
             " reaches 4 GiB, past what a classic file holds (the classic format must be asked for)");
        report.format = OmzFormat::Omz2;
        return;
      }
    }
  }

  // Appends the member's section: the points go from the scan file into the
  // OMZ file one by one, the section begun at the first one kept.
  void AppendClassic(const archive::ArchiveEntry& m, MemberScan& scan, CreatedMember& out) {
    if (scan.result != ScanResult::Done) Note(scan.note);
    // Bytes other than the archive's: no point of theirs can be trusted.
    if (DataDamaged(scan.result)) {
      Note(m.name + ": no section written");
      return;
    }
    OmzAppend append;
    std::optional<AppendGuard> guard;
    uint64_t last = 0, tooFar = 0;
    const uint64_t every = request.every.value_or(0);
    SeekPointItem it;
    while (NextSeekPoint(scan.points, it)) {
      out.seekPoints++;
      if (!omz_record::Fits(it.point)) {
        tooFar++;
        continue;
      }
      const uint64_t pos = it.point.Position();
      if (every != 0 && pos < last + every) continue;
      if (out.kept == 0) {
        if (platform::Error e = BeginOmzSection(append, request.omz, m.name)) Fail(e);
        guard.emplace(append);
        if (append.tornBytes)
          Note(request.omz + ": a section cut short (" + std::to_string(append.tornBytes) + " bytes at offset " +
               std::to_string(append.tornAt) + ", a write that did not finish) was removed first");
      }
      if (platform::Error e = AddOmzRecord(append, it, scan.scanFile)) Fail(e);
      last = pos;
      out.kept++;
      out.seekInfoBytes += it.point.seekInfoSize;
    }
    if (scan.points.error) Fail(scan.points.error);
    if (tooFar)
      Note(m.name + ": " + std::to_string(tooFar) +
           " seek point(s) past 4 GiB left out: a classic OMZ file holds positions below 4 GiB only (OMZ 2 "
           "would hold all of them)");
    if (out.kept > 0) {
      if (platform::Error e = CommitOmzSection(append)) Fail(e);
      report.points += out.kept;
      report.bytes += append.end - append.oldSize;
    } else {
      report.without++;
    }
  }

  // The same for an OMZ 2 file: the points kept, then the section made from
  // them (the member decoded once more, on `jobs` threads) and appended.
  void AppendOmz2(const archive::ArchiveEntry& m, MemberScan& scan, CreatedMember& out) {
    const uint64_t every = request.every.value_or(omz2::kDefaultSpacing);
    std::vector<SeekPointItem> kept;
    uint64_t last = 0;
    SeekPointItem it;
    while (NextSeekPoint(scan.points, it)) {
      out.seekPoints++;
      const uint64_t pos = it.point.Position();
      if (every != 0 && !kept.empty() && pos < last + every) continue;
      if (every != 0 && kept.empty() && pos < every) continue;
      kept.push_back(it);
      last = pos;
    }
    if (scan.points.error) Fail(scan.points.error);
    if (scan.result != ScanResult::Done) {
      Note(scan.note + "; nothing is written for it (an OMZ 2 section needs the member whole)");
      return;
    }
    if (kept.empty()) {
      report.without++;
      return;
    }
    Omz2Append append;
    AppendGuard guard(append);
    Omz2Written written;
    const platform::Error e = AppendOmz2Section(append, request.omz, m.name, archive::DataOf(reader, m),
                                                FingerprintOf(m), scan.scanFile, kept, {.threads = jobs}, &written);
    if (e.status == platform::Status::BadData || e.status == platform::Status::OmzMismatch) {
      Note(e.message + "; nothing is written for it");
      out.result = e.message;
      out.clean = false;
      return;
    }
    if (e) Fail(e);
    if (written.tornBytes)
      Note(request.omz + ": a chunk cut short (" + std::to_string(written.tornBytes) + " bytes at offset " +
           std::to_string(written.tornAt) + ", a write that did not finish) was removed first");
    out.kept = kept.size();
    out.seekInfoBytes = written.infoBytes;
    report.points += kept.size();
    report.bytes += written.sectionBytes;
  }

  void Run() {
    if (platform::Error e = archive::OpenZip(reader, request.archive)) Fail(e);
    ChooseMembers();
    CheckOutput();
    observer.Chosen(chosen);
    // Scans and appends, in the order asked for. One at a time, the scan
    // runs here; else N workers scan ahead.
    WorkFolder work;
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    jobs = request.jobs ? request.jobs : std::min(cores, 64u);
    Progress progress(observer, chosen.size());
    std::optional<ParallelScans> parallel;
    if (jobs > 1 && chosen.size() > 1) parallel.emplace(reader, chosen, work, jobs, progress);
    for (size_t index = 0; index < chosen.size(); index++) {
      const archive::ArchiveEntry& m = *chosen[index];
      std::unique_ptr<MemberScan> scan;
      if (parallel) {
        scan = parallel->Take(index);
        if (scan->failure) std::rethrow_exception(scan->failure);
      } else {
        scan = std::make_unique<MemberScan>();
        Scanner s;
        std::string scanFile;
        if (platform::Error e = work.ScanFile(scanFile)) Fail(e);
        ScanInto(reader, m, scanFile, s, *scan, progress.Hook(index), jobs);
        progress.Set(index, m.compressedSize);
      }
      CreatedMember& out = report.members.emplace_back();
      out.name = m.name;
      out.result = ResultText(scan->result);
      out.clean = scan->result == ScanResult::Done;
      if (!scan->headerFault.empty()) {
        Note(scan->headerFault + "; no section written");
        out.result = scan->headerFault;
        out.clean = false;
      } else if (report.format == OmzFormat::Omz2)
        AppendOmz2(m, *scan, out);
      else
        AppendClassic(m, *scan, out);
      scan.reset();  // its scan file goes
      if (parallel) parallel->Appended();
    }
  }
};

}  // namespace

platform::Error CreateOmz(const CreateRequest& request, CreateObserver& observer, CreateReport& report) {
  report = {};
  if (request.jobs > 64) return {platform::Status::Argument, "jobs: from 1 to 64", 0};
  Creation c{request, observer, report};
  try {
    c.Run();
  } catch (const Stop& s) {
    return s.error;
  } catch (const std::bad_alloc&) {
    return {platform::Status::NoMemory, "out of memory", 0};
  }
  return {};
}

}  // namespace seek
