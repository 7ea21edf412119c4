#ifndef TESTS_SUPPORT_FAULT_TIMELINE_H_
#define TESTS_SUPPORT_FAULT_TIMELINE_H_

#include <cstddef>
#include <string>
#include <vector>

#include "zarn_network/fake_service.h"

namespace zarn_test {

// The timeline of a fault-matrix row: what the server and the application saw, one segment per
// action of the row, "<action>: <event>, <event> | <action>: ...". A segment in which nothing
// happened is left out. One thread.
class FaultTimeline {
 public:
  // "<label>: <events>", "" when there are none.
  static std::string Segment(const std::string& label, const std::vector<std::string>& events) {
    if (events.empty()) return "";
    std::string text = label + ":";
    for (std::size_t i = 0; i < events.size(); ++i) text += (i == 0 ? " " : ", ") + events[i];
    return text;
  }

  void Add(const std::string& segment) {
    if (segment.empty()) return;
    text_ += (text_.empty() ? "" : " | ") + segment;
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// Whether the network library got a CancelTask of `taskid`, among its calls from the
// `from`-th CancelTask on.
inline bool TaskCancelled(unsigned int taskid, std::size_t from = 0) {
  const std::vector<zarn_network::FakeCall> cancels =
      zarn_network::FakeService::Instance().Calls(zarn_network::FakeCall::Op::kCancelTask);
  for (std::size_t i = from; i < cancels.size(); ++i) {
    if (cancels[i].ids.at(0) == taskid) return true;
  }
  return false;
}

}  // namespace zarn_test

#endif  // TESTS_SUPPORT_FAULT_TIMELINE_H_
