// Reading an OMZ 2 file: the tail at the file's end names the directory,
// the directory names every section with its member's fingerprint, and a
// section's tables (points and check blocks) are one read each. A file
// whose tail is missing or damaged (a write that never ended) is walked
// chunk by chunk from the start instead, and gives every complete section.
#include <zlib.h>

#include <algorithm>
#include <cerrno>

#include "platform/process.h"
#include "seek/omz_file.h"
#include "seek/seek_info.h"

namespace seek {

using namespace omz2;

namespace {

constexpr uint32_t kTailChunkSize = kFrameSize + kTailPayloadSize;
// Tables are read whole; a claim beyond this is damage, not a section (a
// member of a billion points would need 48 GB of them).
constexpr uint64_t kMaxTables = uint64_t{1} << 36;
// The narrowest check block a section may have: a wider table than one CRC
// per 4 KiB of output is not ours.
constexpr uint32_t kMinCheckBlock = 4096;

bool ReadExact(const platform::File& f, uint64_t at, void* buf, size_t n, int& err) {
  const long got = platform::TryReadAt(f, at, buf, n);
  if (got < 0) err = errno;
  return got == static_cast<long>(n);
}

struct Walk {
  const platform::File& f;
  OmzIndex& index;
  const std::string* onlyMember;
  OmzKeep keep;
  OmzPointSink* sink;  // takes the points instead of the sections, when set
  int err = 0;         // a read the system refused

  // One directory entry, or a section walked, with its name.
  struct Entry {
    DirectoryEntry d;
    std::string name;
  };
  std::vector<Entry> entries;

  // The directory of a DIRC payload; false when it does not check.
  bool ParseDirectory(const std::vector<uint8_t>& payload, std::vector<Entry>& out) {
    out.clear();
    if (payload.size() < 12) return false;
    const size_t body = payload.size() - 4;
    if (GetU32(payload.data() + body) != Crc32(payload.data(), body)) return false;
    const uint64_t count = GetU64(payload.data());
    size_t at = 8;
    for (uint64_t i = 0; i < count; i++) {
      if (body - at < kDirectoryEntrySize) return false;
      Entry e;
      e.d = DecodeDirectoryEntry(payload.data() + at);
      at += kDirectoryEntrySize;
      if (body - at < e.d.nameLength) return false;
      e.name.assign(reinterpret_cast<const char*>(payload.data() + at), e.d.nameLength);
      at += e.d.nameLength;
      out.push_back(std::move(e));
    }
    return at == body;
  }

  // The directory the tail names; false when there is no valid tail.
  bool FromTail() {
    const uint64_t size = index.fileSize;
    if (size < kHeaderSize + 2 * kFrameSize + kTailPayloadSize) return false;
    uint8_t tail[kTailChunkSize];
    if (!ReadExact(f, size - kTailChunkSize, tail, sizeof tail, err)) return false;
    Frame frame;
    Tail t;
    if (!DecodeFrame(tail, frame) || !frame.Is(kTail) || frame.length != kTailPayloadSize ||
        !DecodeTail(tail + kFrameSize, t))
      return false;
    if (t.directoryOffset < kHeaderSize || t.directoryLength > size ||
        t.directoryOffset + kFrameSize + t.directoryLength != size - kTailChunkSize)
      return false;
    std::vector<uint8_t> dir(kFrameSize + t.directoryLength);
    if (!ReadExact(f, t.directoryOffset, dir.data(), dir.size(), err)) return false;
    if (!DecodeFrame(dir.data(), frame) || !frame.Is(kDirectory) || frame.length != t.directoryLength) return false;
    std::vector<uint8_t> payload(dir.begin() + kFrameSize, dir.end());
    index.directoryAt = t.directoryOffset;
    return ParseDirectory(payload, entries);
  }

  void Damage() { index.cutShort = false; }

  // Walks the chunks from the first: every complete section, the last
  // directory's entries first. Sets where reading stopped; with no valid
  // tail, a write never ended.
  void FromStart() {
    const uint64_t size = index.fileSize;
    uint64_t at = kHeaderSize;
    index.damageAt = at;
    index.cutShort = true;
    while (at < size) {
      uint8_t head[kFrameSize + kSectionHeaderSize];
      const long got = platform::TryReadAt(f, at, head, sizeof head);
      if (got < static_cast<long>(kFrameSize)) {
        index.cutShort = got >= 0;  // a frame cut short
        return;
      }
      Frame frame;
      if (!DecodeFrame(head, frame)) return Damage();
      if (frame.length > size - at - kFrameSize) {
        index.cutShort = true;  // a chunk whose write never ended
        return;
      }
      if (frame.Is(kDirectory)) {
        std::vector<uint8_t> payload(frame.length);
        std::vector<Entry> listed;
        if (!ReadExact(f, at + kFrameSize, payload.data(), payload.size(), err) || !ParseDirectory(payload, listed))
          return Damage();
        entries = std::move(listed);
      } else if (frame.Is(kSection)) {
        if (frame.length < kSectionHeaderSize || got < static_cast<long>(sizeof head)) return Damage();
        const SectionHeader h = DecodeSectionHeader(head + kFrameSize);
        if (h.tablesLength > frame.length || h.nameLength > h.tablesLength) return Damage();
        Entry e;
        e.d.sectionOffset = at;
        e.d.tablesLength = h.tablesLength;
        e.d.fingerprint = h.fingerprint;
        e.d.nameLength = h.nameLength;
        e.d.pointCount = h.pointCount;
        e.name.resize(h.nameLength);
        if (!ReadExact(f, at + kFrameSize + kSectionHeaderSize, e.name.data(), e.name.size(), err)) return Damage();
        entries.push_back(std::move(e));
      }
      at += kFrameSize + frame.length;
      index.damageAt = at;
    }
  }

