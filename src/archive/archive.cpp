#include "archive/archive.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string_view>

namespace archive {

// Record layouts, all little-endian:
//
//   local header         "PK\3\4", 26 fixed bytes, name, extra, data
//                        sizes at 18 and 22 (relative to the signature),
//                        name length at 26, extra length at 28
//   data descriptor      ["PK\7\10"], crc32, compressed, uncompressed;
//                        sizes are 8 bytes each for a ZIP64 member
//   central header       "PK\1\2", 46 bytes with the signature: crc at 16,
//                        sizes at 20 and 24, name/extra/comment lengths at
//                        28/30/32, local header offset at 42
//   end record           "PK\5\6", 22 bytes: central size at 12, central
//                        offset at 16, comment length at 20; the comment
//                        follows and ends the file
//   ZIP64 end locator    "PK\6\7", 20 bytes right in front of the end
//                        record: offset of the ZIP64 end record at 8
//   ZIP64 end record     "PK\6\6": central size at 40, central offset at 48
//   ZIP64 extra field    id 1: the 64-bit values of the fields that hold
//                        0xFFFFFFFF, in the order uncompressed, compressed,
//                        local header offset; a local header has both sizes

namespace {

constexpr uint32_t kLocalHeaderSig = 0x04034b50;
constexpr uint32_t kCentralHeaderSig = 0x02014b50;
constexpr uint32_t kDescriptorSig = 0x08074b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kZip64EndSig = 0x06064b50;
constexpr uint32_t kZip64LocatorSig = 0x07064b50;

constexpr size_t kLocalFixedSize = 26;
constexpr size_t kCentralFixedSize = 46;
constexpr size_t kEndSize = 22;
constexpr size_t kZip64LocatorSize = 20;
constexpr size_t kZip64EndSize = 56;
constexpr size_t kMaxComment = 0xFFFF;

constexpr uint16_t kFlagEncrypted = 0x0001;
constexpr uint16_t kFlagDescriptor = 0x0008;
constexpr uint16_t kFlagUtf8Name = 0x0800;
constexpr uint16_t kZip64ExtraId = 0x0001;
constexpr uint32_t kZip64Mark = 0xFFFFFFFF;
// The central directory is read this much at a time, whatever size the end
// record claims for it: few reads for tens of thousands of members.
constexpr size_t kCentralPiece = 1 << 20;

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Get32(const uint8_t* p) { return Get16(p) | static_cast<uint32_t>(Get16(p + 2)) << 16; }
uint64_t Get64(const uint8_t* p) { return Get32(p) | static_cast<uint64_t>(Get32(p + 4)) << 32; }
const uint8_t* Bytes(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// A read that comes up short or fails reads as nothing: damage ends the walk
// instead of stopping the program.
bool ReadFullyAt(const platform::File& f, uint64_t pos, void* buf, size_t n) {
  return platform::TryReadAt(f, pos, buf, n) == static_cast<long>(n);
}

size_t ReadAt(const platform::File& f, uint64_t pos, uint8_t* buf, size_t n) {
  const long got = platform::TryReadAt(f, pos, buf, n);
  return got < 0 ? 0 : static_cast<size_t>(got);
}

bool FindExtraBlock(std::string_view extra, uint16_t id, std::string_view& data) {
  while (extra.size() >= 4) {
    uint16_t blockId = Get16(Bytes(extra));
    size_t len = Get16(Bytes(extra) + 2);
    if (len > extra.size() - 4) return false;
    if (blockId == id) {
      data = extra.substr(4, len);
      return true;
    }
    extra.remove_prefix(4 + len);
  }
  return false;
}

// Replaces each marked 32-bit value by the next 64-bit value of the block.
void TakeZip64Values(std::string_view data, std::initializer_list<uint64_t*> fields) {
  for (uint64_t* field : fields) {
    if (*field != kZip64Mark) continue;
    if (data.size() < 8) return;
    *field = Get64(Bytes(data));
    data.remove_prefix(8);
  }
}

// The end of the archive: where its central directory lies, as the end
// record (or the ZIP64 end record) says, moved by the bytes in front of the
// archive, and the file's last bytes, read once.
struct EndInfo {
  uint64_t tailStart = 0;
  std::vector<uint8_t> tail;
  uint64_t cdStart = 0;  // in the file
  uint64_t cdSize = 0;
  uint64_t count = 0;    // records claimed
  bool zip64 = false;
  uint64_t shift = 0;    // bytes in front of the archive, which its offsets leave out
};

// [pos, pos + n) of the file, from the tail where it holds them.
size_t ReadWithTail(const platform::File& f, const EndInfo& e, uint64_t pos, uint8_t* buf, size_t n) {
  size_t got = 0;
  if (pos < e.tailStart) {
    const size_t before = static_cast<size_t>(std::min<uint64_t>(n, e.tailStart - pos));
    got = ReadAt(f, pos, buf, before);
    if (got < before) return got;
  }
  const uint64_t at = pos + got;
  if (at >= e.tailStart && at - e.tailStart < e.tail.size()) {
    const size_t k = static_cast<size_t>(std::min<uint64_t>(n - got, e.tail.size() - (at - e.tailStart)));
    std::memcpy(buf + got, e.tail.data() + (at - e.tailStart), k);
    got += k;
  }
  return got;
}

bool RecordAt(const platform::File& f, const EndInfo& e, uint64_t pos, uint32_t sig, uint8_t* buf, size_t n) {
  return ReadWithTail(f, e, pos, buf, n) == n && Get32(buf) == sig;
}

// Finds the end record from the end of the file (it may be followed by a
// comment of up to 65535 bytes; the ZIP64 records stand in front of it, so
// one read takes them all).
bool FindEnd(const platform::File& f, uint64_t fileSize, EndInfo& e) {
  const size_t tailLen =
      static_cast<size_t>(std::min<uint64_t>(fileSize, kEndSize + kMaxComment + kZip64LocatorSize + kZip64EndSize));
  if (tailLen < kEndSize) return false;
  e.tailStart = fileSize - tailLen;
  e.tail.resize(tailLen);
  e.tail.resize(ReadAt(f, e.tailStart, e.tail.data(), tailLen));
  const std::vector<uint8_t>& tail = e.tail;
  if (tail.size() < kEndSize) return false;

  // The record whose comment ends exactly at the end of the file; failing
  // that, the last one that fits (trailing bytes after the archive).
  size_t found = SIZE_MAX, loose = SIZE_MAX;
  for (size_t p = tail.size() - kEndSize + 1; p-- > 0;) {
    if (Get32(&tail[p]) != kEndSig) continue;
    size_t end = p + kEndSize + Get16(&tail[p + 20]);
    if (end == tail.size()) {
      found = p;
      break;
    }
    if (end < tail.size() && loose == SIZE_MAX) loose = p;
  }
  if (found == SIZE_MAX) found = loose;
  if (found == SIZE_MAX) return false;

  const uint64_t endPos = e.tailStart + found;
  e.count = Get16(&tail[found + 10]);
  e.cdSize = Get32(&tail[found + 12]);
  uint64_t cdOffset = Get32(&tail[found + 16]);
  // Where the central directory ends: at the ZIP64 end record where there
  // is one, else at the end record.
  uint64_t cdEnd = endPos;
  uint8_t loc[kZip64LocatorSize];
  uint8_t end64[kZip64EndSize];
  if (endPos >= kZip64LocatorSize && RecordAt(f, e, endPos - kZip64LocatorSize, kZip64LocatorSig, loc, sizeof loc)) {
    // Where the locator says, or, with bytes in front of the archive, right
    // in front of the locator.
    const uint64_t claimed = Get64(loc + 8);
    const uint64_t before = endPos - kZip64LocatorSize - std::min<uint64_t>(endPos - kZip64LocatorSize, kZip64EndSize);
    for (uint64_t at : {claimed, before}) {
      if (at >= fileSize || !RecordAt(f, e, at, kZip64EndSig, end64, sizeof end64)) continue;
      e.zip64 = true;
      e.count = Get64(end64 + 32);
      e.cdSize = Get64(end64 + 40);
      cdOffset = Get64(end64 + 48);
      cdEnd = at;
      break;
    }
  }
  // Bytes in front of the archive (a self-extracting stub) move every
  // offset it gives: by what lies between where it puts the central
  // directory's end and where that is.
  uint64_t shift = cdEnd >= cdOffset && cdEnd - cdOffset >= e.cdSize ? cdEnd - cdOffset - e.cdSize : 0;
  uint8_t sig[4];
  if (shift > 0 && e.cdSize > 0 && !RecordAt(f, e, cdOffset + shift, kCentralHeaderSig, sig, sizeof sig)) shift = 0;
  // A writer that could not seek back (zip -fz writing to a pipe) leaves
  // the directory's offset at 0xFFFFFFFF with no ZIP64 records: the
  // directory then is where it ends, and the members' offsets stand.
  if (e.cdSize > 0 && cdEnd >= e.cdSize && cdOffset == kZip64Mark && !e.zip64 &&
      RecordAt(f, e, cdEnd - e.cdSize, kCentralHeaderSig, sig, sizeof sig)) {
    e.shift = 0;
    e.cdStart = cdEnd - e.cdSize;
    return true;
  }
  if (cdOffset > fileSize - std::min(fileSize, shift)) return false;
  e.shift = shift;
  e.cdStart = cdOffset + shift;
  e.cdSize = std::min(e.cdSize, fileSize - e.cdStart);
  return true;
}

// Calls `record(h, nameLength, extraLength)` for each central header of the
// directory, `h` its bytes (name, extra field and comment included), read a
// piece at a time: memory follows the records there are, never the size
// claimed. Returns the bytes of the records taken.
template <typename Take>
uint64_t ForEachCentralRecord(const platform::File& f, const EndInfo& e, Take record) {
  std::vector<uint8_t> piece;
  size_t pos = 0;
  uint64_t next = e.cdStart, taken = 0;
  const uint64_t end = e.cdStart + e.cdSize;
  // Whether n bytes from pos are loaded; reads on when they are not.
  const auto have = [&](size_t n) {
    if (piece.size() - pos >= n) return true;
    piece.erase(piece.begin(), piece.begin() + static_cast<long>(pos));
    pos = 0;
    while (piece.size() < n && next < end) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(std::max(kCentralPiece, n - piece.size()), end - next));
      const size_t at = piece.size();
      piece.resize(at + want);
      const size_t got = ReadWithTail(f, e, next, piece.data() + at, want);
      piece.resize(at + got);
      next += got;
      if (got == 0) break;
    }
    return piece.size() >= n;
  };
  while (have(kCentralFixedSize) && Get32(&piece[pos]) == kCentralHeaderSig) {
    size_t nameLen = Get16(&piece[pos] + 28), extraLen = Get16(&piece[pos] + 30), commentLen = Get16(&piece[pos] + 32);
    size_t total = kCentralFixedSize + nameLen + extraLen + commentLen;
    if (!have(total)) break;
    record(&piece[pos], nameLen, extraLen);
    pos += total;
    taken += total;
  }
  return taken;
}

// A central header's sizes and local header offset, the ZIP64 extra field's
// where it marks them.
CentralRecord DecodeCentral(const uint8_t* h, size_t nameLen, size_t extraLen, uint64_t shift) {
  CentralRecord c;
  c.crc = Get32(h + 16);
  c.compressedSize = Get32(h + 20);
  c.uncompressedSize = Get32(h + 24);
  c.localOffset = Get32(h + 42);
  std::string_view extra(reinterpret_cast<const char*>(h + kCentralFixedSize + nameLen), extraLen);
  std::string_view zip64;
  if (FindExtraBlock(extra, kZip64ExtraId, zip64))
    TakeZip64Values(zip64, {&c.uncompressedSize, &c.compressedSize, &c.localOffset});
  c.localOffset += shift;
  return c;
}

// For the walk: the central directory, sorted by localOffset.
void LoadCentralDirectory(ArchiveReader& r) {
  r.centralLoaded = true;
  const platform::File& f = r.ArchiveFile;
  uint64_t fileSize = 0;
  EndInfo e;
  if (platform::TrySize(f, fileSize) != 0 || !FindEnd(f, fileSize, e)) return;
  r.endRecordFound = true;
  ForEachCentralRecord(f, e, [&](const uint8_t* h, size_t nameLen, size_t extraLen) {
    r.central.push_back(DecodeCentral(h, nameLen, extraLen, e.shift));
  });
  std::stable_sort(r.central.begin(), r.central.end(),
                   [](const CentralRecord& a, const CentralRecord& b) { return a.localOffset < b.localOffset; });
}

// Lists the members from the central directory; false when it cannot be
// read whole (no end record, or fewer records than it claims).
bool ListFromCentral(ArchiveReader& r) {
  const platform::File& f = r.ArchiveFile;
  uint64_t fileSize = 0;
  EndInfo e;
  if (platform::TrySize(f, fileSize) != 0 || !FindEnd(f, fileSize, e)) return false;
  r.endRecordFound = true;
  // A source brings what of the directory the tail lacks in one request.
  if (e.cdStart < e.tailStart) platform::WillRead(f, e.cdStart, std::min(e.cdSize, e.tailStart - e.cdStart));
  std::vector<ArchiveEntry> list;
  // Room for the records claimed, as far as the directory's size allows
  // them and a claim can be trusted with memory.
  list.reserve(static_cast<size_t>(std::min<uint64_t>({e.count, e.cdSize / kCentralFixedSize, 65536})));
  const uint64_t taken = ForEachCentralRecord(f, e, [&](const uint8_t* h, size_t nameLen, size_t extraLen) {
    const CentralRecord c = DecodeCentral(h, nameLen, extraLen, e.shift);
    ArchiveEntry m;
    const uint16_t flags = Get16(h + 8);
    m.name.assign(reinterpret_cast<const char*>(h + kCentralFixedSize), nameLen);
    m.method = Get16(h + 10);
    m.modTime = Get16(h + 12);
    m.modDate = Get16(h + 14);
    m.crc = c.crc;
    m.compressedSize = c.compressedSize;
    m.uncompressedSize = c.uncompressedSize;
    m.headerOffset = c.localOffset;
    m.utf8Name = (flags & kFlagUtf8Name) != 0;
    m.encrypted = (flags & kFlagEncrypted) != 0;
    list.push_back(std::move(m));
  });
  // Some writers count modulo 65536 past 65535 members without ZIP64.
  const bool whole = list.size() == e.count || (!e.zip64 && (list.size() & 0xFFFF) == e.count) || taken == e.cdSize;
  if (!whole) return false;
  r.members = std::move(list);
  r.fromCentral = true;
  return true;
}

const CentralRecord* FindCentral(ArchiveReader& r, uint64_t localOffset) {
  if (!r.centralLoaded) LoadCentralDirectory(r);
  auto it = std::lower_bound(r.central.begin(), r.central.end(), localOffset,
                             [](const CentralRecord& c, uint64_t off) { return c.localOffset < off; });
  return it != r.central.end() && it->localOffset == localOffset ? &*it : nullptr;
}

// The data descriptor behind a member's data: with or without its signature,
// with 32- or 64-bit sizes. Writers disagree on when the sizes are 64-bit, so
// the layout is told by its content (the central directory gave us crc and
// sizes), best with the signature of a next record right behind it.
uint64_t SkipDataDescriptor(const platform::File& f, uint64_t pos, const CentralRecord& c, bool zip64) {
  uint8_t b[24 + 4];
  size_t got = ReadAt(f, pos, b, sizeof b);
  struct Layout {
    bool signature;
    bool wide;
  };
  const Layout layouts[] = {{true, false}, {false, false}, {true, true}, {false, true}};
  auto matches = [&](Layout l, bool followed) {
    size_t at = l.signature ? 4 : 0;
    size_t len = at + (l.wide ? 20 : 12);
    if (got < len || (l.signature && Get32(b) != kDescriptorSig) || Get32(b + at) != c.crc) return size_t{0};
    bool sizes = l.wide ? Get64(b + at + 4) == c.compressedSize && Get64(b + at + 12) == c.uncompressedSize
                        : Get32(b + at + 4) == c.compressedSize && Get32(b + at + 8) == c.uncompressedSize;
    if (!sizes) return size_t{0};
    if (followed && (got < len + 2 || b[len] != 'P' || b[len + 1] != 'K')) return size_t{0};
    return len;
  };
  for (bool followed : {true, false})
    for (Layout l : layouts)
      if (size_t len = matches(l, followed)) return pos + len;
  // A descriptor that disagrees with the central directory: trust the flags.
  bool signature = got >= 4 && Get32(b) == kDescriptorSig;
  return pos + (signature ? 4 : 0) + (zip64 ? 20 : 12);
}

}  // namespace

