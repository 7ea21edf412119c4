#ifndef ZARNIM_ZARN_IM_CGI_CGI_IM_UPLOAD_FILE_H_
#define ZARNIM_ZARN_IM_CGI_CGI_IM_UPLOAD_FILE_H_

#include <cstdint>
#include <string>

#include "common/zarn_result_codes.h"
#include "zarndev/qorv/promise"
#include "zarnim/zarn_im_logic/im_account.h"
#include "zarnim/zarn_im_logic/im_network.h"

// The file of one upload and the position of its next chunk. A plain value: each upload keeps
// its own, so two uploads never mix their files, digests or positions.
struct IMFileInfo_t {
  // Size of the whole file in bytes; -1 when it could not be read.
  std::int32_t totalLen = 0;
  // Offset of the next chunk.
  std::uint32_t startPos = 0;
  // Kind of picture, sent as the request's file type (1 for an avatar).
  std::uint8_t headimgType = 0;
  // Hex MD5 of the whole file.
  std::string imghash;
  std::string filePath;
};

// The most bytes of the file that one chunk carries.
constexpr std::uint32_t kImUploadChunkSize = 65536;

// Describes the file at `path` for an upload from its first byte. Returns 0, kZarnImErrReadFile
// when it is no regular file or cannot be read (a FIFO is never waited on), or
// kZarnImErrFileTooLarge for 2 GiB or more (its size and offsets would not fit the request);
// `info` is left as it was on failure.
int setUploadFileParams(const std::string& path, std::uint8_t headimg_type, IMFileInfo_t* info);

// Sends the chunk of `file` that starts at `file.startPos`: up to kImUploadChunkSize bytes, read
// afresh from the file. Returns a promise made on the request executor, resolved once with
// std::tuple<int, ImUploadFileResponseData>: 0 with the position the server wants next and, once
// the file is complete, the stored picture's URL; or, each with empty data, kZarnImErrReadFile
// when the chunk cannot be read, kZarnImErrFileTooLarge when the file has grown to 2 GiB or
// more (nothing sent in either case), the transport error, 1 for an unreadable reply, or the
// server's return code. Cancelling it cancels the network task. The caller sends the next chunk
// with `startPos` set to the result's `StartPos`, after this promise has settled.
qorv::promise ZarnImUploadFileAsync(ImNetwork* network, ImAccount* account,
                                    const IMFileInfo_t& file);

#endif  // ZARNIM_ZARN_IM_CGI_CGI_IM_UPLOAD_FILE_H_