  // Reads and checks a section's tables into `s`; false (with the reason
  // in index.setAside) when they do not check.
  bool ReadTables(const Entry& e, OmzSection& s) {
    const auto setAside = [&](const std::string& why) {
      index.setAside.push_back(f.name + ": the section of " + e.name + " at offset " +
                               std::to_string(e.d.sectionOffset) + " is set aside: " + why);
      return false;
    };
    const uint64_t payloadAt = e.d.sectionOffset + kFrameSize;
    if (e.d.tablesLength > kMaxTables || e.d.tablesLength < kSectionHeaderSize + 4 ||
        e.d.tablesLength > index.fileSize - std::min(index.fileSize, payloadAt))
      return setAside("its tables do not fit the file");
    std::vector<uint8_t> t(e.d.tablesLength);
    if (!ReadExact(f, payloadAt, t.data(), t.size(), err)) return setAside("its tables cannot be read");
    const SectionHeader h = DecodeSectionHeader(t.data());
    if (h.tablesLength != e.d.tablesLength || h.ExpectedTablesLength() != h.tablesLength ||
        GetU32(t.data() + h.TablesCrcAt()) != Crc32(t.data(), h.TablesCrcAt()))
      return setAside("its tables are damaged");
    if (h.fingerprint != e.d.fingerprint || h.nameLength != e.name.size() ||
        std::string_view(reinterpret_cast<const char*>(t.data() + kSectionHeaderSize), h.nameLength) != e.name)
      return setAside("it does not match its directory entry");
    if (h.checkBlock < kMinCheckBlock) return setAside("its check blocks are too small");
    uint64_t frameLength = 0;
    {
      uint8_t head[kFrameSize];
      Frame frame;
      if (!ReadExact(f, e.d.sectionOffset, head, sizeof head, err) || !DecodeFrame(head, frame) ||
          !frame.Is(kSection))
        return setAside("its frame is damaged");
      frameLength = kFrameSize + frame.length;
    }
    s.points.reserve(h.pointCount);
    std::vector<uint64_t> positions;
    positions.reserve(h.pointCount);
    for (uint64_t k = 0; k < h.pointCount; k++) {
      const PointEntry p = DecodePoint(t.data() + h.PointsAt() + k * kPointSize);
      const SeekPoint& q = p.point;
      const bool plausible = q.windowPos < inflater::kWindowSize && q.bitCount <= 15 &&
                             (q.bitBuffer >> q.bitCount) == 0 && q.uncompressedPos % inflater::kWindowSize == 0 &&
                             q.seekInfoSize <= kWholeWindowInfoSize && p.infoOffset >= h.tablesLength + kFrameSize &&
                             p.infoOffset <= frameLength && frameLength - p.infoOffset >= kInfoHeaderSize + p.storedSize;
      if (!plausible) return setAside("point " + std::to_string(k + 1) + " is out of shape");
      if (!positions.empty() && (q.Position() < positions.back() || q.bitCount > q.compressedPos * 8 ||
                                 q.BitOffset() <= s.points.back().point.BitOffset()))
        return setAside("point " + std::to_string(k + 1) + " comes before the point ahead of it");
      if (q.Position() > h.fingerprint.decodedSize)
        return setAside("point " + std::to_string(k + 1) + " lies beyond the member's size");
      positions.push_back(q.Position());
      SeekPointItem item;
      item.point = q;
      item.infoOffset = e.d.sectionOffset + p.infoOffset;
      s.points.push_back(item);
    }
    uint64_t expected = 0;
    ForEachCheckBlock(h.fingerprint.decodedSize, positions.data(), positions.size(), h.checkBlock,
                      [&](uint64_t, uint64_t) { expected++; });
    if (expected != h.checkCount) return setAside("its check table does not fit its points");
    s.checks.resize(h.checkCount);
    for (uint64_t k = 0; k < h.checkCount; k++) s.checks[k] = GetU32(t.data() + h.ChecksAt() + 4 * k);
    s.checkBlock = h.checkBlock;
    if (sink) {
      for (const SeekPointItem& item : s.points) sink->Add(item);
      s.points = {};
    }
    return true;
  }

