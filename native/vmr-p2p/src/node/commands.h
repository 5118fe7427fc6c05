// The daemon's one method table: every command, from a standard-input line
// or from POST /op, is answered by dispatch_command.
//
// The daemon's own methods (send, allow, reply, close, ticket, status) live
// here. The other areas plug in through AreaMethods, built by the program's
// start-up (src/node/areas.cpp) and carried by the CommandContext:
//   sync       sync_now            "sync.now", params passed whole
//   mailbox    run_mailbox_command "mailbox.set/sync/clear/status", after the
//                                  namespace gate below (name rule, then
//                                  namespace_in_area from sync)
//   pairing    identity, pairing   "identity.*", "pair.*", params passed whole
//              device_key          this machine's device key text (mailbox)
// A method whose handler is empty answers "`<method>` is not available in
// this build"; the param rules of the table apply to every method.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/node_state.h"
#include "endpoint/endpoint.h"
#include "peers/admission.h"
#include "vmr/common/json.h"
#include "vmr/common/result.h"

namespace vmr::p2p {

struct CommandContext;

using MethodHandler = std::function<Result<Json>(const CommandContext&, const std::string& method, const Json& params)>;

struct AreaMethods {
  MethodHandler sync_now;
  MethodHandler identity;
  MethodHandler pairing;
  std::function<Result<Json>(const NodeState& node, const std::string& device_key, const std::string& ns,
                             const std::string& method, const Json& params)>
      run_mailbox_command;
  std::function<bool(std::string_view ns, std::string_view area)> namespace_in_area;
  std::function<Result<std::string>(NodeState&)> device_key;
};

struct CommandContext : NodeParts {
  // The other areas' methods; all empty unless start-up (or a test) fills them.
  std::shared_ptr<const AreaMethods> methods = std::make_shared<const AreaMethods>();
};

// A method that throws gives the command an error (its one message names the
// method and the exception's text), logged as well; the caller goes on.
Result<Json> dispatch_command(const CommandContext& ctx, const std::string& method, const Json& params);

// The `Reply` of a command: {"id","result"} or {"error":{"message"},"id"}.
Json make_reply(const Json& id, const Result<Json>& outcome);

// Param rules shared with the areas: a key of a non-object finds nothing.
std::optional<uint64_t> whole_param(const Json& params, std::string_view key);
bool flag_param(const Json& params, std::string_view key);
Json json_param(const Json& params, std::string_view key);
std::string ns_param(const Json& params);

}  // namespace vmr::p2p
