/*
 * Maps each decoding result to a fixed line of text for messages; every enumerator has its own
 * case.
 */
#include "inflate/result.h"

namespace inflater {

const char* ResultText(Result r) {
  switch (r) {
    case Result::Done: return "ok";
    case Result::SinkStop: return "stopped: the member decodes to more than twice its declared size";
    case Result::InputExhausted: return "the compressed data ends before the stream does";
    case Result::InvalidData: return "invalid deflate data";
    case Result::FixedTableNoMemory: return "out of memory for the fixed code table";
    case Result::WindowNoMemory: return "out of memory for the window";
    case Result::MethodNotSupported: return "compression method not supported";
  }
  // Reached only by a value cast from an integer that matches no enumerator.
  return "unknown result";
}

}  // namespace inflater
