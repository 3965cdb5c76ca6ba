// What both OMZ formats share: opening a file and telling its format by the
// magic, reading its index under a shared lock, reading a point's seek info.
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/process.h"
#include "seek/omz_file.h"
#include "seek/seek_info.h"

namespace seek {

// In omz2_read.cpp.
platform::Error ReadOmz2SeekInfo(const OmzFile& f, const SeekPointItem& item, std::vector<uint8_t>& info);

const char* FormatName(OmzFormat f) { return f == OmzFormat::Omz2 ? "OMZ 2" : "classic"; }

namespace {

// The format the first bytes of a file say, or false for no OMZ file.
bool FormatOf(const uint8_t* bytes, size_t n, OmzFormat& format) {
  // The OMZ 2 magic is tested first, so a head that would pass both tests counts as OMZ 2; fewer
  // than kOmzMagicSize bytes never match the classic magic.
  if (omz2::HasMagic(bytes, n)) {
    format = OmzFormat::Omz2;
    return true;
  }
  if (n >= kOmzMagicSize && std::memcmp(bytes, kOmzMagic, kOmzMagicSize) == 0) {
    format = OmzFormat::Classic;
    return true;
  }
  return false;
}

platform::Error ReadIndexOf(const platform::File& f, OmzIndex& index, const std::string* onlyMember, OmzKeep keep,
                            OmzPointSink* sink = nullptr) {
  // Eight bytes are enough for either magic; a shorter file gives fewer, and FormatOf judges only
  // the bytes actually read.
  uint8_t magic[8] = {};
  const long got = platform::TryReadAt(f, 0, magic, sizeof magic);
  if (got < 0) return platform::SystemError(platform::Status::OmzUnreadable, f.name, errno);
  OmzFormat format;
  if (!FormatOf(magic, static_cast<size_t>(got), format)) {
    // The index is reset, so a caller that ignores the NotOmz error sees no sections from an
    // earlier read.
    index = OmzIndex{};
    return {platform::Status::NotOmz, f.name + ": not an OMZ file"};
  }
  if (format == OmzFormat::Omz2) return ReadOmz2Index(f, index, onlyMember, keep, sink);
  return WalkOmzFile(f, index, onlyMember, keep, sink);
}

}  // namespace

// A file passes when it reads whole, or when its only damage is a last section cut short, which an
// append cuts off first; read errors pass through unchanged.
platform::Error CheckOmzFile(const platform::File& f, OmzIndex& index, OmzKeep keep) {
  if (platform::Error e = ReadIndexOf(f, index, nullptr, keep)) return e;
  if (index.Whole() || index.cutShort) return {};
  return {platform::Status::OmzDamaged, f.name + ": damaged OMZ file"};
}

platform::Error OpenOmzFile(OmzFile& f, const std::string& path) {
  f.path = path;
  const platform::OpenResult opened = platform::TryOpenRegular(f.file, path, platform::Access::ReadOnly);
  // A name that is no regular file is NotOmz rather than a system error, so a directory or device
  // is never read.
  if (opened.notRegular) return {platform::Status::NotOmz, path + ": not an OMZ file"};
  if (opened.err) return platform::SystemError(platform::Status::OmzUnreadable, path, opened.err);
  return OpenOmzFile(f, std::move(f.file));
}

// Takes ownership of the file; on any failure it is closed again before returning, so the caller
// never holds a half-opened OmzFile.
platform::Error OpenOmzFile(OmzFile& f, platform::File file) {
  f.file = std::move(file);
  f.path = f.file.name;
  uint8_t head[omz2::kHeaderSize] = {};
  const long got = platform::TryReadAt(f.file, 0, head, sizeof head);
  if (got < 0) {
    const int err = errno;
    // For a source, the error carries the source's own account of its last failed read instead of
    // the path.
    platform::Error e = platform::IsSource(f.file)
                            ? platform::Error{platform::Status::OmzUnreadable, platform::LastReadFailure(f.file), err}
                            : platform::SystemError(platform::Status::OmzUnreadable, f.path, err);
    platform::TryClose(f.file);
    return e;
  }
  if (!FormatOf(head, static_cast<size_t>(got), f.format)) {
    platform::TryClose(f.file);
    return {platform::Status::NotOmz, f.path + ": not an OMZ file"};
  }
  return {};
}

std::string DefaultOmzName(const std::string& archive) {
  const size_t slash = archive.rfind('/');
  const size_t dot = archive.rfind('.');
  // A dot counts only after the last slash and not as a name's first character there: "data.zip"
  // gives "data.omz", "a.b/data" gives "a.b/data.omz", "a/.cfg" gives "a/.cfg.omz".
  const bool hasExtension = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
  return (hasExtension ? archive.substr(0, dot) : archive) + ".omz";
}

bool IsOmzFile(const std::string& path) {
  platform::File f;
  if (!platform::TryOpenRegular(f, path, platform::Access::ReadOnly).Ok()) return false;
  uint8_t head[8] = {};
  const long got = platform::TryReadAt(f, 0, head, sizeof head);
  OmzFormat format;
  // A failed read returns a negative count, which got > 0 rejects before the cast could turn it
  // into a huge size.
  return got > 0 && FormatOf(head, static_cast<size_t>(got), format);
}

platform::Error ReadOmzIndex(OmzFile& f, OmzIndex& index, const std::string* onlyMember, OmzKeep keep,
                             OmzPointSink* sink) {
  // Under a shared lock no append is half done; one that cannot be had only
  // costs that guarantee, and a section being written reads as cut short.
  const bool locked = platform::TryLock(f.file, platform::LockKind::Shared, kOmzLockWaitMs) == 0;
  platform::Error e = ReadIndexOf(f.file, index, onlyMember, keep, sink);
  // Unlock only a lock that was taken; a read done without one is returned the same way.
  if (locked) platform::Unlock(f.file);
  return e;
}

std::string OmzDamageText(const OmzIndex& index) {
  if (index.Whole()) return "";
  // For example: "the section at offset 120 of 400 was cut short (a write that did not finish);
  // the 2 complete section(s) before it read".
  const std::string sections = std::to_string(index.sectionCount) + " complete section(s)";
  const std::string where = (index.format == OmzFormat::Omz2 ? "the chunk at offset " : "the section at offset ") +
                            std::to_string(index.damageAt) + " of " + std::to_string(index.fileSize);
  if (index.cutShort) return where + " was cut short (a write that did not finish); the " + sections + " before it read";
  return where + " is damaged; the " + sections + " before it read";
}

platform::Error ReadSeekInfo(const OmzFile& f, const SeekPointItem& item, std::vector<uint8_t>& info) {
  if (f.format == OmzFormat::Omz2) return ReadOmz2SeekInfo(f, item, info);
  // A classic seek info lies in the file right after its record, with the size the record gives;
  // an empty one is not read but still goes through ValidSeekInfo.
  info.resize(item.point.seekInfoSize);
  const long got = info.empty() ? 0 : platform::TryReadAt(f.file, item.infoOffset, info.data(), info.size());
  if (got < 0) return platform::SystemError(platform::Status::OmzUnreadable, f.path, errno);
  // A short read means the file ends inside the seek info, which is reported as BadData rather
  // than as a system failure.
  if (static_cast<size_t>(got) != info.size())
    return {platform::Status::BadData, f.path + ": the OMZ file ends inside a seek info"};
  if (!ValidSeekInfo(info)) return {platform::Status::BadData, f.path + ": damaged seek info"};
  return {};
}

}  // namespace seek
