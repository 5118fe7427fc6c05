// Helpers shared by the identity tests: a scratch directory and a runner for
// the system Python used by the cross-checks.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "vmr/identity/keys.h"
#include "vmr/test_support/temp_dir.h"

namespace vmr::identity::testing {

// A fresh directory `dir_` for each test; path(name) is a file in it.
using ScratchDir = test_support::TempDirTest;

// A seed of 32 equal bytes: a fixed key for test device `b`.
inline Seed seed_of(uint8_t b) {
  Seed s;
  s.fill(b);
  return s;
}

// Runs a Python script with Debian's interpreter and answers its standard
// output (line ends trimmed), or fails the test. Isolated mode (-I) keeps
// PYTHONPATH and user site-packages from shadowing the Debian modules the
// cross-checks rely on (python3-mnemonic, python3-nacl, from scripts/setup).
// Standard error is left to the test log, so a warning cannot change the
// answer and a missing module shows up there.
inline std::string run_python(const std::string& script) {
  std::string quoted = "'";
  for (char c : script) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  const std::string cmd = std::string(VMR_SYSTEM_PYTHON) + " -I -c " + quoted;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) {
    ADD_FAILURE() << "cannot run " << VMR_SYSTEM_PYTHON;
    return {};
  }
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  EXPECT_EQ(rc, 0) << VMR_SYSTEM_PYTHON << " failed (are python3-mnemonic and python3-nacl installed? "
                   << "scripts/setup installs them); output: " << out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace vmr::identity::testing
