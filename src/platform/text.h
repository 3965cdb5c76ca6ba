// Text for people: what goes to standard error and the system log.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// `text` with every control character written as \xNN: C0 and DEL, C1 (as
// UTF-8, U+0080 to U+009F, or as bytes) and every byte that is no part of
// well-formed UTF-8. Names from an archive can hold anything; printed as
// they are, they could forge lines of a log or send sequences to a
// terminal.
std::string Printable(std::string_view text);

}  // namespace platform
