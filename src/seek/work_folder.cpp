/*
 * Keeps a run's work folder and, once UndoOnFatalSignal has turned watching on, mirrors its names
 * and the current append into fixed globals that UndoNow reads without allocating. ScanFile makes
 * the folder on first use, after clearing folders left by killed runs. The numbered ScanFile
 * raises numberedFiles, so that Remove and UndoNow delete scan-0 up to scan-(n-1). AppendGuard
 * publishes an append for its lifetime; UndoNow cuts that append back, then deletes the files and
 * the folder.
 */
#include "seek/work_folder.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "platform/process.h"
#include "seek/omz_file.h"

namespace seek {

namespace {

constexpr char kWorkFolderPrefix[] = "omztool-";

std::atomic<bool> watching{false};

// What a signal handler may touch: fixed buffers, no allocation.
char signalScan[4096];
char signalFolder[4096];
// Numbered scan files handed out ("scan-0" ...); written before any of them
// is created.
volatile size_t signalNumbered = 0;
OmzAppend* signalAppend = nullptr;
Omz2Append* signalAppend2 = nullptr;

void Register(const WorkFolder* w) {
  if (!watching) return;
  // Both names are cleared first, so a name too long for the buffers leaves them empty and UndoNow
  // skips the folder.
  signalScan[0] = signalFolder[0] = '\0';
  signalNumbered = w ? w->numberedFiles : 0;
  // Only the scan file's size is checked: it is the path plus "/scan", so the path fits whenever
  // it does.
  if (w && w->scanFile.size() < sizeof signalScan) {
    std::memcpy(signalScan, w->scanFile.c_str(), w->scanFile.size() + 1);
    std::memcpy(signalFolder, w->path.c_str(), w->path.size() + 1);
  }
}

}  // namespace

WorkFolder::~WorkFolder() { Remove(); }

platform::Error WorkFolder::ScanFile(std::string& name) {
  if (path.empty()) {
    const std::string temp = platform::TempDirectory();
    // Folders of runs that were killed: no one holds them any more.
    platform::RemoveAbandonedDirectories(temp, kWorkFolderPrefix);
    if (int err = platform::TryMakeHeldDirectory(temp, kWorkFolderPrefix, hold, path))
      return platform::SystemError(platform::Status::ScanFile, "cannot create a work folder in " + temp, err);
    scanFile = path + "/scan";
    Register(this);
  }
  name = scanFile;
  return {};
}

platform::Error WorkFolder::ScanFile(size_t index, std::string& name) {
  if (platform::Error e = ScanFile(name)) return e;
  // Taking the max keeps the highest index handed out covered, even if calls come out of order.
  numberedFiles = std::max(numberedFiles, index + 1);
  if (watching) signalNumbered = numberedFiles;
  name = path + "/scan-" + std::to_string(index);
  return {};
}

void WorkFolder::Remove() {
  if (path.empty()) return;
  platform::TryDelete(scanFile);
  for (size_t i = 0; i < numberedFiles; i++) platform::TryDelete(path + "/scan-" + std::to_string(i));
  numberedFiles = 0;
  platform::TryRemoveDirectory(path);
  platform::TryClose(hold);
  path.clear();
  Register(nullptr);
}

AppendGuard::AppendGuard(OmzAppend& a) {
  if (watching) signalAppend = &a;
}
AppendGuard::AppendGuard(Omz2Append& a) {
  if (watching) signalAppend2 = &a;
}
AppendGuard::~AppendGuard() {
  if (!watching) return;
  signalAppend = nullptr;
  signalAppend2 = nullptr;
}

void UndoOnFatalSignal() { watching = true; }

void UndoNow() {
  if (OmzAppend* a = signalAppend; a && a->writing && a->file.IsOpen()) platform::TryTruncate(a->file, a->oldSize);
  if (Omz2Append* a = signalAppend2; a && a->writing && a->file.IsOpen()) {
    // The file is cut back to cutAt, then the saved bytes are rewritten there.
    platform::TryTruncate(a->file, a->cutAt);
    if (!a->cutBytes.empty()) platform::TryWriteAt(a->file, a->cutAt, a->cutBytes.data(), a->cutBytes.size());
  }
  if (signalScan[0]) {
    platform::TryDelete(signalScan);
    // "<folder>/scan-<n>", made without allocating.
    char name[sizeof signalFolder + 32];
    const size_t folder = std::strlen(signalFolder);
    std::memcpy(name, signalFolder, folder);
    std::memcpy(name + folder, "/scan-", 6);
    for (size_t i = 0; i < signalNumbered; i++) {
      char digits[24];
      size_t n = 0;
      // Digits come least significant first: i = 12 gives "21", which the next loop reverses. The
      // n == 0 test makes i = 0 write "0".
      for (size_t v = i; n == 0 || v > 0; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
      for (size_t k = 0; k < n; k++) name[folder + 6 + k] = digits[n - 1 - k];
      name[folder + 6 + n] = '\0';
      platform::TryDelete(name);
    }
    // The folder is removed last, once its files are gone.
    platform::TryRemoveDirectory(signalFolder);
  }
}

}  // namespace seek
