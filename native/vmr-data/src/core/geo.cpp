/*
 * Checks the parameters of layer and tile calls and answers them without producing any layer or
 * tile. Parameters are checked before the spatial extension, so a malformed request gets its own
 * message whatever the state of the extension. A well-formed import or tile request ends in the
 * error of require_spatial, while list_layers answers an empty list.
 */
#include "core/geo.h"

#include <cmath>

namespace vmr::data {

namespace {

bool layer_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// The spatial extension's own error when it is not loaded.
Status require_spatial(const SharedDatabase& db) {
  // Both outcomes below are errors, which is why the callers take .error() of the result without
  // testing it.
  VMR_ASSIGN_OR_RETURN(DatabaseGuard guard, db->lock());
  if (!guard->spatial.loaded) {
    return make_error("the spatial extension is not loaded: " + guard->spatial.error.value_or("unknown reason"));
  }
  return make_error("layers and tiles are not available in this build");
}

// Takes 3 and 3.0 as 3, and gives none for 3.5. The upper bound is excluded because 2^63 is one
// more than the largest int64_t.
std::optional<int64_t> whole(const Json* v) {
  if (!v) return std::nullopt;
  if (auto i = v->get_i64()) return i;
  // A whole float converts only inside the 64-bit range (outside it the
  // conversion is undefined).
  if (v->is_float() && std::floor(v->as_double()) == v->as_double() && v->as_double() >= -9223372036854775808.0 &&
      v->as_double() < 9223372036854775808.0)
    return static_cast<int64_t>(v->as_double());
  return std::nullopt;
}

}  // namespace

Result<std::string> check_layer_name(const Json& params) {
  const Json* layer = params.find("layer");
  if (layer && layer->is_string()) {
    std::string_view s = layer->as_string();
    while (!s.empty() && (s.front() == ' ' || (s.front() >= '\t' && s.front() <= '\r'))) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || (s.back() >= '\t' && s.back() <= '\r'))) s.remove_suffix(1);
    // The length is measured after trimming. Allowed characters are single bytes, so 64 bytes are
    // 64 characters; " roads " passes as "roads", "my roads" fails on its inner space.
    bool ok = !s.empty() && s.size() <= 64;
    for (char c : s) ok = ok && layer_char(c);
    if (ok) return std::string(s);
  }
  return make_error("layer must be 1-64 chars of letters, digits, _ or -");
}

Result<Json> import_layer(const SharedDatabase& db, const Json& params) {
  VMR_TRY(check_layer_name(params));
  const Json* path = params.find("path");
  if (!path || !path->is_string() || path->as_string().empty()) return make_error("import needs a path");
  return require_spatial(db).error();
}

Result<Json> list_layers(const SharedDatabase& db) {
  VMR_ASSIGN_OR_RETURN(DatabaseGuard guard, db->lock());
  Json out = Json::object();
  out.set("layers", Json::array());
  return out;
}

Result<Json> render_tile(const SharedDatabase& db, const Json& params, std::optional<std::string>& binary) {
  // Cleared before the first check, so a failed call leaves no older bytes behind.
  binary.reset();
  auto z = whole(params.find("z"));
  if (!z) return make_error("tile needs z");
  auto x = whole(params.find("x"));
  if (!x) return make_error("tile needs x");
  auto y = whole(params.find("y"));
  if (!y) return make_error("tile needs y");
  if (*z < 0 || *z > 24) return make_error("z must be 0..=24");
  // The range check on z has to come first, as a negative or too large shift is undefined. At z 3,
  // n is 8 and x and y run from 0 to 7.
  int64_t n = int64_t{1} << *z;
  if (*x < 0 || *x >= n || *y < 0 || *y >= n) {
    return make_error("x and y must be 0.." + std::to_string(n - 1) + " at z" + std::to_string(*z));
  }
  VMR_TRY(check_layer_name(params));
  return require_spatial(db).error();
}

}  // namespace vmr::data
