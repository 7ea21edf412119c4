/*
 * Builds the FakeReply values that the fake service hands out. The four factories set the kind and
 * its payload; After, Held and Early copy a reply and change only its timing, so calls chain, as
 * in Error(-13).Held().
 */
#include "zarn_network/fake_reply.h"

#include <utility>

namespace zarn_network {
namespace {

// Field 1 with wire type 7, which does not exist: every protobuf parse of it fails.
constexpr char kGarbage[] = "\x0f not a protobuf message";

FakeReply Make(FakeReply::Kind kind) {
  FakeReply reply;
  reply.kind = kind;
  return reply;
}

}  // namespace

FakeReply FakeReply::Response(std::string body) {
  FakeReply reply = Make(Kind::kResponse);
  reply.body = std::move(body);
  return reply;
}

FakeReply FakeReply::Error(int code) {
  FakeReply reply = Make(Kind::kError);
  // A code of 0 would read as success in a report, so Error(0) yields kFakeTransportError;
  // Error(-13) keeps -13.
  reply.error = code != 0 ? code : kFakeTransportError;
  return reply;
}

FakeReply FakeReply::Garbage() {
  FakeReply reply = Make(Kind::kGarbage);
  // sizeof counts the terminating NUL, so one is subtracted to keep it out of the body.
  reply.body.assign(kGarbage, sizeof(kGarbage) - 1);
  return reply;
}

FakeReply FakeReply::Silence() { return Make(Kind::kSilence); }

FakeReply FakeReply::After(std::uint32_t delay) const {
  FakeReply reply = *this;
  reply.timing = Timing::kDelayed;
  reply.delay_ms = delay;
  return reply;
}

FakeReply FakeReply::Held() const {
  FakeReply reply = *this;
  reply.timing = Timing::kHeld;
  return reply;
}

FakeReply FakeReply::Early() const {
  FakeReply reply = *this;
  reply.timing = Timing::kEarly;
  return reply;
}

// An error reply reports its code and no data; every other kind reports 0 and its body.
int FakeReply::errcode() const { return kind == Kind::kError ? error : 0; }

std::string FakeReply::data() const { return kind == Kind::kError ? std::string() : body; }

}  // namespace zarn_network
