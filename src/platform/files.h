// Files: thin POSIX wrappers with the run-time error stop of the old
// platform. Functions named Try* hand the failure back (0 or an errno value);
// the others stop the program with a run-time error on failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// An open file descriptor and the name it was opened by. Move-only; it
// closes itself.
struct File {
  int fd = -1;
  std::string name;

  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool IsOpen() const { return fd >= 0; }
};

enum class Access { ReadOnly, ReadWrite };

// Opens an existing file. Returns 0 or errno; the file is closed on failure.
int TryOpen(File& f, const std::string& path, Access access);
void Open(File& f, const std::string& path, Access access);

// Creates a file only when no file of that name exists (O_EXCL).
int TryCreateNew(File& f, const std::string& path);

// A private work file: never follows a link, owner-only permissions, and held
// under an exclusive lock until closed. An existing regular file of the same
// owner that no one holds is reused (emptied). Returns 0, errno, or EWOULDBLOCK
// when another process holds it.
int TryCreatePrivate(File& f, const std::string& path);

// Reads up to n bytes at `pos`; returns the count delivered (0 at the end)
// or -1 with errno set. Never stops the program. The file position does not
// move, so readers may share one file.
long TryReadAt(const File& f, uint64_t pos, void* buf, size_t n);
// Reads exactly n bytes at `pos`; fewer stops the program with a read error.
void ReadExactAt(const File& f, uint64_t pos, void* buf, size_t n);

// Writes all n bytes; returns 0 or errno. Never stops the program.
int TryWrite(File& f, const void* buf, size_t n);

void Seek(File& f, uint64_t pos);
uint64_t Size(const File& f);
int TrySize(const File& f, uint64_t& size);
int TryTruncate(File& f, uint64_t size);

int TryClose(File& f);
void Close(File& f);

int TryDelete(const std::string& path);

// Creates a new directory only its owner can enter, inside `parent`, with
// a name no one else can have chosen. Returns 0 or errno.
int TryMakePrivateDirectory(const std::string& parent, std::string& path);
int TryRemoveDirectory(const std::string& path);

}  // namespace platform
