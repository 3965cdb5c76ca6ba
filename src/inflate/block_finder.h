// Where a block may start in the middle of a deflate stream, for a decoder
// that begins there without what came before. Only non-final dynamic blocks
// are looked for: they are what encoders write nearly always, and their
// header says enough to be told from other bits. A header qualifies when its
// three codes are made the way encoders make them: counts of at most 286
// literal/length and 30 distance codes, a complete code-length code, a
// complete literal/length code with an end-of-block code, and a complete
// distance code (or a lone one-bit code). A position found is a guess: only
// decoding up to it tells.
#pragma once

#include <cstdint>
#include <span>

namespace inflater {

constexpr uint64_t kNoBlock = UINT64_MAX;

// The first bit offset in [fromBit, toBit) of `data` (its bits least
// significant first) where such a header lies whole within `data`, or
// kNoBlock.
uint64_t FindDynamicBlock(std::span<const uint8_t> data, uint64_t fromBit, uint64_t toBit);

}  // namespace inflater
