#ifndef ZARNIM_ZARN_IM_CGI_CGI_IM_INIT_H_
#define ZARNIM_ZARN_IM_CGI_CGI_IM_INIT_H_

#include "common/zarn_result_codes.h"
#include "zarn_im_api.pb.h"
#include "zarndev/qorv/promise"
#include "zarnim/zarn_im_logic/im_account.h"
#include "zarnim/zarn_im_logic/im_network.h"

// Fetches one page of the initial contact download of the account, continuing from the keys in
// `params` (`SyncKey`, `MaxSyncKey`; both empty for the first page of a run). Returns a promise
// made on the request executor, resolved once with std::tuple<int, ImApiInitResponse>: 0 and the
// page, or kZarnImErrNoAccount without account or adapter (nothing sent), the transport error, 1
// for an unreadable reply or the server's return code, each with an empty page. Cancelling it
// cancels the network task.
//
// The unit keeps nothing between pages: the caller keeps the keys of its own run, takes the next
// page's from the page's `CurrentSynckey` and `MaxSynckey` (only after a page with code 0), and
// stores the last page's `MaxSynckey` with `StoreImSyncKey` (cgi_im_sync.h) once it has applied
// that page's commands. So runs of different application ids, or a run after a new login, never
// continue from each other's keys.
qorv::promise ZarnImInitAsync(ImNetwork* network, ImAccount* account, const ImInitParams& params);

#endif  // ZARNIM_ZARN_IM_CGI_CGI_IM_INIT_H_
