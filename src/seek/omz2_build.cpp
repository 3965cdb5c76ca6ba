/*
 * Builds a member's OMZ 2 section by decoding the member again, cut into batches of consecutive
 * seek points. PlanBatches tiles the output from 0 to the decoded size into batches that each
 * begin at a point. RunBatch resumes decoding at a batch's first point using that point's whole
 * seek info. Its BatchWatch checks every later point against the block boundaries the decoder
 * meets, takes the CRC-32 of each check block, and keeps only the window bytes the next 32768
 * output bytes read. Pool runs batches on worker threads. AppendOmz2Section consumes the batches
 * strictly in order, writes their points, and chains their check CRCs into the member's CRC-32; it
 * commits only when that CRC and the size match the fingerprint.
 */
#include "seek/omz2_build.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <deque>
#include <mutex>
#include <thread>

#include "seek/access_log.h"
#include "seek/omz_file.h"
#include "seek/seek_info.h"

namespace seek {

using namespace omz2;

namespace {

// A batch ends at the first point past this many points or this much
// output; each batch resumes at its first point, so batches run anywhere.
constexpr size_t kBatchPoints = 128;

// A point as it will be written: its SeekPoint, the codec, and the stored bytes (the trimmed info
// itself, or that info packed and raw-deflated).
struct BuiltPoint {
  SeekPoint point;  // seekInfoSize: the info's decoded size
  uint8_t codec = kCodecStored;
  std::vector<uint8_t> stored;
};

// `first`/`last` is a half-open range of point indices and `from`/`to` a half-open output range.
// `checks` and `lengths` pair one to one, in output order. `done` is set only by Pool, under its
// mutex.
struct Batch {
  size_t first = 0, last = 0;  // its points
  uint64_t from = 0, to = 0;   // the output it checks
  std::vector<BuiltPoint> points;
  std::vector<uint32_t> checks;  // of the pieces [from, to) is cut into
  std::vector<uint64_t> lengths;  // and their lengths
  platform::Error error;
  bool done = false;
};

// Packed and deflated, where that is shorter.
void Store(const std::vector<uint8_t>& info, BuiltPoint& out) {
  // seekInfoSize records the decoded size whatever the codec, so a reader can size its buffer
  // before decoding.
  out.point.seekInfoSize = static_cast<uint32_t>(info.size());
  out.codec = kCodecStored;
  out.stored = info;
  // An empty info stays stored with zero stored bytes; deflating it would only add framing.
  if (info.empty()) return;
  const std::vector<uint8_t> packed = PackSeekInfo(info);
  z_stream z{};
  // Window bits -15 give raw deflate with no zlib header or trailer, matching the reader's
  // inflateInit2(-15). If init fails, the info stays stored, which is still a valid choice.
  if (deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) return;
  // deflateBound sizes the buffer so that one Z_FINISH call can finish the stream.
  std::vector<uint8_t> deflated(deflateBound(&z, static_cast<uLong>(packed.size())));
  z.next_in = const_cast<uint8_t*>(packed.data());
  z.avail_in = static_cast<uInt>(packed.size());
  z.next_out = deflated.data();
  z.avail_out = static_cast<uInt>(deflated.size());
  const bool whole = deflate(&z, Z_FINISH) == Z_STREAM_END;
  deflated.resize(z.total_out);
  deflateEnd(&z);
  // The deflated bytes are kept only when the stream finished and is strictly shorter than the raw
  // info. For example, a 900-byte info that deflates to 300 bytes gets codec 1; one that deflates
  // to 950 bytes stays stored.
  if (whole && deflated.size() < info.size()) {
    out.codec = kCodecPackedDeflate;
    out.stored = std::move(deflated);
  }
}

// Holds references to AppendOmz2Section's arguments, so it is valid only during that call; workers
// share it read-only.
struct Job {
  const std::string& memberName;
  const MemberData& data;
  const Fingerprint& fingerprint;
  const platform::File& infoFile;
  const std::vector<SeekPointItem>& points;
};

// Numbers points from 1: k = 0 gives "seek point 1 (offset …)".
std::string PointName(const Job& job, size_t k) {
  return job.memberName + ": seek point " + std::to_string(k + 1) + " (offset " +
         std::to_string(job.points[k].point.Position()) + ")";
}

// Watches a batch's run: checks that each point is a block boundary in the
// state it says, takes the CRC-32 of each check block, and builds each
// point's seek info from what the next 32768 bytes read.
class BatchWatch final : public RunObserver {
 public:
  // `flushedFrom` is the output offset of the first byte the run flushes. Pieces are cut up front
  // so that Flushed only has to walk them.
  BatchWatch(const Job& job, Batch& batch, uint64_t flushedFrom) : job_(job), batch_(batch), flushed_(flushedFrom) {
    next_ = batch.first;
    CutPieces();
  }

