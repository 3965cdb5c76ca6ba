#include "support/engine_run.h"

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

}  // namespace testing_support
