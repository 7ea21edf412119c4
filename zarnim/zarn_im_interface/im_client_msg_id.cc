// Builds a client message id from the current time and 8 random bytes, falling back to the process
// id and a process-wide counter when the random source gives none.
#define VEXO_TAG "ImAppInterfaceImpl"
#define VEXO_MAIN_SOURCE "zarnim/zarn_im_interface/zarn_im_app_interface.cc"

#include "zarnim/zarn_im_interface/im_client_msg_id.h"

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>

#include "common/util.h"
#include "qorv/file_util.h"
#include "zarndev/qorv/zarn_log.h"

namespace {

// The 8 bytes of an id made without the random source.
std::string CountedBytes() {
  // Shared by every thread; fetch_add gives each fallback id its own count, wrapping after 2^32.
  static std::atomic<std::uint32_t> count{0};
  const std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
  const std::uint32_t n = count.fetch_add(1);
  std::string bytes(8, '\0');
  for (int i = 0; i < 4; ++i) {
    // Most significant byte first: pid 0x00001234 gives the bytes 00 00 12 34.
    bytes[i] = static_cast<char>(pid >> (24 - 8 * i));
    bytes[4 + i] = static_cast<char>(n >> (24 - 8 * i));
  }
  return bytes;
}

}  // namespace

std::string ImClientMsgId::Make() {
  // 30 chars hold the 8-char tag, any 32-bit signed number (at most 11 chars) and the terminator.
  char prefix[30] = {};
  std::snprintf(prefix, sizeof prefix, "zarnclid%d", static_cast<std::int32_t>(time(nullptr)));
  std::optional<std::string> random = GetRandomString(8);
  if (!random) {
    VEXO_LOG(4, "no random bytes for the client message id, a counted id is used");
    random = CountedBytes();
  }
  return prefix + qorv::bytesToHexString(*random);
}