  // The batch's first point is where its run starts.
  void StartAt(Run& run, size_t k) {
    // The first point needs no boundary check, because the run starts there; it only waits in
    // pending_ for its next 32768 bytes.
    pending_.push_back(k);
    next_ = k + 1;
    run.engine.hooks.copyBefore = static_cast<int64_t>(job_.points[k].point.Position());
  }

  ScanResult BlockEnded(Run& run, bool last) override {
    TakeEngineAccesses(log_, run.engine.hooks);
    // Once every point of the batch is met, or the stream's last block ends, later boundaries need
    // no checking.
    if (last || next_ == batch_.last) return ScanResult::Done;
    SeekPoint here;
    if (!PointHere(run, here)) return Fail({platform::Status::BadData, job_.memberName + ": too large"});
    // Boundaries come in stream order; so do the points, two perhaps at one
    // output offset.
    const SeekPoint& want = job_.points[next_].point;
    const auto order = [](const SeekPoint& p) { return std::pair(p.Position(), p.BitOffset()); };
    // Points are ordered by output position, then bit offset, so two points at one output offset
    // are told apart. A boundary still short of the wanted point just lets decoding go on.
    if (order(here) < order(want)) return ScanResult::Done;
    // The decoder passed the point without a boundary there, so the point lies inside a block.
    if (order(here) > order(want))
      return Fail({platform::Status::OmzMismatch, PointName(job_, next_) + " is no block boundary of the member"});
    // The boundary is at the right place, but the decoder state differs; only the low 16 bits of
    // bitBuffer are compared.
    if (here.compressedPos != want.compressedPos || here.uncompressedPos != want.uncompressedPos ||
        here.windowPos != want.windowPos || here.bitCount != want.bitCount ||
        (here.bitBuffer & 0xFFFF) != (want.bitBuffer & 0xFFFF))
      return Fail({platform::Status::OmzMismatch, PointName(job_, next_) + " does not match the member's data there"});
    pending_.push_back(next_++);
    run.engine.hooks.copyBefore = static_cast<int64_t>(here.Position());
    return ScanResult::Done;
  }

  // The window now holds output up to windowBase + kWindowSize, so any pending point whose next
  // 32768 bytes end by then can be built.
  void WindowFull(Run& run) override {
    TakeEngineAccesses(log_, run.engine.hooks);
    BuildDue(run, run.engine.windowBase + kWindowSize);
  }

  void CopiesFull(Run& run) override {
    TakeEngineAccesses(log_, run.engine.hooks);
    MakeRoom(log_);
    AttachAccessLog(log_, run.engine.hooks);
  }

  // Flushed output arrives in order, starting at flushed_; a piece can span several calls, with
  // crc_ carrying the partial CRC between them. For example, with pieces [0,65536) and
  // [65536,100000), a flush of 70000 bytes from 0 completes the first piece and leaves 4464 bytes
  // in crc_. Bytes before a piece's start are skipped, as when the run's output begins below
  // batch.from.
  void Flushed(const uint8_t* data, uint32_t n) override {
    uint64_t at = flushed_;
    flushed_ += n;
    while (piece_ < pieces_.size() && at < flushed_) {
      const auto [start, end] = pieces_[piece_];
      if (at < start) {
        const uint64_t skip = std::min(start, flushed_) - at;
        data += skip;
        at += skip;
        continue;
      }
      const uint64_t take = std::min(end, flushed_) - at;
      crc_ = Crc32(data, take, crc_);
      data += take;
      at += take;
      if (at == end) {
        batch_.checks.push_back(crc_);
        batch_.lengths.push_back(end - start);
        crc_ = 0;
        piece_++;
      }
    }
  }

  void Attach(Run& run) { AttachAccessLog(log_, run.engine.hooks); }