int OpenArchive(ArchiveReader& r, const std::string& path) {
  CloseArchive(r);
  if (int err = platform::TryOpen(r.ArchiveFile, path, platform::Access::ReadOnly)) return err;
  // A directory opens read-only but cannot be read; refuse it like a failed
  // open rather than list nothing.
  uint8_t probe;
  if (platform::TryReadAt(r.ArchiveFile, 0, &probe, 1) < 0) {
    const int err = errno;
    platform::TryClose(r.ArchiveFile);
    return err;
  }
  ReadMemberList(r, 0);
  return 0;
}

bool ReadLocalHeader(ArchiveReader& r, uint64_t offset) {
  const platform::File& f = r.ArchiveFile;
  auto end = [&](WalkEnd why) {
    r.walkEnd = why;
    r.walkEndOffset = offset;
    return false;
  };
  uint8_t sig[4];
  const long got = platform::TryReadAt(f, offset, sig, sizeof sig);
  if (got <= 0) return end(WalkEnd::FileEnd);
  if (got < 4) return end(WalkEnd::CutHeader);
  switch (Get32(sig)) {
    case kLocalHeaderSig: break;
    case kCentralHeaderSig:
    case kEndSig:
    case kZip64EndSig: return end(WalkEnd::CentralDirectory);
    default: return end(WalkEnd::NoLocalHeader);  // a stray descriptor, a stub or damage: the list is over
  }
  uint8_t b[kLocalFixedSize];
  if (!ReadFullyAt(f, offset + 4, b, sizeof b)) return end(WalkEnd::CutHeader);
  LocalHeader& h = r.header;
  h.versionNeeded = Get16(b);
  h.flags = Get16(b + 2);
  h.method = Get16(b + 4);
  h.modTime = Get16(b + 6);
  h.modDate = Get16(b + 8);
  h.crc = Get32(b + 10);
  h.compressedSize = Get32(b + 14);
  h.uncompressedSize = Get32(b + 18);
  const size_t nameLen = Get16(b + 22), extraLen = Get16(b + 24);
  const uint64_t nameAt = offset + 4 + kLocalFixedSize;
  h.name.resize(nameLen);
  if (!ReadFullyAt(f, nameAt, h.name.data(), nameLen)) return end(WalkEnd::CutHeader);
  h.extra.resize(extraLen);
  if (!ReadFullyAt(f, nameAt + nameLen, h.extra.data(), extraLen)) return end(WalkEnd::CutHeader);
  return true;
}

