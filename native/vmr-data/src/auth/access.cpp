/*
 * Turns startup options and a JSON grants file into a shared, read-only access configuration, then
 * answers which grant a token carries and which origins are accepted. AccessConfig::build draws a
 * random root token and passes it to build_with_token, which reads the app rows, merges their
 * origins with the configured ones, derives one token per app and writes the run files when there
 * is a data root. Later lookups only read this state; the origin check depends on the list having
 * been sorted during the build.
 */
#include "auth/access.h"

#include <arpa/inet.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "auth/run_lock.h"
#include "engine/errors.h"
#include "ns/namespace.h"
#include "vmr/common/text.h"
#include "vmr/common/text.h"
#include "vmr/common/encoding.h"
#include "vmr/common/files.h"

namespace vmr::data {

namespace {

// Number of Unicode scalar values of a valid UTF-8 text.
size_t char_count(std::string_view s) {
  // Counts the bytes that do not have the continuation form 10xxxxxx. "é" is C3 A9, so only C3
  // counts and the result is 1.
  size_t n = 0;
  for (char c : s) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

const char* mode_text(GrantMode m) { return m == GrantMode::Rw ? "rw" : "ro"; }

struct AppRow {
  Grant grant;
};

// Reads the app rows of the grants file; every defect is logged and skipped.
std::vector<AppRow> read_grant_rows(const std::string& path, std::vector<std::string>& origins) {
  std::vector<AppRow> apps;
  Result<std::string> text = read_file(path);
  if (!text.ok() || !is_valid_utf8(*text)) return apps;
  Result<Json> doc = parse_json_text(*text);
  if (!doc.ok()) {
    log_line("grants " + path + ": " + doc.message());
    return apps;
  }
  const Json* rows = nullptr;
  // Two layouts are accepted: an object with an "apps" array, or a bare array of rows. The pointer
  // refers into doc, which therefore has to outlive the loop below.
  if (const Json* a = doc->find("apps"); a && a->is_array()) {
    rows = a;
  } else if (doc->is_array()) {
    rows = &*doc;
  }
  if (!rows) return apps;

  for (const Json& row : rows->as_array()) {
    const Json* id_value = row.find("id");
    if (!id_value || !id_value->is_string()) {
      log_line("grants: an app row with no id was skipped");
      continue;
    }
    const std::string& id = id_value->as_string();
    size_t chars = char_count(id);
    // The limit is in characters, not bytes, so an id of 128 two-byte letters still passes.
    if (chars < 1 || chars > 128) {
      log_line("grants: an app id must be 1-128 characters");
      continue;
    }

    Grant g;
    g.id = id;
    std::string kind;
    const Json* kind_value = row.find("kind");
    if (kind_value && kind_value->is_string()) {
      kind = ascii_lower(kind_value->as_string());
      // With lower case applied first, "First_Party" and "first-party" name the same kind.
      std::replace(kind.begin(), kind.end(), '_', '-');
    }
    // The first two kinds get fixed namespaces, and a "namespaces" list in such a row is not read;
    // only the last branch reads it.
    if (kind == "suite" || kind == "first-party" || kind == "firstparty") {
      g.kind = "first-party";
      g.namespaces["velmora"] = GrantMode::Rw;
      g.namespaces["shared"] = GrantMode::Ro;
    } else if (kind == "sandbox" || kind == "third-party" || kind == "thirdparty") {
      g.kind = "third-party";
      // The id " My App.2 " is trimmed and lowered to "my app.2", then becomes "sandbox-my-app-2".
      std::string name = "sandbox-" + sandbox_slug(ascii_lower(trim_unicode_space(id)));
      if (!is_valid_namespace_name(name)) {
        log_line("grants: `" + id + "` is not a usable app id for a sandbox area");
        continue;
      }
      g.namespaces[name] = GrantMode::Rw;
      // Remembered apart from the namespace map so that build_with_token knows which directory to
      // create.
      g.sandbox = name;
    } else {
      g.kind = "explicit";
      if (!kind.empty()) {
        log_line("grants: app " + id + " has an unknown kind `" + kind + "` — reading its namespaces");
      }
      const Json* list = row.find("namespaces");
      if (list && list->is_array()) {
        for (const Json& el : list->as_array()) {
          std::string name;
          // Read-only is the default: a plain string, a missing mode or an unknown mode all end
          // here, and only "rw" in either case widens it.
          GrantMode mode = GrantMode::Ro;
          if (el.is_string()) {
            name = el.as_string();
          } else if (el.is_object()) {
            const Json* n = el.find("name");
            if (!n || !n->is_string()) continue;
            name = n->as_string();
            const Json* m = el.find("mode");
            if (m && m->is_string() && ascii_iequals(m->as_string(), "rw")) mode = GrantMode::Rw;
          } else {
            continue;
          }
          if (!is_valid_namespace_name(name)) {
            log_line("grants: app " + id + " names an impossible namespace `" + name + "`");
            continue;
          }
          // When a row names the same namespace twice, the later entry decides the mode.
          g.namespaces[name] = mode;
        }
      }
    }

    // Reached only by rows that were kept, so a skipped row adds no origins. The origins join one
    // common list and are not tied to the app.
    if (const Json* o = row.find("origins"); o && o->is_array()) {
      for (const Json& el : o->as_array()) {
        if (el.is_string()) origins.push_back(normalise_origin(el.as_string()));
      }
    }
    apps.push_back(AppRow{std::move(g)});
  }
  return apps;
}

bool is_loopback_host(const std::string& host, bool bracketed) {
  if (bracketed) {
    in6_addr a6{};
    // Parsing the address rather than comparing text accepts each spelling of ::1, such as
    // 0:0:0:0:0:0:0:1.
    return inet_pton(AF_INET6, host.c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
  }
  if (host == "localhost") return true;
  in_addr a4{};
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) {
    return (ntohl(a4.s_addr) >> 24) == 127;
  }
  // A bare IPv6 text cannot reach here with its colons (the host ends at the
  // first ':'), so only the bracketed form names ::1.
  return false;
}

}  // namespace

// Root bypasses the map and may write everywhere; for other grants a namespace that is not listed
// gives None.
GrantMode Grant::mode_for(std::string_view ns) const {
  if (root) return GrantMode::Rw;
  auto it = namespaces.find(std::string(ns));
  return it == namespaces.end() ? GrantMode::None : it->second;
}

Json Grant::to_json() const {
  Json list = Json::array();
  for (const auto& [name, mode] : namespaces) {
    Json entry = Json::object();
    entry.set("mode", mode_text(mode));
    entry.set("name", name);
    list.push_back(std::move(entry));
  }
  Json out = Json::object();
  out.set("id", id);
  out.set("kind", kind);
  out.set("namespaces", std::move(list));
  out.set("root", root);
  return out;
}

Result<std::string> new_service_token() {
  unsigned char bytes[32];
  size_t got = 0;
  // getrandom may deliver fewer bytes than asked for or be interrupted by a signal, so the loop
  // goes on until all 32 are filled. They become 64 hex digits.
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_error("cannot read the system's random source: " + os_error_text(errno));
    }
    got += static_cast<size_t>(n);
  }
  return hex_encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

std::string sandbox_slug(std::string_view id) {
  std::string out;
  // Each character outside the kept set becomes one dash whatever its byte length: "aé" gives
  // "a-", not "a--".
  for (size_t i = 0; i < id.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(id[i]);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte: its character is already mapped
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    out.push_back(keep ? static_cast<char>(c) : '-');
  }
  return out;
}

// Applied both to stored origins and to the one presented, so the two sides compare in the same
// form.
std::string normalise_origin(std::string_view origin) { return ascii_lower(trim_unicode_space(origin)); }

Result<std::shared_ptr<const AccessConfig>> AccessConfig::build(const AccessOptions& options) {
  // Without a token from the OS random source there is no safe way to run.
  VMR_ASSIGN_OR_RETURN(std::string token, new_service_token());
  return build_with_token(options, std::move(token));
}

Result<std::shared_ptr<const AccessConfig>> AccessConfig::build_with_token(
    const AccessOptions& options, std::string root_token) {
  auto cfg = std::make_shared<AccessConfig>();
  cfg->root_token = std::move(root_token);
  cfg->managed = options.managed;
  cfg->data_root = options.data_root;
  cfg->port = options.port;
  cfg->lan = options.lan;
  cfg->lan_write = options.lan_write;

  // An explicitly given grants file wins over the default in the data root; with neither, only the
  // root token exists.
  if (options.grants) {
    cfg->grants_file = options.grants;
  } else if (options.data_root) {
    cfg->grants_file = join_path(*options.data_root, "grants.json");
  }

  std::vector<AppRow> apps;
  std::vector<std::string> origins;
  if (cfg->grants_file) apps = read_grant_rows(*cfg->grants_file, origins);
  for (const std::string& o : options.origins) origins.push_back(normalise_origin(o));
  // Sorting serves two steps: unique drops only adjacent duplicates, and origin_allowed searches
  // the list by bisection.
  std::sort(origins.begin(), origins.end());
  origins.erase(std::unique(origins.begin(), origins.end()), origins.end());
  cfg->origins = std::move(origins);

  cfg->tokens.reserve(apps.size() + 1);
  auto root = std::make_shared<Grant>();
  root->id = "root";
  root->kind = "root";
  root->root = true;
  cfg->tokens.emplace_back(cfg->root_token, std::move(root));
  for (AppRow& app : apps) {
    if (options.data_root && app.grant.sandbox) {
      std::string dir = join_path(join_path(*options.data_root, "namespaces"), *app.grant.sandbox);
      // A directory that cannot be made is only logged; the app still gets its token and grant.
      Status made = create_dirs(dir, 0700);
      if (made.ok()) {
        log_line("sandbox area " + *app.grant.sandbox + " for app " + app.grant.id);
      } else {
        log_line("sandbox area " + *app.grant.sandbox + ": " + made.message());
      }
    }
    // The token follows from the root token and the id alone, so the same pair gives the same
    // token again and a new root token changes them all. It must be computed before the next
    // statement moves the grant, and its id, away.
    std::string token = sha256_hex(cfg->root_token + "/" + app.grant.id);
    cfg->tokens.emplace_back(std::move(token), std::make_shared<Grant>(std::move(app.grant)));
  }

  if (cfg->data_root) {
    // Unlike a failed sandbox directory, a failure here ends the build with an error.
    VMR_TRY(write_run_files(*cfg));
  }

  std::string summary = "auth: " + std::to_string(cfg->tokens.size()) + " token(s), " +
                        std::to_string(cfg->origins.size()) + " configured origin(s), lan=" +
                        (cfg->lan ? "true" : "false") + (cfg->lan && cfg->lan_write ? " (lan-write)" : "");
  log_line(summary);
  return std::shared_ptr<const AccessConfig>(std::move(cfg));
}

bool AccessConfig::origin_allowed(std::string_view raw) const {
  std::string origin = normalise_origin(raw);
  // Browsers send "null" for opaque origins such as sandboxed frames; it is refused even when the
  // configured list contains it.
  if (origin.empty() || origin == "null") return false;
  std::string_view rest;
  bool scheme = false;
  if (origin.rfind("http://", 0) == 0) {
    rest = std::string_view(origin).substr(7);
    scheme = true;
  } else if (origin.rfind("https://", 0) == 0) {
    rest = std::string_view(origin).substr(8);
    scheme = true;
  }
  if (scheme) {
    std::string host;
    bool bracketed = false;
    bool host_ok = true;
    // An IPv6 host has colons of its own, so its end is found by the bracket: "[::1]:8080" gives
    // "::1". Only a colon or the end of the text may follow the bracket.
    if (!rest.empty() && rest.front() == '[') {
      size_t close = rest.find(']', 1);
      if (close == std::string_view::npos) {
        host_ok = false;
      } else {
        host = std::string(rest.substr(1, close - 1));
        bracketed = true;
        if (close + 1 < rest.size() && rest[close + 1] != ':') host_ok = false;
      }
    } else {
      host = std::string(rest.substr(0, rest.find(':')));
    }
    // A loopback host passes on any port without being configured. The host must match as a whole,
    // so "localhostx" does not, and a slash after the scheme rules out this shortcut.
    if (host_ok && rest.find('/') == std::string_view::npos && is_loopback_host(host, bracketed)) {
      return true;
    }
  }
  // Everything else needs an exact entry, scheme and port included.
  return std::binary_search(origins.begin(), origins.end(), origin);
}

std::shared_ptr<const Grant> AccessConfig::find_token(const std::optional<std::string>& presented) const {
  if (!presented) return nullptr;
  const std::string& p = *presented;
  std::shared_ptr<const Grant> found;
  for (const auto& [token, grant] : tokens) {
    if (token.size() != p.size()) continue;
    unsigned char acc = 0;
    // Differences are gathered over the full length instead of stopping at the first one, so the
    // time taken does not tell how many leading bytes were right. The outer loop also goes on
    // after a match, so the last of several equal tokens wins.
    for (size_t i = 0; i < p.size(); ++i) {
      acc |= static_cast<unsigned char>(token[i] ^ p[i]);
    }
    // Branch-free on the match itself would be nicer, but the decision to keep
    // a grant leaks nothing about which bytes differed.
    if (acc == 0) found = grant;
  }
  return found;
}

Json AccessConfig::status_json() const {
  Json apps = Json::array();
  for (const auto& [token, grant] : tokens) {
    // Root is left out of the list, and the tokens themselves are not put into the answer.
    if (!grant->root) apps.push_back(grant->to_json());
  }
  Json out = Json::object();
  out.set("apps", std::move(apps));
  // Paths are raw bytes on this platform and need not be UTF-8, which JSON text requires, hence
  // the lossy conversion.
  out.set("grants_file", grants_file ? Json(utf8_lossy(*grants_file)) : Json());
  out.set("lan", lan);
  out.set("lan_write", lan_write);
  // Repeats the first entry of lock_files as a single value, or null when there are none.
  out.set("lock_file", lock_files.empty() ? Json() : Json(utf8_lossy(lock_files.front())));
  Json locks = Json::array();
  for (const std::string& f : lock_files) locks.push_back(utf8_lossy(f));
  out.set("lock_files", std::move(locks));
  out.set("origins", strings_to_json_array(origins));
  out.set("token_file", token_file ? Json(utf8_lossy(*token_file)) : Json());
  return out;
}

void AccessConfig::remove_files() const { remove_run_files(*this); }

}  // namespace vmr::data
