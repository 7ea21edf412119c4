#ifndef QORV_BASE64_H_
#define QORV_BASE64_H_

#include <string>

namespace qorv {

// Base64 of RFC 4648 with padding. Decoding text that is not valid Base64 gives "".
class Base64 {
 public:
  std::string encode(const std::string& bytes) const;
  std::string decode(const std::string& text) const;
};

std::string base64_encode(const std::string& bytes);
std::string base64_decode(const std::string& text);

}  // namespace qorv

#endif  // QORV_BASE64_H_
