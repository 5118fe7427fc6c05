/*
 * Reduces a capture to the form its id is hashed from, and accepts a claimed id only when it
 * matches that hash. Validation rejects foreign keys and malformed fields first and hashes last,
 * so the first failed check supplies the error. Neither function keeps state or alters the capture
 * it is given.
 */
#include "sync/capture.h"

#include <array>

#include "sync/catalogue.h"

namespace vmr::data {

namespace {

const Json* member(const Json* obj, std::string_view key) { return obj ? obj->find(key) : nullptr; }

// The first `n` bytes of `s`, cut back to a UTF-8 character boundary.
std::string prefix_chars(std::string_view s, size_t n) {
  // Past this return s is longer than n, so reading s[n] stays in range. For "aé" cut at 2, s[2]
  // is a continuation byte, so n drops to 1 and "a" is left.
  if (s.size() <= n) return std::string(s);
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return std::string(s.substr(0, n));
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

Json canonical_capture(const Json* capture) {
  Json::Object out;
  for (std::string_view key : {"kind", "at", "author_key", "fix", "subject", "body"}) {
    const Json* m = member(capture, key);
    // An absent key and an explicit null hash alike.
    out.emplace(std::string(key), m ? *m : Json());
  }
  for (std::string_view key : {"media", "track"}) {
    const Json* m = member(capture, key);
    if (m && !m->is_null()) out.emplace(std::string(key), *m);
  }
  return Json(std::move(out));
}

Result<std::string> validate_capture(const Json* capture, std::string_view given_id) {
  if (capture && capture->is_object()) {
    for (const auto& [key, value] : capture->as_object()) {
      // canonical_capture drops unknown keys silently, so without this check an extra key would
      // pass the hash comparison unnoticed.
      if (!is_writable_column("field_capture", key))
        return make_error("`" + key +
                          "` is not part of a capture — a key the hash does not cover is content "
                          "nobody vouched for");
    }
  }
  const Json* kind = member(capture, "kind");
  std::string kind_text = kind && kind->is_string() ? kind->as_string() : std::string();
  if (kind_text != "note" && kind_text != "photo" && kind_text != "track")
    return make_error("a capture kind is note, photo or track, not `" +
                      (kind_text.empty() ? std::string("(none)") : kind_text) + "`");
  const Json* at = member(capture, "at");
  std::string at_text = at && at->is_string() ? at->as_string() : std::string();
  if (at_text.size() < 16 || at_text[0] < '0' || at_text[0] > '9')
    return make_error("a capture needs its own ISO `at`, not `" + at_text + "`");
  const Json* author = member(capture, "author_key");
  if (!author || !author->is_string() || author->as_string().empty())
    return make_error("a capture records the device that made it: `author_key` is required");
  if (given_id.empty()) return make_error("a capture is addressed by its content: send its `id`");

  std::string computed = canonical_json_sha256(canonical_capture(capture));
  // Equal length is settled first, which keeps given_id[i] in range.
  bool same = computed.size() == given_id.size();
  for (size_t i = 0; same && i < computed.size(); ++i)
    same = ascii_lower(computed[i]) == ascii_lower(given_id[i]);
  if (!same)
    return make_error("that capture id is not the SHA-256 of its canonical content (computed " +
                      prefix_chars(computed, 12) + "…, given " + prefix_chars(given_id, 12) + "…)");
  // The computed id goes back, not the given one, so an id sent in upper case still yields the
  // lowercase key.
  return computed;
}

}  // namespace vmr::data
