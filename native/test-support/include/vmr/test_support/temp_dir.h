// Scratch directories for tests: made fresh under the system's temporary
// directory and removed, with everything in them, when the owner goes.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace vmr::test_support {

class TempDir {
 public:
  // Makes <temp>/<tag>-XXXXXX; throws std::runtime_error when it cannot.
  explicit TempDir(std::string_view tag = "vmr-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // `rel` below the directory.
  std::string path(std::string_view rel) const;

 private:
  std::string path_;
};

// A fixture whose every test gets a fresh directory, `dir_`.
class TempDirTest : public ::testing::Test {
 protected:
  std::string path(std::string_view rel) const { return tmp_.path(rel); }

  TempDir tmp_;
  const std::string dir_ = tmp_.path();
};

}  // namespace vmr::test_support
