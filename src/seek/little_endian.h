// Little-endian numbers of the scan file, the seek info and the OMZ file.
#pragma once

#include <cstdint>
#include <vector>

namespace seek {

inline uint32_t GetU16(const uint8_t* p) { return p[0] | (p[1] << 8); }
inline uint32_t GetU32(const uint8_t* p) { return GetU16(p) | GetU16(p + 2) << 16; }

inline void PutU16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
inline void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  PutU16(out, v & 0xFFFF);
  PutU16(out, v >> 16);
}

}  // namespace seek