  // After the run: the infos still due, and whether everything was met.
  void Finish(Run& run) {
    TakeEngineAccesses(log_, run.engine.hooks);
    if (!batch_.error) BuildDue(run, UINT64_MAX);
    if (batch_.error) return;
    if (next_ != batch_.last)
      batch_.error = {platform::Status::OmzMismatch, PointName(job_, next_) + " is no block boundary of the member"};
    else if (piece_ != pieces_.size())
      batch_.error = {platform::Status::BadData, job_.memberName + ": the data ends at " + std::to_string(flushed_) +
                                                     ", before the member's size (" +
                                                     std::to_string(job_.fingerprint.decodedSize) + " bytes)"};
  }

  bool Failed() const { return static_cast<bool>(batch_.error); }
  uint64_t FlushedTo() const { return flushed_; }

 private:
  ScanResult Fail(platform::Error e) {
    batch_.error = std::move(e);
    return ScanResult::InvalidData;
  }

  // A cut is a point strictly above `from`, so a point at `from`, or several points at one offset,
  // adds no empty piece. For example, with from 0, to 200000, a point at 100000 and 65536-byte
  // blocks: [0,65536), [65536,100000), [100000,165536), [165536,200000).
  void CutPieces() {
    // The cuts inside [from, to): every point of the batch after the first,
    // and check blocks from each.
    std::vector<uint64_t> cuts;
    for (size_t k = batch_.first; k < batch_.last; k++) {
      const uint64_t p = job_.points[k].point.Position();
      if (p > batch_.from) cuts.push_back(p);
    }
    uint64_t at = batch_.from;
    for (size_t k = 0; k <= cuts.size(); k++) {
      const uint64_t end = k < cuts.size() ? cuts[k] : batch_.to;
      for (; at < end; at += kCheckBlock) pieces_.push_back({at, std::min(at + kCheckBlock, end)});
      at = end;
    }
  }

  // Infos are built first in, first out, each once its output position plus 32768 fits below
  // `end`. The log then drops accesses below the oldest pending point, or below the current output
  // when none is pending, which keeps it bounded.
  void BuildDue(const Run& run, uint64_t end) {
    while (!pending_.empty() && !batch_.error) {
      const size_t k = pending_.front();
      const SeekPoint& p = job_.points[k].point;
      if (p.Position() + kWindowSize > end) break;
      BuildSeekInfo(log_, p.Position(), run, info_, SeekInfoKind::ReadOnly);
      BuiltPoint built;
      built.point = p;
      Store(info_, built);
      batch_.points.push_back(std::move(built));
      pending_.pop_front();
    }
    DropAccessesBefore(log_, pending_.empty() ? inflater::OutputPosition(run.engine)
                                              : job_.points[pending_.front()].point.Position());
  }

