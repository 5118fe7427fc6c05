#include "engine/engine_internals.h"

#include <gtest/gtest.h>

namespace vmr::data {
namespace {

// The tests run against the library the program ships with: the one whose
// connection layout the engine sources rely on.
TEST(EngineInternals, TheLoadedLibraryIsTheOneTheCastsAssume) {
  Status checked = check_engine_library();
  EXPECT_TRUE(checked.ok()) << checked.message();
  EXPECT_STREQ(duckdb_library_version(), kRequiredDuckdbVersion);
}

}  // namespace
}  // namespace vmr::data
