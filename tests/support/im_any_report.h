#ifndef TESTS_SUPPORT_IM_ANY_REPORT_H_
#define TESTS_SUPPORT_IM_ANY_REPORT_H_

#include <chrono>
#include <cstddef>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/event_log.h"
#include "zarn_im_interface/zarn_im_interface.h"

namespace zarn_test {

// Hears every report of the IM core object or a full facade, as its operation's name and its
// code where it has one ("alias -422"), with the text it carried where a test looks at it and the
// thread it came on. Any thread.
class ImAnyReport : public ZarnImCallback {
 public:
  void OnReceiveAppResponse(unsigned int, int error, const ImAppResponse* response) override {
    Add("response", error, response != nullptr ? response->body() : "");
  }
  void OnReceiveAppMessage(unsigned int, const ImAppMessage&) override { Add("message"); }
  void OnReceiveCertainMessage(unsigned int, const ParsedImAppMessage&) override { Add("certain"); }
  void OnAppSessionTimeout() override { Add("session-timeout"); }
  void OnImLoginComplete(int error) override { Add("login", error); }
  void OnLogoutComplete(int error) override { Add("logout", error); }
  void OnGetThingTicket(int error, const std::string&, unsigned int) override {
    Add("ticket", error);
  }
  void OnGetPublicAccountQrCode(int error, const std::string& path, unsigned int) override {
    Add("qrcode", error, path);
  }
  void OnThingTicketAndQrCodeTimeout() override { Add("ticket-timeout"); }
  void OnCreateImVoipRoom(int error, unsigned long roomid, const std::string& groupid) override {
    Add("create-room", error, std::to_string(roomid) + "/" + groupid);
  }
  void OnReceiveZarnVoipNotify(unsigned long roomid, const std::string& groupid,
                               const std::string& from, bool valid) override {
    Add("voip-notify", 0,
        std::to_string(roomid) + "/" + groupid + "/" + from + "/" + (valid ? "valid" : "invalid"));
  }
  void OnReceiveZarnThirdNotify(unsigned int, const std::string&) override { Add("third"); }
  void OnHandupVoipComplete(int error, const std::string& binder) override {
    Add("hangup", error, binder);
  }
  void OnSendMsgResult(int error, const std::string& id) override { Add("send", error, id); }
  void OnAvatarUpdate(int error, const std::string& url) override { Add("avatar", error, url); }
  void OnNicknameUpdate(int error, const std::string& nickname) override {
    Add("nickname", error, nickname);
  }
  void OnUpdateContactAlias(int error, const std::string& id, const std::string& alias) override {
    Add("alias", error, id + "/" + alias);
  }
  void OnContactVerifyRequestUpdate(const std::string&, const std::string&) override {
    Add("verify");
  }
  void OnHandleContactVerifyRequestComplete(const std::string& id, int error) override {
    Add("verify-done", error, id);
  }
  void OnInitContactsComplete(int error) override { Add("init-contacts", error); }
  void OnContactUpdate(int type, const std::string&, const std::string&) override {
    Add("contact", type);
  }
  void OnContactsCleared() override { Add("cleared"); }
  void OnInviteVoipComplete(int error, const std::string& groupid,
                            const std::string& invited) override {
    Add("invite", error, groupid + "/" + invited);
  }
  void OnVoipHanguped(const std::string&, const std::string&, const std::string&, int) override {
    Add("hanguped");
  }

  // "<kind> <code>" of each report, in order.
  std::vector<std::string> Events() const {
    std::vector<std::string> events;
    for (const Report& report : log_.Events()) events.push_back(report.event);
    return events;
  }
  // The text the `index`-th report carried.
  std::string Text(std::size_t index) const { return log_.Events().at(index).text; }
  // The thread the `index`-th report came on.
  std::thread::id Thread(std::size_t index) const { return log_.Events().at(index).thread; }
  bool WaitForCount(std::size_t count,
                    std::chrono::milliseconds timeout = EventLog<Report>::kWait) const {
    return log_.WaitForSize(count, timeout);
  }
  void Clear() { log_.Clear(); }

 protected:
  // A test's own reaction to a report of `kind`, on the report's thread once it is recorded;
  // none by default.
  virtual void After(const std::string& /*kind*/) {}

 private:
  struct Report {
    std::string event;
    std::string text;
    std::thread::id thread;
  };
  void Add(const std::string& kind, int code = 0, std::string text = "") {
    log_.Add({kind + " " + std::to_string(code), std::move(text), std::this_thread::get_id()});
    After(kind);
  }
  EventLog<Report> log_;
};

}  // namespace zarn_test

#endif  // TESTS_SUPPORT_IM_ANY_REPORT_H_
