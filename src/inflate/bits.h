// Bit reader internals shared by the block decoders (see engine.h for the
// model). Not part of the engine's interface.
#pragma once

#include <cstdint>
#include <cstring>

#include "inflate/engine.h"

namespace inflater::detail {

inline uint64_t LowBits(uint64_t v, uint32_t n) { return n >= 64 ? v : v & ((uint64_t{1} << n) - 1); }

inline uint64_t LoadLE64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;  // little-endian hosts only (checked in input.cpp)
}

// Tops the bit buffer up to at least 57 bits, a byte at a time, reading the
// file as needed; once the data has run out, zero bytes stand in for it.
void FillBits(Engine& e);

// Reads the next chunk of the file into the input buffer. False when the
// file has nothing more to give (end, error, or the look-ahead limit).
bool ReadMoreInput(Engine& e);

// Moves the window on after a full flush (the history follows it).
void AdvanceWindow(Engine& e);

// Returns the next n bits (n <= 32) without using them.
inline uint32_t Need(Engine& e, uint32_t n) {
  if (e.bitsleft < n) FillBits(e);
  if (e.slack < n) e.slack = n;
  return static_cast<uint32_t>(LowBits(e.bitbuf, n));
}

inline void Drop(Engine& e, uint32_t n) {
  e.bitbuf >>= n;
  e.bitsleft -= n;
  e.slack -= n;
}

// Bytes moved from the input into the bit buffer so far (member-relative),
// filler included.
inline uint64_t BytesLoaded(const Engine& e) {
  return e.inBase + static_cast<uint64_t>(e.inNext - e.input.data()) + e.fillerBytes;
}

inline uint64_t BitsConsumed(const Engine& e) { return 8 * BytesLoaded(e) - e.bitsleft; }

}  // namespace inflater::detail
