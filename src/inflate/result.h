// What a decoding run ends with. The numbers are shown by omztool and some
// have long been known by number, so they never change.
#pragma once

#include <cstdint>

namespace inflater {

enum class Result : int32_t {
  Done = 0,             // the final block was decoded, or the output had all it asked for
  SinkStop = 1,         // inside the engine only: the output asked to stop
  InputExhausted = -2,  // the compressed data ends before the stream does
  InvalidData = -3,
  FixedTableNoMemory = 3,
  WindowNoMemory = -4,
  MethodNotSupported = -5,
};

inline int32_t Code(Result r) { return static_cast<int32_t>(r); }

// What a result means, in words.
const char* ResultText(Result r);

}  // namespace inflater
