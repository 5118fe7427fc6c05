/*
 * Carries out mailbox operations against files under ctx.root, choosing the handler by method
 * name. The handlers that change something take the lock first and keep it until they return, then
 * work on the settings and state files and finally pass fresh figures to the context's counters.
 * Sync also joins the local data service to the object store through one cycle, whose progress
 * lives in MailboxState. Status takes no lock and just reads the files.
 */
#include "mailbox/commands.h"

#include <unistd.h>

#include "data_client/client.h"
#include "mailbox/config.h"
#include "mailbox/cycle.h"
#include "mailbox/keys.h"
#include "mailbox/store.h"

namespace vmr::mailbox {
namespace {

Json event(const char* name, const char* key, Json value) {
  Json e = Json::object();
  e.set("event", name);
  e.set(key, std::move(value));
  return e;
}

Result<Json> mailbox_set(const MailboxContext& ctx, const Json& params) {
  // Parsing comes before the lock, so bad settings are refused without waiting for a running sync
  // and without touching a file.
  VMR_ASSIGN_OR_RETURN(MailboxConfig config, MailboxConfig::from_json(params));
  VMR_ASSIGN_OR_RETURN(MailboxLock lock, MailboxLock::acquire(ctx.root, MailboxLock::Purpose::change));
  VMR_TRY(MailboxConfig::save(ctx.root, config));
  // The cursor and the list of uploaded objects describe the previous mailbox, so new settings
  // start from an empty state.
  VMR_TRY(MailboxState::save(ctx.root, MailboxState{}));
  refresh_mailbox_counters(ctx);
  return mailbox_status(ctx.root);
}

Result<Json> mailbox_sync(const MailboxContext& ctx, const std::string& ns) {
  // The lock comes before the settings are loaded; otherwise a set could swap them between the
  // load and the cycle.
  VMR_ASSIGN_OR_RETURN(MailboxLock lock, MailboxLock::acquire(ctx.root, MailboxLock::Purpose::sync));
  VMR_ASSIGN_OR_RETURN(MailboxConfig config, MailboxConfig::load(ctx.root));
  VMR_ASSIGN_OR_RETURN(MailboxKeys keys, derive_mailbox_keys(ctx.root));
  VMR_ASSIGN_OR_RETURN(p2p::DataServiceClient client, p2p::DataServiceClient::locate(ctx.records_root, ns, ctx.data_times));
  VMR_ASSIGN_OR_RETURN(auto store, open_mailbox_store(config, ctx.store_times));
  MailboxState state = MailboxState::load(ctx.root);
  // change_waiting is handed over as a function, not a value, so the cycle can ask again while it
  // runs.
  CycleInput input{*store, client, keys, config, ns, ctx.device_key_hex, unix_millis_now, ctx.log,
                   MailboxLock::change_waiting};
  auto counts = mailbox_sync_namespace(input, state);
  // The state is saved even when the cycle failed, so progress it recorded before the failure is
  // kept. If both fail, the cycle's error is the one returned.
  Status saved = MailboxState::save(ctx.root, state);
  refresh_mailbox_counters(ctx);
  if (!counts.ok()) return counts.error();
  if (!saved.ok()) return saved.error();
  Json r = Json::object();
  r.set("applied", static_cast<unsigned long long>(counts->applied));
  r.set("conflicts", static_cast<unsigned long long>(counts->conflicts));
  r.set("deleted", static_cast<unsigned long long>(counts->deleted));
  r.set("drained", static_cast<unsigned long long>(counts->drained));
  r.set("ns", ns);
  r.set("ok", true);
  r.set("pushed", static_cast<unsigned long long>(counts->pushed));
  r.set("rejected", static_cast<unsigned long long>(counts->rejected));
  r.set("skipped", static_cast<unsigned long long>(counts->skipped));
  if (ctx.emit) {
    if (counts->pushed > 0) ctx.emit(event("mailbox_pushed", "n", static_cast<unsigned long long>(counts->pushed)));
    if (counts->drained > 0)
      ctx.emit(event("mailbox_drained", "n", static_cast<unsigned long long>(counts->drained)));
  }
  return r;
}

Result<Json> mailbox_clear(const MailboxContext& ctx, const Json& params) {
  VMR_ASSIGN_OR_RETURN(MailboxLock lock, MailboxLock::acquire(ctx.root, MailboxLock::Purpose::change));
  uint64_t deleted = 0;
  const Json* objects = params.find("objects");
  // Only a JSON boolean true deletes objects. Otherwise the block is skipped, and clear then needs
  // neither loadable settings nor a reachable store.
  if (objects && objects->is_bool() && objects->as_bool()) {
    VMR_ASSIGN_OR_RETURN(MailboxConfig config, MailboxConfig::load(ctx.root));
    VMR_ASSIGN_OR_RETURN(auto store, open_mailbox_store(config, ctx.store_times));
    // A failure here returns before the files are unlinked, so the settings survive and the clear
    // can be repeated.
    VMR_ASSIGN_OR_RETURN(deleted, delete_all_objects(*store, config));
  }
  ::unlink(mailbox_config_path(ctx.root).c_str());
  ::unlink(mailbox_state_path(ctx.root).c_str());
  refresh_mailbox_counters(ctx);
  Json r = Json::object();
  r.set("configured", false);
  r.set("deleted", static_cast<unsigned long long>(deleted));
  r.set("ok", true);
  return r;
}

}  // namespace

Json mailbox_status(const std::string& root) {
  Json r = Json::object();
  if (!mailbox_configured(root)) {
    r.set("configured", false);
    return r;
  }
  MailboxState state = MailboxState::load(root);
  auto config = MailboxConfig::load(root);
  r.set("configured", true);
  r.set("cursor_set", !state.cursor.empty());
  r.set("last_drain_unix", static_cast<unsigned long long>(state.last_drain_unix));
  r.set("last_push_unix", static_cast<unsigned long long>(state.last_push_unix));
  // Settings that exist but do not load show as a null mailbox while `configured` stays true.
  r.set("mailbox", config.ok() ? config->public_json() : Json());
  r.set("our_objects", static_cast<unsigned long long>(state.uploaded.size()));
  // The text comes from the state's own JSON form, so to_json must keep writing this key as a
  // string.
  r.set("pushed_vector", state.to_json().find("pushed_vector")->as_string());
  r.set("unreadable_objects", static_cast<unsigned long long>(state.unreadable_count()));
  return r;
}

void refresh_mailbox_counters(const MailboxContext& ctx) {
  if (!ctx.set_counters) return;
  bool on = mailbox_configured(ctx.root);
  MailboxState state = on ? MailboxState::load(ctx.root) : MailboxState{};
  ctx.set_counters(on, on ? state.last_push_unix : 0, on ? state.last_drain_unix : 0);
}

Result<Json> run_mailbox_command(const MailboxContext& ctx, const std::string& ns, const std::string& method,
                                 const Json& params) {
  if (method == "mailbox.set") return mailbox_set(ctx, params);
  if (method == "mailbox.sync") {
    auto r = mailbox_sync(ctx, ns);
    // A failed sync is reported twice, as an event and as the reply; the other methods report
    // errors in the reply alone.
    if (!r.ok() && ctx.emit) ctx.emit(event("mailbox_failed", "reason", r.message()));
    return r;
  }
  if (method == "mailbox.clear") return mailbox_clear(ctx, params);
  if (method == "mailbox.status") return mailbox_status(ctx.root);
  return make_error("unknown mailbox op `" + method + "`");
}

}  // namespace vmr::mailbox