void ReadMemberList(ArchiveReader& r, uint64_t offset) {
  const platform::File& f = r.ArchiveFile;
  uint64_t fileSize = 0;
  platform::TrySize(f, fileSize);
  for (;;) {
    const uint64_t headerOffset = offset;
    if (!ReadLocalHeader(r, headerOffset)) return;
    const LocalHeader& h = r.header;
    const uint64_t dataOffset = headerOffset + 4 + kLocalFixedSize + h.name.size() + h.extra.size();
    uint64_t compressed = h.compressedSize, uncompressed = h.uncompressedSize;
    std::string_view zip64;
    const bool hasZip64 = FindExtraBlock(h.extra, kZip64ExtraId, zip64);
    const CentralRecord* c = nullptr;
    bool known = true;
    if (h.flags & kFlagDescriptor) {
      // The sizes follow the data; only the central directory knows them now.
      c = FindCentral(r, headerOffset);
      known = c != nullptr;
    } else if (compressed == kZip64Mark || uncompressed == kZip64Mark) {
      if (hasZip64 && zip64.size() >= 16) {
        uncompressed = Get64(Bytes(zip64));
        compressed = Get64(Bytes(zip64) + 8);
      } else if (hasZip64) {
        TakeZip64Values(zip64, {&uncompressed, &compressed});
      } else {
        c = FindCentral(r, headerOffset);
        known = c != nullptr;
      }
    }
    if (c != nullptr) {
      compressed = c->compressedSize;
      uncompressed = c->uncompressedSize;
    }
    ArchiveEntry entry;
    entry.name = h.name;
    entry.method = h.method;
    entry.dataOffset = dataOffset;
    entry.utf8Name = (h.flags & kFlagUtf8Name) != 0;
    entry.encrypted = (h.flags & kFlagEncrypted) != 0;
    entry.modTime = h.modTime;
    entry.modDate = h.modDate;
    entry.crc = c ? c->crc : h.crc;
    entry.headerOffset = headerOffset;
    entry.located = true;
    if (!known) {
      // Where this member ends is unknown: list it as its header says, and
      // stop, since no next header can be found.
      entry.compressedSize = h.compressedSize;
      entry.uncompressedSize = h.uncompressedSize;
      AppendArchiveEntry(r, entry);
      r.walkEnd = WalkEnd::UnknownSize;
      r.walkEndOffset = headerOffset;
      return;
    }
    entry.compressedSize = compressed;
    entry.uncompressedSize = uncompressed;
    AppendArchiveEntry(r, entry);
    if (dataOffset > fileSize || compressed > fileSize - dataOffset) {
      r.walkEnd = WalkEnd::DataPastEnd;
      r.walkEndOffset = headerOffset;
      return;
    }
    offset = dataOffset + compressed;
    if (h.flags & kFlagDescriptor) offset = SkipDataDescriptor(f, offset, *c, hasZip64);
    if (offset > fileSize) {
      // Its data descriptor does not fit: the member's data ran to the end.
      r.walkEnd = WalkEnd::DataPastEnd;
      r.walkEndOffset = headerOffset;
      return;
    }
  }
}

