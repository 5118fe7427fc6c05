#include "mailbox/cycle.h"

#include <algorithm>

#include "data/batches.h"
#include "vmr/common/encoding.h"
#include "vmr/common/text.h"

namespace vmr::mailbox {
namespace {

// Pushes one batch: seal, key by a fresh clock reading, record, put.
Status push_batch(const CycleInput& in, const std::string& ns_tag, std::string ndjson, MailboxState& state,
                  MailboxCounts& counts) {
  Json batch = Json::object();
  batch.set("created_ms", static_cast<unsigned long long>(unix_millis_now()));
  batch.set("device", in.device_key_hex);
  batch.set("kind", "ops");
  batch.set("ndjson", std::move(ndjson));
  batch.set("ns", in.ns);
  batch.set("v", 1);
  VMR_ASSIGN_OR_RETURN(std::string object, seal_mailbox_batch(in.keys, to_json_text(batch)));
  std::string key = mailbox_object_key(in.config.prefix, ns_tag, unix_millis_now(), mailbox_tag(in.keys, object));
  state.record_upload(key, unix_seconds_now());
  VMR_ASSIGN_OR_RETURN(bool present, in.store.put(key, object, true));
  if (!present) ++counts.pushed;
  return {};
}

// Per device, the largest `seq` among the batch's operation lines.
VectorMap batch_vector(std::string_view ndjson) {
  VectorMap m;
  p2p::for_each_ndjson_line(ndjson, [&](std::string_view line) {
    line = trim_unicode_space(line);
    if (line.empty()) return;
    auto op = parse_json_text(line);
    if (!op.ok()) return;
    const Json* device = op->find("device_key");
    const Json* seq = op->find("seq");
    if (!device || !device->is_string() || !seq) return;
    auto n = seq->get_i64();
    if (!n) return;
    auto [it, fresh] = m.emplace(device->as_string(), 0);
    it->second = std::max(it->second, *n);
  });
  return m;
}

}  // namespace

std::string start_after_from_cursor(std::string_view cursor) {
  size_t slash = cursor.rfind('/');
  std::string_view last = slash == std::string_view::npos ? cursor : cursor.substr(slash + 1);
  last = last.substr(0, last.find('-'));
  auto t = parse_whole_number(last);
  if (!t) return "";
  uint64_t from = *t < DRAIN_LOOKBACK_MS ? 0 : *t - DRAIN_LOOKBACK_MS;
  std::string digits = std::to_string(from);
  if (digits.size() < 13) digits.insert(0, 13 - digits.size(), '0');
  std::string out(slash == std::string_view::npos ? std::string_view() : cursor.substr(0, slash));
  out.append("/").append(digits);
  return out;
}

std::optional<uint64_t> object_key_time(std::string_view key, std::string_view ns_prefix) {
  if (key.size() < ns_prefix.size() || key.substr(0, ns_prefix.size()) != ns_prefix) return std::nullopt;
  std::string_view rest = key.substr(ns_prefix.size());
  size_t dash = rest.find('-');
  if (dash == std::string_view::npos || dash < 13 || rest.size() - dash - 1 != 16) return std::nullopt;
  if (!is_lower_hex(rest.substr(dash + 1), 16)) return std::nullopt;
  std::string_view digits = rest.substr(0, dash);
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  auto t = parse_whole_number(digits);
  return t ? t : std::optional<uint64_t>(UINT64_MAX);  // too many digits: far future
}

Result<MailboxCounts> mailbox_sync_namespace(const CycleInput& in, MailboxState& state) {
  MailboxCounts counts;
  const std::string ns_tag = mailbox_tag(in.keys, in.ns);

  // Push: the export is read as a stream and each batch is sealed and put
  // as soon as it is cut, so memory stays near one batch.
  VMR_ASSIGN_OR_RETURN(std::string current, in.client.sync_state());
  {
    VMR_ASSIGN_OR_RETURN(p2p::OpExport exported, in.client.open_export(state.vector_for(in.ns)));
    p2p::BatchCutter cutter(p2p::SYNC_BATCH_CAP);
    std::string line, full;
    while (true) {
      VMR_ASSIGN_OR_RETURN(bool more, exported.next_line(line));
      if (!more) break;
      if (cutter.add(line, full)) VMR_TRY(push_batch(in, ns_tag, std::move(full), state, counts));
    }
    if (cutter.finish(full)) VMR_TRY(push_batch(in, ns_tag, std::move(full), state, counts));
  }
  merge_vector_text(state.vector_for(in.ns), parse_vector_text(current));
  state.last_push_unix = unix_seconds_now();

  // Drain.
  const std::string ns_prefix = namespace_prefix(in.config.prefix, ns_tag);
  auto own = state.cursors.find(ns_tag);
  std::string start_after = own == state.cursors.end() ? "" : start_after_from_cursor(own->second);
  p2p::ApplyCounts refused;
  for (int page = 0; page < MAILBOX_MAX_PAGES; ++page) {
    VMR_ASSIGN_OR_RETURN(auto listed, in.store.list(ns_prefix, start_after, MAILBOX_PAGE_KEYS));
    if (listed.empty()) break;
    const uint64_t horizon = unix_millis_now() + FUTURE_STAMP_SLACK_MS;
    for (const ListedObject& entry : listed) {
      auto stamp = object_key_time(entry.key, ns_prefix);
      if (!stamp || !(entry.key > start_after)) continue;
      if (*stamp <= horizon) state.raise_cursor(ns_tag, entry.key);
      if (state.uploaded.count(entry.key) ||
          std::find(state.applied.begin(), state.applied.end(), entry.key) != state.applied.end())
        continue;
      if (entry.size > MAILBOX_OBJECT_CAP)
        return make_error("a mailbox object is larger than " + std::to_string(MAILBOX_OBJECT_CAP) +
                          " bytes — refusing to read it");
      VMR_ASSIGN_OR_RETURN(std::string object, in.store.get(entry.key));
      VMR_ASSIGN_OR_RETURN(Json batch, open_mailbox_object(in.keys, object));
      ++counts.drained;
      const Json* kind = batch.find("kind");
      const Json* ns = batch.find("ns");
      bool ours = kind && kind->is_string() && trim_unicode_space(kind->as_string()) == "ops" && ns &&
                  ns->is_string() && trim_unicode_space(ns->as_string()) == in.ns;
      if (!ours) {
        state.record_applied(entry.key);
        continue;
      }
      const Json* nd = batch.find("ndjson");
      std::string_view ndjson = nd && nd->is_string() ? std::string_view(nd->as_string()) : std::string_view();
      VMR_ASSIGN_OR_RETURN(p2p::ApplyCounts applied, in.client.apply_ops(ndjson));
      counts.applied += applied.applied;
      counts.skipped += applied.skipped;
      counts.conflicts += applied.conflicts;
      for (auto& r : applied.rejected) refused.rejected.push_back(std::move(r));
      state.record_applied(entry.key);
      merge_vector_text(state.vector_for(in.ns), batch_vector(ndjson));
    }
    if (listed.size() < MAILBOX_PAGE_KEYS) break;
    start_after = listed.back().key;
  }
  state.last_drain_unix = unix_seconds_now();
  if (auto reason = p2p::refused_ops_reason(refused)) return make_error(*reason);

  // Retention of this device's own uploads.
  const uint64_t now = unix_seconds_now();
  std::vector<std::string> expired;
  for (const auto& [key, t] : state.uploaded)
    if ((now > t ? now - t : 0) >= in.config.retain_seconds) expired.push_back(key);
  for (const auto& key : expired) {
    VMR_TRY(in.store.del(key));
    state.uploaded.erase(key);
    ++counts.deleted;
  }
  return counts;
}

Result<uint64_t> delete_all_objects(MailboxStore& store, const MailboxConfig& config) {
  std::string prefix = config.prefix + "m1/";
  std::string start_after;
  uint64_t count = 0;
  for (int page = 0; page < MAILBOX_MAX_PAGES; ++page) {
    VMR_ASSIGN_OR_RETURN(auto listed, store.list(prefix, start_after, MAILBOX_PAGE_KEYS));
    for (const auto& e : listed) {
      VMR_TRY(store.del(e.key));
      ++count;
    }
    if (listed.size() < MAILBOX_PAGE_KEYS) break;
    start_after = listed.back().key;
  }
  return count;
}

}  // namespace vmr::mailbox
