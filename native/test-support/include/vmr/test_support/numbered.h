// Names with a number: "k" + std::to_string(i) in a test body makes GCC 12
// warn about an overlapping copy that cannot happen (-Wrestrict); building
// the text by appending does not.
#pragma once

#include <string>
#include <string_view>

namespace vmr::test_support {

inline std::string numbered(std::string_view prefix, long long n) {
  std::string s(prefix);
  s += std::to_string(n);
  return s;
}

}  // namespace vmr::test_support
