#ifndef ZARN_FAKE_REPLIES_FAKE_REPLIES_H_
#define ZARN_FAKE_REPLIES_FAKE_REPLIES_H_

// Ready-made answers of the network stand-in's fake service (zarn_network/fake_service.h) to the
// SDK's own server requests, so that an application can run both halves against it without the
// wire schema: a device login, an IM login, a contact download and a text message, the
// voice-call room, avatar upload and pushed IoT message that the demo shows, and a pushed friend
// request with the answers to its acceptance: the friend made, or the acceptance refused.
//
// Each Answer* call installs its answers in `zarn_network::FakeService::Instance()` for one
// application id (the device half's is "") until the service's next `Reset`; call it after that
// `Reset` and before the request it answers. Thread rule: that of the fake service, any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#define ZARN_FAKE_REPLIES_EXPORT __attribute__((visibility("default")))

namespace zarn_fake_replies {

// The device half logs in as the account `zarn_id` (what `GetZarnId` then returns): its first
// login, which binds the device, every later one, and its logout succeed.
ZARN_FAKE_REPLIES_EXPORT void AnswerDeviceLogin(const std::string& zarn_id);

// The IM client of `appid` logs in as `uin` with the IM id `im_id`; its profile gives `nickname`.
ZARN_FAKE_REPLIES_EXPORT void AnswerImLogin(const std::string& appid, unsigned long uin,
                                            const std::string& im_id, const std::string& nickname);

// The contact download of `appid` gives one page with the contacts `zarnim_ids`, in order, each
// with its id as nickname.
ZARN_FAKE_REPLIES_EXPORT void AnswerContactDownload(const std::string& appid,
                                                    const std::vector<std::string>& zarnim_ids);

// Every text message that the client of `appid` sends is accepted.
ZARN_FAKE_REPLIES_EXPORT void AnswerTextMessage(const std::string& appid);

// Voice-call rooms of `appid` are created as room `roomid` of the group `groupid`, and hung up.
ZARN_FAKE_REPLIES_EXPORT void AnswerVoipRoom(const std::string& appid, unsigned long roomid,
                                             const std::string& groupid);

// Avatar uploads of `appid` are taken whole, chunk by chunk, and the picture is stored at `url`.
ZARN_FAKE_REPLIES_EXPORT void AnswerAvatarUpload(const std::string& appid, const std::string& url);

// Pushes the IoT message `body`, with the message id `msgid`, to the IM client of `appid` that is
// logged in as `uin`; returns how many network objects it was queued for.
ZARN_FAKE_REPLIES_EXPORT std::size_t PushIotMessage(const std::string& appid, unsigned long uin,
                                                    std::uint64_t msgid, const std::string& body);

// The server pushes to the IM client of `appid`, logged in as `uin`, a friend request from the
// user `zarnim_id` (shown as `nickname`, saying `greeting`) with the ticket that accepting it
// sends back: the notice that starts a sync, and an answer to that sync that carries the request.
// The client stores it and reports `OnContactVerifyRequestUpdate`; `GetAllUnVerifyRequests`
// then lists it. Each sync brings the requests pushed, and the friends accepted, since the
// client's last one, so several may be pushed in a row. Returns how many network objects the notice
// was queued for: 0 when the id is not started.
ZARN_FAKE_REPLIES_EXPORT std::size_t PushFriendRequest(const std::string& appid, unsigned long uin,
                                                       const std::string& zarnim_id,
                                                       const std::string& nickname,
                                                       const std::string& ticket,
                                                       const std::string& greeting);

// Every friend request that the client of `appid` accepts is accepted by the server, which
// makes the two friends: for a request that `PushFriendRequest` pushed, the server also tells
// the client to sync as it answers, and that sync brings the sender as a contact (its id, and the
// nickname pushed), which the client stores and reports with `OnContactUpdate` (type 1), before
// or after it reports the acceptance: the order is not given. The syncs of `appid` are answered
// from then on, as after `PushFriendRequest`. (Refusing a request sends nothing.)
ZARN_FAKE_REPLIES_EXPORT void AnswerFriendAccept(const std::string& appid);

// Every friend request that the client of `appid` accepts is refused by the server for good
// (-2): the client reports `OnHandleContactVerifyRequestComplete` with -2 at the first answer,
// without retries, and forgets the request. It replaces `AnswerFriendAccept`, and the other way
// round.
ZARN_FAKE_REPLIES_EXPORT void AnswerFriendRefusal(const std::string& appid);

}  // namespace zarn_fake_replies

#endif  // ZARN_FAKE_REPLIES_FAKE_REPLIES_H_
