#ifndef ZARNDEV_QORV_CALLABLE_H_
#define ZARNDEV_QORV_CALLABLE_H_

#include "zarndev/qorv/any.h"

namespace qorv {

// The continuation interface through which a promise calls what `then` or `fail` installed.
// Called on the executor thread of the chain while the step holds the chain head's mutex.
class callable {
 public:
  virtual ~callable() = default;
  // Calls the continuation with the elements of `value`; returns its packed result.
  virtual any call(any& value) = 0;
  // Offers `rejection`; true when the continuation took it, its packed result then in `result`.
  virtual bool reject_call(any& result, any& rejection) = 0;
};

}  // namespace qorv

#endif  // ZARNDEV_QORV_CALLABLE_H_