  const Job& job_;
  Batch& batch_;
  uint64_t flushed_;  // output offset of the next byte Flushed sees
  size_t next_ = 0;   // the next point to meet
  std::vector<std::pair<uint64_t, uint64_t>> pieces_;
  size_t piece_ = 0;
  uint32_t crc_ = 0;
  AccessLog log_;
  std::deque<size_t> pending_;
  std::vector<uint8_t> info_;
};

// Runs one batch: from its first point (its seek info whole), or from the
// member's start, to where its checks and its last point's seek info end.
void RunBatch(const Job& job, Batch& batch, Run& run) {
  StartPoint start;
  std::vector<uint8_t> info;
  // Only a batch that begins at output 0 with point 0 decodes from the member's start without a
  // seek info.
  const bool atStart = batch.from == 0 && batch.first == 0;
  if (!atStart) {
    const SeekPointItem& item = job.points[batch.first];
    info.resize(item.point.seekInfoSize);
    const long got = info.empty() ? 0 : platform::TryReadAt(job.infoFile, item.infoOffset, info.data(), info.size());
    if (got != static_cast<long>(info.size())) {
      // A short read counts as EIO when errno gives nothing.
      batch.error = platform::SystemError(platform::Status::ScanFile, job.infoFile.name, got < 0 ? errno : EIO);
      return;
    }
    start.point = item.point;
    start.seekInfo = info;
  }
  ScanResult result = BeginRun(run, job.data, start);
  if (result != ScanResult::Done) {
    batch.error = {platform::Status::BadData, PointName(job, batch.first) + ": " + ResultText(result)};
    return;
  }
  BatchWatch watch(job, batch, start.point.uncompressedPos);
  watch.Attach(run);
  Watch(run, watch);
  if (!atStart) watch.StartAt(run, batch.first);
  // Far enough for the checks and for the last point's seek info; the last
  // batch to the stream's end, which must be the member's size.
  const uint64_t size = job.fingerprint.decodedSize;
  const bool lastBatch = batch.to == size;
  uint64_t until = batch.to;
  // The run must reach past the last point by 32768 bytes so that its info can be built. For
  // example, with to = 16 MiB and the last point 1000 bytes below it, the run goes to 16 MiB +
  // 31768.
  if (batch.last > batch.first) until = std::max(until, job.points[batch.last - 1].point.Position() + kWindowSize);
  // The last batch counts to the stream's end; the others copy only up to `until`, capped at the
  // member's size.
  Output output = lastBatch ? CountOnly(size) : CopyRange(std::min(until, size), {});
  result = Decode(run, output);
  watch.Finish(run);
  if (!batch.error && result != ScanResult::Done)
    batch.error = {platform::Status::BadData,
                   job.memberName + ": its data does not decode (" + std::string(ResultText(result)) + ")"};
  if (!batch.error && lastBatch && (!run.ended || NextOutputOffset(run) != size))
    batch.error = {platform::Status::BadData, job.memberName + ": its data does not end at its size (" +
                                                  std::to_string(size) + " bytes)"};
  EndRun(run);
}

// A new batch starts at point k once the current one holds 128 points or spans batchBytes of
// output; a batchBytes of 0 turns off the byte limit. With k > b.first, every batch but a lone one
// for an empty point list holds at least one point, and the batches tile [0, decodedSize).
std::vector<Batch> PlanBatches(const Job& job, uint64_t batchBytes) {
  std::vector<Batch> batches;
  const std::vector<SeekPointItem>& points = job.points;
  Batch b;
  b.first = 0;
  b.from = 0;
  for (size_t k = 0; k < points.size(); k++) {
    const uint64_t p = points[k].point.Position();
    const bool full = k - b.first >= kBatchPoints || (batchBytes > 0 && p - b.from >= batchBytes);
    if (k > b.first && full) {
      b.last = k;
      b.to = p;
      batches.push_back(b);
      b = Batch{};
      b.first = k;
      b.from = p;
    }
  }
  b.last = points.size();
  b.to = job.fingerprint.decodedSize;
  batches.push_back(b);
  return batches;
}

// Runs the batches on `threads` workers, each at most a few batches ahead
// of the one the caller takes next.
class Pool {
 public:
  // A worker takes batch i only while i < taken_ + ahead_, which bounds how many finished batches
  // wait in memory.
  Pool(const Job& job, std::vector<Batch>& batches, unsigned threads)
      : job_(job), batches_(batches), ahead_(2 * size_t{threads}) {
    for (unsigned t = 0; t < threads; t++) workers_.emplace_back([this] { Work(); });
  }
  // Setting stopping_ stops workers from taking new batches; join still waits for those already
  // running.
  ~Pool() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    for (std::thread& t : workers_) t.join();
  }
  Batch& Take(size_t i) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return batches_[i].done; });
    return batches_[i];
  }
  // Clears the batch to free its buffers, then advances taken_ to let workers run further ahead.
  void Release(size_t i) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      batches_[i] = Batch{};
      taken_ = i + 1;
    }
    changed_.notify_all();
  }

 private:
  // Each worker keeps one Run across its batches. It decodes a copy of the plan without the lock
  // and moves the result back under the lock.
  void Work() {
    Run run;
    for (;;) {
      size_t i;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return stopping_ || next_ == batches_.size() || next_ < taken_ + ahead_; });
        if (stopping_ || next_ == batches_.size()) return;
        i = next_++;
      }
      Batch result = batches_[i];
      RunBatch(job_, result, run);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        result.done = true;
        batches_[i] = std::move(result);
      }
      changed_.notify_all();
    }
  }

  const Job& job_;
  std::vector<Batch>& batches_;
  size_t ahead_;
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t next_ = 0;
  size_t taken_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace

Fingerprint FingerprintOf(const archive::ArchiveEntry& m) {
  Fingerprint f;
  f.streamKind = kZipMember;
  f.method = static_cast<uint8_t>(m.method);
  f.crc = m.crc;
  f.compressedSize = m.compressedSize;
  f.decodedSize = m.uncompressedSize;
  return f;
}

