// Small text helpers of the HTTP front and the access configuration.
#pragma once

#include <string>
#include <string_view>

namespace vmr::data {

std::string ascii_lower(std::string_view s);
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace vmr::data
