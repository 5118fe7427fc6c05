// Log lines of the HTTP front and the access configuration: one line each on
// standard error, "vmr-data: <message>".
#pragma once

#include <string_view>

namespace vmr::data {

void front_log(std::string_view message);

}  // namespace vmr::data
