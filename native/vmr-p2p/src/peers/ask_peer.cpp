/*
 * Sends one JSON value on a new stream and turns what comes back into a Json or an error, with the
 * first failing step ending the exchange.
 */
#include "peers/ask_peer.h"

namespace vmr::p2p {

Result<Json> ask_peer(PeerConnection& connection, const Json& message) {
  VMR_ASSIGN_OR_RETURN(std::unique_ptr<PeerStream> stream, send_peer_request(connection, message));
  return read_peer_reply(*stream);
}

Result<std::unique_ptr<PeerStream>> send_peer_request(PeerConnection& connection, const Json& message) {
  VMR_ASSIGN_OR_RETURN(std::unique_ptr<PeerStream> stream, connection.open_stream());
  std::string request;
  request.reserve(128);
  write_json_value(message, request);
  VMR_TRY(stream->write_all(request));
  // The request carries no length, so ending the sending half is what marks it complete; a peer
  // reading to the end would otherwise keep waiting.
  VMR_TRY(stream->finish());
  return stream;
}

Result<Json> read_peer_reply(PeerStream& stream) {
  VMR_ASSIGN_OR_RETURN(std::string bytes, stream.read_to_end(PEER_REPLY_CAP));
  auto reply = parse_json_bytes(bytes);
  if (!reply.ok()) return make_error("the other side did not answer JSON: " + reply.message());
  const Json* pair = reply->find("pair");
  const Json* reason = reply->find("reason");
  // Both members must be text for a refusal: {"pair":"failed","reason":7} falls through and is
  // returned as an ordinary value.
  if (pair != nullptr && reason != nullptr && pair->is_string() && pair->as_string() == "failed" &&
      reason->is_string())
    return make_error(reason->as_string());
  return std::move(reply).value();
}

}  // namespace vmr::p2p
