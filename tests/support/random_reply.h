#ifndef TESTS_SUPPORT_RANDOM_REPLY_H_
#define TESTS_SUPPORT_RANDOM_REPLY_H_

#include <string>
#include <utility>

#include "tests/support/shared_random.h"
#include "zarn_network/fake_reply.h"

namespace zarn_test {

// A reply of a random kind: `body`, or a transport error or garbage (one draw in eight each).
inline zarn_network::FakeReply RandomReplyKind(SharedRandom& random, const std::string& body) {
  switch (random.Below(8)) {
    case 0:
      return zarn_network::FakeReply::Error();
    case 1:
      return zarn_network::FakeReply::Garbage();
    default:
      return zarn_network::FakeReply::Response(body);
  }
}

// `reply` at a random time: held until released, later on the test clock (up to 5 s), early or
// now; each of the first three takes one draw in `draws`, now the rest.
inline zarn_network::FakeReply RandomReplyTiming(SharedRandom& random,
                                                 zarn_network::FakeReply reply,
                                                 unsigned int draws) {
  switch (random.Below(draws)) {
    case 0:
      return reply.Held();
    case 1:
      return reply.After(random.Below(5000));
    case 2:
      return reply.Early();
    default:
      return reply;
  }
}

}  // namespace zarn_test

#endif  // TESTS_SUPPORT_RANDOM_REPLY_H_
