// The private folder where a run keeps its scan files, and what a fatal
// signal must undo: the folder, and a section being appended.
#pragma once

#include <string>

#include "platform/error.h"
#include "platform/files.h"

namespace seek {

struct OmzAppend;
struct Omz2Append;

// Parallel runs never share a folder. It is made when the first scan file
// is named, removed when the run ends, and held (locked) while the run
// lives, so that a later run removes it when this one was killed.
struct WorkFolder {
  std::string path;
  std::string scanFile;
  size_t numberedFiles = 0;  // scan files "scan-0" .. handed out
  platform::File hold;

  WorkFolder() = default;
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;
  ~WorkFolder();
  // The one scan file of a run that scans one member at a time.
  platform::Error ScanFile(std::string& name);
  // The scan file of the index-th of several scans at once; call it for
  // 0, 1, 2... in turn, before any scan starts.
  platform::Error ScanFile(size_t index, std::string& name);
  void Remove();
};

// A process that owns its signals (omztool) asks for what is being done to
// be undone on a fatal signal: the work folder removed, a section being
// appended cut back. Off by default: a library does not register its
// callers' files in process-wide state. Only one work folder and one append
// at a time are watched.
void UndoOnFatalSignal();
// Undoes it; safe in a signal handler.
void UndoNow();

// While it lives, a fatal signal cuts the section being appended back, as
// any other failure does (when UndoOnFatalSignal was asked for).
struct AppendGuard {
  explicit AppendGuard(OmzAppend& a);
  explicit AppendGuard(Omz2Append& a);
  ~AppendGuard();
  AppendGuard(const AppendGuard&) = delete;
  AppendGuard& operator=(const AppendGuard&) = delete;
};

}  // namespace seek
