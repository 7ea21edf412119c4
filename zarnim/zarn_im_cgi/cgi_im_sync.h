#ifndef ZARNIM_ZARN_IM_CGI_CGI_IM_SYNC_H_
#define ZARNIM_ZARN_IM_CGI_CGI_IM_SYNC_H_

#include <string>

#include "common/zarn_result_codes.h"
#include "zarn_im.pb.h"
#include "zarn_im_api.pb.h"
#include "zarndev/qorv/promise"
#include "zarnim/zarn_im_logic/im_account.h"
#include "zarnim/zarn_im_logic/im_network.h"

// Fetches one page of the account's incremental changes after `params.CurSynckey`, with its
// `SyncSelector` and `Scene`. Returns a promise made on the request executor, resolved once with
// std::tuple<int, ImApiSyncResponse>: 0 and the page, or kZarnImErrNoAccount without account or
// adapter (nothing sent), the transport error, 1 for an unreadable reply or the server's return
// code, each with an empty page. Cancelling it cancels the network task.
//
// The unit keeps nothing between pages: the caller continues with the page's `KeyBuf` (only
// after a page with code 0) and, once it has applied the commands of the page with continue
// flag 0, stores that page's `KeyBuf` with `StoreImSyncKey`.
qorv::promise ZarnImSyncAsync(ImNetwork* network, ImAccount* account,
                              const ImApiSyncParams& params);

// Saves `key` as the account's stored continuation key "kImKeyImSyncKey" (its Base64 text), from
// which the next sync run starts. Call it only after the commands of the page that brought the
// key are applied, so that a crash in between fetches that page again instead of skipping it.
// False, saving nothing, when the contact store started afresh since the run that took the key
// began at store generation `generation` (`ImAccount::StoreGeneration`), and when the account
// file could not be saved (it then keeps the key it held).
bool StoreImSyncKey(ImAccount* account, unsigned long generation, const std::string& key);

// Moves the commands of an init or sync response, in order, to the page handed to the caller,
// their bodies without a copy.
void AppendImCmdList(google::protobuf::RepeatedPtrField<zarn::CmdItem>* from,
                     google::protobuf::RepeatedPtrField<ImApiCmdItem>* to);

#endif  // ZARNIM_ZARN_IM_CGI_CGI_IM_SYNC_H_
