#include "http/namespaces.h"

namespace vmr::data {

// Until the registry is wired: the single-file view, where the only
// namespace, `default`, is the main database.
SharedDatabase front_open_namespace(const FrontState& state, std::string_view name) {
  if (!state.access->data_root && name == "default") return state.main;
  return nullptr;
}

std::vector<std::string> front_namespace_names(const FrontState& state) {
  if (!state.access->data_root) return {"default"};
  return {};
}

Json front_namespace_summaries(const FrontState& state) {
  Json list = Json::array();
  for (const std::string& name : front_namespace_names(state)) {
    Json s = Json::object();
    s.set("attachments", Json());
    s.set("db", Json());
    s.set("name", name);
    s.set("open", false);
    list.push_back(std::move(s));
  }
  return list;
}

std::optional<std::string> front_data_root(const FrontState& state) { return state.access->data_root; }

}  // namespace vmr::data
