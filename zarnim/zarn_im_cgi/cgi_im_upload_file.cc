#include "zarnim/zarn_im_cgi/cgi_im_upload_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <limits>
#include <memory>
#include <tuple>
#include <utility>

#include "common/request_unit.h"
#include "common/zarn_open_file.h"
#include "common/zarn_result_codes.h"
#include "qorv/file_util.h"
#include "zarn_im.pb.h"
#include "zarn_im_api.pb.h"
#include "zarndev/qorv/zarn_log.h"
#include "zarnim/zarn_im_cgi/im_cgi_base.h"
#include "zarnim/zarn_im_logic/im_manager.h"

namespace {

using File = std::unique_ptr<FILE, int (*)(FILE*)>;

// A size the request's 32-bit fields can carry.
bool FitsUpload(long size) { return size <= std::numeric_limits<std::int32_t>::max(); }

// The file at `path` opened for reading, with its size, when it is a regular file; null
// otherwise. A FIFO or a device put in the file's place must not block the looper that reads
// it, so the type is checked on the opened descriptor, which was opened without blocking.
File OpenRegular(const std::string& path, long* size) {
  File file(nullptr, &std::fclose);
  const int fd = ZarnOpenFile(path, O_RDONLY | O_NONBLOCK);
  if (fd < 0) return file;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return file;
  }
  file.reset(::fdopen(fd, "rb"));
  if (file == nullptr) {
    ::close(fd);
    return file;
  }
  *size = static_cast<long>(st.st_size);
  return file;
}

// Reads exactly `length` bytes at `pos`; false when the file cannot be positioned there or ends
// before.
bool ReadChunk(FILE* file, std::uint32_t pos, std::uint32_t length, std::string* data) {
  if (std::fseek(file, static_cast<long>(pos), SEEK_SET) != 0) return false;
  data->resize(length);
  return std::fread(&(*data)[0], 1, length, file) == length;
}

}  // namespace

int setUploadFileParams(const std::string& path, std::uint8_t headimg_type, IMFileInfo_t* info) {
  long size = -1;
  const File file = OpenRegular(path, &size);
  if (file == nullptr) {
    VEXO_LOG(4, "Get file size error:%0", path);
    return kZarnImErrReadFile;
  }
  if (!FitsUpload(size)) {
    VEXO_LOG(4, "File too large to upload: %_ bytes", size);
    return kZarnImErrFileTooLarge;
  }
  // The digest of the very file that was checked, not of what the path names by now.
  std::string hash;
  {
    const ZarnStdDescriptorsHeld held;
    hash = qorv::calculateFileMd5("/proc/self/fd/" + std::to_string(::fileno(file.get())));
  }
  if (hash.empty()) {
    VEXO_LOG(4, "Read data error:%0", path);
    return kZarnImErrReadFile;
  }
  *info = IMFileInfo_t{static_cast<std::int32_t>(size), 0, headimg_type, hash, path};
  return 0;
}

qorv::promise ZarnImUploadFileAsync(ImNetwork* network, ImAccount* account,
                                    const IMFileInfo_t& file) {
  return qorv::make_promise(get_im_executor(), [network, account, file](qorv::deferred d) {
    VEXO_LOG(1, "totalLen=%_, startPos=%_, headimgType=%2, imghash=%3", file.totalLen,
             file.startPos, static_cast<unsigned int>(file.headimgType), file.imghash);
    // The file is measured again: one that has grown past what the fields carry, or a size
    // that wrapped when it was stored, must not go out as a shorter file.
    long size = -1;
    const File opened = OpenRegular(file.filePath, &size);
    if (!FitsUpload(size)) {
      VEXO_LOG(4, "File too large to upload: %_ bytes", size);
      d.resolve(kZarnImErrFileTooLarge, ImUploadFileResponseData());
      return;
    }
    const std::uint32_t remaining = static_cast<std::uint32_t>(file.totalLen) - file.startPos;
    const std::uint32_t length = remaining > kImUploadChunkSize ? kImUploadChunkSize : remaining;
    std::string data;
    if (file.totalLen < 0 || opened == nullptr ||
        !ReadChunk(opened.get(), file.startPos, length, &data)) {
      VEXO_LOG(4, "Read data error:%0", file.startPos);
      d.resolve(kZarnImErrReadFile, ImUploadFileResponseData());
      return;
    }
    zarn::ImUploadFileRequest request;
    request.set_filetype(file.headimgType);
    request.set_totallen(static_cast<std::uint32_t>(file.totalLen));
    request.set_startpos(file.startPos);
    request.set_data(std::move(data));
    request.set_hash(file.imghash);
    zarn_common::answer_request<zarn::ImUploadFileResponse>(
        d, ImSendRequestAsync(network, account, request),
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
