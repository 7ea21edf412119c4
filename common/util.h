#ifndef COMMON_UTIL_H_
#define COMMON_UTIL_H_

#include <cstdint>
#include <optional>
#include <string>

// Fills `buffer` with `length` bytes from the system's random source; false when they could
// not all be read.
bool GetRandomBytes(char* buffer, unsigned long length);

// `length` random bytes (any byte value, zero included); none when the random source failed.
// The result cannot be dropped unread: a caller that went on with predictable bytes would make
// guessable keys and ids.
[[nodiscard]] std::optional<std::string> GetRandomString(unsigned long length);

// The MD5 digest of the bytes of `data` as 32 hex digits.
std::string CalculateMd5String(const std::string& data);

// Replaces the file at `path` with `data`; false when it could not be written in full.
bool WriteBufferToFile(const std::string& path, const std::string& data);

// Whether the file at `path` can be opened and read to its end now: 0, or the errno of the step
// that failed (ENOENT, ENOTDIR or ENAMETOOLONG: nothing is there). A link is not followed and a
// special file not blocked on; an interrupted read is read again.
int ReadThrough(const std::string& path);

// Milliseconds of a monotonic clock that does not follow changes of the wall clock.
std::int64_t GetSystemUptime();

#endif  // COMMON_UTIL_H_
