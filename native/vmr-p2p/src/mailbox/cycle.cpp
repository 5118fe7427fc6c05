#include "mailbox/cycle.h"

#include <algorithm>

#include "data_client/batches.h"
#include "vmr/common/encoding.h"
#include "vmr/common/text.h"

namespace vmr::mailbox {
namespace {

Status check_stop(const CycleInput& in) {
  if (in.stop && in.stop()) return make_error(CYCLE_STOPPED);
  return {};
}

// Pushes one batch: seal, key by a fresh clock reading, record, put.
Status push_batch(const CycleInput& in, const std::string& ns_tag, std::string ndjson, MailboxState& state,
                  MailboxCounts& counts) {
  VMR_TRY(check_stop(in));
  Json batch = Json::object();
  batch.set("created_ms", static_cast<unsigned long long>(in.clock_ms()));
  batch.set("device", in.device_key_hex);
  batch.set("kind", "ops");
  batch.set("ndjson", std::move(ndjson));
  batch.set("ns", in.ns);
  batch.set("v", 1);
  VMR_ASSIGN_OR_RETURN(std::string object, seal_mailbox_batch(in.keys, to_json_text(batch)));
  std::string key = mailbox_object_key(in.config.prefix, ns_tag, in.clock_ms(), mailbox_tag(in.keys, object));
  state.record_upload(key, in.clock_ms() / 1000);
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
    // Only a device key of the form every device writes can be named in a
    // vector's text; another one (which the data service refuses) could
    // read there as other devices and their numbers.
    if (!device || !device->is_string() || !is_lower_hex(device->as_string(), 64) || !seq) return;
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

namespace {

// The drain of one namespace: what it reads and how it remembers what it
// dealt with.
class Drain {
 public:
  Drain(const CycleInput& in, MailboxState& state, MailboxCounts& counts, std::string ns_tag)
      : in_(in), state_(state), counts_(counts), tag_(std::move(ns_tag)),
        prefix_(namespace_prefix(in.config.prefix, tag_)) {}

  const std::string& prefix() const { return prefix_; }

  // Lists up to MAILBOX_MAX_PAGES pages after `start_after` and deals with
  // every object they hold. True when the namespace's last key was reached;
  // `start_after` then names the last key dealt with.
  Result<bool> pages(std::string& start_after) {
    for (int page = 0; page < MAILBOX_MAX_PAGES; ++page) {
      VMR_TRY(check_stop(in_));
      VMR_ASSIGN_OR_RETURN(auto listed, in_.store.list(prefix_, start_after, MAILBOX_PAGE_KEYS));
      const uint64_t horizon = in_.clock_ms() + FUTURE_STAMP_SLACK_MS;
      for (const ListedObject& entry : listed) VMR_TRY(take(entry, horizon));
      const bool last = listed.size() < MAILBOX_PAGE_KEYS;
      forget_missing(start_after, listed, last);
      if (last) return true;
      start_after = listed.back().key;
    }
    return false;
  }

 private:
  std::string rest_of(const std::string& key) const { return key.substr(prefix_.size()); }

  // An object that can never be read (too large, sealed under another key,
  // not JSON): it is counted and logged, remembered so that it is not
  // fetched again, and the drain goes on.
  void pass_over(const std::string& key, const std::string& reason) {
    ++counts_.rejected;
    if (in_.log) in_.log("mailbox: passed over " + key + ": " + reason);
    state_.record_unreadable(tag_, rest_of(key));
  }

  Status take(const ListedObject& entry, uint64_t horizon) {
    auto stamp = object_key_time(entry.key, prefix_);
    if (!stamp) return {};
    if (*stamp <= horizon) state_.raise_cursor(tag_, entry.key);
    if (state_.uploaded.count(entry.key)) return {};
    auto handled = state_.handled.find(tag_);
    if (handled != state_.handled.end() && handled->second.count(rest_of(entry.key))) return {};
    if (std::find(state_.applied.begin(), state_.applied.end(), entry.key) != state_.applied.end()) {
      state_.record_handled(tag_, rest_of(entry.key));  // read before `handled` was kept
      return {};
    }
    if (entry.size > MAILBOX_OBJECT_CAP) {
      pass_over(entry.key, too_large_reason(MAILBOX_OBJECT_CAP));
      return {};
    }
    VMR_TRY(check_stop(in_));
    // A failed fetch or apply is this moment's trouble: it ends the cycle
    // and the object stays unread, so a later drain takes it up again.
    VMR_ASSIGN_OR_RETURN(FetchedObject object, in_.store.get(entry.key, MAILBOX_OBJECT_CAP));
    if (object.refused) {
      pass_over(entry.key, *object.refused);
      return {};
    }
    auto opened = open_mailbox_object(in_.keys, object.bytes);
    if (!opened.ok()) {
      pass_over(entry.key, opened.message());
      return {};
    }
    const Json& batch = *opened;
    ++counts_.drained;
    const Json* kind = batch.find("kind");
    const Json* ns = batch.find("ns");
    bool ours = kind && kind->is_string() && trim_unicode_space(kind->as_string()) == "ops" && ns &&
                ns->is_string() && trim_unicode_space(ns->as_string()) == in_.ns;
    if (ours) {
      const Json* nd = batch.find("ndjson");
      std::string_view ndjson = nd && nd->is_string() ? std::string_view(nd->as_string()) : std::string_view();
      VMR_ASSIGN_OR_RETURN(p2p::ApplyCounts applied, in_.client.apply_ops(ndjson));
      counts_.applied += applied.applied;
      counts_.skipped += applied.skipped;
      counts_.conflicts += applied.conflicts;
      // The data service applied the rest of the batch; what it refused
      // would be refused again, so the object counts as read.
      VectorMap reached = batch_vector(ndjson);
      if (auto reason = p2p::refused_ops_reason(applied)) {
        counts_.rejected += applied.rejected.size();
        if (in_.log) in_.log("mailbox: " + entry.key + ": " + *reason);
        // A refused operation (one far past what this device holds of its
        // writer, say) must not stop the uploads short of operations this
        // device holds: the position reached goes no further than its own.
        VMR_ASSIGN_OR_RETURN(std::string held, in_.client.sync_state());
        const VectorMap have = parse_vector_text(held);
        for (auto it = reached.begin(); it != reached.end();) {
          auto h = have.find(it->first);
          if (h == have.end()) {
            it = reached.erase(it);
          } else {
            it->second = std::min(it->second, h->second);
            ++it;
          }
        }
      }
      merge_vector_text(state_.vector_for(in_.ns), reached);
    }
    state_.record_applied(entry.key);
    state_.record_handled(tag_, rest_of(entry.key));
    return {};
  }

  // A listing is the whole truth about the keys it covers, those after
  // `after` up to its last (or all of them after `after` at the end of the
  // namespace): remembered objects it no longer holds have left the store.
  void forget_missing(const std::string& after, const std::vector<ListedObject>& listed, bool to_the_end) {
    const std::string from = after.size() > prefix_.size() && after.compare(0, prefix_.size(), prefix_) == 0
                                 ? rest_of(after)
                                 : std::string();
    std::set<std::string> present;
    for (const auto& e : listed)
      if (e.key.size() >= prefix_.size() && e.key.compare(0, prefix_.size(), prefix_) == 0)
        present.insert(rest_of(e.key));
    for (auto* remembered : {&state_.handled, &state_.unreadable}) {
      auto it = remembered->find(tag_);
      if (it == remembered->end()) continue;
      std::set<std::string>& keys = it->second;
      auto end = to_the_end || listed.empty() ? keys.end() : keys.upper_bound(rest_of(listed.back().key));
      for (auto k = keys.upper_bound(from); k != end;) {
        if (present.count(*k)) ++k;
        else k = keys.erase(k);
      }
      if (keys.empty()) remembered->erase(it);
    }
  }

  const CycleInput& in_;
  MailboxState& state_;
  MailboxCounts& counts_;
  const std::string tag_;
  const std::string prefix_;
};

}  // namespace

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
  state.last_push_unix = in.clock_ms() / 1000;

  // Drain. Keys carry their writer's clock, so an object may be listed
  // below keys that were listed long before it was put. A sweep therefore
  // walks the whole namespace, resuming where the last one stopped; in a
  // namespace of more than MAILBOX_MAX_PAGES pages, the look-back window
  // before the cursor is listed too, so that new objects are read at once.
  Drain drain(in, state, counts, ns_tag);
  // The sweep's position is kept page by page, so a failure costs no more
  // than the page it happened on.
  std::string& sweep = state.sweeps[ns_tag];
  if (sweep.compare(0, drain.prefix().size(), drain.prefix()) != 0) sweep.clear();
  VMR_ASSIGN_OR_RETURN(bool swept, drain.pages(sweep));
  if (swept) {
    state.sweeps.erase(ns_tag);
  } else {
    auto own = state.cursors.find(ns_tag);
    std::string recent = own == state.cursors.end() ? "" : start_after_from_cursor(own->second);
    if (recent < sweep) recent = sweep;
    VMR_TRY(drain.pages(recent));
  }
  state.last_drain_unix = in.clock_ms() / 1000;

  // Retention of this device's own uploads.
  const uint64_t now = in.clock_ms() / 1000;
  std::vector<std::string> expired;
  for (const auto& [key, t] : state.uploaded)
    if ((now > t ? now - t : 0) >= in.config.retain_seconds) expired.push_back(key);
  for (const auto& key : expired) {
    VMR_TRY(check_stop(in));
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
