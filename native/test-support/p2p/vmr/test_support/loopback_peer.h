// An in-process peer connection for the sync daemon's tests: each stream
// keeps the request the asker writes, and when the asker finishes its half
// the test's `answer` turns the request into the reply, so both sides run
// their real code without sockets. The end-to-end tests drive real daemons
// over QUIC.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "peers/ask_peer.h"

namespace vmr::test_support {

class LoopbackConnection : public p2p::PeerConnection {
 public:
  // The reply to one request, or the error finishing the stream reports.
  using Answer = std::function<Result<std::string>(const std::string& request)>;

  LoopbackConnection(std::string remote_id, Answer answer)
      : remote_id_(std::move(remote_id)), answer_(std::move(answer)) {}

  std::string remote_id() const override { return remote_id_; }
  Result<std::unique_ptr<p2p::PeerStream>> open_stream() override {
    if (closed_) return make_error("connection lost");
    ++streams;
    if (before_stream) before_stream(streams);
    return std::unique_ptr<p2p::PeerStream>(std::make_unique<Stream>(*this));
  }
  void close(uint64_t code, std::string_view reason) override {
    closed_ = true;
    close_code = code;
    close_reason = std::string(reason);
  }

  // Runs as each stream opens, with the stream's number counted from 1.
  std::function<void(int)> before_stream;
  int streams = 0;                    // streams opened
  std::vector<std::string> requests;  // the requests finished, in order
  uint64_t close_code = 0;
  std::string close_reason;

 private:
  struct Stream : p2p::PeerStream {
    explicit Stream(LoopbackConnection& c) : c(c) {}
    Status write_all(std::string_view bytes) override {
      request += bytes;
      return {};
    }
    Status finish() override {
      c.requests.push_back(request);
      auto reply = c.answer_(request);
      if (!reply.ok()) return make_error(reply.message());
      answer = std::move(*reply);
      return {};
    }
    // The endpoint's own refusal of a reply over the cap.
    Result<std::string> read_to_end(size_t cap) override {
      if (answer.size() > cap) return make_error("the message is longer than " + std::to_string(cap) + " bytes");
      return answer;
    }
    LoopbackConnection& c;
    std::string request, answer;
  };

  std::string remote_id_;
  Answer answer_;
  bool closed_ = false;
};

}  // namespace vmr::test_support