bool IsZipArchive(ArchiveReader& r) {
  if (!r.members.empty() || r.endRecordFound) return true;
  uint8_t sig[4];
  if (ReadFullyAt(r.ArchiveFile, 0, sig, sizeof sig)) {
    const uint32_t v = Get32(sig);
    if (v == kLocalHeaderSig || v == kEndSig || v == kZip64EndSig || v == kCentralHeaderSig) return true;
  }
  if (!r.centralLoaded) LoadCentralDirectory(r);
  return r.endRecordFound;
}

namespace {

// A read of the archive that failed: a source says why in its own words.
platform::Error ReadFailure(const platform::File& f, int err) {
  if (platform::IsSource(f)) return {platform::Status::ArchiveUnreadable, platform::LastReadFailure(f), err};
  return platform::SystemError(platform::Status::ArchiveUnreadable, f.name, err);
}

// Lists the members of the open archive: from its central directory, else
// by the walk.
platform::Error ListMembers(ArchiveReader& r) {
  const platform::File& f = r.ArchiveFile;
  const uint64_t failed = platform::FailedReads(f);
  if (!ListFromCentral(r)) {
    r.members.clear();
    ReadMemberList(r, 0);
  }
  if (platform::FailedReads(f) != failed) {
    platform::Error e = ReadFailure(f, EIO);
    CloseArchive(r);
    return e;
  }
  if (!IsZipArchive(r)) {
    platform::Error e{platform::Status::NotZip, f.name + ": not a ZIP archive"};
    CloseArchive(r);
    return e;
  }
  return {};
}

}  // namespace

