#include "sync/session.h"

namespace vmr::p2p {
namespace {

Json message(std::string_view kind, const std::string& ns) {
  Json m = Json::object();
  m.set("ns", Json(ns));
  m.set("sync", Json(kind));
  return m;
}

// One exchange whose refusal is an error.
Result<Json> ask(PeerConnection& connection, Json m) {
  VMR_ASSIGN_OR_RETURN(Json reply, exchange_sync_message(connection, std::move(m)));
  if (auto refused = sync_refusal_error(reply)) return *refused;
  return reply;
}

struct NamespaceRun {
  SyncCounts counts;
  std::optional<std::string> peer_ticket;
  uint64_t refused_ops = 0;
  std::string first_refusal;
};

Status sync_namespace(const SyncSession& s, const DataServiceClient& client, NamespaceRun& run) {
  PeerConnection& conn = *s.connection;
  // Hello.
  Json hello = message("hello", client.ns);
  hello.set("v", Json(1));
  VMR_ASSIGN_OR_RETURN(std::string own_vector, client.sync_state());
  hello.set("vector", Json(std::move(own_vector)));
  hello.set("ticket", Json(s.own_ticket));
  hello.set("device", Json(s.own_device_key));
  VMR_ASSIGN_OR_RETURN(Json hello_ok, ask(conn, std::move(hello)));
  const std::string peer_vector = text_member(hello_ok, "vector");
  if (std::string t = text_member(hello_ok, "ticket"); !t.empty()) run.peer_ticket = std::move(t);

  auto note_refusals = [&run](const ApplyCounts& counts) {
    if (counts.rejected.empty()) return;
    if (run.refused_ops == 0) run.first_refusal = counts.rejected.front();
    run.refused_ops += counts.rejected.size();
  };

  // Pull rounds.
  for (uint64_t round = 0; round < MAX_PULL_ROUNDS; ++round) {
    VMR_ASSIGN_OR_RETURN(std::string before, client.sync_state());
    Json pull = message("pull", client.ns);
    pull.set("since", Json(before));
    VMR_ASSIGN_OR_RETURN(Json ops, ask(conn, std::move(pull)));
    const std::string ndjson = text_member(ops, "ndjson");
    if (count_ndjson_lines(ndjson) == 0) break;
    VMR_ASSIGN_OR_RETURN(ApplyCounts applied, client.apply_ops(ndjson));
    run.counts.received += applied.applied;
    run.counts.conflicts += applied.conflicts;
    note_refusals(applied);
    VMR_ASSIGN_OR_RETURN(std::string after, client.sync_state());
    if (after == before) break;
  }

  // Push, batch by batch as the export streams in.
  VMR_ASSIGN_OR_RETURN(OpExport stream, client.open_export(peer_vector));
  BatchCutter cutter(s.batch_cap);
  std::string batch, line;
  auto push = [&](std::string ndjson) -> Status {
    Json m = message("push", client.ns);
    m.set("ndjson", Json(std::move(ndjson)));
    VMR_ASSIGN_OR_RETURN(Json applied, ask(conn, std::move(m)));
    run.counts.sent += count_member(applied, "applied");
    run.counts.conflicts += count_member(applied, "conflicts");
    return Status();
  };
  for (;;) {
    VMR_ASSIGN_OR_RETURN(bool got, stream.next_line(line));
    if (!got) break;
    if (cutter.add(line, batch)) VMR_TRY(push(std::move(batch)));
  }
  if (cutter.finish(batch)) VMR_TRY(push(std::move(batch)));

  if (run.refused_ops > 0) {
    return make_error("the data service refused " + std::to_string(run.refused_ops) +
                      " operation(s): " + run.first_refusal);
  }
  return Status();
}

}  // namespace

Result<Json> exchange_sync_message(PeerConnection& connection, Json message) {
  return ask_peer(connection, message);
}

SessionOutcome run_sync_session(const SyncSession& session) {
  SessionOutcome out;
  for (const DataServiceClient& client : session.clients) {
    NamespaceRun run;
    Status done = sync_namespace(session, client, run);
    NamespaceSyncResult result;
    result.ns = client.ns;
    if (!done.ok()) {
      result.error = done.message();
    } else {
      result.counts = run.counts;
      if (!out.peer_ticket && run.peer_ticket) out.peer_ticket = run.peer_ticket;
    }
    out.results.push_back(std::move(result));
  }
  return out;
}

}  // namespace vmr::p2p
