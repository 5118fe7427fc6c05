/*
 * Ties a uniquely named directory to an object's lifetime and builds paths below it by plain
 * joining.
 */
#include "vmr/test_support/temp_dir.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace vmr::test_support {

TempDir::TempDir(std::string_view tag) {
  std::string tmpl = (std::filesystem::temp_directory_path() / std::string(tag)).string() + "-XXXXXX";
  // mkdtemp overwrites the X's in place, so tmpl then holds the real name.
  if (::mkdtemp(tmpl.data()) == nullptr)
    throw std::runtime_error("cannot make " + tmpl + ": " + std::strerror(errno));
  path_ = tmpl;
}

TempDir::~TempDir() {
  // With an error code, a failed removal does not throw from the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::path(std::string_view rel) const {
  std::string p = path_;
  p += '/';
  p += rel;
  return p;
}

}  // namespace vmr::test_support
