// The four mailbox commands: mailbox.set, mailbox.sync, mailbox.clear and
// mailbox.status. The daemon's dispatcher checks the namespace and runs
// run_mailbox_command on a blocking worker; its result or error is the
// command's reply. set, sync and clear hold MailboxLock for their whole run.
// Credentials never appear in a reply, an event or an error.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "runtime/time_limits.h"
#include "vmr/common/json.h"
#include "vmr/common/result.h"

namespace vmr::mailbox {

struct MailboxContext {
  std::string root;          // the daemon's root (p2p/ holds the mailbox files)
  std::string records_root;  // the root whose run/data.lock names the data service
  std::string device_key_hex;  // "" without an identity
  p2p::DataServiceTimes data_times;    // calls to the data service
  p2p::MailboxStoreTimes store_times;  // requests to an S3 store
  // Emits one event object (`event` and its keys).
  std::function<void(const Json&)> emit;
  // Writes one line to the daemon's log; may be empty.
  std::function<void(const std::string&)> log;
  // Sets the status line's MAILBOX_ON, LAST_PUSH_UNIX and LAST_DRAIN_UNIX.
  std::function<void(bool, uint64_t, uint64_t)> set_counters;
};

Result<Json> run_mailbox_command(const MailboxContext& ctx, const std::string& ns, const std::string& method,
                                 const Json& params);
Json mailbox_status(const std::string& root);
void refresh_mailbox_counters(const MailboxContext& ctx);

}  // namespace vmr::mailbox
