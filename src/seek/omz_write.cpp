/*
 * Appends one section to an OMZ file: the member name and a NUL, then each record followed by its
 * seek-info bytes read from the scan file, then an end marker. BeginOmzSection opens or creates
 * the file under an exclusive lock, checks what is already there and cuts off a torn tail.
 * AddOmzRecord buffers records and writes them in chunks at a tracked offset, and CommitOmzSection
 * writes the marker and closes. Any failure goes through AbandonOmzSection, which truncates back
 * to the old size or deletes a file this run created. The error stays in OmzAppend, so later calls
 * return it.
 */
#include <cerrno>
#include <cstdint>

#include "platform/process.h"
#include "seek/omz_file.h"

namespace seek {

namespace {

// Sections go out a few hundred kilobytes at a time.
constexpr size_t kWriteChunk = 256 * 1024;
// Opening races with a run that removes a file it had just created.
constexpr int kOpenAttempts = 8;

// Rolls the section back and stores the error, so every later AddOmzRecord or CommitOmzSection
// returns it instead of writing.
platform::Error Abandon(OmzAppend& a, platform::Error e) {
  AbandonOmzSection(a);
  a.error = e;
  return e;
}

platform::Error Abandon(OmzAppend& a, int err) {
  return Abandon(a, platform::SystemError(platform::Status::OmzWrite, a.path, err));
}

platform::Error Flush(OmzAppend& a) {
  if (a.buffer.empty()) return {};
  // Writes at a.end rather than appending, and moves end only after success, so everything past
  // oldSize is this section's and truncating there undoes it.
  if (int err = platform::TryWriteAt(a.file, a.end, a.buffer.data(), a.buffer.size())) return Abandon(a, err);
  a.end += a.buffer.size();
  a.buffer.clear();
  return {};
}

platform::Error NotOmz(const std::string& path) { return {platform::Status::NotOmz, path + ": not an OMZ file"}; }

// Opens the file and takes its lock: an existing regular file, or a new
// one that appears with its magic and already locked.
}  // namespace

platform::Error OpenOmzLocked(platform::File& f, const std::string& path, const void* bytes, size_t n, bool& created) {
  const auto failed = [&](int err) { return platform::SystemError(platform::Status::OmzWrite, path, err); };
  created = false;
  for (int attempt = 1;; attempt++) {
    const platform::OpenResult opened = platform::TryOpenRegular(f, path, platform::Access::ReadWrite);
    if (opened.err == ENOENT) {
      const int err = platform::TryCreateLocked(f, path, bytes, n);
      // EEXIST means another run created the file between the failed open and this create, so the
      // loop opens again, up to kOpenAttempts times.
      if (err == EEXIST && attempt < kOpenAttempts) continue;
      created = err == 0;
      return err ? failed(err) : platform::Error{};
    }
    if (opened.notRegular) return NotOmz(path);
    if (opened.err) return failed(opened.err);
    if (int err = platform::TryLock(f, platform::LockKind::Exclusive, kOmzLockWaitMs)) {
      platform::TryClose(f);
      return failed(err);
    }
    // Removed or replaced while we waited: that file is no longer the one.
    if (platform::StillNamed(f, path)) return {};
    platform::TryClose(f);
    if (attempt == kOpenAttempts) return failed(ESTALE);
  }
}

int CloseAppended(platform::File& f, const std::string& path, uint64_t end, bool& reclaimable) {
  reclaimable = false;
  const int err = platform::TryClose(f);
  if (!err) return 0;
  // If close fails, the file is reopened and locked. When its size still equals end, it is left
  // open and reported reclaimable so the caller can truncate it back; otherwise it is closed.
  if (platform::TryOpen(f, path, platform::Access::ReadWrite) == 0 &&
      platform::TryLock(f, platform::LockKind::Exclusive, kOmzLockWaitMs) == 0) {
    uint64_t size = 0;
    reclaimable = platform::TrySize(f, size) == 0 && size == end;
  }
  if (!reclaimable) platform::TryClose(f);
  return err;
}

OmzAppend::~OmzAppend() { AbandonOmzSection(*this); }

platform::Error BeginOmzSection(OmzAppend& a, const std::string& omzName, const std::string& memberName) {
  AbandonOmzSection(a);
  // The limit is checked before anything is opened, so a name that is too long leaves the file
  // untouched.
  if (memberName.size() > kMaxMemberName)
    return a.error = {platform::Status::Argument, omzName + ": a classic OMZ section cannot hold a name longer than "
                                                            "255 bytes (" + std::to_string(memberName.size()) + " bytes)"};
  a.path = omzName;
  a.created = a.writing = false;
  a.oldSize = a.end = a.tornAt = a.tornBytes = 0;
  a.error = {};
  if (platform::Error e = OpenOmzLocked(a.file, omzName, kOmzMagic, kOmzMagicSize, a.created)) return a.error = e;
  // Under the lock: the file as it is now.
  uint64_t size = 0;
  if (int err = platform::TrySize(a.file, size)) return Abandon(a, err);
  if (!a.created) {
    // Damage before a last section cut short is left for the user to see; a
    // new section behind it would never be read.
    OmzIndex index;
    if (platform::Error e = CheckOmzFile(a.file, index, OmzKeep::Nothing)) return Abandon(a, e);
    if (index.format != OmzFormat::Classic)
      return Abandon(a, {platform::Status::WrongFormat,
                         omzName + ": an OMZ 2 file, which takes OMZ 2 sections only (omztool create --format 2)"});
    size = index.fileSize;
    if (!index.Whole()) {
      // Example: fileSize 1000 and damageAt 900 give tornAt 900 and tornBytes 100, and the new
      // section starts at 900.
      if (int err = platform::TryTruncate(a.file, index.damageAt)) return Abandon(a, err);
      a.tornAt = index.damageAt;
      a.tornBytes = size - index.damageAt;
      size = index.damageAt;
    }
  }
  a.oldSize = a.end = size;
  a.writing = true;
  // The buffer starts with the name and its NUL, so the first Flush writes them ahead of the
  // records.
  a.buffer.assign(memberName.begin(), memberName.end());
  a.buffer.push_back(0x00);
  return {};
}

namespace {
platform::Error NotBegun(const OmzAppend& a) {
  return a.error ? a.error : platform::SystemError(platform::Status::OmzWrite, a.path, EBADF);
}
}  // namespace

platform::Error AddOmzRecord(OmzAppend& a, const SeekPointItem& item, const platform::File& infoFile) {
  if (a.error || !a.file.IsOpen()) return NotBegun(a);
  const uint32_t size = item.point.seekInfoSize;
  // The record's fields have 32 and 16 bits.
  if (size > UINT16_MAX || !omz_record::Fits(item.point)) return Abandon(a, EOVERFLOW);
  const size_t at = a.buffer.size();
  a.buffer.resize(at + omz_record::kSize + size);
  omz_record::Encode(item.point, a.buffer.data() + at);
  if (size > 0) {
    const long got = platform::TryReadAt(infoFile, item.infoOffset, a.buffer.data() + at + omz_record::kSize, size);
    if (got != static_cast<long>(size)) {
      // A negative result takes its reason from errno; a short but non-negative read counts as
      // EIO.
      const int err = got < 0 ? errno : EIO;
      return Abandon(a, platform::SystemError(platform::Status::ScanFile, infoFile.name, err));
    }
  }
  // Flushing only once 256 KiB has built up keeps writes large; the rest goes out at commit.
  return a.buffer.size() >= kWriteChunk ? Flush(a) : platform::Error{};
}

platform::Error CommitOmzSection(OmzAppend& a) {
  if (a.error || !a.file.IsOpen()) return NotBegun(a);
  a.buffer.push_back(kOmzSectionEnd);
  if (platform::Error e = Flush(a)) return e;
  bool reclaimable = false;
  if (int err = CloseAppended(a.file, a.path, a.end, reclaimable)) {
    // When the file is still reclaimable, the section is truncated away. Otherwise the error is
    // only recorded, because the file is already closed.
    if (reclaimable) return Abandon(a, err);
    return a.error = platform::SystemError(platform::Status::OmzWrite, a.path, err);
  }
  a.buffer = {};
  a.writing = false;
  return {};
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

platform::Error WriteOmzSection(const std::string& omzName, const std::string& memberName,
                                const platform::File& scanFile, const std::vector<SeekPointItem>& items,
                                OmzAppendNote* note) {
  OmzAppend a;
  platform::Error e = BeginOmzSection(a, omzName, memberName);
  for (const SeekPointItem& item : items) {
    // Checking e first means a failed Begin adds no records, and the first failing record stops
    // the loop.
    if (e) break;
    if (item.marked) e = AddOmzRecord(a, item, scanFile);
  }
  if (!e) e = CommitOmzSection(a);
  // The note is filled even on failure, so the caller can still report a created file or a torn
  // tail.
  if (note) *note = {a.created, a.tornAt, a.tornBytes};
  return e;
}

platform::Error CheckOmzTarget(const std::string& omzName, OmzIndex& index, bool& exists) {
  index = OmzIndex{};
  exists = false;
  platform::File existing;
  const platform::OpenResult opened = platform::TryOpenRegular(existing, omzName, platform::Access::ReadWrite);
  if (opened.notRegular) return NotOmz(omzName);
  // A missing file is not an error: exists stays false and index stays empty.
  if (opened.err == ENOENT) return {};
  exists = true;
  if (opened.err) return platform::SystemError(platform::Status::OmzWrite, omzName, opened.err);
  return CheckOmzFile(existing, index, OmzKeep::Names);
}

}  // namespace seek
