/*
 * Encodes and decodes the fixed byte layouts of the OMZ 2 format: file header, frame, section
 * header, seek point entry, seek info header, directory entry and tail. Each Encode fills a
 * caller's buffer at fixed offsets and the matching Decode reads the same offsets back, so the two
 * of a pair must change together. Encoders that call memset leave every byte they do not set zero.
 * The file header, frame and tail end in a CRC-32 of the bytes before it, which is compared before
 * anything is used; the other layouts carry no checksum of their own.
 */
#include "seek/omz2.h"

#include <zlib.h>

#include <algorithm>

namespace seek::omz2 {

// Pieces of at most 1 GiB, each continuing the CRC of the piece before: a 3 GiB buffer goes in
// three calls and gives the CRC-32 of the whole buffer.
uint32_t Crc32(const uint8_t* data, size_t n, uint32_t crc) {
  // zlib takes lengths of 32 bits at a time.
  while (n > 0) {
    const auto piece = static_cast<uInt>(std::min<size_t>(n, 1u << 30));
    crc = static_cast<uint32_t>(crc32(crc, data, piece));
    data += piece;
    n -= piece;
  }
  return crc;
}

// 16 bytes: the magic in bytes 0-7, the version at 8, two zero bytes at 10, and at 12 the CRC of
// bytes 0-11.
void EncodeFileHeader(uint8_t* out) {
  std::memcpy(out, kMagic, 8);
  SetU16(out + 8, kVersion);
  SetU16(out + 10, 0);
  SetU32(out + 12, Crc32(out, 12));
}

// The reserved bytes at 10 are not compared with zero; they count only through the CRC.
bool FileHeaderValid(const uint8_t* in) {
  return HasMagic(in, 8) && GetU16(in + 8) == kVersion && GetU32(in + 12) == Crc32(in, 12);
}

void EncodeFrame(const Frame& f, uint8_t* out) {
  std::memcpy(out, f.kind, 4);
  SetU64(out + 4, f.length);
  SetU32(out + 12, Crc32(out, 12));
}

// On a CRC mismatch f is left untouched, so the caller must check the result before using f.
bool DecodeFrame(const uint8_t* in, Frame& f) {
  if (GetU32(in + 12) != Crc32(in, 12)) return false;
  std::memcpy(f.kind, in, 4);
  f.length = GetU64(in + 4);
  return true;
}

void EncodeSectionHeader(const SectionHeader& h, uint8_t* out) {
  // Bytes 2-3 stay zero as padding; the 32-bit fields follow at 4 to 12, then the 64-bit ones at
  // 16 to 48.
  std::memset(out, 0, kSectionHeaderSize);
  out[0] = h.fingerprint.streamKind;
  out[1] = h.fingerprint.method;
  SetU32(out + 4, h.nameLength);
  SetU32(out + 8, h.fingerprint.crc);
  SetU32(out + 12, h.checkBlock);
  SetU64(out + 16, h.fingerprint.compressedSize);
  SetU64(out + 24, h.fingerprint.decodedSize);
  SetU64(out + 32, h.pointCount);
  SetU64(out + 40, h.checkCount);
  SetU64(out + 48, h.tablesLength);
}

SectionHeader DecodeSectionHeader(const uint8_t* in) {
  SectionHeader h;
  h.fingerprint.streamKind = in[0];
  h.fingerprint.method = in[1];
  h.nameLength = GetU32(in + 4);
  h.fingerprint.crc = GetU32(in + 8);
  h.checkBlock = GetU32(in + 12);
  h.fingerprint.compressedSize = GetU64(in + 16);
  h.fingerprint.decodedSize = GetU64(in + 24);
  h.pointCount = GetU64(in + 32);
  h.checkCount = GetU64(in + 40);
  h.tablesLength = GetU64(in + 48);
  return h;
}

void EncodePoint(const PointEntry& p, uint8_t* out) {
  // The bit buffer is kept in 16 bits and the bit count in the byte at 20, with bytes 21-23 zero
  // before the 64-bit info offset at 24.
  std::memset(out, 0, kPointSize);
  SetU64(out, p.point.compressedPos);
  SetU64(out + 8, p.point.uncompressedPos);
  SetU16(out + 16, p.point.windowPos);
  SetU16(out + 18, p.point.bitBuffer);
  out[20] = p.point.bitCount;
  SetU64(out + 24, p.infoOffset);
  SetU32(out + 32, p.point.seekInfoSize);
  SetU32(out + 36, p.storedSize);
  SetU32(out + 40, p.storedCrc);
}

PointEntry DecodePoint(const uint8_t* in) {
  PointEntry p;
  p.point.compressedPos = GetU64(in);
  p.point.uncompressedPos = GetU64(in + 8);
  p.point.windowPos = static_cast<uint16_t>(GetU16(in + 16));
  p.point.bitBuffer = GetU16(in + 18);
  p.point.bitCount = in[20];
  p.infoOffset = GetU64(in + 24);
  p.point.seekInfoSize = GetU32(in + 32);
  p.storedSize = GetU32(in + 36);
  p.storedCrc = GetU32(in + 40);
  return p;
}

void EncodeInfoHeader(const InfoHeader& h, uint8_t* out) {
  std::memset(out, 0, kInfoHeaderSize);
  out[0] = h.codec;
  SetU32(out + 4, h.storedSize);
  SetU32(out + 8, h.storedCrc);
}

InfoHeader DecodeInfoHeader(const uint8_t* in) {
  InfoHeader h;
  h.codec = in[0];
  h.storedSize = GetU32(in + 4);
  h.storedCrc = GetU32(in + 8);
  return h;
}

void EncodeDirectoryEntry(const DirectoryEntry& e, uint8_t* out) {
  std::memset(out, 0, kDirectoryEntrySize);
  SetU64(out, e.sectionOffset);
  SetU64(out + 8, e.tablesLength);
  out[16] = e.fingerprint.streamKind;
  out[17] = e.fingerprint.method;
  SetU32(out + 20, e.nameLength);
  SetU32(out + 24, e.fingerprint.crc);
  SetU64(out + 32, e.fingerprint.compressedSize);
  SetU64(out + 40, e.fingerprint.decodedSize);
  SetU64(out + 48, e.pointCount);
}

DirectoryEntry DecodeDirectoryEntry(const uint8_t* in) {
  DirectoryEntry e;
  e.sectionOffset = GetU64(in);
  e.tablesLength = GetU64(in + 8);
  e.fingerprint.streamKind = in[16];
  e.fingerprint.method = in[17];
  e.nameLength = GetU32(in + 20);
  e.fingerprint.crc = GetU32(in + 24);
  e.fingerprint.compressedSize = GetU64(in + 32);
  e.fingerprint.decodedSize = GetU64(in + 40);
  e.pointCount = GetU64(in + 48);
  return e;
}

// 20 bytes: the directory offset, its length, and a CRC of those first 16 bytes.
void EncodeTail(const Tail& t, uint8_t* out) {
  SetU64(out, t.directoryOffset);
  SetU64(out + 8, t.directoryLength);
  SetU32(out + 16, Crc32(out, 16));
}

// As in DecodeFrame, t is filled only when the CRC matches.
bool DecodeTail(const uint8_t* in, Tail& t) {
  if (GetU32(in + 16) != Crc32(in, 16)) return false;
  t.directoryOffset = GetU64(in);
  t.directoryLength = GetU64(in + 8);
  return true;
}

}  // namespace seek::omz2
