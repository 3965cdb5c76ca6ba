/*
 * Runs one member scan in a fixed order: BeginRun (which drops observers), the caller's observer,
 * StartRecording when a scan file is named, Decode, FinishRecording, then EndRun.
 */
#include "seek/scan.h"

namespace seek {

ScanResult ScanMember(Scanner& s, const ScanRequest& request) {
  s.Recording = !request.scanFileName.empty();
  s.recorder.SeekPointPending = false;
  s.recorder.infoKind = request.infoKind;
  ScanResult result = BeginRun(s.run, request.member, request.start);
  if (result != ScanResult::Done) return result;
  s.run.progress = request.progress;
  if (request.observer) Watch(s.run, *request.observer);
  if (s.Recording && StartRecording(s.recorder, s.run, request.scanFileName)) {
    EndRun(s.run);
    return ScanResult::ScanFileError;
  }
  result = Decode(s.run, request.output);
  // A failure to finish the scan file replaces whatever Decode returned.
  if (s.Recording && FinishRecording(s.recorder, s.run)) result = ScanResult::ScanFileError;
  EndRun(s.run);
  return result;
}

}  // namespace seek
