#ifndef COMMON_ZARN_KEEP_ASIDE_H_
#define COMMON_ZARN_KEEP_ASIDE_H_

#include <optional>
#include <string>

// Moves what is at `path` (a file of either half that cannot be used as it is: `why` says how,
// for example "unreadable") to a new name beside it, "<path>.unreadable-<UTC time>[-<n>]", made
// owner-only, so that what it held survives the fresh file made in its place. Logged at level 4
// either way. The new name, or none when it could not be moved (errno then says why). Any
// thread; two callers moving the same path at once are not expected.
std::optional<std::string> ZarnKeepAside(const std::string& path, const std::string& why);

#endif  // COMMON_ZARN_KEEP_ASIDE_H_
