#ifndef ZARNDEV_QORV_CANCEL_EXCEPTION_H_
#define ZARNDEV_QORV_CANCEL_EXCEPTION_H_

#include <exception>

namespace qorv {

// The rejection value of a cancelled promise, held as std::tuple<qorv::cancel_exception>; it is
// never thrown. Immutable, so any thread may read it.
class cancel_exception : public std::exception {
 public:
  const char* what() const noexcept override { return "promise cancelled"; }
};

}  // namespace qorv

#endif  // ZARNDEV_QORV_CANCEL_EXCEPTION_H_
