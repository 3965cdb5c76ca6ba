// OMZ 2: the second OMZ format, for members of any size, checked, indexed
// and compact. Every field offset of it is written here and nowhere else.
// All numbers are little-endian.
//
//   file header (16 bytes)
//     0 magic "\x8F" "OMZ" "\r\n" "\x1A" "\n" (8)   8 version u16 = 2
//    10 flags u16 = 0                               12 CRC-32 of bytes 0..11
//
//   then chunks, each a 16-byte frame and its payload:
//     0 kind (4 ASCII bytes)   4 payload length u64   12 CRC-32 of bytes 0..11
//   kinds: "SECT" a section, "DIRC" the directory, "TAIL" where it is.
//   Readers step over kinds they do not know.
//
//   SECT payload: a fixed header, the name, the point table and the check
//   table (together "the tables", CRC-32 at their end), then the stored seek
//   infos, each behind a small header of its own:
//     header (64 bytes)
//       0 stream kind u8 (1: a ZIP member)   1 method u8   2 reserved u8
//       3 reserved u8                        4 name length u32
//       8 CRC-32 of the decoded member u32  12 check block size u32
//      16 compressed size u64               24 decoded size u64
//      32 point count u64                   40 check count u64
//      48 tables length u64 (header to tables CRC, inclusive)
//      56 reserved u64
//     name (name length bytes)
//     point table, point count entries of 48 bytes, in stream order:
//       0 compressedPos u64    8 uncompressedPos u64   16 windowPos u16
//      18 bitBuffer u16       20 bitCount u8           21 reserved (3)
//      24 info offset u64 (of the info's header, from the SECT frame)
//      32 seek info size u32 (decoded)                 36 stored size u32
//      40 CRC-32 of the stored info u32                44 reserved u32
//     check table, check count CRC-32s (u32): the decoded member cut at
//       every point and every check block size bytes after each cut (after
//       0 too), the CRC-32 of each piece in order
//     tables CRC u32 (of the header, name and both tables)
//     seek infos, each: codec u8 (0: the run list as it is, 1: packed and
//       raw-deflated, see PackSeekInfo), reserved u8 (3), stored size u32,
//       CRC-32 u32 of the stored bytes, then the stored bytes
//
//   DIRC payload: entry count u64, the entries, CRC-32 u32 of all before.
//     entry: 0 SECT frame offset u64   8 tables length u64
//           16 stream kind u8  17 method u8  18 reserved u16  20 name length u32
//           24 CRC-32 u32  28 reserved u32  32 compressed size u64
//           40 decoded size u64  48 point count u64   56 name
//
//   TAIL payload (20 bytes), the file's last: 0 DIRC frame offset u64
//     8 DIRC payload length u64   16 CRC-32 u32 of bytes 0..15
//
// A seek info in OMZ 2 holds only the window offsets that the next 32768
// bytes of output read (the bytes below the point's window position are
// not needed: a reader serves nothing before the point it resumed at).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "seek/record.h"

