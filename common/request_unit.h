#ifndef COMMON_REQUEST_UNIT_H_
#define COMMON_REQUEST_UNIT_H_

// The skeleton that the request layers and request units of both halves share. A request layer
// sends a protobuf request through its network adapter and resolves a promise made without
// executor with (std::shared_ptr<Resp> or null, int error): `parse_reply` turns the adapter's
// bytes into the response, `send_async` makes that promise (`send_raw_async` keeps them unparsed).
// A request unit builds the request, hands the layer's promise to `answer_request` and supplies
// only its own handler. The log lines carry the tag of the source file that instantiates the
// template.

#include <climits>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "common/reply_guard.h"
#include "common/task_table.h"
#include "zarndev/qorv/promise"
#include "zarndev/qorv/zarn_log.h"

namespace zarn_common {

// The code of a response whose bytes do not parse.
constexpr int kUnreadableResponse = 1;

// Encodes `request` into `body`. False, logged at level 4 under `name`, when it cannot be
// encoded (past the 2 GiB a message may have): it must not go out as an empty body.
template <typename Message>
bool serialize_request(const Message& request, const char* name, std::string* body) {
  if (request.SerializeToString(body)) return true;
  VEXO_LOG(4, "%_: %_ bytes cannot be serialised, nothing sent", name, request.ByteSizeLong());
  return false;
}

namespace detail {

// A response function that hands `reply` the library's error, or the response that
// `read(Resp*, data, length)` made of the bytes (`kUnreadableResponse` when it returns false, or
// when there is no memory to read them: the reply cannot be handled either way).
// `reply` is kept as it is, not wrapped in a function object of its own.
template <typename Resp, typename Reply, typename Read>
ResponseFunction read_reply(Reply&& reply, Read read) {
  return [reply = std::forward<Reply>(reply), read](int errcode, const char* data,
                                                    unsigned int length) mutable {
    if (errcode != 0) {
      reply(nullptr, errcode);
      return;
    }
    std::optional<Resp> response;
    try {
      response.emplace();
      if (!read(&*response, data, length)) response.reset();
    } catch (const std::bad_alloc&) {
      response.reset();
    }
    if (response.has_value()) {
      reply(&*response, 0);
    } else {
      reply(nullptr, kUnreadableResponse);
    }
  };
}

}  // namespace detail

// The response function of a typed request: `reply` (void(Resp*, int)) gets the parsed response
// and 0, null and the library's error, or null and `kUnreadableResponse`. The response lives
// only during the call, and `reply` may take from it; the bytes are parsed in place.
template <typename Resp, typename Reply>
ResponseFunction parse_reply(Reply&& reply) {
  return detail::read_reply<Resp>(std::forward<Reply>(reply),
                                  [](Resp* response, const char* data, unsigned int length) {
                                    // Past 2 GiB the length turns negative on its way to the
                                    // parser, which stops the process on it.
                                    return length <= static_cast<unsigned int>(INT_MAX) &&
                                           response->ParseFromArray(data, static_cast<int>(length));
                                  });
}

namespace detail {

// The tail both async senders share: the task id written out, an unsent request resolved at
// once with `unsent` when given, else the cancel hook on the task.
template <typename Resp, typename Cancel>
void after_send(qorv::deferred& d, unsigned int id, Cancel cancel, unsigned int* taskid,
                std::optional<int> unsent) {
  if (taskid != nullptr) *taskid = id;
  if (id == 0 && unsent.has_value()) {
    d.resolve(std::shared_ptr<Resp>(), *unsent);
    return;
  }
  d.on_cancel([cancel = std::move(cancel), id] { cancel(id); });
}

}  // namespace detail

// Resolves a request's promise `d` with (the response `make()` gives, `code`); a reply that
// there is no memory to keep ends the request as one that cannot be read, a value that settles
// without memory.
template <typename Resp, typename Make>
void resolve_reply(qorv::deferred& d, int code, Make make) {
  try {
    d.resolve(make(), code);
    return;
  } catch (const std::bad_alloc&) {
  }
  d.resolve(std::shared_ptr<Resp>(), kUnreadableResponse);
}

// Makes a promise without executor, so its body runs at once, and sends with `send(reply)`, which
// returns the task id; `reply` is a callable of (Resp*, int), handed on by value. The promise
// resolves once with (the response, moved out of the one `reply` got, or null, int code) and
// never rejects by itself; its cancel hook is `cancel(task id)`. The task id is written through
// `taskid` (when not null) before the call returns. Task id 0 means nothing was sent, so no
// response will come: with `unsent` given the promise then resolves at once with (null, *unsent)
// instead of staying pending until it is cancelled.
template <typename Resp, typename Send, typename Cancel>
qorv::promise send_async(Send&& send, Cancel cancel, unsigned int* taskid = nullptr,
                         std::optional<int> unsent = std::nullopt) {
  return qorv::make_promise([&](qorv::deferred d) {
    const unsigned int id = std::forward<Send>(send)([d](Resp* response, int code) mutable {
      resolve_reply<Resp>(d, code, [response] {
        return response != nullptr ? std::make_shared<Resp>(std::move(*response))
                                   : std::shared_ptr<Resp>();
      });
    });
    detail::after_send<Resp>(d, id, std::move(cancel), taskid, unsent);
  });
}

// As `send_async` for an application's raw request: `send(ResponseFunction)` gets the
// function of the reply bytes. The response is built where the promise keeps it, so the bytes
// are copied once, from the library's buffer into the body, and the response never.
template <typename Resp, typename Send, typename Cancel>
qorv::promise send_raw_async(Send&& send, Cancel cancel, unsigned int* taskid = nullptr,
                             std::optional<int> unsent = std::nullopt) {
  return qorv::make_promise([&](qorv::deferred d) {
    const unsigned int id =
        std::forward<Send>(send)([d](int errcode, const char* data, unsigned int length) mutable {
          if (errcode != 0) {
            d.resolve(std::shared_ptr<Resp>(), errcode);
            return;
          }
          // The body is there also when no bytes came, as for any other answered request.
          resolve_reply<Resp>(d, 0, [data, length] {
            auto response = std::make_shared<Resp>();
            std::string* body = response->mutable_body();
            if (data != nullptr) body->assign(data, length);
            return response;
          });
        });
    detail::after_send<Resp>(d, id, std::move(cancel), taskid, unsent);
  });
}

// Where a response keeps its base response (`Ret`, `ErrMsg`): field 1, which the schemas name
// `BaseResponse`, `Baseresponse` or `BaseResp`. Specialise it for a response that differs.
template <typename Resp, typename = void>
struct BaseResponseOf {
  static const auto& Get(const Resp& response) { return response.baseresp(); }
};

template <typename Resp>
struct BaseResponseOf<Resp, std::void_t<decltype(std::declval<const Resp&>().baseresponse())>> {
  static const auto& Get(const Resp& response) { return response.baseresponse(); }
};

// Whether a unit's reply log names the return code beside the error message; a unit whose log
// shows only the message specialises it as false.
template <typename Resp>
struct LogsReturnCode : std::true_type {};

namespace detail {

template <typename Resp, typename Handle>
void answer_request(qorv::deferred& d, qorv::promise& inner, Handle handle, const char* file,
                    int line) {
  using Result = std::invoke_result_t<Handle&, int, Resp*>;
  // The unit's end as one that cannot be read, made now, while the request is accepted: a reply
  // that there is no memory to handle, or to settle with, ends the unit with it, which needs no
  // memory then. The unit's caller (a run, a queue, a report) never waits for an end that a
  // shortage lost.
  struct Reserved {
    ReplyGuard guard;
    qorv::any failed;
  };
  auto reserved = std::make_shared<Reserved>();
  Result failed{};
  std::get<0>(failed) = kUnreadableResponse;
  reserved->failed = std::move(failed);
  std::shared_ptr<ReplyGuard> guard(reserved, &reserved->guard);
  // The cancel hook before the handler: a handler in place without it would run on a reply that
  // came after the owner's cancel had returned.
  cancel_inner_on_cancel(d, std::move(guard), inner);
  inner.then([d, reserved, handle = std::move(handle), file, line](std::shared_ptr<Resp> resp,
                                                                   int error) mutable {
    std::optional<Result> value;
    const bool answered = reserved->guard.Answer([&] {
      try {
        VEXO_LOG_PREFIXED_AT(1, file, line, "get resp: ", "error = %_", error);
        int code = error;
        if (resp != nullptr) {
          const auto& base = BaseResponseOf<Resp>::Get(*resp);
          if constexpr (LogsReturnCode<Resp>::value) {
            VEXO_LOG_AT(1, file, line, "ret = %_, errmsg = %_", base.ret(), base.errmsg());
          } else {
            VEXO_LOG_AT(1, file, line, "errmsg = %_", base.errmsg());
          }
          if (error == 0) code = base.ret();
        }
        value.emplace(handle(code, resp.get()));
      } catch (const std::bad_alloc&) {
        VEXO_LOG_PREFIXED_AT(4, file, line, "get resp: ", "no memory to handle the reply");
      }
    });
    if (!answered) return;
    // Outside the guard: a cancel holds this promise's lock while it takes the guard.
    if (value.has_value()) {
      try {
        std::apply([&d](auto&... results) { d.resolve(std::move(results)...); }, *value);
        return;
      } catch (const std::bad_alloc&) {
      }
    }
    d.resolve_value(std::move(reserved->failed));
  });
}

}  // namespace detail

// The reply half of a request unit. Once the request layer's promise `inner` resolves with
// (std::shared_ptr<Resp> or null, int error), logs the reply, takes the code (the error, else the
// `Ret` of the response's base response) and runs `handle(int code, Resp* or null)` under a
// reply guard; the response is the unit's alone, so `handle` may take from it. The std::tuple
// `handle` returns (the code first, then the unit's results) resolves `d` outside the guard.
// Cancelling `d` cancels `inner` unless the reply was handled: once the cancel has returned,
// `handle` has finished or will never run. The reply lines are the unit's own: they read as
// written at `file` and `line`, the unit's call unless it hands on its caller's.
// Throws std::bad_alloc when the unit cannot be made; `inner` is then cancelled and `handle`
// never runs, since the unit's owner, which never had the unit to cancel, may free what `handle`
// writes at once.
template <typename Resp, typename Handle>
void answer_request(qorv::deferred d, qorv::promise inner, Handle handle,
                    const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  try {
    detail::answer_request<Resp>(d, inner, std::move(handle), file, line);
  } catch (...) {
    try {
      inner.cancel();
    } catch (...) {
      // The reply then resolves a promise with no handler: it writes nothing.
    }
    throw;
  }
}

}  // namespace zarn_common

#endif  // COMMON_REQUEST_UNIT_H_
