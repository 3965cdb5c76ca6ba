// The member scan on several threads: the scan file ScanMember writes, byte
// for byte, from one member decoded on every core.
//
// The member's compressed data is cut into chunks. A thread takes a chunk,
// guesses where its first block starts (inflate/block_finder.h) and decodes
// from there before the chunk before it has ended, with the window it does
// not know yet standing for itself: the engine decodes as usual into a
// cleared window, and while any of the window's bytes can still be copied,
// the origin of every output byte is followed (a byte of its own, or the
// unknown window's byte at some offset). The chunk before hands over where
// it ends (its first block boundary at or past the chunk's start), the
// reader's state there, the output offset and the window; a guess that
// does not start there is thrown away and the chunk decoded again from the
// true start. Then the window's bytes replace the origins, the points found
// so far get their seek infos, and the chunk goes on knowing everything.
// Seek points and seek infos follow the serial scan's rules exactly; the
// records go to the scan file in the chunks' order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "seek/scan.h"

namespace seek {

// Compressed bytes a thread takes at a time.
constexpr uint64_t kScanChunk = 2 << 20;

// What a parallel scan did with each chunk, for benchmarks.
struct ChunkFigures {
  bool guessed = false;         // begun at a guessed start
  bool wrongGuess = false;      // decoded again from its true start
  uint64_t guessedOutput = 0;   // output decoded before its window came
  double seconds = 0;           // at work on it, waits left out
  double waitSeconds = 0;       // waiting for the chunk before
  double catchUpSeconds = 0;    // of `seconds`, taking the window handed over
  double inOrderSeconds = 0;    // of that, on the path every chunk takes in turn:
                                // from taking its window to handing over its own
};
struct ParallelScanStats {
  std::vector<ChunkFigures> chunks;  // in the order they were finished
};

struct ParallelScanRequest {
  MemberData member = {};
  // The output stops past twice this, as CountOnly's does.
  uint64_t declaredSize = 0;
  std::string scanFileName = {};
  unsigned threads = 2;  // the calling thread is one of them
  // Called from any of the threads, one call at a time, with compressed
  // bytes done so far (never going back).
  ProgressHook progress = {};
  uint64_t chunkSize = kScanChunk;
  // Output a chunk decodes on its own before it takes the window handed
  // over, even when that is ready: for tests, which thus reach every path
  // on one thread.
  uint64_t soloOutput = 0;
  ParallelScanStats* stats = nullptr;
};

// Scans the member from its start into the scan file, as ScanMember does
// with CountOnly(declaredSize): the same result, the same records, and
// the scan file left in s.recorder as ScanMember leaves it (ScanFileError:
// s.recorder.error says what went wrong).
ScanResult ScanMemberParallel(Scanner& s, const ParallelScanRequest& request);

// Whether a member of this many compressed bytes is scanned faster on
// `threads` threads than on one.
bool WorthScanningInParallel(uint64_t compressedSize, unsigned threads);

}  // namespace seek