namespace seek::omz2 {

inline uint64_t GetU64(const uint8_t* p) { return GetU32(p) | uint64_t{GetU32(p + 4)} << 32; }
inline void SetU64(uint8_t* p, uint64_t v) {
  SetU32(p, static_cast<uint32_t>(v));
  SetU32(p + 4, static_cast<uint32_t>(v >> 32));
}

uint32_t Crc32(const uint8_t* data, size_t n, uint32_t crc = 0);

// --- File header -------------------------------------------------------------
inline constexpr uint8_t kMagic[8] = {0x8F, 'O', 'M', 'Z', '\r', '\n', 0x1A, '\n'};
constexpr uint32_t kHeaderSize = 16;
constexpr uint16_t kVersion = 2;
void EncodeFileHeader(uint8_t* out);
// Whether the 16 bytes are an OMZ 2 file header this reader knows.
bool FileHeaderValid(const uint8_t* in);
// Whether the bytes begin with the magic (of any version).
inline bool HasMagic(const uint8_t* in, size_t n) { return n >= 8 && std::memcmp(in, kMagic, 8) == 0; }

// --- Chunk frames ------------------------------------------------------------
constexpr uint32_t kFrameSize = 16;
inline constexpr char kSection[4] = {'S', 'E', 'C', 'T'};
inline constexpr char kDirectory[4] = {'D', 'I', 'R', 'C'};
inline constexpr char kTail[4] = {'T', 'A', 'I', 'L'};
struct Frame {
  char kind[4] = {};
  uint64_t length = 0;  // of the payload
  bool Is(const char (&k)[4]) const { return std::memcmp(kind, k, 4) == 0; }
};
void EncodeFrame(const Frame& f, uint8_t* out);
bool DecodeFrame(const uint8_t* in, Frame& f);  // false when its CRC does not match

// --- Sections ----------------------------------------------------------------
constexpr uint8_t kZipMember = 1;
// How a seek info is stored: as its run list, or packed (PackSeekInfo) and
// deflated (raw deflate).
constexpr uint8_t kCodecStored = 0;
constexpr uint8_t kCodecPackedDeflate = 1;
constexpr uint32_t kSectionHeaderSize = 64;
constexpr uint32_t kPointSize = 48;
constexpr uint32_t kInfoHeaderSize = 12;
// Decoded bytes per check block: a read through a seek point decodes at
// most this far past what it asked for, to check what it returns.
constexpr uint32_t kCheckBlock = 1 << 16;
// The spacing of the points a new section keeps unless told otherwise
// (docs/BENCHMARKS.md has the table it was chosen from).
constexpr uint64_t kDefaultSpacing = 1 << 20;

// What identifies the member a section was made for.
struct Fingerprint {
  uint8_t streamKind = kZipMember;
  uint8_t method = 8;
  uint32_t crc = 0;
  uint64_t compressedSize = 0;
  uint64_t decodedSize = 0;
  bool operator==(const Fingerprint&) const = default;
};

struct SectionHeader {
  Fingerprint fingerprint;
  uint32_t nameLength = 0;
  uint32_t checkBlock = kCheckBlock;
  uint64_t pointCount = 0;
  uint64_t checkCount = 0;
  uint64_t tablesLength = 0;

  // Where the tables are, from the start of the payload.
  uint64_t PointsAt() const { return kSectionHeaderSize + uint64_t{nameLength}; }
  uint64_t ChecksAt() const { return PointsAt() + pointCount * kPointSize; }
  uint64_t TablesCrcAt() const { return ChecksAt() + checkCount * 4; }
  uint64_t ExpectedTablesLength() const { return TablesCrcAt() + 4; }
};
void EncodeSectionHeader(const SectionHeader& h, uint8_t* out);
SectionHeader DecodeSectionHeader(const uint8_t* in);

// A point of the table; its stored info lies at infoOffset from the
// section's frame.
struct PointEntry {
  SeekPoint point;  // seekInfoSize: the decoded size
  uint64_t infoOffset = 0;
  uint32_t storedSize = 0;
  uint32_t storedCrc = 0;
};
void EncodePoint(const PointEntry& p, uint8_t* out);
PointEntry DecodePoint(const uint8_t* in);

struct InfoHeader {
  uint8_t codec = kCodecPackedDeflate;
  uint32_t storedSize = 0;
  uint32_t storedCrc = 0;
};
void EncodeInfoHeader(const InfoHeader& h, uint8_t* out);
InfoHeader DecodeInfoHeader(const uint8_t* in);

// The check blocks a member of `decodedSize` bytes gets for points at
// `positions` (increasing): each stretch between two cuts (0, every point,
// the end) in pieces of `block` bytes. Calls piece(start, end) in order.
template <typename Piece>
void ForEachCheckBlock(uint64_t decodedSize, const uint64_t* positions, size_t count, uint32_t block, Piece piece) {
  uint64_t from = 0;
  for (size_t k = 0; k <= count; k++) {
    const uint64_t to = k < count ? positions[k] : decodedSize;
    for (uint64_t at = from; at < to; at += block) piece(at, at + block < to ? at + block : to);
    from = to;
  }
}

// --- Directory and tail ------------------------------------------------------
constexpr uint32_t kDirectoryEntrySize = 56;
constexpr uint32_t kTailPayloadSize = 20;

struct DirectoryEntry {
  uint64_t sectionOffset = 0;  // of the SECT frame
  uint64_t tablesLength = 0;
  Fingerprint fingerprint;
  uint32_t nameLength = 0;
  uint64_t pointCount = 0;
};
void EncodeDirectoryEntry(const DirectoryEntry& e, uint8_t* out);
DirectoryEntry DecodeDirectoryEntry(const uint8_t* in);

struct Tail {
  uint64_t directoryOffset = 0;  // of the DIRC frame
  uint64_t directoryLength = 0;  // its payload
};
void EncodeTail(const Tail& t, uint8_t* out);
bool DecodeTail(const uint8_t* in, Tail& t);  // false when its CRC does not match

}  // namespace seek::omz2
