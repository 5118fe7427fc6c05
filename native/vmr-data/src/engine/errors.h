// The error convention of the data service: every fallible operation returns
// its value or a vmr::Error carrying one message text (vmr/common/result.h).
#pragma once

#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include "vmr/common/result.h"

namespace vmr::data {

namespace detail {
inline void format_into(std::string& out, std::string_view tmpl) { out.append(tmpl); }
template <class A, class... Rest>
void format_into(std::string& out, std::string_view tmpl, A&& a, Rest&&... rest) {
  size_t at = tmpl.find("{}");
  if (at == std::string_view::npos) {
    out.append(tmpl);
    return;
  }
  out.append(tmpl.substr(0, at));
  std::ostringstream s;
  s << std::forward<A>(a);
  out.append(s.str());
  format_into(out, tmpl.substr(at + 2), std::forward<Rest>(rest)...);
}
}  // namespace detail

// An error whose message is the template with each "{}" replaced, in order,
// by the next argument (streamed). A template without arguments is returned
// unchanged, braces included.
template <class... A>
Error format_error(std::string_view tmpl, A&&... args) {
  if constexpr (sizeof...(A) == 0) {
    return Error{std::string(tmpl)};
  } else {
    std::string out;
    detail::format_into(out, tmpl, std::forward<A>(args)...);
    return Error{std::move(out)};
  }
}

inline constexpr std::string_view kLockPoisoned = "the database lock is poisoned";

// Log lines go to standard error as "vmr-data: <message>".
void log_line(std::string_view message);

}  // namespace vmr::data
