// Appending a section to an OMZ 2 file. Under the exclusive lock the file's
// directory and tail are taken off its end (and kept, to be put back on
// failure); the section's frame goes there, its seek infos are streamed in
// behind the room left for its tables, and the commit fills the tables and
// the frame's length and writes the directory, now with the section, and
// the tail anew.
#include <cerrno>

#include "platform/process.h"
#include "seek/omz_file.h"

namespace seek {

using namespace omz2;

namespace {

// Infos and table entries go out a few hundred kilobytes at a time.
constexpr size_t kWriteChunk = 256 * 1024;

platform::Error Abandon(Omz2Append& a, platform::Error e) {
  AbandonOmz2Section(a);
  a.error = e;
  return e;
}

platform::Error Abandon(Omz2Append& a, int err) {
  return Abandon(a, platform::SystemError(platform::Status::OmzWrite, a.path, err));
}

platform::Error WriteAt(Omz2Append& a, uint64_t at, const void* data, size_t n) {
  if (int err = platform::TryWriteAt(a.file, at, data, n)) return Abandon(a, err);
  return {};
}

platform::Error FlushInfos(Omz2Append& a) {
  if (a.buffer.empty()) return {};
  if (platform::Error e = WriteAt(a, a.end, a.buffer.data(), a.buffer.size())) return e;
  a.end += a.buffer.size();
  a.buffer.clear();
  return {};
}

std::vector<uint8_t> Tables(const Omz2Append& a, const std::vector<uint32_t>& checks) {
  std::vector<uint8_t> t(a.header.tablesLength);
  EncodeSectionHeader(a.header, t.data());
  std::copy(a.name.begin(), a.name.end(), t.begin() + kSectionHeaderSize);
  for (size_t k = 0; k < a.points.size(); k++) EncodePoint(a.points[k], t.data() + a.header.PointsAt() + k * kPointSize);
  for (size_t k = 0; k < checks.size(); k++) SetU32(t.data() + a.header.ChecksAt() + 4 * k, checks[k]);
  SetU32(t.data() + a.header.TablesCrcAt(), Crc32(t.data(), a.header.TablesCrcAt()));
  return t;
}

// The directory chunk and the tail behind it, for every listed section.
std::vector<uint8_t> DirectoryAndTail(const Omz2Append& a, uint64_t at) {
  std::vector<uint8_t> out(kFrameSize + 8);
  SetU64(out.data() + kFrameSize, a.directory.size());
  for (const Omz2Append::Listed& l : a.directory) {
    uint8_t e[kDirectoryEntrySize];
    EncodeDirectoryEntry(l.entry, e);
    out.insert(out.end(), e, e + sizeof e);
    out.insert(out.end(), l.name.begin(), l.name.end());
  }
  const uint64_t payload = out.size() - kFrameSize + 4;
  uint8_t crc[4];
  SetU32(crc, Crc32(out.data() + kFrameSize, out.size() - kFrameSize));
  out.insert(out.end(), crc, crc + 4);
  Frame dirc;
  std::memcpy(dirc.kind, kDirectory, 4);
  dirc.length = payload;
  EncodeFrame(dirc, out.data());
  uint8_t tail[kFrameSize + kTailPayloadSize];
  Frame t;
  std::memcpy(t.kind, kTail, 4);
  t.length = kTailPayloadSize;
  EncodeFrame(t, tail);
  EncodeTail({at, payload}, tail + kFrameSize);
  out.insert(out.end(), tail, tail + sizeof tail);
  return out;
}

}  // namespace

Omz2Append::~Omz2Append() { AbandonOmz2Section(*this); }

platform::Error BeginOmz2Section(Omz2Append& a, const std::string& omzName, const std::string& memberName,
                                 const Fingerprint& fingerprint, uint64_t pointCount, uint64_t checkCount) {
  AbandonOmz2Section(a);
  a.path = omzName;
  a.created = a.writing = false;
  a.oldSize = a.cutAt = a.tornAt = a.tornBytes = a.sectionAt = a.end = 0;
  a.cutBytes.clear();
  a.directory.clear();
  a.points.clear();
  a.header = {};
  a.error = {};
  uint8_t fileHeader[kHeaderSize];
  EncodeFileHeader(fileHeader);
  if (platform::Error e = OpenOmzLocked(a.file, omzName, fileHeader, sizeof fileHeader, a.created)) return a.error = e;
  // Under the lock: the file as it is now.
  if (int err = platform::TrySize(a.file, a.oldSize)) return Abandon(a, err);
  a.cutAt = a.oldSize;
  if (!a.created) {
    OmzIndex index;
    if (platform::Error e = CheckOmzFile(a.file, index, OmzKeep::Names)) return Abandon(a, e);
    if (index.format != OmzFormat::Omz2)
      return Abandon(a, {platform::Status::WrongFormat,
                         omzName + ": a classic OMZ file, which takes classic sections only (omztool create --format 1)"});
    for (const OmzSection& s : index.sections) {
      DirectoryEntry d;
      d.sectionOffset = s.offset;
      d.tablesLength = s.tablesLength;
      d.fingerprint = s.fingerprint;
      d.nameLength = static_cast<uint32_t>(s.memberName.size());
      d.pointCount = s.recordCount;
      a.directory.push_back({d, s.memberName});
    }
    if (index.Whole() && index.directoryAt > 0) {
      // The old directory and tail give way to the section, and come back
      // if it fails.
      a.cutAt = index.directoryAt;
      a.cutBytes.resize(a.oldSize - a.cutAt);
      const long got = platform::TryReadAt(a.file, a.cutAt, a.cutBytes.data(), a.cutBytes.size());
      if (got != static_cast<long>(a.cutBytes.size())) return Abandon(a, got < 0 ? errno : EIO);
    } else {
      a.cutAt = index.damageAt;
      a.tornAt = index.damageAt;
      a.tornBytes = a.oldSize - index.damageAt;
    }
    if (int err = platform::TryTruncate(a.file, a.cutAt)) return Abandon(a, err);
  }
  a.writing = true;
  a.name = memberName;
  a.header.fingerprint = fingerprint;
  a.header.nameLength = static_cast<uint32_t>(memberName.size());
  a.header.pointCount = pointCount;
  a.header.checkCount = checkCount;
  a.header.tablesLength = a.header.ExpectedTablesLength();
  a.points.reserve(pointCount);
  a.sectionAt = a.cutAt;
  // A frame whose length runs past the file's end until the commit: a walk
  // takes the section for one cut short.
  uint8_t frame[kFrameSize];
  Frame f;
  std::memcpy(f.kind, kSection, 4);
  f.length = UINT64_MAX;
  EncodeFrame(f, frame);
  if (platform::Error e = WriteAt(a, a.sectionAt, frame, sizeof frame)) return e;
  a.end = a.sectionAt + kFrameSize + a.header.tablesLength;
  return {};
}

platform::Error AddOmz2Point(Omz2Append& a, const SeekPoint& point, uint8_t codec, const uint8_t* stored,
                             uint32_t storedSize) {
  if (a.error || !a.writing) return a.error ? a.error : platform::SystemError(platform::Status::OmzWrite, a.path, EBADF);
  if (a.points.size() == a.header.pointCount) return Abandon(a, EOVERFLOW);
  PointEntry p;
  p.point = point;
  p.infoOffset = a.end + a.buffer.size() - a.sectionAt;
  p.storedSize = storedSize;
  p.storedCrc = Crc32(stored, storedSize);
  uint8_t header[kInfoHeaderSize];
  EncodeInfoHeader({codec, storedSize, p.storedCrc}, header);
  a.buffer.insert(a.buffer.end(), header, header + sizeof header);
  a.buffer.insert(a.buffer.end(), stored, stored + storedSize);
  a.points.push_back(p);
  return a.buffer.size() >= kWriteChunk ? FlushInfos(a) : platform::Error{};
}

platform::Error CommitOmz2Section(Omz2Append& a, const std::vector<uint32_t>& checks) {
  if (a.error || !a.writing) return a.error ? a.error : platform::SystemError(platform::Status::OmzWrite, a.path, EBADF);
  if (a.points.size() != a.header.pointCount || checks.size() != a.header.checkCount) return Abandon(a, EINVAL);
  if (platform::Error e = FlushInfos(a)) return e;
  const std::vector<uint8_t> tables = Tables(a, checks);
  if (platform::Error e = WriteAt(a, a.sectionAt + kFrameSize, tables.data(), tables.size())) return e;
  uint8_t frame[kFrameSize];
  Frame f;
  std::memcpy(f.kind, kSection, 4);
  f.length = a.end - a.sectionAt - kFrameSize;
  EncodeFrame(f, frame);
  if (platform::Error e = WriteAt(a, a.sectionAt, frame, sizeof frame)) return e;
  DirectoryEntry d;
  d.sectionOffset = a.sectionAt;
  d.tablesLength = a.header.tablesLength;
  d.fingerprint = a.header.fingerprint;
  d.nameLength = a.header.nameLength;
  d.pointCount = a.header.pointCount;
  a.directory.push_back({d, a.name});
  const std::vector<uint8_t> last = DirectoryAndTail(a, a.end);
  if (platform::Error e = WriteAt(a, a.end, last.data(), last.size())) return e;
  a.end += last.size();
  bool reclaimable = false;
  if (int err = CloseAppended(a.file, a.path, a.end, reclaimable)) {
    if (reclaimable) return Abandon(a, err);
    a.writing = false;
    return a.error = platform::SystemError(platform::Status::OmzWrite, a.path, err);
  }
  a.buffer = {};
  a.writing = false;
  return {};
}

void AbandonOmz2Section(Omz2Append& a) {
  a.buffer = {};
  if (!a.file.IsOpen()) return;
  // Still under the lock: nothing but our own bytes lies behind cutAt.
  if (a.writing) {
    platform::TryTruncate(a.file, a.cutAt);
    if (!a.cutBytes.empty()) platform::TryWriteAt(a.file, a.cutAt, a.cutBytes.data(), a.cutBytes.size());
  }
  a.writing = false;
  if (a.created && platform::StillNamed(a.file, a.path)) platform::TryDelete(a.path);
  platform::TryClose(a.file);
}

}  // namespace seek