platform::Error OpenZip(ArchiveReader& r, const std::string& path) {
  CloseArchive(r);
  // Anything but a regular file is refused: a FIFO would block.
  const platform::OpenResult opened = platform::TryOpenRegular(r.ArchiveFile, path, platform::Access::ReadOnly);
  if (opened.notRegular) return {platform::Status::NotZip, path + ": not a ZIP archive (not a regular file)"};
  if (opened.err) return platform::SystemError(platform::Status::ArchiveUnreadable, path, opened.err);
  return ListMembers(r);
}

platform::Error OpenZip(ArchiveReader& r, platform::File file) {
  CloseArchive(r);
  r.ArchiveFile = std::move(file);
  return ListMembers(r);
}

platform::Error Locate(const ArchiveReader& r, ArchiveEntry& m) {
  if (m.located) return {};
  const platform::File& f = r.ArchiveFile;
  const auto disagree = [&](const std::string& what) {
    return platform::Error{platform::Status::BadData, m.name + ": its local header, at offset " +
                                                          std::to_string(m.headerOffset) +
                                                          ", disagrees with the central directory: " + what};
  };
  uint64_t fileSize = 0;
  if (int err = platform::TrySize(f, fileSize)) return ReadFailure(f, err);
  // One read takes the header, its name and, mostly, its extra field.
  std::vector<uint8_t> b(4 + kLocalFixedSize + m.name.size() + 256);
  const long got = platform::TryReadAt(f, m.headerOffset, b.data(), b.size());
  if (got < 0) return ReadFailure(f, errno);
  if (got < static_cast<long>(4 + kLocalFixedSize) || Get32(b.data()) != kLocalHeaderSig)
    return disagree("there is none where it says");
  const uint16_t flags = Get16(&b[6]), method = Get16(&b[8]);
  const size_t nameLen = Get16(&b[26]), extraLen = Get16(&b[28]);
  const size_t whole = 4 + kLocalFixedSize + nameLen + extraLen;
  if (static_cast<size_t>(got) < whole) {
    const size_t had = static_cast<size_t>(got);
    b.resize(whole);
    const long more = platform::TryReadAt(f, m.headerOffset + had, b.data() + had, whole - had);
    if (more < 0) return ReadFailure(f, errno);
    if (static_cast<size_t>(more) != whole - had) return disagree("the file ends inside it");
  }
  const std::string_view name(reinterpret_cast<const char*>(&b[4 + kLocalFixedSize]), nameLen);
  if (name != m.name) return disagree("it names the member " + std::string(name));
  if (method != m.method)
    return disagree("compression method " + std::to_string(method) + ", where the central directory says " +
                    std::to_string(m.method));
  if (((flags & kFlagEncrypted) != 0) != m.encrypted)
    return disagree(m.encrypted ? "it says the member is not encrypted" : "it says the member is encrypted");
  // Without a data descriptor it gives the CRC-32 and the sizes.
  if (!(flags & kFlagDescriptor)) {
    uint64_t compressed = Get32(&b[18]), uncompressed = Get32(&b[22]);
    const std::string_view extra(reinterpret_cast<const char*>(&b[4 + kLocalFixedSize + nameLen]), extraLen);
    std::string_view zip64;
    if (FindExtraBlock(extra, kZip64ExtraId, zip64)) TakeZip64Values(zip64, {&uncompressed, &compressed});
    if (Get32(&b[14]) != m.crc) return disagree("another CRC-32");
    if (compressed != kZip64Mark && uncompressed != kZip64Mark &&
        (compressed != m.compressedSize || uncompressed != m.uncompressedSize))
      return disagree("sizes " + std::to_string(compressed) + " and " + std::to_string(uncompressed) +
                      ", where the central directory says " + std::to_string(m.compressedSize) + " and " +
                      std::to_string(m.uncompressedSize));
  }
  const uint64_t dataOffset = m.headerOffset + whole;
  if (dataOffset > fileSize || m.compressedSize > fileSize - dataOffset)
    return {platform::Status::BadData, m.name + ": its data runs past the end of the archive"};
  m.dataOffset = dataOffset;
  m.located = true;
  return {};
}

