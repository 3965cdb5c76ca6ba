// Files: thin POSIX wrappers with the run-time error stop of the old
// platform. Functions named Try* hand the failure back (0 or an errno value);
// the others stop the program with a run-time error on failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace platform {

// A file that is not on this system (behind HTTP, in an object store, in
// memory), read through a function the caller gives.
struct Source {
  // Reads up to `length` bytes at `offset` into `buffer`: returns the count
  // (short only at the source's end) or a negative number on failure.
  int64_t (*readAt)(void* buffer, size_t length, uint64_t offset, void* user) = nullptr;
  void* user = nullptr;
  uint64_t size = 0;
};

struct SourceReader;  // source.cpp: a source with its read-ahead cache

// An open file descriptor and the name it was opened by, or a Source.
// Move-only; it closes itself.
struct File {
  int fd = -1;
  std::string name;
  std::shared_ptr<SourceReader> source;  // set: reads go to the source, fd is unused

  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool IsOpen() const { return fd >= 0 || source != nullptr; }
};

enum class Access { ReadOnly, ReadWrite };

// Opens an existing file. Returns 0 or errno; the file is closed on failure.
int TryOpen(File& f, const std::string& path, Access access);
void Open(File& f, const std::string& path, Access access);

// What opening an existing regular file came to.
struct OpenResult {
  int err = 0;              // errno of a failed open
  bool notRegular = false;  // a directory, FIFO, device or socket: not opened at all
  bool Ok() const { return err == 0 && !notRegular; }
};

// Opens an existing regular file. Anything else is not opened at all (a
// FIFO would block, a device may act on an open).
OpenResult TryOpenRegular(File& f, const std::string& path, Access access);

// Creates `path` holding `bytes`, with `f` open on it and holding its
// exclusive lock: the name appears with its content, or not at all. EEXIST
// when a file of that name exists.
int TryCreateLocked(File& f, const std::string& path, const void* bytes, size_t n);

// A private work file: never follows a link, owner-only permissions, and held
// under an exclusive lock until closed. A leftover that this program made
// (a regular file of ours with mode 0600 and no other link) that no one
// holds is reused, emptied. Returns 0, errno (EMLINK for a file with another
// link, EACCES for one that is not ours), or EWOULDBLOCK when another
// process holds it.
int TryCreatePrivate(File& f, const std::string& path);

// A nameless file in `directory`, for the owner only; it is gone once closed.
int TryCreateAnonymous(File& f, const std::string& directory);

// Advisory locks on a whole open file, shared by the processes that use
// them. TryLock waits up to `waitMs` for a lock another process holds, then
// gives EWOULDBLOCK.
enum class LockKind { Shared, Exclusive };
int TryLock(File& f, LockKind kind, int waitMs);
void Unlock(File& f);

// Whether `path` still names the open file: not removed or replaced since
// it was opened.
bool StillNamed(const File& f, const std::string& path);

// Opens a source, named `name` in messages. It is only read: it has no
// lock (TryLock gives EOPNOTSUPP) and takes no writes. Its reads go through
// a small cache of large pieces, fetched ahead while reads go forward, so
// the many small reads of a walk cost few calls of readAt; calls of one
// source never overlap, whatever threads read it.
void OpenSource(File& f, const Source& source, const std::string& name);
bool IsSource(const File& f);

// The caller will soon read [pos, pos + n): a source fetches what of it it
// lacks in one call (up to some megabytes); a local file does nothing.
void WillRead(const File& f, uint64_t pos, uint64_t n);

// Failed reads of a source so far, and the last one's failure in words
// (naming the file); 0 and "" for a local file. A read that failed hands
// out no bytes, and a caller that compares the count before and after
// knows whether any of its reads failed.
uint64_t FailedReads(const File& f);
std::string LastReadFailure(const File& f);

// Reads up to n bytes at `pos`; returns the count delivered (0 at the end)
// or -1 with errno set. Never stops the program. The file position does not
// move, so readers may share one file.
long TryReadAt(const File& f, uint64_t pos, void* buf, size_t n);
// Reads exactly n bytes at `pos`; fewer stops the program with a read error.
void ReadExactAt(const File& f, uint64_t pos, void* buf, size_t n);

// Writes all n bytes; returns 0 or errno. Never stops the program.
int TryWrite(File& f, const void* buf, size_t n);
// The same at an explicit position; the file position does not move.
int TryWriteAt(File& f, uint64_t pos, const void* buf, size_t n);

// What tells one version of a file from another: which file the name
// leads to, its size and when it last changed.
struct FileStamp {
  bool exists = false;
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t changedNs = 0;  // modification time, in nanoseconds
  bool operator==(const FileStamp&) const = default;
};
// The stamp of the file a name leads to (exists false when there is none:
// 0 then, as for any name that cannot be looked at); or of an open file.
int TryStampOf(const std::string& path, FileStamp& stamp);
int TryStampOf(const File& f, FileStamp& stamp);

void Seek(File& f, uint64_t pos);
uint64_t Size(const File& f);
int TrySize(const File& f, uint64_t& size);
int TryTruncate(File& f, uint64_t size);

int TryClose(File& f);
void Close(File& f);

int TryDelete(const std::string& path);

// A file written whole beside `path`, then put in its place in one step (a
// rename): until then `path` is untouched, and a replacement abandoned, or
// a process killed while writing one, leaves nothing behind (the file is
// nameless while it is written, where the file system allows).
struct Replacement {
  File file;
  std::string path;
  std::string tempName;  // a private name beside `path`, where the file system has no nameless files

  Replacement() = default;
  Replacement(const Replacement&) = delete;
  Replacement& operator=(const Replacement&) = delete;
  ~Replacement();
};
// Begins one with the permission bits of `like` (the open file it is to
// replace). Returns 0 or errno.
int TryBeginReplacement(Replacement& r, const std::string& path, const File& like);
// Flushes it to the disk and puts it in the place of `path`. Returns 0 or
// errno; on failure `path` is as it was and the replacement is gone.
int TryCommitReplacement(Replacement& r);
void AbandonReplacement(Replacement& r);

// Creates a new directory only its owner can enter, inside `parent`, named
// `prefix` and six characters no one else can have chosen. `hold` keeps it
// locked while it is open, so that a later run can tell a folder in use
// from one a killed run left behind. Returns 0 or errno.
int TryMakeHeldDirectory(const std::string& parent, const std::string& prefix, File& hold, std::string& path);
// Removes, with the files in them, the folders of `parent` named like those
// of TryMakeHeldDirectory with `prefix`, owned by this user, that no process
// holds. Returns how many it removed.
int RemoveAbandonedDirectories(const std::string& parent, const std::string& prefix);
int TryRemoveDirectory(const std::string& path);

}  // namespace platform
