#ifndef TESTS_SUPPORT_ACCOUNT_COPY_H_
#define TESTS_SUPPORT_ACCOUNT_COPY_H_

#include <string>

namespace zarn_test {

// The value of `key` in the account file `file` ("" when absent), read from a private copy:
// opening the file itself would clear the temporaries of a commit the library may be making
// at that moment and fail it.
std::string AccountValue(const std::string& file, const std::string& key);

}  // namespace zarn_test

#endif  // TESTS_SUPPORT_ACCOUNT_COPY_H_
