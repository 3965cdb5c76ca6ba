// The error value that every layer below the screens hands back: what kind
// of failure, for callers that tell them apart, and a message for people.
#pragma once

#include <string>

namespace platform {

// The kinds of failure. The numbers 0 to 11 are omz_result's (include/omz.h)
// and never change.
enum class Status : int {
  Ok = 0,
  ArchiveUnreadable = 1,  // the archive cannot be opened or read
  NotZip = 2,
  NoMember = 3,
  Method = 4,     // neither stored nor deflated
  Encrypted = 5,
  OmzUnreadable = 6,  // an OMZ file cannot be opened or read
  NotOmz = 7,         // a name that holds something else than an OMZ file
  OmzMismatch = 8,    // an OMZ section that cannot belong to its member
  BadData = 9,        // the member's data does not decode
  NoMemory = 10,
  Argument = 11,
  OmzDamaged = 12,    // an OMZ file damaged before its end: nothing may be appended
  OmzWrite = 13,      // an OMZ file cannot be written
  ScanFile = 14,      // the scan file cannot be made, written or read back
  WrongFormat = 15,   // an OMZ file of the other format: never appended to
};

struct Error {
  Status status = Status::Ok;
  std::string message;  // names the file or member, then says what is wrong
  int sysError = 0;     // errno, where the system reported the failure

  explicit operator bool() const { return status != Status::Ok; }
};

// "name: the system's words for err".
Error SystemError(Status status, const std::string& name, int err);

}  // namespace platform
