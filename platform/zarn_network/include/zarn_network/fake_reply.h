#ifndef ZARN_NETWORK_FAKE_REPLY_H_
#define ZARN_NETWORK_FAKE_REPLY_H_

#include <cstdint>
#include <string>

#include "zarn_network/zarn_network_export.h"

namespace zarn_network {

// The transport error of `FakeReply::Error()` (and of `Error(0)`, since 0 would read as success),
// and of a task whose answer the library has no memory to report.
constexpr int kFakeTransportError = -30000;
// The transport error of a request that no handler answers (see `FakeService`).
constexpr int kFakeErrorNoHandler = -30001;

// How the fake service answers one request: what (a response, a transport error, garbage or
// nothing) and when (at once, after a delay on the looper clock, when the test releases it, or
// before `SendRequest` returns). A plain value; build it with the factories and modifiers:
//   FakeReply::Response(bytes)            errcode 0 with `bytes`
//   FakeReply::Error(-13)                 the transport error -13, no data
//   FakeReply::Garbage()                  errcode 0 with bytes that no protobuf message parses:
//                                         the SDK's own requests report 1 (unreadable), an
//                                         application's own report 0 with those bytes
//   FakeReply::Silence()                  no response at all (the task stays pending)
//   FakeReply::Response(bytes).After(500) delivered 500 ms later on the looper clock
//   FakeReply::Response(bytes).Held()     kept until `FakeService::ReleaseHeld`
//   FakeReply::Response(bytes).Early()    delivery begins before `SendRequest` returns
struct ZARN_NETWORK_EXPORT FakeReply {
  enum class Kind { kResponse, kError, kGarbage, kSilence };
  enum class Timing { kNow, kDelayed, kHeld, kEarly };

  static FakeReply Response(std::string body);
  static FakeReply Error(int code = kFakeTransportError);
  static FakeReply Garbage();
  static FakeReply Silence();

  FakeReply After(std::uint32_t delay_ms) const;
  FakeReply Held() const;
  FakeReply Early() const;

  // The error code and bytes that the response report carries.
  int errcode() const;
  std::string data() const;

  Kind kind = Kind::kSilence;
  Timing timing = Timing::kNow;
  std::string body;
  int error = 0;
  std::uint32_t delay_ms = 0;
};

}  // namespace zarn_network

#endif  // ZARN_NETWORK_FAKE_REPLY_H_
