// CRC-32 as ZIP stores it for every member (the reflected polynomial
// 0xEDB88320, the register started and ended inverted): a table of our own
// eight bytes at a time, and, where the processor multiplies without carry,
// folding 64 bytes at a time (PCLMULQDQ) or 256 (VPCLMULQDQ on 512-bit
// registers), so that checking every decoded byte costs little beside
// decoding it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace archive {

// The CRC-32 of `crc`'s bytes followed by these n bytes (0 for none before).
uint32_t Crc32(uint32_t crc, const void* data, size_t n);

// The narrower ways alone, for comparing them: the table, and folding 64
// bytes at a time (the table where the processor cannot).
uint32_t Crc32Table(uint32_t crc, const void* data, size_t n);
uint32_t Crc32Fold64(uint32_t crc, const void* data, size_t n);

}  // namespace archive
