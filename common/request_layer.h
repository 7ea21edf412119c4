#ifndef COMMON_REQUEST_LAYER_H_
#define COMMON_REQUEST_LAYER_H_

// The request layer both halves share: a typed request, whose constants its traits give, goes
// out through the half's network adapter and its reply becomes (response or null, int code)
// (see request_unit.h); an application's raw request goes out as the application made it and
// its reply bytes come back unparsed. Sends run on the caller's thread, replies on the network
// library's. Each log line reads as written by the half's entry function, at its call of the
// layer.

#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "common/request_info.h"
#include "common/request_unit.h"
#include "common/task_table.h"
#include "zarn_network/zarn_request_info.h"
#include "zarndev/qorv/promise"
#include "zarndev/qorv/zarn_log.h"

namespace zarn_common {

// The path of a request type: its traits' `kCgi`, or none ("") in a half whose typed requests
// have no path.
template <typename Traits, typename = void>
struct RequestCgi {
  static constexpr const char* value = "";
};

template <typename Traits>
struct RequestCgi<Traits, std::void_t<decltype(Traits::kCgi)>> {
  static constexpr const char* value = Traits::kCgi;
};

// What is a half's own in its request layer: its adapter `Network` and that adapter's sends of a
// descriptor and of the application's `AppRequest`, the codes a request that could not be sent
// resolves with at once (none: it waits for its cancel), and the names of its entry functions,
// which its log lines give. `Cancel` is the half's entry function that cancels one task (through
// `CancelRequest`): a promise's cancel hook calls it with the network and the task id alone, so
// that the hook is small enough for std::function to keep without a heap block. A half keeps one
// constant of it; the operations are the same for both. Distinct calls: safe on any thread.
template <typename Network, typename AppRequest, typename AppResponse,
          void (*Cancel)(Network*, unsigned int)>
struct RequestLayer {
  unsigned int (Network::*send)(const ZarnRequestInfo&, ResponseFunction);
  unsigned int (Network::*send_app)(const AppRequest&, ResponseFunction);
  std::optional<int> unsent;
  std::optional<int> app_unsent;
  const char* send_name;
  const char* send_app_name;
  const char* cancel_name;

  // Sends `request` with the constants of `Traits` (`RespType`, `kCmdid`, `kCryptoAlgo`, `kName`
  // and, where the half has paths, `kCgi`); `reply` (void(const RespType*, int)) is called once
  // on the network library's thread (see `parse_reply`). Returns the task id; 0 when nothing was
  // sent, and `reply` is then dropped unrun.
  template <typename Traits, typename Request, typename Reply>
  unsigned int SendRequest(Network* network, const Request& request, Reply&& reply,
                           const char* file = __builtin_FILE(), int line = __builtin_LINE()) const {
    if (network == nullptr) return 0;
    return SendOrNothing(send_name, Traits::kCmdid, file, line, [&] {
      std::string body;
      if (!serialize_request(request, Traits::kName, &body)) return 0U;
      // A typed request has no time-out of its own.
      const unsigned int taskid =
          (network->*send)(make_request_info(Traits::kCmdid, RequestCgi<Traits>::value, body, 0,
                                             Traits::kCryptoAlgo),
                           parse_reply<typename Traits::RespType>(std::forward<Reply>(reply)));
      VEXO_LOG_PREFIXED_AS(1, send_name, file, line,
                           "%@: ", "cgi = %_, taskid = %_, reqbody_len = %_", Traits::kName, taskid,
                           body.size());
      return taskid;
    });
  }

  // Sends as `SendRequest` and returns a promise made without executor, resolved once with
  // (std::shared_ptr<RespType> or null, int code), or at once with (null, `unsent`) when nothing
  // was sent. Cancelling it cancels the network task. `request` is used only during the call.
  template <typename Traits, typename Request>
  qorv::promise SendRequestAsync(Network* network, const Request& request,
                                 const char* file = __builtin_FILE(),
                                 int line = __builtin_LINE()) const {
    return send_async<typename Traits::RespType>(
        [&](auto&& reply) {
          return SendRequest<Traits>(network, request, std::forward<decltype(reply)>(reply), file,
                                     line);
        },
        CancelHook(network), nullptr, unsent);
  }

  // Sends the application's own request; `response` gets the library's error and the reply
  // bytes. Returns the task id, 0 when nothing was sent.
  unsigned int SendAppRequest(Network* network, const AppRequest& request,
                              ResponseFunction response, const char* file = __builtin_FILE(),
                              int line = __builtin_LINE()) const {
    if (network == nullptr) return 0;
    return SendOrNothing(send_app_name, request.cmdid(), file, line, [&] {
      const unsigned int taskid = (network->*send_app)(request, std::move(response));
      VEXO_LOG_PREFIXED_AS(
          1, send_app_name, file, line,
          "%@: ", "taskid = %_, req.cmdid() = %_, req.crypto_algo() = %_, req.body().size() = %_",
          taskid, request.cmdid(), request.crypto_algo(), request.body().size());
      return taskid;
    });
  }

  // Sends as `SendAppRequest` and returns a promise made without executor, resolved once with
  // (std::shared_ptr<AppResponse> whose body is the reply bytes, or null, int code), or at once
  // with (null, `app_unsent`) when nothing was sent. The task id is written through `taskid`
  // (when not null) before the call returns. Cancelling the promise cancels the network task.
  qorv::promise SendAppRequestAsync(Network* network, const AppRequest& request,
                                    unsigned int* taskid, const char* file = __builtin_FILE(),
                                    int line = __builtin_LINE()) const {
    return send_raw_async<AppResponse>(
        [&](ResponseFunction response) {
          return SendAppRequest(network, request, std::move(response), file, line);
        },
        CancelHook(network), taskid, app_unsent);
  }

  // Cancels one network task; its function is never called.
  void CancelRequest(Network* network, unsigned int taskid, const char* file = __builtin_FILE(),
                     int line = __builtin_LINE()) const {
    VEXO_LOG_PREFIXED_AS(1, cancel_name, file, line, "%@: ", "taskid = %_", taskid);
    if (network != nullptr) network->CancelTask(taskid);
  }

 private:
  // Runs `send`, which returns the task id. One that runs out of memory before the library has
  // the request sent nothing (nothing after the library's send needs memory): 0, so that its
  // caller ends it at once instead of waiting for a reply that will not come.
  template <typename Send>
  static unsigned int SendOrNothing(const char* name, unsigned int cmdid, const char* file,
                                    int line, Send&& send) {
    try {
      return send();
    } catch (const std::bad_alloc&) {
      VEXO_LOG_PREFIXED_AS(4, name, file, line,
                           "%@: ", "no memory to send cmdid = %_, nothing sent", cmdid);
      return 0;
    }
  }

  static auto CancelHook(Network* network) {
    return [network](unsigned int taskid) { Cancel(network, taskid); };
  }
};

}  // namespace zarn_common

#endif  // COMMON_REQUEST_LAYER_H_
