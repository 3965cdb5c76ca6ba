// The codes of a Huffman block (engine internals, see engine.h).
#pragma once

#include "inflate/engine.h"

namespace inflater::detail {

// The byte-at-a-time reader's root widths, before clamping to the code.
constexpr uint32_t kReaderLiteralBits = 9;
constexpr uint32_t kReaderDistanceBits = 6;
constexpr uint32_t kReaderCodeLengthBits = 7;
constexpr uint32_t kReaderFixedLiteralBits = 7;
constexpr uint32_t kReaderFixedDistanceBits = 5;

// Bytes a match copy may write past the match's end (whole words); the
// history keeps that much room behind its last window.
constexpr uint32_t kMaxCopyOverrun = 40;

// Decodes the symbols of the Huffman block that `e.block` describes, up to
// its end (Done, with the reader's state at the boundary exact), or until
// the sink stops (SinkStop: call again to go on).
Result DecodeSymbols(Engine& e);

// Builds the exact loop's tables for the block (the fixed ones are kept).
Result PrepareExactTables(Engine& e);

// The code lengths of a fixed Huffman block (RFC 1951, 3.2.6), for both
// the exact and the fast tables.
constexpr uint16_t kFixedLiteralCount = 288;
constexpr uint16_t kFixedDistanceCount = 30;
void FixedCodeLengths(uint16_t (&literal)[kFixedLiteralCount], uint16_t (&distance)[kFixedDistanceCount]);

}  // namespace inflater::detail
