/*
 * Runs the engine over a stream written to a temporary file with an optional trailer after it. The
 * stream is decoded block by block, and the bit-reader state and output position are recorded
 * after each block that is not the last. ReferenceDifference runs the same file through
 * ReferenceInflate. It compares the result code first, then the number of boundaries, then each
 * boundary, and the output only when the reference decoded the whole stream. It returns the first
 * difference as text.
 */
#include "support/engine_run.h"

#include <gtest/gtest.h>

#include "support/reference_inflate.h"

namespace testing_support {

Decoded EngineDecode(const Bytes& stream, size_t outSize, const Bytes& trailer) {
  TempDir dir;
  Bytes file = stream;
  // The trailer follows the stream in the file, so the engine's look-ahead past the compressed
  // size reads real bytes.
  file.insert(file.end(), trailer.begin(), trailer.end());
  WriteFile(dir.File("m"), file);
  platform::File f;
  platform::Open(f, dir.File("m"), platform::Access::ReadOnly);

  Decoded d;
  d.output.resize(outSize + 1);
  inflater::Engine e;
  if (!inflater::AllocateWindow(e, 0)) {
    d.result = inflater::Result::WindowNoMemory;
    return d;
  }
  e.sink.RangeStart = 0;
  e.sink.RangeLength = outSize + 1;
  e.sink.RangeDest = d.output.data();
  // The compressed size passed is the stream's alone; the trailer is not counted.
  inflater::StartInput(e, f, 0, static_cast<uint32_t>(stream.size()), 0, 0, 0);
  bool last = false;
  do {
    d.result = inflater::DecodeBlock(e, last);
    if (d.result != inflater::Result::Done) break;
    // Recording skips the last block, matching the reference, which keeps boundaries between
    // blocks only.
    if (!last) {
      d.states.push_back(inflater::CaptureBitState(e));
      d.positions.push_back(inflater::OutputPosition(e));
    }
  } while (!last);
  // The window is flushed only after a clean finish. The output is then trimmed to what the sink
  // actually copied.
  if (d.result == inflater::Result::Done) inflater::FlushWindow(e, e.WindowPos);
  d.output.resize(e.sink.RangeCopied);
  platform::Close(f);
  return d;
}

std::string ReferenceDifference(const Bytes& stream, const Bytes& trailer, size_t outSize) {
  const Decoded d = EngineDecode(stream, outSize, trailer);
  Bytes file = stream;
  file.insert(file.end(), trailer.begin(), trailer.end());
  const ReferenceResult ref = ReferenceInflate(file, static_cast<uint32_t>(stream.size()));
  const auto state = [](uint32_t pos, uint32_t count, uint32_t buffer, uint64_t out) {
    return std::to_string(pos) + "/" + std::to_string(count) + "/" + std::to_string(buffer) + " at " +
           std::to_string(out);
  };
  if (inflater::Code(d.result) != ref.result)
    return "result " + std::to_string(inflater::Code(d.result)) + ", the reference's " + std::to_string(ref.result);
  if (d.states.size() != ref.boundaries.size())
    return std::to_string(d.states.size()) + " boundaries, the reference's " + std::to_string(ref.boundaries.size());
  for (size_t i = 0; i < d.states.size(); i++) {
    const inflater::BitState& s = d.states[i];
    const ReferenceState& r = ref.boundaries[i];
    if (s.compressedPos != r.compressedPos || s.bitCount != r.bitCount || s.bitBuffer != r.bitBuffer ||
        d.positions[i] != r.outPos)
      return "boundary " + std::to_string(i) + ": " + state(s.compressedPos, s.bitCount, s.bitBuffer, d.positions[i]) +
             ", the reference's " + state(r.compressedPos, r.bitCount, r.bitBuffer, r.outPos);
  }
  if (ref.result == 0 && d.output != ref.output) return "the output differs";
  return "";
}

void ExpectSameAsReference(const Bytes& stream, const Bytes& trailer) {
  // ASSERT_EQ fails fatally but returns only from this helper, not from the calling test.
  ASSERT_EQ(ReferenceDifference(stream, trailer), "");
}

}  // namespace testing_support
