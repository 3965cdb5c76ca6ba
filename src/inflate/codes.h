// The codes of a Huffman block (engine internals, see engine.h).
#pragma once

#include "inflate/engine.h"

namespace inflater::detail {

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
