/*
 * Converts seek points to and from their scan-file and OMZ records at the fixed offsets declared
 * with them.
 */
#include "seek/record.h"

#include "inflate/engine.h"

namespace seek {

namespace scan_record {

void Encode(const SeekPoint& r, uint8_t* out) {
  SetU32(out + kCompressedPos, static_cast<uint32_t>(r.compressedPos));
  SetU32(out + kUncompressedPos, static_cast<uint32_t>(r.uncompressedPos));
  // Bits 32 to 47 of uncompressedPos go in this field's upper half. For example, uncompressedPos
  // 0x100002000 with windowPos 0x10 writes 0x00000010 here.
  SetU32(out + kWindowPos, r.windowPos | static_cast<uint32_t>(r.uncompressedPos >> 32) << 16);
  SetU32(out + kBitBuffer, r.bitBuffer);
  SetU32(out + kBitCount, r.bitCount | static_cast<uint32_t>(r.compressedPos >> 32) << 16);
  SetU32(out + kSeekInfoSize, r.seekInfoSize);
}

SeekPoint Decode(const uint8_t* in) {
  SeekPoint r;
  const uint32_t windowField = GetU32(in + kWindowPos);
  const uint32_t countField = GetU32(in + kBitCount);
  // Bits 32 to 47 are taken back from the upper halves of the bitCount and windowPos fields.
  r.compressedPos = GetU32(in + kCompressedPos) | uint64_t{countField >> 16} << 32;
  r.uncompressedPos = GetU32(in + kUncompressedPos) | uint64_t{windowField >> 16} << 32;
  r.windowPos = static_cast<uint16_t>(windowField);
  r.bitBuffer = GetU32(in + kBitBuffer);
  r.bitCount = static_cast<uint8_t>(countField);
  r.seekInfoSize = GetU32(in + kSeekInfoSize);
  return r;
}

}  // namespace scan_record

namespace omz_record {

uint32_t PackBitState(uint8_t bitCount, uint32_t bitBuffer) {
  // Only the low 16 bits of bitBuffer are kept. For example, bitCount 3 and bitBuffer 5 give
  // 0x00030005.
  return (uint32_t{bitCount} << 16) + (bitBuffer & 0xFFFF);
}

void Encode(const SeekPoint& r, uint8_t* out) {
  SetU32(out + kCompressedPos, static_cast<uint32_t>(r.compressedPos));
  SetU32(out + kUncompressedPos, static_cast<uint32_t>(r.uncompressedPos));
  SetU32(out + kBitState, PackBitState(r.bitCount, r.bitBuffer));
  SetU16(out + kWindowPos, r.windowPos);
  // Only the low 16 bits of seekInfoSize are written.
  SetU16(out + kSeekInfoSize, r.seekInfoSize);
}

SeekPoint Decode(const uint8_t* in) {
  SeekPoint r;
  r.compressedPos = GetU32(in + kCompressedPos);
  r.uncompressedPos = GetU32(in + kUncompressedPos);
  const uint32_t bitState = GetU32(in + kBitState);
  r.bitBuffer = bitState & 0xFFFF;
  r.bitCount = static_cast<uint8_t>(bitState >> 16);
  r.windowPos = static_cast<uint16_t>(GetU16(in + kWindowPos));
  r.seekInfoSize = GetU16(in + kSeekInfoSize);
  return r;
}

bool Plausible(const uint8_t* in) {
  const uint32_t bitState = GetU32(in + kBitState);
  const uint32_t bitCount = (bitState >> 16) & 0xFF;
  const uint32_t bitBuffer = bitState & 0xFFFF;
  // Rejects set bits in the top byte, a count above 15, and buffer bits at or above bitCount. For
  // example, bitCount 2 with bitBuffer 4 fails.
  if ((bitState >> 24) != 0 || bitCount > 15 || (bitBuffer >> bitCount) != 0) return false;
  return GetU16(in + kWindowPos) < inflater::kWindowSize && GetU32(in + kUncompressedPos) % inflater::kWindowSize == 0;
}

}  // namespace omz_record

}  // namespace seek
