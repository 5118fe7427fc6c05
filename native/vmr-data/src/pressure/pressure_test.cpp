// Classes of engine errors; the watchdog on a live connection is tested in
// engine/query_watchdog_test.cpp.
#include <gtest/gtest.h>

#include "pressure/watchdog.h"

namespace vmr::data {
namespace {

// The cases also pin the order of the rules: "out of memory after interrupt" matches both pressure
// and time-out, and pressure must win because it is tested first. "could not write to the
// temporary directory" lacks the word "size", so it stays Other, as does an empty text.
TEST(ClassifyDbError, Classes) {
  const std::pair<const char*, DbErrorClass> cases[] = {
      {"OUT OF MEMORY Error: could not allocate block", DbErrorClass::Pressure},
      {"failed to pin block of size 256KB", DbErrorClass::Pressure},
      {"max_temp_directory_size reached: temporary directory size exceeded", DbErrorClass::Pressure},
      {"could not write to the temporary directory", DbErrorClass::Other},
      {"INTERRUPT Error: Interrupted!", DbErrorClass::Timeout},
      {"this query ran longer than 30s and was interrupted", DbErrorClass::Timeout},
      {"out of memory after interrupt", DbErrorClass::Pressure},
      {"Catalog Error: Table with name t does not exist!", DbErrorClass::Other},
      {"", DbErrorClass::Other},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(classify_db_error(text), want) << text;
}

}  // namespace
}  // namespace vmr::data
