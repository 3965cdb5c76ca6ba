// The member scan: a run from the member's start with the recorder watching
// it, so that every seek point lands in the scan file with its seek info.
#pragma once

#include <string>

#include "seek/recorder.h"
#include "seek/run.h"

namespace seek {

// The scanner's state: one run and its recorder. One scan at a time;
// reusable.
struct Scanner {
  Run run;
  Recorder recorder;
  bool Recording = false;
};

struct ScanRequest {
  MemberData member = {};
  StartPoint start = {};
  Output output = {};
  // When set, seek points are recorded into this file (see StartRecording).
  std::string scanFileName = {};
  ProgressHook progress = {};
  RunObserver* observer = nullptr;  // watches the run too (every byte it decodes, say)
  // The seek infos the scan file gets: OMZ 2's hold only what is read.
  SeekInfoKind infoKind = SeekInfoKind::Whole;
};

// Decodes a member from `request.start` into `request.output`, recording
// seek points when a scan file is named. Done also when the output stopped
// the run. ScanFileError tells that s.recorder.error says what went wrong.
ScanResult ScanMember(Scanner& s, const ScanRequest& request);

}  // namespace seek
