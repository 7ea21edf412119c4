#include "zarnim/zarn_im_cgi/cgi_im_upload_file.h"

#include <cstdio>
#include <limits>
#include <memory>
#include <tuple>
#include <utility>

#include "common/zarn_log.h"
#include "common/zarn_result_codes.h"
#include "qorv/file_util.h"
#include "qorv/request_unit.h"
#include "zarn_im.pb.h"
#include "zarn_im_api.pb.h"
#include "zarnim/zarn_im_cgi/cgi_base.h"
#include "zarnim/zarn_im_logic/im_manager.h"

namespace {

// A size the request's 32-bit fields can carry.
bool FitsUpload(long size) { return size <= std::numeric_limits<std::int32_t>::max(); }

// Reads exactly `length` bytes at `pos`; false when the file cannot be opened or positioned there
// or ends before.
bool ReadChunk(const std::string& path, std::uint32_t pos, std::uint32_t length,
               std::string* data) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (file == nullptr || std::fseek(file.get(), static_cast<long>(pos), SEEK_SET) != 0) {
    return false;
  }
  data->resize(length);
  return std::fread(&(*data)[0], 1, length, file.get()) == length;
}

}  // namespace

int setUploadFileParams(const std::string& path, std::uint8_t headimg_type, IMFileInfo_t* info) {
  const long size = qorv::filesize(path);
  if (size < 0) {
    VEXO_LOG(4, "Get file size error:%0", path);
    return kZarnImErrReadFile;
  }
  if (!FitsUpload(size)) {
    VEXO_LOG(4, "File too large to upload: %_ bytes", size);
    return kZarnImErrFileTooLarge;
  }
  *info = IMFileInfo_t{static_cast<std::int32_t>(size), 0, headimg_type,
                       qorv::calculateFileMd5(path), path};
  return 0;
}

qorv::promise ZarnImUploadFileAsync(ImNetwork* network, ImAccount* account,
                                    const IMFileInfo_t& file) {
  return qorv::make_promise(get_im_executor(), [network, account, file](qorv::deferred d) {
    VEXO_LOG(1, "totalLen=%_, startPos=%_, headimgType=%2, imghash=%3", file.totalLen,
             file.startPos, static_cast<unsigned int>(file.headimgType), file.imghash);
    // The file is measured again: one that has grown past what the fields carry, or a size
    // that wrapped when it was stored, must not go out as a shorter file.
    const long size = qorv::filesize(file.filePath);
    if (!FitsUpload(size)) {
      VEXO_LOG(4, "File too large to upload: %_ bytes", size);
      d.resolve(kZarnImErrFileTooLarge, ImUploadFileResponseData());
      return;
    }
    const std::uint32_t remaining = static_cast<std::uint32_t>(file.totalLen) - file.startPos;
    const std::uint32_t length = remaining > kImUploadChunkSize ? kImUploadChunkSize : remaining;
    std::string data;
    if (file.totalLen < 0 || !ReadChunk(file.filePath, file.startPos, length, &data)) {
      VEXO_LOG(4, "Read data error:%0", file.startPos);
      d.resolve(kZarnImErrReadFile, ImUploadFileResponseData());
      return;
    }
    zarn::ImUploadFileRequest request;
    request.mutable_baserequest()->set_uin(account != nullptr ? account->Get<4>() : 0);
    request.set_filetype(file.headimgType);
    request.set_totallen(static_cast<std::uint32_t>(file.totalLen));
    request.set_startpos(file.startPos);
    request.set_data(std::move(data));
    request.set_hash(file.imghash);
    qorv::answer_request<zarn::ImUploadFileResponse>(
        d, ImSendRequestAsync(network, request),
        [](int code, const zarn::ImUploadFileResponse* response) {
          ImUploadFileResponseData result;
          if (code == 0 && response != nullptr) {
            result.set_startpos(response->startpos());
            result.set_picurl(response->picurl());
            VEXO_LOG(1, "pic_url(%_)", result.picurl());
            VEXO_LOG(1, "start_pos(%_)", result.startpos());
          }
          return std::make_tuple(code, result);
        });
  });
}
