// Directories: a search of one directory in the shape the old directory
// services gave (name, attribute byte, size, packed date and time), the
// current directory and changing it. Failures are handed back, never stopped.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// Attribute bits. A regular file always carries the archive bit, so callers
// that compare the whole byte see 0x20 for a plain file and 0x10 for a plain
// directory; names beginning with "." add the hidden bit. Anything that is
// neither (fifo, socket, device, dangling link) gets 0x00 and must not be
// opened: opening a fifo can block for ever.
inline constexpr uint8_t kAttrHidden = 0x02;
inline constexpr uint8_t kAttrDirectory = 0x10;
inline constexpr uint8_t kAttrArchive = 0x20;

struct SearchEntry {
  std::string name;      // bytes exactly as the file system holds them
  uint8_t attributes = 0;
  uint64_t size = 0;     // regular files only; 0 for everything else
  uint32_t dateTime = 0; // packed local time: date in the high word, time in the low word
  int64_t mtime = 0;     // seconds since the epoch
};

// Lists the directory `path` ("." by default): ".." first (absent in the
// root directory), then every other entry sorted by name in byte order; "."
// is never returned. Links count as what they point to. Returns 0 or errno;
// `entries` is empty on failure.
int SearchDirectory(std::vector<SearchEntry>& entries, const std::string& path = ".");

// The absolute path of the current directory, with a trailing "/" only for
// "/" itself; empty when the system cannot tell (the directory was removed).
std::string CurrentDirectory();

// Returns 0 or errno.
int ChangeDirectory(const std::string& path);

// DOS packed date (high word) and time (low word) of a local time, clamped to
// the range the format can hold (1980 to 2107).
uint32_t PackDosDateTime(int64_t seconds);

// Seconds since the epoch of a DOS date and time, read as local time. Fields
// out of range (a zero month or day, as some writers leave) are taken as
// their lowest value.
int64_t UnpackDosDateTime(uint16_t date, uint16_t time);

// What a path names, links followed; `err` gets errno when it is Missing.
enum class PathKind { Missing, Directory, RegularFile, Other };
PathKind KindOfPath(const std::string& path, int* err = nullptr);

// The absolute path without links, "." or ".." of an existing file. Returns
// 0 or errno.
int TryRealPath(const std::string& path, std::string& out);

}  // namespace platform
