#ifndef ZARNDEV_QORV_SLOT_TRACKER_H_
#define ZARNDEV_QORV_SLOT_TRACKER_H_

namespace qorv {

// Something that holds slot connections and drops all of one owner's on request; a trackable
// owner calls it from its destructor. Same thread rule as the signal it is.
class slot_tracker {
 public:
  virtual ~slot_tracker() = default;
  virtual void disconnect(const void* owner) = 0;
};

}  // namespace qorv

#endif  // ZARNDEV_QORV_SLOT_TRACKER_H_
