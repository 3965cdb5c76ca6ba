#include "reader/reader.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "archive/crc32.h"

namespace reader {

using seek::kWindowSize;

namespace {

// Reads of the sources among the archive and the OMZ files that failed so
// far (local files never count).
uint64_t FailedReads(const archive::ArchiveReader& a, std::span<const OmzFile> omz) {
  uint64_t n = platform::FailedReads(a.ArchiveFile);
  for (const OmzFile& f : omz) n += platform::FailedReads(f.file);
  return n;
}

// What a failed read of a source says, the archive's first.
Error SourceFailure(const archive::ArchiveReader& a, std::span<const OmzFile> omz) {
  if (std::string why = platform::LastReadFailure(a.ArchiveFile); !why.empty())
    return {Status::ArchiveUnreadable, why, EIO};
  for (const OmzFile& f : omz)
    if (std::string why = platform::LastReadFailure(f.file); !why.empty()) return {Status::OmzUnreadable, why, EIO};
  return {Status::ArchiveUnreadable, a.ArchiveFile.name + ": a read failed", EIO};
}

}  // namespace

Error OpenMember(Reader& r, const archive::ArchiveReader& a, std::string_view name, std::span<OmzFile> omz) {
  r.archive = nullptr;
  const archive::ArchiveEntry* found = archive::FindMember(a, name);
  if (!found) return {Status::NoMember, a.ArchiveFile.name + ": no member named " + std::string(name)};
  if (Error e = archive::CheckReadable(*found)) return e;
  archive::ArchiveEntry m = *found;
  if (Error e = archive::Locate(a, m)) return e;
  PointList points;
  std::vector<std::string> notes;
  const uint64_t failed = FailedReads(a, omz);
  Error e = IndexSeekPoints(omz, m, points, &notes);
  if (FailedReads(a, omz) != failed) return SourceFailure(a, omz);
  if (e) return e;
  if (Error e2 = OpenEntry(r, a, m, omz, std::move(points))) return e2;
  r.notes = std::move(notes);
  return {};
}

Error OpenEntry(Reader& r, const archive::ArchiveReader& a, const archive::ArchiveEntry& m,
                std::span<const OmzFile> omz, PointList points) {
  r.archive = nullptr;
  r.points = {};
  r.notes.clear();
  r.running = false;
  r.start = PointList::npos;
  r.pieceFrom = r.pieceTo = 0;
  r.wholeUpTo = r.storedNext = 0;
  r.storedCrc = 0;
  r.damage.clear();
  if (Error e = archive::CheckReadable(m)) return e;
  r.member = m;
  if (Error e = archive::Locate(a, r.member)) return e;
  r.archive = &a;
  r.omz = omz;
  r.points = std::move(points);
  r.checkpointKey = m.headerOffset;
  return {};
}

void ReleaseDecoder(Reader& r) {
  if (r.running && r.run && seek::CrcKnown(*r.run) && !r.run->ended) r.wholeUpTo = seek::NextOutputOffset(*r.run);
  r.running = false;
  r.run.reset();
  std::vector<uint8_t>().swap(r.piece);
  r.pieceFrom = r.pieceTo = 0;
  std::vector<uint8_t>().swap(r.info);
  std::vector<uint8_t>().swap(r.windowImage);
}

bool HoldsDecoder(const Reader& r) { return r.run != nullptr; }

namespace {

std::string Where(const Reader& r) {
  if (r.start != PointList::npos)
    return r.member.name + " (resumed at " + std::to_string(r.startPosition) + " from " +
           r.omz[r.points.Item(r.start).file].path + ")";
  if (r.startPosition > 0)
    return r.member.name + " (resumed at " + std::to_string(r.startPosition) + " from a checkpoint in memory)";
  return r.member.name;
}

Error Stop(Reader& r, Status status, const std::string& why) {
  r.running = false;
  if (r.run) seek::EndRun(*r.run);
  return {status, Where(r) + ": " + why};
}

// A run resumed at a seek point of an OMZ file that fails this close to it
// most likely resumed at a point of another version of the member.
constexpr uint64_t kSoonAfterPoint = 1 << 20;

// Why the data did not decode, in words: an archive that ends inside it, a
// seek point just behind that may not be this member's, or the decoder's
// own words.
std::string Undecodable(const Reader& r, seek::ScanResult result) {
  if (std::string cut = archive::DataCutText(*r.archive, r.member); !cut.empty()) return cut;
  std::string why = seek::ResultText(result);
  if (r.start != PointList::npos && r.run && seek::NextOutputOffset(*r.run) < r.startPosition + kSoonAfterPoint)
    why += " soon after the OMZ file's seek point: the OMZ file may belong to another version of the archive";
  return why;
}

// The member's bytes are not the archive's: this read fails, and so does
// every later one.
Error Damaged(Reader& r, const std::string& why) {
  r.running = false;
  if (r.run) seek::EndRun(*r.run);
  r.damage = "the data of " + r.member.name + " is damaged: " + why;
  return {Status::BadData, r.damage};
}

// Whether the run can serve `offset`: the bytes are still in its history,
// or lie ahead of it and no seek point or checkpoint lies between.
bool CanContinue(Reader& r, uint64_t offset) {
  if (!r.running) return false;
  const uint64_t next = seek::NextOutputOffset(*r.run);
  const uint64_t kept = std::max(r.validFrom, next > kWindowSize ? next - kWindowSize : 0);
  if (offset < kept) return false;
  if (offset <= next) return true;
  const size_t p = r.points.Nearest(offset);
  if (p != PointList::npos && r.points.Position(p) > next) return false;
  Checkpoint checkpoint;
  return !r.checkpoints || !r.checkpoints->Find(r.checkpointKey, offset, next + 1, false, checkpoint, {});
}

}  // namespace

// At a block boundary of a run: a checkpoint past each multiple of the
// spacing, where no seek point of the OMZ files is as close, or where the
// run knows the CRC-32 of everything before it (a seek point cannot carry
// that on).
seek::ScanResult CheckpointTaker::BlockEnded(seek::Run& run, bool last) {
  Reader& r = *reader;
  Checkpoint c;
  if (last || !seek::PointHere(run, c.point)) return seek::ScanResult::Done;
  const uint64_t position = c.point.Position();
  const uint64_t mark = position / r.checkpointSpacing;
  if (mark == r.lastMark) return seek::ScanResult::Done;
  r.lastMark = mark;
  // At a boundary everything before the window has been handed out.
  c.crcKnown = seek::CrcKnown(run) && seek::NextOutputOffset(run) == c.point.uncompressedPos;
  c.crcBefore = c.crcKnown ? seek::CrcSoFar(run) : 0;
  if (const size_t p = r.points.Nearest(position);
      !c.crcKnown && p != PointList::npos && position - r.points.Position(p) < r.checkpointSpacing)
    return seek::ScanResult::Done;
  if (r.checkpoints->Has(r.checkpointKey, position, c.crcKnown)) return seek::ScanResult::Done;
  r.windowImage.resize(kWindowSize);
  seek::CopyWindowImage(run, std::span<uint8_t, kWindowSize>(r.windowImage.data(), kWindowSize));
  r.checkpoints->Keep(r.checkpointKey, c, r.windowImage);
  return seek::ScanResult::Done;
}

namespace {

// A source is told, in one piece, the compressed bytes a run from `from`
// is likely to take in for the read under way: from the seek points around
// the read's end (and a check block past it, which a checked read decodes
// to), the compressed offset there, taken as the data between the points
// runs, with a margin; never past the point after it. Too little costs a
// request more; local files ignore it.
void FetchAhead(const Reader& r, const archive::MemberData& data, const seek::SeekPoint& from) {
  const platform::File& f = r.archive->ArchiveFile;
  if (!platform::IsSource(f)) return;
  const uint64_t end = std::max(from.Position(), r.readEnd) + kWindowSize * 2;
  seek::SeekPoint before = from, after;
  bool bounded = false;
  const size_t at = r.points.Nearest(end);
  for (size_t p = at == PointList::npos ? 0 : at; p < r.points.size(); p++) {
    const seek::SeekPoint point = r.points.Item(p).point;
    if (point.compressedPos <= from.compressedPos) continue;
    if (point.Position() < end) {
      before = point;
      continue;
    }
    after = point;
    bounded = true;
    break;
  }
  uint64_t to = data.compressedSize;
  if (bounded && after.Position() > before.Position()) {
    const double rate = static_cast<double>(after.compressedPos - before.compressedPos) /
                        static_cast<double>(after.Position() - before.Position());
    const uint64_t guess = before.compressedPos + static_cast<uint64_t>(1.5 * rate * (end - before.Position()));
    to = std::min(after.compressedPos, guess);
  }
  // The run's input may reach a piece past that, and past the member's
  // data, as the format's model reader does.
  to = std::min(data.compressedSize, to) + seek::kInputPiece;
  if (to > from.compressedPos) platform::WillRead(f, data.dataStart + from.compressedPos, to - from.compressedPos);
}

// Starts a run at the nearest seek point or checkpoint at or before
// `offset`, or at the member's start (always for offset 0, so that a read
// from the start is checked whole). A read that goes on from a run given
// back while it accounted for every byte from the start resumes where that
// can go on: at a checkpoint that knows the CRC-32 before it, else at the
// start.
Error Resume(Reader& r, uint64_t offset) {
  r.running = false;
  const bool keepWhole = r.wholeUpTo > 0 && offset <= r.wholeUpTo && offset + kWindowSize >= r.wholeUpTo;
  r.wholeUpTo = 0;
  r.start = offset == 0 || keepWhole ? PointList::npos : r.points.Nearest(offset);
  r.startPosition = r.start != PointList::npos ? r.points.Position(r.start) : 0;
  seek::StartPoint start;
  Checkpoint checkpoint;
  bool fromCheckpoint = false;
  if (r.checkpoints && offset > 0) {
    r.windowImage.resize(kWindowSize);
    fromCheckpoint = r.checkpoints->Find(r.checkpointKey, offset, r.startPosition + (r.start != PointList::npos ? 0 : 1),
                                         keepWhole, checkpoint, r.windowImage);
  }
  if (fromCheckpoint) {
    r.start = PointList::npos;
    r.startPosition = checkpoint.point.Position();
    start.point = checkpoint.point;
    start.windowImage = r.windowImage.data();
    start.crcKnown = checkpoint.crcKnown;
    start.crcBefore = checkpoint.crcBefore;
  } else if (r.start != PointList::npos) {
    const seek::SeekPointItem item = r.points.Item(r.start);
    if (Error e = seek::ReadSeekInfo(r.omz[item.file], item, r.info)) {
      if (e.status == Status::BadData) e.message = Where(r) + ": damaged seek info";
      return e;
    }
    start.point = item.point;
    start.seekInfo = r.info;
  }
  if (!r.run) r.run = std::make_unique<seek::Run>();
  r.lastMark = r.checkpointSpacing > 0 ? r.startPosition / r.checkpointSpacing : 0;
  const archive::MemberData data = archive::DataOf(*r.archive, r.member);
  FetchAhead(r, data, start.point);
  const seek::ScanResult result = seek::BeginRun(*r.run, data, start);
  if (result == seek::ScanResult::WindowNoMemory) return {Status::NoMemory, "out of memory"};
  if (result != seek::ScanResult::Done) return {Status::BadData, Where(r) + ": " + seek::ResultText(result)};
  if (r.checkpoints && r.checkpointSpacing > 0) {
    r.taker.reader = &r;
    seek::Watch(*r.run, r.taker);
  }
  r.running = true;
  // A classic seek info holds the whole window below its point; an OMZ 2
  // one and a checkpoint taken after one may not: serve from the point on.
  const bool wholeWindow =
      r.start != PointList::npos && r.omz[r.points.Item(r.start).file].format == seek::OmzFormat::Classic;
  r.validFrom = wholeWindow || r.startPosition == 0 ? start.point.uncompressedPos : r.startPosition;
  r.resumes++;
  if (fromCheckpoint) r.checkpointResumes++;
  return {};
}

Error ReadStored(Reader& r, uint64_t offset, std::span<uint8_t> dest) {
  const platform::File& f = r.archive->ArchiveFile;
  const long got = platform::TryReadAt(f, r.member.dataOffset + offset, dest.data(), dest.size());
  if (got < 0) return platform::SystemError(Status::ArchiveUnreadable, f.name, errno);
  if (static_cast<size_t>(got) != dest.size())
    return {Status::BadData, r.member.name + ": the archive ends inside the member's data"};
  // Bytes that go on from those hashed so far join them; at the end they
  // are checked.
  const uint64_t end = offset + dest.size();
  if (offset <= r.storedNext && end > r.storedNext) {
    const size_t from = static_cast<size_t>(r.storedNext - offset);
    r.storedCrc = archive::Crc32(r.storedCrc, dest.data() + from, dest.size() - from);
    r.storedNext = end;
    if (end == r.member.uncompressedSize && r.storedCrc != r.member.crc) {
      char why[64];
      std::snprintf(why, sizeof why, "CRC-32 %08x where the archive says %08x", r.storedCrc, r.member.crc);
      return Damaged(r, why);
    }
  }
  return {};
}

// The run accounts for every byte from the start and has handed out the
// member's last one: it goes on to the stream's end, which checks them all.
Error FinishWhole(Reader& r) {
  seek::Run& run = *r.run;
  if (run.ended || !seek::CrcKnown(run)) return {};
  const seek::ScanResult result = seek::Decode(run, seek::CountOnly(r.member.uncompressedSize));
  if (result == seek::ScanResult::CrcMismatch || result == seek::ScanResult::SizeMismatch)
    return Damaged(r, seek::DamageText(run, result));
  if (result == seek::ScanResult::WindowNoMemory || result == seek::ScanResult::FixedTableNoMemory)
    return Stop(r, Status::NoMemory, "out of memory");
  if (result != seek::ScanResult::Done) return Damaged(r, Undecodable(r, result));
  return {};
}

// Decodes output offsets [offset, offset + dest.size()) into dest: what
// the run has handed out already it still holds, the rest it decodes,
// resuming first where it cannot go on.
Error Fill(Reader& r, uint64_t offset, std::span<uint8_t> dest) {
  if (!CanContinue(r, offset)) {
    if (Error e = Resume(r, offset)) return e;
  }
  seek::Run& run = *r.run;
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
    if (result == seek::ScanResult::CrcMismatch || result == seek::ScanResult::SizeMismatch)
      return Damaged(r, seek::DamageText(run, result));
    if (result == seek::ScanResult::WindowNoMemory || result == seek::ScanResult::FixedTableNoMemory)
      return Stop(r, Status::NoMemory, "out of memory");
    if (result != seek::ScanResult::Done) return Stop(r, Status::BadData, Undecodable(r, result));
    if (seek::BytesCopied(run) != rest.size())
      return Stop(r, Status::BadData,
                  "the data ends at " + std::to_string(seek::NextOutputOffset(run)) + ", before the member's size");
  }
  return {};
}

// Reads through an OMZ 2 section, a check block at a time: each block is
// decoded whole and its CRC-32 checked before any of its bytes go out.
Error ReadChecked(Reader& r, uint64_t offset, std::span<uint8_t> dest) {
  const CheckTable& table = *r.points.Checks();
  for (size_t done = 0; done < dest.size();) {
    const uint64_t at = offset + done;
    if (at < r.pieceFrom || at >= r.pieceTo) {
      const CheckTable::Piece p = table.PieceAt(at);
      r.pieceFrom = r.pieceTo = 0;
      r.piece.resize(static_cast<size_t>(p.to - p.from));
      if (Error e = Fill(r, p.from, r.piece)) return e;
      const uint32_t crc = archive::Crc32(0, r.piece.data(), r.piece.size());
      if (crc != p.crc) {
        char why[128];
        std::snprintf(why, sizeof why, "check block %zu (offsets %llu to %llu): CRC-32 %08x where the OMZ file says %08x",
                      p.index + 1, static_cast<unsigned long long>(p.from), static_cast<unsigned long long>(p.to),
                      crc, p.crc);
        return Damaged(r, why);
      }
      r.pieceFrom = p.from;
      r.pieceTo = p.to;
    }
    const size_t n = static_cast<size_t>(std::min<uint64_t>(dest.size() - done, r.pieceTo - at));
    std::memcpy(dest.data() + done, r.piece.data() + (at - r.pieceFrom), n);
    done += n;
  }
  return {};
}

// The read itself; Read takes back what a failed source spoilt.
Error ReadRange(Reader& r, uint64_t offset, std::span<uint8_t> dest, size_t& got) {
  const uint64_t size = r.member.uncompressedSize;
  if (offset >= size || dest.empty()) return {};
  dest = dest.first(static_cast<size_t>(std::min<uint64_t>(dest.size(), size - offset)));

  if (r.member.method == archive::kMethodStored) {
    if (Error e = ReadStored(r, offset, dest)) return e;
    got = dest.size();
    return {};
  }

  if (r.points.Checks()) {
    if (Error e = ReadChecked(r, offset, dest)) return e;
  } else {
    if (Error e = Fill(r, offset, dest)) return e;
  }
  if (offset + dest.size() == size) {
    if (Error e = FinishWhole(r)) return e;
  }
  got = dest.size();
  return {};
}

}  // namespace

Error Read(Reader& r, uint64_t offset, std::span<uint8_t> dest, size_t& got) {
  got = 0;
  if (!r.archive) return {Status::Argument, "no member is open"};
  if (!r.damage.empty()) return {Status::BadData, r.damage};
  const uint64_t failed = FailedReads(*r.archive, r.omz);
  r.readEnd = offset + dest.size();
  Error e = ReadRange(r, offset, dest, got);
  if (FailedReads(*r.archive, r.omz) == failed) return e;
  // A source failed: what this read decoded may rest on bytes that never
  // came, so none of it goes out, the run is dropped, and nothing is taken
  // for damage of the member's own.
  got = 0;
  r.damage.clear();
  r.running = false;
  if (r.run) seek::EndRun(*r.run);
  r.pieceFrom = r.pieceTo = 0;
  return SourceFailure(*r.archive, r.omz);
}

}  // namespace reader
