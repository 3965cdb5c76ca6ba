#include "reader/reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace reader {

using seek::kWindowSize;

Error OpenMember(Reader& r, const archive::ArchiveReader& a, std::string_view name, std::span<OmzFile> omz) {
  r.archive = nullptr;
  const archive::ArchiveEntry* m = archive::FindMember(a, name);
  if (!m) return {Status::NoMember, a.ArchiveFile.name + ": no member named " + std::string(name)};
  if (Error e = archive::CheckReadable(*m)) return e;
  std::vector<SeekPointItem> points;
  std::vector<std::string> notes;
  if (Error e = IndexSeekPoints(omz, *m, points, &notes)) return e;
  if (Error e = OpenEntry(r, a, *m, omz, std::move(points))) return e;
  r.notes = std::move(notes);
  return {};
}

Error OpenEntry(Reader& r, const archive::ArchiveReader& a, const archive::ArchiveEntry& m,
                std::span<const OmzFile> omz, std::vector<SeekPointItem> points) {
  r.archive = nullptr;
  r.points.clear();
  r.notes.clear();
  r.running = false;
  r.start = nullptr;
  if (Error e = archive::CheckReadable(m)) return e;
  r.archive = &a;
  r.member = m;
  r.omz = omz;
  r.points = std::move(points);
  return {};
}

namespace {

// The last seek point at or before `offset`, or null.
const SeekPointItem* Nearest(const Reader& r, uint64_t offset) {
  auto after = std::upper_bound(r.points.begin(), r.points.end(), offset,
                                [](uint64_t o, const SeekPointItem& p) { return o < p.point.Position(); });
  return after == r.points.begin() ? nullptr : &*(after - 1);
}

std::string Where(const Reader& r) {
  if (r.start)
    return r.member.name + " (resumed at " + std::to_string(r.startPosition) + " from " + r.omz[r.start->file].path +
           ")";
  if (r.startPosition > 0)
    return r.member.name + " (resumed at " + std::to_string(r.startPosition) + " from a checkpoint in memory)";
  return r.member.name;
}

Error Stop(Reader& r, Status status, const std::string& why) {
  r.running = false;
  seek::EndRun(r.run);
  return {status, Where(r) + ": " + why};
}

// Whether the run can serve `offset`: the bytes are still in its history,
// or lie ahead of it and no seek point or checkpoint lies between.
bool CanContinue(Reader& r, uint64_t offset) {
  if (!r.running) return false;
  const uint64_t next = seek::NextOutputOffset(r.run);
  const uint64_t kept = std::max(r.validFrom, next > kWindowSize ? next - kWindowSize : 0);
  if (offset < kept) return false;
  if (offset <= next) return true;
  const SeekPointItem* p = Nearest(r, offset);
  if (p && p->point.Position() > next) return false;
  seek::SeekPoint point;
  return !r.checkpoints || !r.checkpoints->Find(r.member.headerOffset, offset, next + 1, point, {});
}

}  // namespace

// At a block boundary of a run: a checkpoint past each multiple of the
// spacing, where no seek point of the OMZ files is as close.
seek::ScanResult CheckpointTaker::BlockEnded(seek::Run& run, bool last) {
  Reader& r = *reader;
  seek::SeekPoint here;
  if (last || !seek::PointHere(run, here)) return seek::ScanResult::Done;
  const uint64_t position = here.Position();
  const uint64_t mark = position / r.checkpointSpacing;
  if (mark == r.lastMark) return seek::ScanResult::Done;
  r.lastMark = mark;
  if (const SeekPointItem* p = Nearest(r, position); p && position - p->point.Position() < r.checkpointSpacing)
    return seek::ScanResult::Done;
  if (r.checkpoints->Has(r.member.headerOffset, position)) return seek::ScanResult::Done;
  r.windowImage.resize(kWindowSize);
  seek::CopyWindowImage(run, std::span<uint8_t, kWindowSize>(r.windowImage.data(), kWindowSize));
  r.checkpoints->Keep(r.member.headerOffset, here, r.windowImage);
  return seek::ScanResult::Done;
}

