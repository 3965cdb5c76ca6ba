// The system around the process: programs on the search path, the system
// log, the user we run as.
#pragma once

#include <string>

namespace platform {

// The path of an executable file `name` in a folder of PATH, or empty.
std::string FindProgram(const std::string& name);

// One line to the system log, tagged with `tag`, for a process that has no
// terminal left to tell.
void SystemLog(const std::string& tag, const std::string& line);

// Gives SIGINT, SIGTERM and SIGHUP back their default action, for a library
// that installs its own handlers only where the default stands.
void DefaultStopSignals();

unsigned UserId();
unsigned GroupId();

// Hands memory the allocator keeps free back to the system (a long-running
// server after a burst).
void ReturnFreeMemory();

}  // namespace platform
