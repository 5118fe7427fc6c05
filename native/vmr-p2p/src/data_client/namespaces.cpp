/*
 * Decides which namespaces of a data root are to be synced. The name rules are pure functions;
 * list_sync_namespaces applies them to the directories it finds under the data root that the lock
 * file points to. The area is passed in by the caller, and records_area reads it from the
 * environment.
 */
#include "data_client/namespaces.h"

#include <dirent.h>

#include <algorithm>
#include <cstdlib>

#include "data_client/client.h"
#include "vmr/common/encoding.h"
#include "vmr/common/files.h"
#include "vmr/common/json.h"

namespace vmr::p2p {

bool is_namespace_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

bool namespace_in_area(std::string_view name, std::string_view area) {
  if (name == RECORDS_NAMESPACE) return true;
  // Only the first "_" splits the name: "a_b_work" has the area "b_work", not "work", and "notes_"
  // has an underscore but an empty rest, so it matches no area.
  size_t us = name.find('_');
  if (area.empty()) return us == std::string_view::npos;
  return us != std::string_view::npos && name.substr(us + 1) == area;
}

bool sync_namespace_filter(std::string_view name, std::string_view area) {
  return is_namespace_name(name) && name != RECORDS_NAMESPACE && namespace_in_area(name, area);
}

std::string records_area() {
  const char* v = std::getenv("VELMORA_RECORDS_AREA");
  if (!v || !is_valid_utf8(v)) return "";
  return v;
}

Result<std::vector<std::string>> list_sync_namespaces(const std::string& root, std::string_view area) {
  std::string path = data_lock_path(root);
  Result<std::string> text = read_file(path);
  if (!text.ok() || !is_valid_utf8(*text)) return make_error("data service not running (no " + path + ")");
  Result<Json> lock = parse_json_text(*text);
  if (!lock.ok()) return make_error(path + " is not JSON: " + lock.message());
  std::string data_root = join_path(root, "data");
  if (const Json* d = lock->find("data_root"); d && d->is_string()) data_root = d->as_string();

  // Put in front by hand. The filter refuses this name, so a directory called the same is not
  // listed a second time.
  std::vector<std::string> out{std::string(RECORDS_NAMESPACE)};
  std::string dir = join_path(data_root, "namespaces");
  DIR* d = ::opendir(dir.c_str());
  // A data root without a namespaces directory is no error and gives just the first entry.
  if (!d) return out;
  std::vector<std::string> kept;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (!path_exists(join_path(join_path(dir, name), "collections.json"))) continue;
    if (!is_valid_utf8(name) || !sync_namespace_filter(name, area)) continue;
    kept.push_back(std::move(name));
  }
  ::closedir(d);
  // readdir promises no order. Only the found names are sorted, so the records namespace stays
  // first even though "Alpha" sorts before it.
  std::sort(kept.begin(), kept.end());
  out.insert(out.end(), kept.begin(), kept.end());
  return out;
}

}  // namespace vmr::p2p
