#ifndef ZARNDEV_QORV_XSIGNAL_H_
#define ZARNDEV_QORV_XSIGNAL_H_

#include <type_traits>

#include "zarndev/qorv/function.h"
#include "zarndev/qorv/signal_base.h"
#include "zarndev/qorv/trackable.h"

namespace qorv {

template <class Sig>
class xsignal;

// A signal whose slots are member functions of their owners, called newest first. Slots may
// disconnect themselves or others, connect new slots and destroy the signal while it emits; an
// emission started from inside a slot of the same signal is dropped. Being trackable, a signal
// can itself be connected as a slot (its `emit`) and is then disconnected when it dies.
// Thread rule: connect, disconnect and emit on any thread, also during an emission on another;
// a disconnection outside a slot returns once the emissions of other threads have ended, so a
// slot must not wait for a thread that disconnects from its signal. The signal is destroyed only
// once no other thread uses it.
template <class... Args>
class xsignal<void(Args...)> : public signal_base, public trackable {
 public:
  xsignal() = default;

  using signal_base::disconnect;
  // Removes every connection of this bound call (see `bind_call`).
  void disconnect(const function<void(Args...)>& call) { disconnect_record(call); }

  // Connects `member` of `owner`; allowed during an emission, which does not call it. An owner
  // that derives from `trackable` is tracked, whichever class declares `member`.
  template <class Owner, class Mfn>
  void connect(Owner* owner, Mfn member) {
    connect_record(function<void(Args...)>(owner, member), tracker_of(owner));
  }

  // Calls every live slot with its own copies of the arguments. A slot must not throw: the
  // exception leaves the emission and the remaining slots are not called.
  void emit(Args... args) {
    const emission running(this);
    for (const slot_node& node : running) {
      if (!node.removed) function<void(Args...)>::call(node.fn, args...);
    }
  }

 private:
  template <class Owner>
  static trackable* tracker_of(Owner* owner) {
    if constexpr (std::is_base_of<trackable, Owner>::value) {
      return const_cast<std::remove_cv_t<Owner>*>(owner);
    } else {
      return nullptr;
    }
  }
};

}  // namespace qorv

#endif  // ZARNDEV_QORV_XSIGNAL_H_
