// The mailbox's parts of the daemon's wiring: the four mailbox.* commands
// (after the dispatcher's namespace gate) and the status counters read at
// service start.
#include "runtime/events.h"
#include "runtime/node_state.h"
#include "data_client/client.h"
#include "mailbox/commands.h"
#include "node/areas.h"

namespace vmr::p2p {
namespace {

// Built anew for each call from the node's current root and limits, so nothing in it outlives a
// command. A missing fallback for the records root is passed on as empty text.
mailbox::MailboxContext mailbox_context(const std::string& root, const std::string& device_key,
                                        const TimeLimits& limits) {
  mailbox::MailboxContext ctx;
  ctx.data_times = limits.data;
  ctx.store_times = limits.store;
  ctx.root = root;
  ctx.records_root = records_root(root, records_root_fallback().value_or(""));
  ctx.device_key_hex = device_key;
  ctx.emit = [](const Json& e) { emit_event(e); };
  ctx.log = [](const std::string& line) { log_line(line); };
  // Writes through the reference to the counters that the status side reads, turning the mailbox's
  // unsigned times into the signed fields kept there.
  ctx.set_counters = [](bool on, uint64_t push, uint64_t drain) {
    StatusCounters& c = status_counters();
    c.mailbox_on = on;
    c.last_push_unix = static_cast<int64_t>(push);
    c.last_drain_unix = static_cast<int64_t>(drain);
  };
  return ctx;
}

}  // namespace

// Only stores the two callbacks; no mailbox code runs until one of them is called.
void add_mailbox_area(AreaWiring& wiring) {
  wiring.methods.run_mailbox_command = [](const NodeState& node, const std::string& device_key,
                                          const std::string& ns, const std::string& method, const Json& params) {
    return mailbox::run_mailbox_command(mailbox_context(node.root, device_key, node.limits), ns, method, params);
  };
  wiring.load_mailbox_counters = [](const NodeState& node) {
    // Refreshing the counters needs no device key, so none is given.
    mailbox::refresh_mailbox_counters(mailbox_context(node.root, "", node.limits));
  };
}

}  // namespace vmr::p2p
