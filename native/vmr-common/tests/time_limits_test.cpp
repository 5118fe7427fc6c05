/*
 * Runs one table of setting texts through the time limit parser, which changes the caller's limits
 * in place through pointers. A value may lower a limit but not raise it, and malformed text is
 * answered with an error that names the setting and the faulty part.
 */
#include "vmr/common/time_limits.h"

#include <gtest/gtest.h>

#include <string>

namespace vmr {
namespace {

using std::chrono::milliseconds;

TEST(TimeLimits, TheTestSettingOnlyShortensAndRefusesWhatItCannotRead) {
  struct Case {
    std::optional<std::string_view> text;
    long long a, b;   // the limits after; a starts at 1000, b at 5000
    std::string error;  // "" when accepted
  };
  // An unset setting is accepted and changes nothing, but an empty one counts as a single
  // malformed entry, as does the piece after a trailing comma. In the error rows the two numbers
  // are fillers and are not compared.
  const Case cases[] = {
      {std::nullopt, 1000, 5000, ""},
      {"a_ms=10", 10, 5000, ""},
      {"a_ms=10,b_ms=20", 10, 20, ""},
      {"a_ms=999999", 1000, 5000, ""},  // longer than the limit: ignored
      {"b_ms=5000", 1000, 5000, ""},
      {"", 0, 0, "V: \"\" is not name=milliseconds"},
      {"a_ms=10,", 0, 0, "V: \"\" is not name=milliseconds"},
      {"a_ms", 0, 0, "V: \"a_ms\" is not name=milliseconds"},
      {"c_ms=1", 0, 0, "V: unknown time limit \"c_ms\""},
      {"a_ms=1,a_ms=2", 0, 0, "V: a_ms is given twice"},
      {"a_ms=0", 0, 0, "V: a_ms must be a whole number of milliseconds from 1 to 86400000"},
      {"a_ms=-1", 0, 0, "V: a_ms must be a whole number of milliseconds from 1 to 86400000"},
      {"a_ms=1.5", 0, 0, "V: a_ms must be a whole number of milliseconds from 1 to 86400000"},
      {"a_ms= 1", 0, 0, "V: a_ms must be a whole number of milliseconds from 1 to 86400000"},
      {"a_ms=", 0, 0, "V: a_ms must be a whole number of milliseconds from 1 to 86400000"},
  };
  for (const Case& c : cases) {
    // Fresh limits for each case, because the call overwrites them.
    milliseconds a{1000}, b{5000};
    Status s = shorten_time_limits("V", c.text, {{"a_ms", &a}, {"b_ms", &b}});
    SCOPED_TRACE(std::string(c.text.value_or("(unset)")));
    if (c.error.empty()) {
      ASSERT_TRUE(s.ok()) << s.message();
      EXPECT_EQ(a.count(), c.a);
      EXPECT_EQ(b.count(), c.b);
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.message(), c.error);
    }
  }
}

}  // namespace
}  // namespace vmr
