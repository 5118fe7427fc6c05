/*
 * Adapts the endpoint's Connection and Stream to the abstract types the request exchange works
 * with, forwarding calls to the wrapped object, which its wrapper owns and destroys with itself.
 */
#include "peers/endpoint_connection.h"

namespace vmr::p2p {

namespace {

class EndpointStream : public PeerStream {
 public:
  explicit EndpointStream(std::unique_ptr<Stream> s) : s_(std::move(s)) {}
  Status write_all(std::string_view bytes) override { return s_->write(std::string(bytes), false); }
  // An empty write with the flag set ends the sending half without adding bytes; write_all passes
  // false so that more may follow.
  Status finish() override { return s_->write(std::string(), true); }
  Result<std::string> read_to_end(size_t cap) override { return s_->read_to_end(cap); }

 private:
  std::unique_ptr<Stream> s_;
};

class EndpointConnection : public PeerConnection {
 public:
  explicit EndpointConnection(std::unique_ptr<Connection> c) : c_(std::move(c)) {}
  std::string remote_id() const override { return c_->remote_id_text(); }
  Result<std::unique_ptr<PeerStream>> open_stream() override {
    VMR_ASSIGN_OR_RETURN(std::unique_ptr<Stream> s, c_->open_stream());
    // The Result holds a pointer to the base type, so the derived pointer is converted before it
    // is wrapped.
    return std::unique_ptr<PeerStream>(std::make_unique<EndpointStream>(std::move(s)));
  }
  void close(uint64_t code, std::string_view reason) override { c_->close(code, reason); }

 private:
  std::unique_ptr<Connection> c_;
};

}  // namespace

std::unique_ptr<PeerConnection> peer_connection(std::unique_ptr<Connection> connection) {
  return std::make_unique<EndpointConnection>(std::move(connection));
}

}  // namespace vmr::p2p
