// Who may do what over HTTP: the root token of this run, one derived token
// per application of the grants file, each token's grant (which namespaces it
// reads or writes), and the allow-list of browser origins.
//
// An AccessConfig is built once at start-up, before the HTTP front thread
// starts, and never changes afterwards: the connection threads read it
// without a lock. It also remembers the run lock and token files it wrote
// (run_lock.h) so that the command channel can remove them when the service
// closes. Neither token is ever part of status_json or of a log line.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vmr/common/json.h"
#include "vmr/common/result.h"

namespace vmr::data {

enum class GrantMode { None, Ro, Rw };

struct Grant {
  std::string id;    // "root", or the app id exactly as written
  std::string kind;  // "root", "first-party", "third-party" or "explicit"
  std::optional<std::string> sandbox;
  std::map<std::string, GrantMode> namespaces;  // only Ro and Rw are stored
  bool root = false;

  GrantMode mode_for(std::string_view ns) const;
  Json to_json() const;
};

// Settings of the start-up that the access configuration is built from.
struct AccessOptions {
  std::optional<std::string> data_root;
  std::optional<std::string> grants;
  std::vector<std::string> origins;
  bool lan = false;
  bool lan_write = false;
  uint16_t port = 0;
  std::string managed = "cli";
};

class AccessConfig {
 public:
  // Makes the root token, reads the grants file, derives the app tokens,
  // creates sandbox namespace directories and, with a data root, takes the
  // run lock and writes the token file. Only the lock and token steps fail.
  static Result<std::shared_ptr<const AccessConfig>> build(const AccessOptions& options);

  // Same as build() but with a given root token (tests).
  static Result<std::shared_ptr<const AccessConfig>> build_with_token(
      const AccessOptions& options, std::string root_token);

  bool origin_allowed(std::string_view origin) const;
  // Compares the presented token with every token of the list over all its
  // bytes (no early exit), so timing does not reveal how much matched.
  std::shared_ptr<const Grant> find_token(const std::optional<std::string>& presented) const;
  Json status_json() const;
  // Deletes the lock files and the token file; failures are ignored.
  void remove_files() const;

  // Writes are allowed unless --lan is on without --lan-write.
  bool writes_allowed() const { return !lan || lan_write; }

  std::string root_token;
  std::vector<std::pair<std::string, std::shared_ptr<const Grant>>> tokens;
  std::vector<std::string> origins;
  std::string managed = "cli";
  std::vector<std::string> lock_files;
  std::optional<std::string> data_root;
  std::optional<std::string> token_file;
  std::optional<std::string> grants_file;
  uint16_t port = 0;
  bool lan = false;
  bool lan_write = false;
};

// 64 lowercase hexadecimal characters from 32 bytes of the OS random source.
Result<std::string> new_service_token();

// Lower-cases ASCII, keeps letters, digits and '_', maps every other
// character (code point, not byte) to '-'. The input is already trimmed.
std::string sandbox_slug(std::string_view id);

// Trims white space and lower-cases ASCII letters, as origins are compared.
std::string normalise_origin(std::string_view origin);

}  // namespace vmr::data