  void Keep() {
    index.sectionCount = entries.size();
    if (keep == OmzKeep::Nothing) return;
    for (const Entry& e : entries) {
      if (onlyMember && *onlyMember != e.name) continue;
      if (e.d.fingerprint.streamKind != kZipMember) continue;  // a kind this reader does not know
      OmzSection s;
      s.memberName = e.name;
      s.offset = e.d.sectionOffset;
      s.recordCount = e.d.pointCount;
      s.hasFingerprint = true;
      s.fingerprint = e.d.fingerprint;
      s.tablesLength = e.d.tablesLength;
      if (keep == OmzKeep::Points && !ReadTables(e, s)) continue;
      index.sections.push_back(std::move(s));
    }
  }
};

}  // namespace

platform::Error ReadOmz2Index(const platform::File& f, OmzIndex& index, const std::string* onlyMember, OmzKeep keep,
                              OmzPointSink* sink) {
  index = OmzIndex{};
  index.format = OmzFormat::Omz2;
  if (int err = platform::TrySize(f, index.fileSize))
    return platform::SystemError(platform::Status::OmzUnreadable, f.name, err);
  uint8_t header[kHeaderSize];
  int err = 0;
  if (!ReadExact(f, 0, header, sizeof header, err)) {
    if (err) return platform::SystemError(platform::Status::OmzUnreadable, f.name, err);
    return {platform::Status::NotOmz, f.name + ": not an OMZ file"};
  }
  if (!FileHeaderValid(header)) {
    if (HasMagic(header, sizeof header) && GetU16(header + 8) != kVersion)
      return {platform::Status::NotOmz,
              f.name + ": an OMZ file of format " + std::to_string(GetU16(header + 8)) + ", which this program does not read"};
    return {platform::Status::NotOmz, f.name + ": not an OMZ file (its header is damaged)"};
  }
  Walk walk{f, index, onlyMember, keep, sink, 0, {}};
  if (walk.FromTail()) {
    index.damageAt = index.fileSize;
  } else {
    walk.entries.clear();
    walk.FromStart();
  }
  if (walk.err) return platform::SystemError(platform::Status::OmzUnreadable, f.name, walk.err);
  walk.Keep();
  if (walk.err) return platform::SystemError(platform::Status::OmzUnreadable, f.name, walk.err);
  return {};
}

namespace {

platform::Error InfoError(const OmzFile& f, const std::string& why) {
  return {platform::Status::BadData, f.path + ": damaged seek info (" + why + ")"};
}

}  // namespace

platform::Error ReadOmz2SeekInfo(const OmzFile& f, const SeekPointItem& item, std::vector<uint8_t>& info) {
  // The stored bytes are never longer than the info plus deflate's framing:
  // one read takes the header and them.
  const size_t most = kInfoHeaderSize + item.point.seekInfoSize + 64;
  std::vector<uint8_t> buf(most);
  const long got = platform::TryReadAt(f.file, item.infoOffset, buf.data(), buf.size());
  if (got < 0) return platform::SystemError(platform::Status::OmzUnreadable, f.path, errno);
  if (got < static_cast<long>(kInfoHeaderSize)) return InfoError(f, "the file ends inside it");
  const InfoHeader h = DecodeInfoHeader(buf.data());
  if (h.storedSize > static_cast<uint64_t>(got) - kInfoHeaderSize) return InfoError(f, "the file ends inside it");
  const uint8_t* stored = buf.data() + kInfoHeaderSize;
  if (Crc32(stored, h.storedSize) != h.storedCrc) return InfoError(f, "CRC-32");
  info.resize(item.point.seekInfoSize);
  if (h.codec == kCodecStored) {
    if (h.storedSize != info.size()) return InfoError(f, "size");
    std::copy(stored, stored + h.storedSize, info.begin());
  } else if (h.codec == kCodecPackedDeflate) {
    // Packing never lengthens a seek info.
    std::vector<uint8_t> packed(info.size() + 8);
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) return {platform::Status::NoMemory, "out of memory"};
    z.next_in = const_cast<uint8_t*>(stored);
    z.avail_in = h.storedSize;
    z.next_out = packed.data();
    z.avail_out = static_cast<uInt>(packed.size());
    const int rc = inflate(&z, Z_FINISH);
    const bool whole = rc == Z_STREAM_END && z.avail_in == 0;
    packed.resize(z.total_out);
    inflateEnd(&z);
    if (!whole || !UnpackSeekInfo(packed, info) || info.size() != item.point.seekInfoSize)
      return InfoError(f, "it does not decode to its size");
  } else {
    return InfoError(f, "unknown codec " + std::to_string(h.codec));
  }
  if (!ValidSeekInfo(info)) return InfoError(f, "its runs are out of shape");
  return {};
}

}  // namespace seek
