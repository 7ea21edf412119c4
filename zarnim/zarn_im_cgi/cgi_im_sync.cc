/*
 * Fetches incremental sync pages, saves a continuation key under the account's store generation,
 * and moves reply commands into the caller's page. Both this unit and the init unit hand their
 * commands to AppendImCmdList. StoreImSyncKey is the only step here that writes account state.
 */
#include "zarnim/zarn_im_cgi/cgi_im_sync.h"

#include <tuple>
#include <utility>

#include "common/request_unit.h"
#include "common/zarn_result_codes.h"
#include "qorv/base64.h"
#include "zarndev/qorv/zarn_log.h"
#include "zarnim/zarn_im_cgi/im_cgi_base.h"
#include "zarnim/zarn_im_logic/im_manager.h"

qorv::promise ZarnImSyncAsync(ImNetwork* network, ImAccount* account,
                              const ImApiSyncParams& params) {
  return qorv::make_promise(get_im_executor(), [network, account, params](qorv::deferred d) {
    if (account == nullptr || network == nullptr) {
      d.resolve(kZarnImErrNoAccount, ImApiSyncResponse());
      return;
    }
    zarn::ImSyncRequest request;
    request.set_selector(params.syncselector());
    request.set_keybuf(params.cursynckey());
    request.set_scene(params.scene());
    zarn_common::answer_request<zarn::ImSyncResponse>(
        d, ImSendRequestAsync(network, account, request),
        [](int code, zarn::ImSyncResponse* response) {
          ImApiSyncResponse page;
          if (code == 0 && response != nullptr) {
            page.set_continueflag(response->continueflag());
            // On any error the key stays empty, so a failed page offers nothing to continue from.
            page.set_keybuf(response->keybuf());
            AppendImCmdList(response->mutable_cmdlist(), page.mutable_cmdlist());
            if (page.continueflag() == 0) VEXO_LOG(1, "Sync: complete");
          }
          return std::make_tuple(code, std::move(page));
        });
  });
}

bool StoreImSyncKey(ImAccount* account, unsigned long generation, const std::string& key) {
  if (account == nullptr) return false;
  // Set and Commit run inside WriteForStore, tied to `generation`, and its result is exactly what
  // the caller receives.
  return account->WriteForStore(generation, [account, &key] {
    ImAccount::Commiter commiter(account);
    // The raw key bytes are stored Base64-encoded, so whoever loads the key must decode it.
    account->Set(kImKeyImSyncKey, qorv::base64_encode(key));
    // Committed here too, so that the caller learns whether the key was saved; the Commiter's
    // own commit at the end of the scope does not say.
    return account->Commit();
  });
}

void AppendImCmdList(google::protobuf::RepeatedPtrField<zarn::CmdItem>* from,
                     google::protobuf::RepeatedPtrField<ImApiCmdItem>* to) {
  // Reserving the combined size avoids regrowth while appending. An empty `from` adds nothing and
  // leaves `to` unchanged.
  to->Reserve(to->size() + from->size());
  for (zarn::CmdItem& item : *from) {
    ImApiCmdItem* cmd = to->Add();
    cmd->set_cmdid(item.cmdid());
    // After the move, the source item's cmdbuf holds an unspecified string, so `from` must not be
    // read for bodies afterwards.
    cmd->set_cmdbuf(std::move(*item.mutable_cmdbuf()));
  }
}
