#ifndef QORV_FILE_UTIL_H_
#define QORV_FILE_UTIL_H_

#include <cstddef>
#include <string>

namespace qorv {

// Lower-case hex text, two digits a byte.
std::string bytesToHexString(const unsigned char* data, std::size_t length);
std::string bytesToHexString(const std::string& bytes);

// Creates the directory and its missing parents; new directories are owner-only. True when the
// directory exists afterwards.
bool createDirectory(const std::string& path);

// Size of the file in bytes, or -1 when it cannot be read.
long filesize(const std::string& path);

// Writes `size` bytes to the file at `path` (created or truncated); false on any failure.
bool saveBufferToFile(const std::string& path, const char* data, std::size_t size);

// Hex MD5 of the file's bytes, or "" when it cannot be read.
std::string calculateFileMd5(const std::string& path);

}  // namespace qorv

#endif  // QORV_FILE_UTIL_H_