namespace {

// Starts a run at the nearest seek point or checkpoint at or before
// `offset`, or at the member's start.
Error Resume(Reader& r, uint64_t offset) {
  r.running = false;
  r.start = Nearest(r, offset);
  r.startPosition = r.start ? r.start->point.Position() : 0;
  seek::StartPoint start;
  seek::SeekPoint checkpoint;
  bool fromCheckpoint = false;
  if (r.checkpoints) {
    r.windowImage.resize(kWindowSize);
    fromCheckpoint = r.checkpoints->Find(r.member.headerOffset, offset, r.startPosition + (r.start ? 0 : 1),
                                         checkpoint, r.windowImage);
  }
  if (fromCheckpoint) {
    r.start = nullptr;
    r.startPosition = checkpoint.Position();
    start.point = checkpoint;
    start.windowImage = r.windowImage.data();
  } else if (r.start) {
    if (Error e = seek::ReadSeekInfo(r.omz[r.start->file], *r.start, r.info)) {
      if (e.status == Status::BadData) e.message = Where(r) + ": damaged seek info";
      return e;
    }
    start.point = r.start->point;
    start.seekInfo = r.info;
  }
  r.lastMark = r.checkpointSpacing > 0 ? r.startPosition / r.checkpointSpacing : 0;
  const seek::ScanResult result = seek::BeginRun(r.run, archive::DataOf(*r.archive, r.member), start);
  if (result == seek::ScanResult::WindowNoMemory) return {Status::NoMemory, "out of memory"};
  if (result != seek::ScanResult::Done) return {Status::BadData, Where(r) + ": " + seek::ResultText(result)};
  if (r.checkpoints && r.checkpointSpacing > 0) {
    r.taker.reader = &r;
    seek::Watch(r.run, r.taker);
  }
  r.running = true;
  // A classic seek info holds the whole window below its point; an OMZ 2
  // one and a checkpoint taken after one may not: serve from the point on.
  const bool wholeWindow = r.start && r.omz[r.start->file].format == seek::OmzFormat::Classic;
  r.validFrom = wholeWindow || r.startPosition == 0 ? start.point.uncompressedPos : r.startPosition;
  r.resumes++;
  if (fromCheckpoint) r.checkpointResumes++;
  return {};
}

Error ReadStored(const Reader& r, uint64_t offset, std::span<uint8_t> dest) {
  const platform::File& f = r.archive->ArchiveFile;
  const long got = platform::TryReadAt(f, r.member.dataOffset + offset, dest.data(), dest.size());
  if (got < 0) return platform::SystemError(Status::ArchiveUnreadable, f.name, errno);
  if (static_cast<size_t>(got) != dest.size())
    return {Status::BadData, r.member.name + ": the archive ends inside the member's data"};
  return {};
}

}  // namespace

Error Read(Reader& r, uint64_t offset, std::span<uint8_t> dest, size_t& got) {
  got = 0;
  if (!r.archive) return {Status::Argument, "no member is open"};
  const uint64_t size = r.member.uncompressedSize;
  if (offset >= size || dest.empty()) return {};
  dest = dest.first(static_cast<size_t>(std::min<uint64_t>(dest.size(), size - offset)));

  if (r.member.method == archive::kMethodStored) {
    if (Error e = ReadStored(r, offset, dest)) return e;
    got = dest.size();
    return {};
  }

  if (!CanContinue(r, offset)) {
    if (Error e = Resume(r, offset)) return e;
  }
  seek::Run& run = r.run;
  // What the run has handed out already it still holds; the rest is
  // decoded.
  const uint64_t next = seek::NextOutputOffset(run);
  size_t have = 0;
  if (offset < next) {
    have = static_cast<size_t>(std::min<uint64_t>(dest.size(), next - offset));
    std::memcpy(dest.data(), seek::DecodedAt(run, static_cast<int64_t>(offset)), have);
  }
  if (have < dest.size()) {
    const std::span<uint8_t> rest = dest.subspan(have);
    if (run.ended)
      return Stop(r, Status::BadData, "the data ends at " + std::to_string(next) + ", before the member's size");
    const seek::ScanResult result = seek::Decode(run, seek::CopyRange(offset + have, rest));
    if (result == seek::ScanResult::WindowNoMemory || result == seek::ScanResult::FixedTableNoMemory)
      return Stop(r, Status::NoMemory, "out of memory");
    if (result != seek::ScanResult::Done) return Stop(r, Status::BadData, seek::ResultText(result));
    if (seek::BytesCopied(run) != rest.size())
      return Stop(r, Status::BadData,
                  "the data ends at " + std::to_string(seek::NextOutputOffset(run)) + ", before the member's size");
  }
  got = dest.size();
  return {};
}

}  // namespace reader
