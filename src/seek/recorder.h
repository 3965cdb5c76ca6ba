// The seek-point recorder: watches a run, takes a seek point at every block
// boundary (the start of the stream and the end of its final block
// excepted), logs the reads of back-references, and writes each point with
// its seek info to the scan file once that seek info is final: when the
// decoder has gone a window past the point (or the stream has ended).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/files.h"
#include "seek/access_log.h"
#include "seek/pending_queue.h"
#include "seek/record.h"
#include "seek/run.h"
#include "seek/seek_info.h"

namespace seek {

struct Recorder final : RunObserver {
  std::string ScanFileName;
  bool SeekPointPending = false;  // `current` waits for its next block to end
  platform::File scanFile;        // open and locked from the scan until the next one
  platform::Error error;          // what went wrong with the scan file
  SeekInfoKind infoKind = SeekInfoKind::Whole;  // what the seek infos hold

  AccessLog log;
  SeekPoint current;
  bool currentInfoDone = false;
  PendingQueue waiting;  // points whose next block has ended, waiting for their seek info
  // The seek info built last, kept for the next point at the same position.
  std::vector<uint8_t> info;
  uint64_t infoPosition = UINT64_MAX;
  std::vector<uint8_t> pendingWrites;  // records not yet written to the scan file
  int writeError = 0;                  // errno of a failed write, until FinishRecording

  ScanResult BlockEnded(Run& run, bool last) override;
  void WindowFull(Run& run) override;
  void CopiesFull(Run& run) override;
};

// The longest scan file name: a longer one is refused, never cut.
constexpr size_t kMaxScanFileName = 255;

// Creates the scan file (anew; a leftover of our own that no one holds is
// reused) and watches `run`, begun and not yet decoded.
platform::Error StartRecording(Recorder& r, Run& run, const std::string& scanFileName);

// After the run: writes the points that still wait for their seek info
// (the point whose next block never ended is dropped). A scan file that
// could not be written whole is deleted. The records stay in the open file
// after its name is gone, until the recorder records again.
platform::Error FinishRecording(Recorder& r, Run& run);

}  // namespace seek
