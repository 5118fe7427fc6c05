#include "http/log.h"

#include <cstdio>
#include <string>

namespace vmr::data {

void front_log(std::string_view message) {
  // One fwrite per line so concurrent lines do not interleave.
  std::string line = "vmr-data: ";
  line.append(message);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace vmr::data
