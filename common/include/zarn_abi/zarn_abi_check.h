#ifndef ZARN_ABI_ZARN_ABI_CHECK_H_
#define ZARN_ABI_ZARN_ABI_CHECK_H_

// libzarn.so hands standard library objects across its interface (`std::string`, and the
// `std::vector<std::string>` of `GetAllImContact` and `GetAllUnVerifyRequests`), so an
// application must lay them out as the library does: with libstdc++'s C++11 ABI and without its
// debug-mode containers. A build that differs would link and then corrupt memory at run time;
// it is refused here instead. `_GLIBCXX_ASSERTIONS` adds checks without changing a layout and
// is fine.

// Any libstdc++ header defines its ABI macro when the build did not.
#include <string>

#if defined(_GLIBCXX_DEBUG)
#error "libzarn: _GLIBCXX_DEBUG changes the layout of std::vector, which libzarn.so hands across"
#error "libzarn: build without _GLIBCXX_DEBUG (_GLIBCXX_ASSERTIONS keeps the layout, it is fine)"
#endif

#if defined(__GLIBCXX__) && defined(_GLIBCXX_USE_CXX11_ABI) && !_GLIBCXX_USE_CXX11_ABI
#error "libzarn: _GLIBCXX_USE_CXX11_ABI=0 gives the old std::string; libzarn.so has the C++11 ABI"
#error "libzarn: build without _GLIBCXX_USE_CXX11_ABI=0"
#endif

#endif  // ZARN_ABI_ZARN_ABI_CHECK_H_
