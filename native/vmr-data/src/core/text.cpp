/*
 * Recognizes Unicode white space by its UTF-8 bytes and trims it from both ends of a view, without
 * copying the text.
 */
#include "core/text.h"

namespace vmr::data {

// Returns the byte length of the space at `at`, or 0; `at` must lie inside s.
size_t unicode_space_len(std::string_view s, size_t at) {
  unsigned char c = static_cast<unsigned char>(s[at]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  if (c < 0x80) return 0;
  static constexpr std::string_view kOthers[] = {
      "\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82", "\xe2\x80\x83",
      "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89",
      "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};
  for (auto o : kOthers) {
    if (s.substr(at, o.size()) == o) return o.size();
  }
  return 0;
}

std::string_view trim_unicode_space(std::string_view s) {
  for (size_t n; !s.empty() && (n = unicode_space_len(s, 0)) > 0;) s.remove_prefix(n);
  for (;;) {
    bool cut = false;
    // A space has at most three bytes and must end exactly at the end: for "a\xc2\xa0", one byte
    // back matches nothing, two bytes back match and are cut.
    for (size_t back = 1; back <= 3 && back <= s.size(); ++back) {
      if (unicode_space_len(s, s.size() - back) == back) {
        s.remove_suffix(back);
        cut = true;
        break;
      }
    }
    if (!cut) return s;
  }
}

}  // namespace vmr::data
