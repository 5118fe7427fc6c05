/*
 * Answers a request for collection changes with a chunked NDJSON body: first the stored batch,
 * then, when following, live changes until the receiver closes. Errors found before the head is
 * written become a 400 reply; later a failed write ends the call. The permit is released once the
 * batch is flushed, so a long follow does not hold it.
 */
#include "http/changes.h"
#include "limits/time_limits.h"


namespace vmr::data {

Result<bool> stream_changes(BufWriter& w, const SharedDatabase& db, const std::string& since,
                            bool follow, GatePermit& slot, bool keep_alive,
                            const std::optional<CorsInfo>& cors) {
  auto fail = [&](const std::string& message) -> Result<bool> {
    Result<bool> r = write_json_response(w, 400, error_body(message), keep_alive, cors);
    slot.release();
    return r;
  };

  // The lock is dropped before subscribing and taken again for the batch.
  std::string path;
  {
    Result<DatabaseGuard> guard = db->lock();
    if (!guard.ok()) return fail(guard.message());
    path = guard->state().path;
  }
  // Subscribe before the first read so nothing committed in between is
  // lost; a change seen twice is dropped by its stamp below.
  std::unique_ptr<ChangeReceiver> receiver;
  if (follow) receiver = subscribe_collection_changes(path);

  Result<ChangeBatch> batch = [&]() -> Result<ChangeBatch> {
    Result<DatabaseGuard> guard = db->lock();
    if (!guard.ok()) return guard.error();
    return read_collection_changes(guard->state(), since);
  }();
  if (!batch.ok()) return fail(batch.message());

  std::string head = "HTTP/1.1 200 OK\r\n";
  if (cors) append_cors_block(*cors, head);
  head += "Content-Type: application/x-ndjson\r\nCache-Control: no-store\r\nTransfer-Encoding: chunked\r\n";
  head += (follow || !keep_alive) ? "Connection: close\r\n\r\n" : "Connection: keep-alive\r\n\r\n";
  VMR_TRY(w.write(head));
  for (const std::string& line : batch->lines) VMR_TRY(w.write(change_chunk(line)));
  VMR_TRY(w.flush());
  slot.release();

  if (!follow) {
    VMR_TRY(w.write(kEndChunk));
    return keep_alive;
  }

  std::string cursor = batch->cursor;
  FollowedChange change;
  while (true) {
    switch (receiver->next(time_limits().change_heartbeat, change)) {
      case ChangeReceiver::Wait::Item:
        // Equal stamps count as sent: with the cursor at "b", "a" and "b" are skipped and "c" goes
        // out. The break leaves only the switch.
        if (!(cursor < change.at)) break;  // already sent
        VMR_TRY(w.write(change_chunk(change.line)));
        cursor = change.at;
        VMR_TRY(w.flush());
        break;
      case ChangeReceiver::Wait::Timeout:
        // With no changes to send, this write is what reveals a vanished client, since its failure
        // ends the loop.
        VMR_TRY(w.write(kHeartbeatChunk));
        VMR_TRY(w.flush());
        break;
      case ChangeReceiver::Wait::Closed:
        VMR_TRY(w.write(kEndChunk));
        VMR_TRY(w.flush());
        return false;
    }
  }
}

}  // namespace vmr::data