const ArchiveEntry* FindMember(const ArchiveReader& r, std::string_view name) {
  for (const ArchiveEntry& m : r.members)
    if (m.name == name) return &m;
  return nullptr;
}

MemberData DataOf(const ArchiveReader& r, const ArchiveEntry& m) {
  if (!m.located) {
    ArchiveEntry located = m;
    if (Locate(r, located)) return {&r.ArchiveFile, 0, 0, m.method, m.uncompressedSize, m.crc, true};
    return DataOf(r, located);
  }
  return {&r.ArchiveFile, m.dataOffset, m.compressedSize, m.method, m.uncompressedSize, m.crc, true};
}

platform::Error CheckReadable(const ArchiveEntry& m) {
  if (m.encrypted) return {platform::Status::Encrypted, m.name + ": the member is encrypted"};
  if (m.method != kMethodDeflate && m.method != kMethodStored)
    return {platform::Status::Method, m.name + ": compression method " + std::to_string(m.method) +
                                          " cannot be read (only stored and deflated members can)"};
  if (m.method == kMethodStored && m.compressedSize != m.uncompressedSize)
    return {platform::Status::BadData, m.name + ": a stored member whose sizes differ"};
  return {};
}

bool FirstBlockIsLast(const ArchiveReader& r, const ArchiveEntry& m) {
  uint8_t first = 0;
  const MemberData data = DataOf(r, m);
  if (data.compressedSize == 0 || !ReadFullyAt(r.ArchiveFile, data.dataStart, &first, 1)) return false;
  return (first & 1) != 0;
}