platform::Error AppendOmz2Section(Omz2Append& append, const std::string& omzPath, const std::string& memberName,
                                  const MemberData& data, const Fingerprint& fingerprint,
                                  const platform::File& infoFile, const std::vector<SeekPointItem>& points,
                                  const Omz2Build& how, Omz2Written* written) {
  const Job job{memberName, data, fingerprint, infoFile, points};
  // Points follow the stream; two may stand at one output offset (an empty
  // block between them), never at one place in the compressed data.
  for (size_t k = 0; k < points.size(); k++) {
    const seek::SeekPoint& p = points[k].point;
    // Output positions may repeat, but bit offsets must strictly increase. The bitCount test
    // rejects a point that holds more buffered bits than it has consumed.
    const bool ordered = k == 0 || (p.Position() >= points[k - 1].point.Position() &&
                                    p.BitOffset() > points[k - 1].point.BitOffset());
    if (!ordered || p.Position() >= fingerprint.decodedSize || p.bitCount > p.compressedPos * 8)
      return {platform::Status::OmzMismatch, PointName(job, k) + " is out of order or past the member's end"};
  }
  std::vector<uint64_t> positions;
  for (const SeekPointItem& item : points) positions.push_back(item.point.Position());
  uint64_t checkCount = 0;
  // For a member with no points, 200000 bytes gives four pieces: three of 65536 bytes and one of
  // 3392.
  ForEachCheckBlock(fingerprint.decodedSize, positions.data(), positions.size(), kCheckBlock,
                    [&](uint64_t, uint64_t) { checkCount++; });

  // With one thread, batchBytes is 0, so only the 128-point limit splits batches.
  std::vector<Batch> batches = PlanBatches(job, how.threads > 1 ? how.batchBytes : 0);
  std::vector<uint32_t> checks;
  checks.reserve(checkCount);
  uint32_t whole = 0;
  uint64_t checked = 0;
  // Drops any earlier unfinished append; the CutBack guard calls AbandonOmz2Section again on every
  // exit from here.
  AbandonOmz2Section(append);
  struct CutBack {
    Omz2Append& a;
    ~CutBack() { AbandonOmz2Section(a); }
  } cutBack{append};
  std::unique_ptr<Pool> pool;
  if (how.threads > 1 && batches.size() > 1) pool = std::make_unique<Pool>(job, batches, how.threads);
  Run run;
  for (size_t i = 0; i < batches.size(); i++) {
    Batch* b = &batches[i];
    if (pool) {
      b = &pool->Take(i);
    } else {
      RunBatch(job, *b, run);
    }
    if (b->error) return b->error;  // the append, if begun, is cut back
    // The section is begun only after the first batch succeeds, so a failing first batch writes
    // nothing.
    if (!append.writing) {
      if (platform::Error e =
              BeginOmz2Section(append, omzPath, memberName, fingerprint, points.size(), checkCount))
        return e;
    }
    for (const BuiltPoint& p : b->points) {
      const auto size = static_cast<uint32_t>(p.stored.size());
      if (platform::Error e = AddOmz2Point(append, p.point, p.codec, p.stored.data(), size)) return e;
    }
    // The checks, and the member's CRC-32 from them.
    for (size_t k = 0; k < b->checks.size(); k++) {
      // crc32_combine extends the CRC of the bytes so far by a piece of the given length, giving
      // the CRC-32 of all decoded bytes up to `checked`.
      whole = static_cast<uint32_t>(crc32_combine(whole, b->checks[k], static_cast<z_off_t>(b->lengths[k])));
      checked += b->lengths[k];
    }
    checks.insert(checks.end(), b->checks.begin(), b->checks.end());
    if (how.progress.report && b->last > b->first)
      how.progress.report(how.progress.context, points[b->last - 1].point.compressedPos);
    if (pool)
      pool->Release(i);
    else
      *b = Batch{};
  }
  // The checks must cover exactly decodedSize bytes and chain to the archive's CRC-32; otherwise
  // nothing is committed.
  if (checked != fingerprint.decodedSize || whole != fingerprint.crc) {
    char line[96];
    std::snprintf(line, sizeof line, ": CRC-32 %08x, the archive says %08x", whole, fingerprint.crc);
    return {platform::Status::BadData, "the data of " + memberName + " is damaged" + line};
  }
  if (platform::Error e = CommitOmz2Section(append, checks)) return e;
  if (written) {
    written->points = points.size();
    written->infoBytes = 0;
    // Each stored info counts with its 12-byte header.
    for (const auto& p : append.points) written->infoBytes += kInfoHeaderSize + p.storedSize;
    written->sectionBytes = append.end - append.sectionAt;
    written->created = append.created;
    written->tornAt = append.tornAt;
    written->tornBytes = append.tornBytes;
  }
  return {};
}

}  // namespace seek
