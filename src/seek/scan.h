// The member scan: decodes a member block by block and records a seek point
// at every block boundary (the start of the stream and the end of its final
// block excepted) in the scan file, each with its seek info.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "inflate/engine.h"
#include "platform/files.h"
#include "seek/access_log.h"

namespace seek {

// Besides the engine's results: the scan file could not be created or
// written (Scanner::scanError holds the reason).
constexpr int32_t kScanFileError = -6;

struct SeekPoint {
  uint32_t compressedPos = 0;    // member-relative offset of the next byte to load
  uint32_t uncompressedPos = 0;  // bytes flushed out of the window before the point
  uint16_t windowPos = 0;
  uint32_t bitBuffer = 0;  // only the low bitCount bits can be set
  uint8_t bitCount = 0;
  uint32_t seekInfoSize = 0;
};

constexpr uint32_t kScanRecordHeaderSize = 24;

// A seek point waiting for its seek info, or for the block after it to end.
struct PendingPoint {
  SeekPoint point;
  uint64_t position = 0;  // absolute output offset: uncompressedPos + windowPos
  bool nextBlockDone = false;
  bool infoDone = false;
  std::shared_ptr<const std::vector<uint8_t>> info;  // shared by the points at one offset
};

struct Scanner {
  inflater::Engine engine;
  bool Recording = false;
  std::string ScanFileName;
  bool SeekPointPending = false;
  platform::File scanFile;  // open and locked from the scan until LoadSeekPoints
  int scanError = 0;        // errno of a failed scan file operation

  AccessLog log;
  std::deque<PendingPoint> pending;
  uint64_t lastInfoPosition = UINT64_MAX;
  std::shared_ptr<const std::vector<uint8_t>> lastInfo;
  std::vector<uint8_t> pendingWrites;  // records not yet written to the scan file

  // Called after every full window of output, so that a long scan can show
  // how far it has come (see ScanProgress).
  void (*progress)(void* context, const Scanner& s) = nullptr;
  void* progressContext = nullptr;
  // Sees every decoded byte, in order, as the window is flushed.
  void (*output)(void* context, const uint8_t* data, uint32_t n) = nullptr;
  void* outputContext = nullptr;
};

// Compressed bytes of the member taken in so far by the running scan.
uint64_t ScanProgress(const Scanner& s);

uint32_t SupportedMethods();

// Decodes a member of `archive` from `startOffset` (0, or a seek point's
// compressedPos) with the given reader state and seek info. Before the call
// the caller sets scanner.engine.sink, ScanFileName and SeekPointPending.
// `windowFill`, when given, is the window (32768 bytes, window offsets) that
// the seek info is laid over; otherwise the window starts cleared.
int32_t ScanMember(Scanner& s, platform::File& archive, uint64_t dataStart, uint32_t compressedSize, uint32_t method,
                   uint32_t startOffset, uint16_t windowPos, uint32_t bitBuffer, uint8_t bitCount,
                   const uint8_t* seekInfo, uint32_t seekInfoSize, const uint8_t* windowFill = nullptr);

int32_t RunDecoder(Scanner& s, uint16_t windowPos, uint32_t bitBuffer, uint8_t bitCount);

// Lays the runs of a seek info into the window of a run that resumes at
// window position `windowPos`. Runs that do not fit are ignored.
void LoadSeekInfo(inflater::Engine& e, const uint8_t* info, uint32_t size, uint16_t windowPos);

// What a scan result means, in words.
const char* ScanResultText(int32_t result);

}  // namespace seek
