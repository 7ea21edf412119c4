#ifndef QORV_ASYNC_INVOKABLE_H_
#define QORV_ASYNC_INVOKABLE_H_

#include "qorv/function_base.h"

namespace qorv {

// Something a looper runs once.
class invokable {
 public:
  virtual ~invokable();
  virtual void invoke() = 0;
};

// The base of every heap work item posted to a looper. `owner` is the object the item was
// posted for; the looper drops all pending items of one owner at once. Built on any thread,
// owned by the looper from the post on.
class async_invokable : public invokable {
 public:
  async_invokable();
  ~async_invokable() override;

  // The bound-call record of the item, or null when it has none.
  virtual const function_base* func() const = 0;

  const void* owner = nullptr;

 protected:
  void before_invoke();
  void after_invoke();
};

}  // namespace qorv

#endif  // QORV_ASYNC_INVOKABLE_H_
