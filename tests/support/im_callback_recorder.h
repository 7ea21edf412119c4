#ifndef TESTS_SUPPORT_IM_CALLBACK_RECORDER_H_
#define TESTS_SUPPORT_IM_CALLBACK_RECORDER_H_

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/event_log.h"
#include "zarn_im_interface/zarn_im_brief_interface.h"
#include "zarn_im_interface/zarn_im_interface.h"
#include "zarn_im_interface/zarn_im_voip_interface.h"

namespace zarn_test {

// One report an IM callback heard.
struct ImEvent {
  std::string kind;
  int code = 0;
  std::string text;
  bool operator==(const ImEvent& other) const {
    return kind == other.kind && code == other.code && text == other.text;
  }
};

// What the callbacks of a test heard, in order, with the thread of each report. Any thread.
// Once `Release` has been called the callback counts as freed by the application: a report that
// comes later, or is still running in it then, fails the test in every build, where the freed
// object itself would be found only under a sanitizer.
class ImEventLog {
  struct Heard {
    ImEvent event;
    std::thread::id thread;
  };
  static auto OfKind(const std::string& kind) {
    return [kind](const Heard& heard) { return heard.event.kind == kind; };
  }

 public:
  void Add(const std::string& kind, int code, const std::string& text = "") {
    log_.Add({{kind, code, text}, std::this_thread::get_id()});
    // Checked on the way out, so that the whole report is inside the window.
    if (released_.load()) ADD_FAILURE() << "report \"" << kind << "\" reached a released callback";
  }
  void Release() { released_.store(true); }
  std::vector<ImEvent> Events() const {
    std::vector<ImEvent> events;
    for (const Heard& heard : log_.Events()) events.push_back(heard.event);
    return events;
  }
  std::vector<std::thread::id> Threads() const {
    std::vector<std::thread::id> threads;
    for (const Heard& heard : log_.Events()) threads.push_back(heard.thread);
    return threads;
  }
  std::size_t Count(const std::string& kind) const { return log_.Count(OfKind(kind)); }
  bool WaitFor(const std::string& kind, std::size_t count = 1) const {
    return log_.WaitFor(OfKind(kind), count);
  }
  bool WaitForSize(std::size_t count) const { return log_.WaitForSize(count); }

 private:
  EventLog<Heard> log_;
  std::atomic<bool> released_{false};
};

// The full callback of the core object and of the full facade.
class ImCallbackRecorder : public ZarnImCallback, public ImEventLog {
 public:
  void OnImLoginComplete(int error) override { Add("login", error); }
  void OnLogoutComplete(int error) override { Add("logout", error); }
  void OnAvatarUpdate(int error, const std::string& url) override { Add("avatar", error, url); }
  void OnNicknameUpdate(int error, const std::string& nickname) override {
    Add("nickname", error, nickname);
  }
};

class ImBriefRecorder : public ZarnImBriefCallback, public ImEventLog {
 public:
  void OnReceiveAppResponse(unsigned int taskid, int error, const ImAppResponse*) override {
    Add("response", error, std::to_string(taskid));
  }
  void OnReceiveAppMessage(unsigned int cmdid, const ImAppMessage&) override {
    Add("message", static_cast<int>(cmdid));
  }
  void OnAppSessionTimeout() override { Add("timeout", 0); }
  void OnImLoginComplete(int error) override { Add("login", error); }
};

class ImVoipRecorder : public ZarnImVoipCallback, public ImEventLog {
 public:
  void OnCreateImVoipRoom(int error, unsigned long roomid, const std::string& groupid) override {
    Add("create", error, std::to_string(roomid) + "/" + groupid);
  }
  void OnReceiveZarnVoipNotify(unsigned long roomid, const std::string& groupid,
                               const std::string& from, bool valid) override {
    Add("notify", valid ? 1 : 0, std::to_string(roomid) + "/" + groupid + "/" + from);
  }
  void OnHandupVoipComplete(int error, const std::string& binder) override {
    Add("hangup", error, binder);
  }
  void OnInviteVoipComplete(int error, const std::string& groupid,
                            const std::string& invited) override {
    Add("invite", error, groupid + "/" + invited);
  }
  void OnVoipHanguped(const std::string& from, const std::string& openid,
                      const std::string& groupid, int type) override {
    Add("hanguped", type, from + "/" + openid + "/" + groupid);
  }
};

}  // namespace zarn_test

#endif  // TESTS_SUPPORT_IM_CALLBACK_RECORDER_H_
