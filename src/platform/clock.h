// A clock for telling how long something has been running.
#pragma once

#include <cstdint>

namespace platform {

// Milliseconds from an arbitrary start; never goes back.
uint64_t MonotonicMs();

}  // namespace platform
