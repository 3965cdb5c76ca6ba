#include "reader/reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/process.h"
#include "seek/access_log.h"
#include "seek/omz.h"

namespace reader {

using inflater::kWindowSize;

Error OpenArchive(Archive& a, const std::string& path) {
  a.path = path;
  {
    // Anything but a regular file is refused before the archive opens it: a
    // FIFO would block.
    platform::File probe;
    const int err = platform::TryOpenRegular(probe, path, platform::Access::ReadOnly);
    if (err == platform::kNotRegularFile) return {Status::NotZip, path + ": not a ZIP archive (not a regular file)"};
    if (err) return {Status::ArchiveUnreadable, path + ": " + platform::ErrorText(err)};
  }
  if (int err = archive::OpenArchive(a.zip, path))
    return {Status::ArchiveUnreadable, path + ": " + platform::ErrorText(err)};
  if (!archive::IsZipArchive(a.zip)) {
    archive::CloseArchive(a.zip);
    return {Status::NotZip, path + ": not a ZIP archive"};
  }
  return {};
}

const archive::ArchiveEntry* FindMember(const Archive& a, std::string_view name) {
  for (const archive::ArchiveEntry& m : a.zip.members)
    if (m.name == name) return &m;
  return nullptr;
}

namespace {

// Whether the member's data can be decoded at all.
Error CanRead(const archive::ArchiveEntry& m) {
  if (m.encrypted) return {Status::Encrypted, m.name + ": the member is encrypted"};
  if (m.method != archive::kMethodDeflate && m.method != archive::kMethodStored)
    return {Status::Method, m.name + ": compression method " + std::to_string(m.method) +
                                " cannot be read (only stored and deflated members can)"};
  if (m.method == archive::kMethodStored && m.compressedSize != m.uncompressedSize)
    return {Status::BadData, m.name + ": a stored member whose sizes differ"};
  return {};
}

}  // namespace

Error OpenOmzFile(OmzFile& f, const std::string& path) {
  f.path = path;
  if (int err = platform::TryOpenRegular(f.file, path, platform::Access::ReadOnly)) {
    if (err == platform::kNotRegularFile) return {Status::NotOmz, path + ": not an OMZ file"};
    return {Status::OmzUnreadable, path + ": " + platform::ErrorText(err)};
  }
  char magic[seek::kOmzMagicSize] = {};
  const long got = platform::TryReadAt(f.file, 0, magic, sizeof magic);
  if (got < 0) {
    const int err = errno;
    platform::TryClose(f.file);
    return {Status::OmzUnreadable, path + ": " + platform::ErrorText(err)};
  }
  if (got != sizeof magic || std::memcmp(magic, seek::kOmzMagic, sizeof magic) != 0) {
    platform::TryClose(f.file);
    return {Status::NotOmz, path + ": not an OMZ file"};
  }
  return {};
}

Error OpenMember(Reader& r, const Archive& a, std::string_view name, std::span<const OmzFile> omz) {
  r.archive = nullptr;
  const archive::ArchiveEntry* m = FindMember(a, name);
  if (!m) return {Status::NoMember, a.path + ": no member named " + std::string(name)};
  if (Error e = CanRead(*m)) return e;
  std::vector<SeekPoint> points;
  std::vector<std::string> notes;
  if (Error e = IndexSeekPoints(omz, *m, points, &notes)) return e;
  if (Error e = OpenEntry(r, a, *m, omz, std::move(points))) return e;
  r.notes = std::move(notes);
  return {};
}

Error OpenEntry(Reader& r, const Archive& a, const archive::ArchiveEntry& m, std::span<const OmzFile> omz,
                std::vector<SeekPoint> points) {
  r.archive = nullptr;
  r.points.clear();
  r.notes.clear();
  r.running = false;
  r.start = nullptr;
  if (Error e = CanRead(m)) return e;
  r.archive = &a;
  r.member = m;
  r.omz = omz;
  r.points = std::move(points);
  return {};
}

namespace {

seek::MemberData DataOf(const Reader& r) {
  return {&r.archive->zip.ArchiveFile, r.member.dataOffset, r.member.compressedSize, r.member.method};
}

// The last seek point at or before `offset`, or null.
const SeekPoint* Nearest(const Reader& r, uint64_t offset) {
  auto after = std::upper_bound(r.points.begin(), r.points.end(), offset,
                                [](uint64_t o, const SeekPoint& p) { return o < p.Position(); });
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
  seek::EndRun(r.scanner);
  return {status, Where(r) + ": " + why};
}

// Whether the run can serve `offset`: the bytes are still in its history,
// or lie ahead of it and no seek point or checkpoint lies between.
bool CanContinue(Reader& r, uint64_t offset) {
  if (!r.running) return false;
  const uint64_t next = seek::NextOutputOffset(r.scanner);
  const uint64_t kept = std::max(r.validFrom, next > kWindowSize ? next - kWindowSize : 0);
  if (offset < kept) return false;
  if (offset <= next) return true;
  const SeekPoint* p = Nearest(r, offset);
  if (p && p->Position() > next) return false;
  seek::SeekRecord record;
  return !r.checkpoints || !r.checkpoints->Find(r.member.headerOffset, offset, next + 1, record, {});
}

// At a block boundary of a run: a checkpoint past each multiple of the
// spacing, where no seek point of the OMZ files is as close.
void OnBoundary(void* context, const seek::Scanner& s) {
  Reader& r = *static_cast<Reader*>(context);
  seek::SeekRecord record;
  if (!seek::BoundaryRecord(s, record)) return;
  const uint64_t position = record.Position();
  const uint64_t mark = position / r.checkpointSpacing;
  if (mark == r.lastMark) return;
  r.lastMark = mark;
  if (const SeekPoint* p = Nearest(r, position); p && position - p->Position() < r.checkpointSpacing) return;
  if (r.checkpoints->Has(r.member.headerOffset, position)) return;
  r.windowImage.resize(kWindowSize);
  seek::CopyWindowImage(s, std::span<uint8_t, kWindowSize>(r.windowImage.data(), kWindowSize));
  r.checkpoints->Keep(r.member.headerOffset, record, r.windowImage);
}

// Starts a run at the nearest seek point or checkpoint at or before
// `offset`, or at the member's start.
Error Resume(Reader& r, uint64_t offset) {
  r.running = false;
  r.start = Nearest(r, offset);
  r.startPosition = r.start ? r.start->Position() : 0;
  seek::StartPoint start;
  seek::SeekRecord checkpoint;
  bool fromCheckpoint = false;
  if (r.checkpoints) {
    r.windowImage.resize(kWindowSize);
    fromCheckpoint = r.checkpoints->Find(r.member.headerOffset, offset, r.startPosition + (r.start ? 0 : 1),
                                         checkpoint, r.windowImage);
  }
  if (fromCheckpoint) {
    r.start = nullptr;
    r.startPosition = checkpoint.Position();
    start.record = checkpoint;
    start.windowImage = r.windowImage.data();
  } else if (r.start) {
    const SeekPoint& p = *r.start;
    const OmzFile& f = r.omz[p.file];
    r.info.resize(p.seekInfoSize);
    const long got = r.info.empty() ? 0 : platform::TryReadAt(f.file, p.infoOffset, r.info.data(), r.info.size());
    if (got < 0) return {Status::OmzUnreadable, f.path + ": " + platform::ErrorText(errno)};
    if (static_cast<size_t>(got) != r.info.size() || !seek::ValidSeekInfo(r.info.data(), p.seekInfoSize))
      return {Status::BadData, Where(r) + ": damaged seek info"};
    start.record = p.Record();
    start.seekInfo = r.info;
  }
  r.scanner.boundary = {};
  if (r.checkpoints && r.checkpointSpacing > 0) r.scanner.boundary = {OnBoundary, &r};
  r.lastMark = r.checkpointSpacing > 0 ? r.startPosition / r.checkpointSpacing : 0;
  const seek::Result result = seek::BeginRun(r.scanner, DataOf(r), start);
  if (result == seek::Result::WindowNoMemory) return {Status::NoMemory, "out of memory"};
  if (result != seek::Result::Done) return {Status::BadData, Where(r) + ": " + seek::ResultText(result)};
  r.running = true;
  r.validFrom = start.record.uncompressedPos;
  r.resumes++;
  if (fromCheckpoint) r.checkpointResumes++;
  return {};
}

Error ReadStored(const Reader& r, uint64_t offset, std::span<uint8_t> dest) {
  const long got = platform::TryReadAt(r.archive->zip.ArchiveFile, r.member.dataOffset + offset, dest.data(),
                                       dest.size());
  if (got < 0) return {Status::ArchiveUnreadable, r.archive->path + ": " + platform::ErrorText(errno)};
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
  seek::Scanner& s = r.scanner;
  // What the run has handed out already is in its history; the rest is
  // decoded.
  const uint64_t next = seek::NextOutputOffset(s);
  size_t have = 0;
  if (offset < next) {
    have = static_cast<size_t>(std::min<uint64_t>(dest.size(), next - offset));
    std::memcpy(dest.data(), inflater::HistoryAt(s.engine, static_cast<int64_t>(offset)), have);
  }
  if (have < dest.size()) {
    const std::span<uint8_t> rest = dest.subspan(have);
    if (s.ended) return Stop(r, Status::BadData, "the data ends at " + std::to_string(next) + ", before the member's size");
    const seek::Result result = seek::RunDecoder(s, seek::Output::CopyRange(offset + have, rest));
    if (result == seek::Result::WindowNoMemory || result == seek::Result::FixedTableNoMemory)
      return Stop(r, Status::NoMemory, "out of memory");
    if (result != seek::Result::Done) return Stop(r, Status::BadData, seek::ResultText(result));
    if (seek::BytesCopied(s) != rest.size())
      return Stop(r, Status::BadData,
                  "the data ends at " + std::to_string(seek::NextOutputOffset(s)) + ", before the member's size");
  }
  got = dest.size();
  return {};
}

}  // namespace reader
