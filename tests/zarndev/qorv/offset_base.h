#ifndef TESTS_ZARNDEV_QORV_OFFSET_BASE_H_
#define TESTS_ZARNDEV_QORV_OFFSET_BASE_H_

namespace zarn_test {

// A first base class with data, so that a second base lies at an offset inside the derived
// object: its address differs from the object's, as bound calls of its members see it.
class OffsetBase {
 public:
  virtual ~OffsetBase() = default;
  int pad = 0;
};

}  // namespace zarn_test

#endif  // TESTS_ZARNDEV_QORV_OFFSET_BASE_H_
