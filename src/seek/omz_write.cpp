#include <cerrno>
#include <cstdint>

#include "platform/process.h"
#include "seek/omz.h"

namespace seek {

namespace {

// Sections go out a few hundred kilobytes at a time.
constexpr size_t kWriteChunk = 256 * 1024;
// Opening races with a run that removes a file it had just created.
constexpr int kOpenAttempts = 8;

int Abandon(OmzAppend& a, int err) {
  AbandonOmzSection(a);
  a.error = err;
  return err;
}

int Flush(OmzAppend& a) {
  if (a.buffer.empty()) return 0;
  if (int err = platform::TryWriteAt(a.file, a.end, a.buffer.data(), a.buffer.size())) return Abandon(a, err);
  a.end += a.buffer.size();
  a.buffer.clear();
  return 0;
}

// Opens the file and takes its lock: an existing regular file, or a new
// one that appears with its magic and already locked.
int OpenLocked(OmzAppend& a, const std::string& omzName) {
  for (int attempt = 1;; attempt++) {
    int err = platform::TryOpenRegular(a.file, omzName, platform::Access::ReadWrite);
    if (err == ENOENT) {
      err = platform::TryCreateLocked(a.file, omzName, kOmzMagic, kOmzMagicSize);
      if (err == EEXIST && attempt < kOpenAttempts) continue;
      a.created = err == 0;
      return err;
    }
    if (err == platform::kNotRegularFile) return kNotAnOmzFile;
    if (err) return err;
    if ((err = platform::TryLock(a.file, platform::LockKind::Exclusive, kOmzLockWaitMs))) {
      platform::TryClose(a.file);
      return err;
    }
    // Removed or replaced while we waited: that file is no longer the one.
    if (platform::StillNamed(a.file, omzName)) return 0;
    platform::TryClose(a.file);
    if (attempt == kOpenAttempts) return ESTALE;
  }
}

}  // namespace

std::string OmzErrorText(int err) {
  switch (err) {
    case kNotAnOmzFile: return "not an OMZ file";
    case kDamagedOmzFile: return "damaged OMZ file";
    default: return platform::ErrorText(err);
  }
}

OmzAppend::~OmzAppend() { AbandonOmzSection(*this); }

int BeginOmzSection(OmzAppend& a, const std::string& omzName, const std::string& memberName) {
  AbandonOmzSection(a);
  a.path = omzName;
  a.created = a.writing = false;
  a.oldSize = a.end = a.tornAt = a.tornBytes = 0;
  a.error = 0;
  if (int err = OpenLocked(a, omzName)) {
    a.error = err;
    return err;
  }
  // Under the lock: the file as it is now.
  uint64_t size = 0;
  if (int err = platform::TrySize(a.file, size)) return Abandon(a, err);
  if (!a.created) {
    // Damage before a last section cut short is left for the user to see; a
    // new section behind it would never be read.
    OmzIndex index;
    if (int err = CheckOmzFile(a.file, index, OmzKeep::Nothing)) return Abandon(a, err);
    size = index.fileSize;
    if (!index.Whole()) {
      if (int err = platform::TryTruncate(a.file, index.damageAt)) return Abandon(a, err);
      a.tornAt = index.damageAt;
      a.tornBytes = size - index.damageAt;
      size = index.damageAt;
    }
  }
  a.oldSize = a.end = size;
  a.writing = true;
  a.buffer.assign(memberName.begin(), memberName.end());
  a.buffer.push_back(0x00);
  return 0;
}

int AddOmzRecord(OmzAppend& a, const SeekRecord& record, const platform::File& infoFile, uint64_t infoOffset) {
  if (a.error || !a.file.IsOpen()) return a.error ? a.error : EBADF;
  const uint32_t size = record.seekInfoSize;
  if (size > UINT16_MAX) return Abandon(a, EOVERFLOW);  // the record's field has 16 bits
  const size_t at = a.buffer.size();
  a.buffer.resize(at + omz_record::kSize + size);
  omz_record::Encode(record, a.buffer.data() + at);
  if (size > 0) {
    const long got = platform::TryReadAt(infoFile, infoOffset, a.buffer.data() + at + omz_record::kSize, size);
    if (got != static_cast<long>(size)) return Abandon(a, got < 0 ? errno : EIO);
  }
  return a.buffer.size() >= kWriteChunk ? Flush(a) : 0;
}

int CommitOmzSection(OmzAppend& a) {
  if (a.error || !a.file.IsOpen()) return a.error ? a.error : EBADF;
  a.buffer.push_back(kOmzSectionEnd);
  if (int err = Flush(a)) return err;
  // Closing gives up the lock; a failed close may mean lost writes.
  if (int err = platform::TryClose(a.file)) {
    if (platform::TryOpen(a.file, a.path, platform::Access::ReadWrite) == 0 &&
        platform::TryLock(a.file, platform::LockKind::Exclusive, kOmzLockWaitMs) == 0) {
      uint64_t size = 0;
      // Only while nothing was appended behind the section.
      if (platform::TrySize(a.file, size) == 0 && size == a.end) return Abandon(a, err);
    }
    platform::TryClose(a.file);
    a.error = err;
    return err;
  }
  a.buffer = {};
  a.writing = false;
  return 0;
}

void AbandonOmzSection(OmzAppend& a) {
  a.buffer = {};
  if (!a.file.IsOpen()) return;
  // Still under the lock: nothing but our own bytes lies behind oldSize.
  if (a.writing) platform::TryTruncate(a.file, a.oldSize);
  a.writing = false;
  if (a.created && platform::StillNamed(a.file, a.path)) platform::TryDelete(a.path);
  platform::TryClose(a.file);
}

int WriteOmzSection(const std::string& omzName, const std::string& memberName, const platform::File& scanFile,
                    const std::vector<SeekPointItem>& items, OmzAppendNote* note) {
  OmzAppend a;
  int err = BeginOmzSection(a, omzName, memberName);
  for (const SeekPointItem& item : items) {
    if (err) break;
    if (item.marked) err = AddOmzRecord(a, item.record, scanFile, item.infoOffset);
  }
  if (!err) err = CommitOmzSection(a);
  if (note) *note = {a.created, a.tornAt, a.tornBytes};
  return err;
}

}  // namespace seek
