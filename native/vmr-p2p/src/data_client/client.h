// The client of this machine's data service (`vmr_data`): how the sync daemon
// finds it and the sync routes it calls. The daemon never opens the records
// store itself; every read and write of the operation log is one plain
// HTTP/1.1 request to 127.0.0.1 carrying the root token in X-Velmora-Token
// and "Connection: close", one connection per call.
//
// Files read, never written (the data service owns them):
//   <records root>/run/data.lock   port, token_file, data_root
//   the token file it names        the root token
// Both are read again by every locate(), so a data service that restarted
// with a new port or token is found by the next sync run or peer message.
//
// Every call blocks (socket and file I/O) and returns a value or an error with
// one plain message; nothing is logged. The client is a plain value holding
// no connection and no lock: copies may be used on any number of threads.
// Callers on a task runtime run the calls on its blocking workers.
//
// Sizes: a JSON reply is read whole and refused above DATA_REPLY_CAP. An
// export is read as a stream of lines (OpExport), so a tail of any length
// can be cut into batches while only one line is held at a time; each line
// is refused above DATA_REPLY_CAP.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/time_limits.h"
#include "vmr/common/http_reply.h"
#include "vmr/common/json.h"
#include "vmr/common/result.h"

namespace vmr::p2p {

inline constexpr size_t DATA_READ_CHUNK = 16384;
inline constexpr size_t DATA_REPLY_CAP = 16777216;
// The largest request body the data service reads; it drops longer ones.
inline constexpr size_t DATA_BODY_CAP = 1048576;

// The body is every byte after the header block, up to the close.
using DataReply = HttpReply;

struct ApplyCounts {
  uint64_t total = 0;
  uint64_t applied = 0;
  uint64_t skipped = 0;
  uint64_t conflicts = 0;
  // The data service's texts for operations it refused to apply (its
  // `rejected` list); the rest of the batch was still applied.
  std::vector<std::string> rejected;
};

// "the data service refused {n} operation(s): {first refusal}", or none when
// the apply refused nothing.
std::optional<std::string> refused_ops_reason(const ApplyCounts& counts);

// The user root whose run/data.lock names the data service to talk to: the
// node's root when run/data.lock exists there, else `default_user_root` when
// it is not empty and has one, else the node's root. Only existence is
// tested.
std::string records_root(const std::string& node_root, const std::string& default_user_root);

// "<root>/run/data.lock".
std::string data_lock_path(const std::string& root);

// Splits a whole raw reply at its first CR LF CR LF into status and body
// (read as vmr/common/http_reply.h reads a reply to the close). Errors: "the
// data service sent no complete header", "the data service sent no status
// line".
Result<DataReply> parse_http_reply(std::string_view raw);

// `since` for the query string: letters, digits and , - . : _ unchanged,
// every other byte as %XX (upper-case hex).
std::string encode_since(std::string_view since);

class OpExport;

struct DataServiceClient {
  std::string token;  // trimmed root token
  std::string ns;     // namespace put into every route path
  uint16_t port = 0;  // never 0 once located
  DataServiceTimes times;  // the daemon's (TimeLimits::data)

  // Reads run/data.lock under `root` and its token file.
  static Result<DataServiceClient> locate(const std::string& root, const std::string& ns,
                                          const DataServiceTimes& times);

  // One request; the reply is read until the data service closes, up to
  // DATA_REPLY_CAP bytes. A body (even empty) adds Content-Type
  // application/x-ndjson and Content-Length.
  Result<DataReply> request(std::string_view method, std::string_view path,
                            std::optional<std::string_view> body = std::nullopt) const;
  // request(), then the body as one JSON value; any status but 200 is an
  // error naming the method, path, status and the reply's `error` text (or
  // the whole trimmed body).
  Result<Json> request_json(std::string_view method, std::string_view path,
                            std::optional<std::string_view> body = std::nullopt) const;

  // GET /ns/{ns}/sync/state: this machine's version vector text (`since`).
  Result<std::string> sync_state() const;
  // GET /ns/{ns}/sync/ops?since=...: the whole tail as text, within
  // DATA_REPLY_CAP. Prefer open_export for tails of unknown length.
  Result<std::string> export_ops(std::string_view since) const;
  // The same export, read line by line off its own connection; with a limit,
  // only its first that many operations (&limit=N).
  Result<OpExport> open_export(std::string_view since, std::optional<uint64_t> limit = std::nullopt) const;
  // POST /ns/{ns}/sync/apply with NDJSON (the data service takes at most
  // 1 MiB of body).
  Result<ApplyCounts> apply_ops(std::string_view ndjson) const;
  // The same with a body of these parts one after another, written as they
  // are rather than joined first.
  Result<ApplyCounts> apply_ops(const std::vector<std::string_view>& parts) const;
  // GET /ns/{ns}/sync/conflicts: the number of parked conflicts.
  Result<uint64_t> pending_conflicts() const;

  std::string route(std::string_view tail) const { return "/ns/" + ns + "/" + std::string(tail); }
};

// One export being read. The status was 200 when open_export handed it out;
// lines follow until the data service closes the connection. Closing early
// (destroying the object) is how a reader that has enough stops the export.
class OpExport {
 public:
  OpExport(OpExport&& other) noexcept;
  OpExport& operator=(OpExport&& other) noexcept;
  OpExport(const OpExport&) = delete;
  OpExport& operator=(const OpExport&) = delete;
  ~OpExport();

  // The next line with its "\n" (and a "\r" before it) removed, invalid UTF-8
  // replaced; blank lines are handed out too. False at the end of the body.
  // A line longer than DATA_REPLY_CAP fails.
  Result<bool> next_line(std::string& line);
  // Bytes of body read so far.
  uint64_t bytes_read() const { return read_total_; }

 private:
  friend struct DataServiceClient;
  OpExport(int fd, std::string pending) : fd_(fd), buf_(std::move(pending)) {}
  Status fill();  // one read; sets eof_ on a zero read
  int fd_ = -1;
  std::string buf_;
  size_t pos_ = 0;   // start of the unread line
  size_t scan_ = 0;  // bytes before this hold no "\n" of the unread line
  bool eof_ = false;
  uint64_t read_total_ = 0;
};

}  // namespace vmr::p2p