std::string WalkEndText(const ArchiveReader& r) {
  const std::string at = " at offset " + std::to_string(r.walkEndOffset);
  switch (r.walkEnd) {
    case WalkEnd::CentralDirectory: return "";
    case WalkEnd::NoLocalHeader: return "no local header" + at;
    case WalkEnd::FileEnd: return "the file ends" + at + " without a central directory";
    case WalkEnd::CutHeader: return "the file ends inside the local header" + at;
    case WalkEnd::DataPastEnd: return "the data of the member" + at + " runs past the end of the file";
    case WalkEnd::UnknownSize: return "the sizes of the member" + at + " are not in the central directory";
  }
  return "";
}

std::string DataCutText(const ArchiveReader& r, const ArchiveEntry& m) {
  uint64_t size = 0;
  if (platform::TrySize(r.ArchiveFile, size) != 0 || size >= m.dataOffset + m.compressedSize) return "";
  const uint64_t held = size > m.dataOffset ? size - m.dataOffset : 0;
  return "the archive ends inside the member's data (it holds " + std::to_string(held) + " of its " +
         std::to_string(m.compressedSize) + " compressed bytes)";
}

void AppendArchiveEntry(ArchiveReader& r, const ArchiveEntry& entry) { r.members.push_back(entry); }

void ReleaseMemberList(ArchiveReader& r) { std::vector<ArchiveEntry>().swap(r.members); }

void CloseArchive(ArchiveReader& r) {
  // Only read: a failed close loses nothing.
  if (r.ArchiveFile.IsOpen()) platform::TryClose(r.ArchiveFile);
  ReleaseMemberList(r);
  r.fromCentral = false;
  r.centralLoaded = false;
  r.endRecordFound = false;
  r.central.clear();
  r.walkEnd = WalkEnd::CentralDirectory;
  r.walkEndOffset = 0;
}

}  // namespace archive
