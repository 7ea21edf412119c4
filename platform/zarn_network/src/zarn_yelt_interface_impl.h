#ifndef ZARN_NETWORK_SRC_ZARN_YELT_INTERFACE_IMPL_H_
#define ZARN_NETWORK_SRC_ZARN_YELT_INTERFACE_IMPL_H_

#include <mutex>

#include "zarn_network/zarn_yelt_interface.h"

namespace zarn_network {

// The log facility: appends one line per write to the opened file. Any thread; `mutex_` guards
// the descriptor, so a line goes out whole or not at all and never after `Close`.
class ZarnYeltInterfaceImpl final : public ZarnYeltInterface {
 public:
  static ZarnYeltInterfaceImpl& Instance();

  void Open(const char* path, int format, int flags) override;
  void Write(int level, const char* tag, const char* file, int line, const char* function,
             const char* message, unsigned long length) override;
  void Close() override;

 private:
  ZarnYeltInterfaceImpl() = default;
  ~ZarnYeltInterfaceImpl() = delete;  // lives until the process ends: any thread may still log

  void CloseLocked();

  std::mutex mutex_;
  int fd_ = -1;
};

}  // namespace zarn_network

#endif  // ZARN_NETWORK_SRC_ZARN_YELT_INTERFACE_IMPL_H_
