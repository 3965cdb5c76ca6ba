#include "support/engine_run.h"

#include <gtest/gtest.h>

#include "support/reference_inflate.h"

namespace testing_support {

Decoded EngineDecode(const Bytes& stream, size_t outSize, const Bytes& trailer) {
  TempDir dir;
  Bytes file = stream;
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
  inflater::StartInput(e, f, 0, static_cast<uint32_t>(stream.size()), 0, 0, 0);
  bool last = false;
  do {
    d.result = inflater::DecodeBlock(e, last);
    if (d.result != inflater::Result::Done) break;
    if (!last) {
      d.states.push_back(inflater::CaptureBitState(e));
      d.positions.push_back(inflater::OutputPosition(e));
    }
  } while (!last);
  if (d.result == inflater::Result::Done) inflater::FlushWindow(e, e.WindowPos);
  d.output.resize(e.sink.RangeCopied);
  platform::Close(f);
  return d;
}

void ExpectSameAsReference(const Bytes& stream, const Bytes& trailer) {
  const Decoded d = EngineDecode(stream, 1 << 22, trailer);
  Bytes file = stream;
  file.insert(file.end(), trailer.begin(), trailer.end());
  const ReferenceResult ref = ReferenceInflate(file, static_cast<uint32_t>(stream.size()));
  ASSERT_EQ(inflater::Code(d.result), ref.result);
  ASSERT_EQ(d.states.size(), ref.boundaries.size());
  for (size_t i = 0; i < d.states.size(); i++) {
    SCOPED_TRACE(i);
    ASSERT_EQ(d.states[i].compressedPos, ref.boundaries[i].compressedPos);
    ASSERT_EQ(d.states[i].bitCount, ref.boundaries[i].bitCount);
    ASSERT_EQ(d.states[i].bitBuffer, ref.boundaries[i].bitBuffer);
    ASSERT_EQ(d.positions[i], ref.boundaries[i].outPos);
  }
  if (ref.result == 0) {
    ASSERT_EQ(d.output, ref.output);
  }
}

}  // namespace testing_support
