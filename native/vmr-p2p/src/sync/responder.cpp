#include "sync/responder.h"

#include "data/client.h"
#include "data/namespaces.h"

namespace vmr::p2p {
namespace {

Json failed_event(const std::string& peer, std::string_view reason) {
  Json e = Json::object();
  e.set("event", Json("sync_failed"));
  e.set("peer", Json(peer));
  e.set("reason", Json(reason));
  return e;
}

// Operations asked of the data service for one answer, smallest first. Large
// operations fill a batch in a few lines, so the first ask is small; every
// line carries its seven keys, so none is shorter than 64 bytes and the
// second ask always fills a batch and leaves the line past it (which tells
// whether more follows). The last, unlimited, is only a safety net.
constexpr uint64_t kOpsAsked[] = {16, SYNC_BATCH_CAP / 64 + 1, 0};

// The first batch of the tail since `since`; reading stops at the first line
// that does not fit, which only tells that more follows. The export is
// limited so the data service need not write out the whole tail; should a
// limited export end before the batch is full, the tail is read again with
// a larger limit, so the answer never rests on the guess.
Result<Json> ops_answer(const DataServiceClient& client, const std::string& since) {
  std::string first;
  bool more = false;
  for (uint64_t asked : kOpsAsked) {
    std::optional<uint64_t> limit;
    if (asked) limit = asked;
    VMR_ASSIGN_OR_RETURN(OpExport stream, client.open_export(since, limit));
    BatchCutter cutter(SYNC_BATCH_CAP);
    std::string line;
    uint64_t lines = 0;
    first.clear();
    more = false;
    for (;;) {
      VMR_ASSIGN_OR_RETURN(bool got, stream.next_line(line));
      if (!got) break;
      ++lines;
      if (cutter.add(line, first)) {
        more = true;
        break;
      }
    }
    if (!more && limit && lines >= *limit) continue;  // cut short by the limit
    if (!more) cutter.finish(first);
    break;
  }
  Json out = Json::object();
  out.set("count", Json(count_ndjson_lines(first)));
  out.set("more", Json(more));
  out.set("ndjson", Json(std::move(first)));
  out.set("sync", Json("ops"));
  return out;
}

}  // namespace

SyncReply answer_sync_message(const SyncHost& host, const std::string& peer, const Json& request) {
  SyncReply reply;
  if (!is_peer_on_list(host.place(), peer)) {
    host.emit(failed_event(peer, "this device is not on the person's list"));
    reply.answer = sync_refusal(
        "this device is not on the person's list \xE2\x80\x94 records never sync with an unlisted peer");
    return reply;
  }
  const std::string ns = text_member(request, "ns", RECORDS_NAMESPACE);
  if (!is_namespace_name(ns)) {
    reply.answer = sync_refusal("`" + ns + "` is not a namespace name");
    return reply;
  }
  if (!namespace_in_area(ns, records_area())) {
    reply.answer = sync_refusal("`" + ns + "` is not this profile's records");
    return reply;
  }
  Result<DataServiceClient> located = DataServiceClient::locate(host.records_root(), ns);
  if (!located.ok()) {
    reply.answer = sync_refusal(located.message());
    return reply;
  }
  const DataServiceClient& client = *located;
  const std::string kind = text_member(request, "sync");
  if (kind == "hello") {
    if (const Json* t = request.find("ticket"); t && t->is_string()) remember_peer_ticket(host, peer, t->as_string());
    Json started = Json::object();
    started.set("event", Json("sync_started"));
    started.set("peer", Json(peer));
    started.set("role", Json("responder"));
    host.emit(started);
  }
  host.note_peer_synced(peer);
  std::string own_ticket;
  if (host.own_ticket) {
    Result<std::string> t = host.own_ticket();
    if (t.ok()) own_ticket = std::move(*t);
  }
  const std::string own_key = host.own_device_key();

  std::optional<std::string> refused;  // a push the data service partly refused
  auto dispatch = [&]() -> Result<Json> {
    if (kind == "hello") {
      VMR_ASSIGN_OR_RETURN(std::string vector, client.sync_state());
      Json out = Json::object();
      out.set("device", Json(own_key));
      out.set("sync", Json("hello.ok"));
      out.set("ticket", Json(own_ticket));
      out.set("v", Json(1));
      out.set("vector", Json(std::move(vector)));
      return out;
    }
    if (kind == "pull") return ops_answer(client, text_member(request, "since"));
    if (kind == "push") {
      const std::string ndjson = text_member(request, "ndjson");
      if (ndjson.size() > SYNC_PUSH_LIMIT) {
        return make_error("that batch is larger than the " + std::to_string(SYNC_BATCH_CAP) + "-byte cap");
      }
      VMR_ASSIGN_OR_RETURN(ApplyCounts counts, client.apply_ops(ndjson));
      refused = refused_ops_reason(counts);
      Json out = Json::object();
      out.set("applied", Json(counts.applied));
      out.set("conflicts", Json(counts.conflicts));
      out.set("skipped", Json(counts.skipped));
      out.set("sync", Json("applied"));
      out.set("total", Json(counts.total));
      return out;
    }
    return make_error("unknown sync message `" + kind + "`");
  };
  Result<Json> answered = dispatch();
  if (!answered.ok()) {
    host.emit(failed_event(peer, answered.message()));
    reply.answer = sync_refusal(answered.message());
    return reply;
  }
  reply.answer = std::move(*answered);
  if (refused) host.emit(failed_event(peer, *refused));
  reply.counts.sent = count_member(reply.answer, "count");
  reply.counts.received = count_member(reply.answer, "applied");
  reply.counts.conflicts = count_member(reply.answer, "conflicts");
  return reply;
}

}  // namespace vmr::p2p
