// A plain, slow deflate decoder for tests: it reads the compressed data one
// byte at a time into a 32-bit buffer, only when a request needs more bits,
// from 4096-byte chunks, exactly as the engine's reported states are defined.
// It records the reader's state at every boundary between blocks. It decodes
// Huffman codes from their counts per length and uses nothing of the engine.
#pragma once

#include <cstdint>
#include <vector>

namespace testing_support {

struct ReferenceState {
  uint32_t compressedPos;
  uint32_t bitBuffer;
  uint8_t bitCount;
  uint64_t outPos;
};

struct ReferenceResult {
  int32_t result = 0;
  std::vector<uint8_t> output;
  std::vector<ReferenceState> boundaries;  // between blocks only
};

// `file` holds the bytes from the member's first compressed byte to the end
// of the archive; `compressedSize` limits the look-ahead as the engine's does.
ReferenceResult ReferenceInflate(const std::vector<uint8_t>& file, uint32_t compressedSize);

}  // namespace testing_support
