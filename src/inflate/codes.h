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

}  // namespace inflater::detail
