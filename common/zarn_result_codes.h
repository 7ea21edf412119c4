#ifndef COMMON_ZARN_RESULT_CODES_H_
#define COMMON_ZARN_RESULT_CODES_H_

// Local result codes: failures that never reached the server, reported in the same `int` as the
// network library's transport errors and the server's return codes. Each half has its own range
// so that a code says where it came from; the application-facing callbacks list the ones they
// can carry.

// Device half: -301 to -399.
// The IoT binding has no device signature.
constexpr int kZarnDevErrNoSignature = -301;
// The device signature decodes to nothing.
constexpr int kZarnDevErrEmptySignature = -302;
// The random source gave no client random key: sending a predictable key would weaken the
// session, so nothing is sent.
constexpr int kZarnDevErrNoRandomKey = -303;
// A login reported success but the account does not say it is logged in.
constexpr int kZarnDevErrNotLoggedIn = -304;
// No device looper could be started: a login or logout then has no executor to report on, and
// an `Init` starts nothing.
constexpr int kZarnDevErrNoLooper = -305;
// A login or logout request that never reached the network library (the adapter has no network
// object): no reply will come, so the request ends with this code at once.
constexpr int kZarnDevErrNotSent = -306;
// `Init` found the work directory locked by another process: nothing was started or changed.
constexpr int kZarnDevErrWorkDirBusy = -307;
// `Init` found the work directory's lock file or "dev_account.ini" there but could not open or
// read it now (out of descriptors or memory, an I/O error, no permission): nothing was started
// or changed, and a later `Init` finds the file as it was.
constexpr int kZarnDevErrAccountUnavailable = -308;
// An operation stopped part way for lack of memory (or on another exception of a library below):
// `Init` has undone what it did and started nothing, so that a later `Init` starts completely; a
// login or logout reports it.
constexpr int kZarnDevErrNoMemory = -309;
// An operation with a report called while the device half is not started (before `Init`, after
// one that failed, after `Uninit`): nothing was sent, and this report, made on the device looper
// after the call has returned, is the only one the call gets.
constexpr int kZarnDevErrNotStarted = -310;

// IM half: -401 to -499.
// A request that never reached the network library (the adapter has no network object, the
// library refused it, or its body is longer than the request descriptor can carry): no response
// will come, so the request resolves with this code at once.
constexpr int kZarnImErrNotSent = -401;
// The random source gave no client random key for the login: nothing is sent.
constexpr int kZarnImErrNoRandomKey = -402;
// A file to upload of 2 GiB or more: its size and offsets do not fit the upload request's
// 32-bit fields, so nothing of it is sent.
constexpr int kZarnImErrFileTooLarge = -410;
// The public account's QR code came but its file in the cache directory could not be written:
// the application gets no path to a missing or stale image.
constexpr int kZarnImErrWriteFile = -411;
// An upload the server does not take to a stored picture: it keeps asking to resend without
// taking it further, takes it forward so little that it would need more chunks than its size
// allows, or has the whole file but names no picture. It is given up.
constexpr int kZarnImErrUploadStalled = -412;
// An init or sync run ended on pages that asked for more but brought nothing, left the key where
// it was or took it back to a key the run had been at, on a continue flag that means neither
// "more" nor "done", or at the ceiling of pages a run takes.
constexpr int kZarnImErrNoProgress = -413;
// An init or sync page whose contacts or friend requests could not all be written to the open
// contact database: the run ends without storing its key, so the page is fetched again.
constexpr int kZarnImErrNotStored = -414;
// `Init` found the id's cache directory locked by another process, or started by another core
// object of this process (one made by a second `CreateImAppInterface` for the id, or the same
// directory under another spelling): nothing was started or changed.
constexpr int kZarnImErrWorkDirBusy = -415;
// `Init` found the cache directory's lock file or "im_account.ini" there but could not open or
// read it now: nothing was started or changed, and a later `Init` finds the file as it was.
constexpr int kZarnImErrAccountUnavailable = -416;
// `Init` was given a data path too long for the id's contact database: SQLite opens no database
// whose journal's path would exceed its limit on a path. Nothing was started or created.
constexpr int kZarnImErrWorkDirTooLong = -417;
// The IM looper threads (or the support library's default executor) could not be started: the
// `Init` starts nothing.
constexpr int kZarnImErrNoLooper = -420;
// An operation stopped part way for lack of memory (or on another exception of a library below):
// `Init` has undone what it did and started nothing, so that a later `Init` starts completely; an
// operation with a report reports it.
constexpr int kZarnImErrNoMemory = -421;
// An operation with a report called while the IM core object is not started (before `Init`,
// after one that failed, after `Uninit`): nothing was sent, and this report, made on the IM
// request looper after the call has returned, is the only one the call gets. Never the report of
// an operation accepted before the stop: a stop ends those with their own report or none.
constexpr int kZarnImErrNotStarted = -422;

// IM codes outside the range, whose values callers and applications already know.
// A login without account, or an init or sync request without account or network adapter:
// nothing is sent.
constexpr int kZarnImErrNoAccount = -1;
// A file to upload whose size or chunk cannot be read: nothing is sent.
constexpr int kZarnImErrReadFile = -9;

#endif  // COMMON_ZARN_RESULT_CODES_H_
