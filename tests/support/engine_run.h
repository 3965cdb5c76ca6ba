// Runs the engine over a whole stream, block by block, outside any scan.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "inflate/engine.h"
#include "support/deflate_streams.h"

namespace testing_support {

struct Decoded {
  inflater::Result result = inflater::Result::Done;
  Bytes output;
  std::vector<inflater::BitState> states;  // between blocks
  std::vector<uint64_t> positions;
};

// Decodes `stream` (followed in the file by `trailer`), keeping at most
// `outSize` + 1 bytes of output.
Decoded EngineDecode(const Bytes& stream, size_t outSize, const Bytes& trailer = {});

// Decodes `stream` (followed in the file by `trailer`) with the engine, which
// keeps at most `outSize` + 1 bytes of output, and with the byte-at-a-time
// reference: the same result, the same reader state and position at every
// boundary, and, when the stream decodes, the same output. Returns where
// they part, or "".
std::string ReferenceDifference(const Bytes& stream, const Bytes& trailer = {}, size_t outSize = 1 << 22);

// Fails the running test (fatally) where they part.
void ExpectSameAsReference(const Bytes& stream, const Bytes& trailer = {});

}  // namespace testing_support
