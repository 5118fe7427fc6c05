/*
 * Talks to the data service over loopback HTTP, with a new connection for each call. locate()
 * turns the lock file and token file into a client value; its calls then build a route, send the
 * request and read the reply until the service closes. JSON calls parse the whole body, while
 * open_export stops after the head and hands the socket and any body bytes already read to an
 * OpExport. Descriptors pass between helpers as plain ints, and each helper wraps the one it
 * receives in an Fd, so an early error return closes it.
 */
#include "data_client/client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "vmr/common/encoding.h"
#include "vmr/common/files.h"
#include "vmr/common/http_reply.h"
#include "vmr/common/http_io.h"
#include "vmr/common/tcp.h"
#include "vmr/common/text.h"

namespace vmr::p2p {
namespace {

// The reader of one reply: everything after the head up to the close is the
// body, whatever the head says about its length.
HttpReplyReader reply_reader() { return HttpReplyReader("the data service", DATA_REPLY_CAP, ReplyFraming::ToClose); }

// Text handed to callers and to the JSON parser goes through here, so one bad byte in a reply does
// not fail the whole call.
std::string lossy(std::string_view bytes) {
  return is_valid_utf8(bytes) ? std::string(bytes) : utf8_lossy(bytes);
}

// Owns one socket descriptor.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Gives the descriptor up without closing it. Call it only on the success path, where the caller
  // takes over the duty to close.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// The limit applies to each single recv or send, not to a whole reply, so a service that keeps
// sending small pieces can take longer in total. 1500 ms becomes 1 s and 500000 us; a zero value
// means no limit to the socket layer.
Status set_io_timeout(int fd, std::chrono::milliseconds io) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(io.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>(io.count() % 1000 * 1000);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return make_error(os_error_text(errno));
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return make_error(os_error_text(errno));
  return Status();
}

// A blocking TCP connection to 127.0.0.1:port, opened within
// times.connect, with the read and write limits (times.io) set.
Result<int> connect_loopback(uint16_t port, const DataServiceTimes& times) {
  Result<int> connected = connect_loopback_within(port, times.connect);
  if (!connected.ok()) {
    return make_error("data service not reachable on 127.0.0.1:" + std::to_string(port) + ": " +
                      connected.error().message);
  }
  // Owned from here, so a failure to set the limits closes the new connection.
  Fd fd(*connected);
  VMR_TRY(set_io_timeout(fd.get(), times.io));
  return fd.release();
}

// Reads up to `size` bytes into `buf`; 0 = the data service closed.
Result<size_t> read_some(int fd, char* buf, size_t size) {
  for (;;) {
    ssize_t n = ::recv(fd, buf, size, 0);
    if (n < 0) {
      // A signal that interrupts the read is not a failure, so the read is repeated. An expired
      // read limit also arrives as n < 0, but with another errno, and is returned as an error.
      if (errno == EINTR) continue;
      return make_error(os_error_text(errno));
    }
    return static_cast<size_t>(n);
  }
}

// Appends up to DATA_READ_CHUNK bytes; 0 = the data service closed.
Result<size_t> read_chunk(int fd, std::string& out) {
  char buf[DATA_READ_CHUNK];
  VMR_ASSIGN_OR_RETURN(size_t n, read_some(fd, buf, sizeof buf));
  out.append(buf, n);
  return n;
}

// Feeds `reader` what the data service sends, until it closes, or with
// `head_only` until the head is whole.
Status read_reply(int fd, HttpReplyReader& reader, bool head_only) {
  char buf[DATA_READ_CHUNK];
  // The head is tested before each read, so with head_only no further recv is made once it is
  // whole. Body bytes that came in the same chunk are already in the reader. A close before the
  // head is complete still returns success here; the caller learns of it from head_complete() or
  // finish().
  while (!head_only || !reader.head_complete()) {
    VMR_ASSIGN_OR_RETURN(size_t n, read_some(fd, buf, sizeof buf));
    if (n == 0) break;
    VMR_TRY(reader.feed(std::string_view(buf, n)));
  }
  return Status();
}

// Opens a connection and writes the request; the caller reads the reply.
// The body, when there is one, is its parts one after another.
Result<int> send_request(const DataServiceClient& c, std::string_view method, std::string_view path,
                         const std::vector<std::string_view>* body) {
  VMR_ASSIGN_OR_RETURN(int raw_fd, connect_loopback(c.port, c.times));
  Fd fd(raw_fd);
  std::string head;
  head.append(method).append(" ").append(path).append(" HTTP/1.1\r\n");
  head.append("Host: 127.0.0.1\r\n");
  head.append("X-Velmora-Token: ").append(c.token).append("\r\n");
  head.append("Accept: application/json\r\n");
  head.append("Connection: close\r\n");
  // A null body sends no content headers, while a present but empty one sends Content-Length: 0.
  if (body) {
    size_t length = 0;
    // The length has to be known before the head goes out, so the parts are summed first. Parts of
    // 3, 0 and 5 bytes announce 8, and the empty one is skipped when writing.
    for (std::string_view part : *body) length += part.size();
    head.append("Content-Type: application/x-ndjson\r\n");
    head.append("Content-Length: ").append(std::to_string(length)).append("\r\n");
  }
  head.append("\r\n");
  VMR_TRY(send_all_fd(fd.get(), head));
  if (body) {
    for (std::string_view part : *body)
      if (!part.empty()) VMR_TRY(send_all_fd(fd.get(), part));
  }
  return fd.release();
}

Result<int> send_request(const DataServiceClient& c, std::string_view method, std::string_view path,
                         std::optional<std::string_view> body) {
  if (!body) return send_request(c, method, path, nullptr);
  const std::vector<std::string_view> parts{*body};
  return send_request(c, method, path, &parts);
}

// The reply to a request already written, read until the data service
// closes.
Result<DataReply> read_whole_reply(int raw_fd) {
  // Takes ownership of raw_fd, so the connection is closed on return whether reading succeeded or
  // failed.
  Fd fd(raw_fd);
  HttpReplyReader reader = reply_reader();
  VMR_TRY(read_reply(fd.get(), reader, false));
  return reader.finish();
}

// The reply body read as JSON text (see request_json).
Result<Json> parse_json_body(const DataReply& reply) {
  std::string text = lossy(reply.body);
  std::string_view trimmed = trim_unicode_space(text);
  Result<Json> value = parse_json_text(trimmed);
  if (!value.ok()) {
    return make_error("the data service did not answer JSON (" + std::to_string(reply.status) + "): " +
                      value.message());
  }
  return value;
}

// A missing member, or one that does not read as an unsigned integer, counts as 0 rather than as
// an error.
uint64_t count_member(const Json& v, std::string_view key) {
  const Json* m = v.find(key);
  if (!m) return 0;
  return m->get_u64().value_or(0);
}

}  // namespace

std::optional<std::string> refused_ops_reason(const ApplyCounts& counts) {
  if (counts.rejected.empty()) return std::nullopt;
  return "the data service refused " + std::to_string(counts.rejected.size()) +
         " operation(s): " + counts.rejected.front();
}

std::string data_lock_path(const std::string& root) { return join_path(join_path(root, "run"), "data.lock"); }

std::string records_root(const std::string& node_root, const std::string& default_user_root) {
  if (path_exists(data_lock_path(node_root))) return node_root;
  if (!default_user_root.empty() && path_exists(data_lock_path(default_user_root))) return default_user_root;
  return node_root;
}

// Uses the same reader settings as a live reply, with the whole text fed at once.
Result<DataReply> parse_http_reply(std::string_view raw) {
  HttpReplyReader reader = reply_reader();
  VMR_TRY(reader.feed(raw));
  return reader.finish();
}

std::string encode_since(std::string_view since) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(since.size());
  for (char ch : since) {
    // Goes through unsigned char because a plain char may be negative, which would make the shift
    // below index outside kHex. A plus sign, 0x2B, gives 2 and 11 and so becomes %2B.
    unsigned char c = static_cast<unsigned char>(ch);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ',' ||
                c == '-' || c == '.' || c == ':' || c == '_';
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

Result<DataServiceClient> DataServiceClient::locate(const std::string& root, const std::string& ns,
                                                   const DataServiceTimes& times) {
  std::string path = data_lock_path(root);
  Result<std::string> text = read_file(path);
  if (!text.ok() || !is_valid_utf8(*text)) return make_error("data service not running (no " + path + ")");
  Result<Json> lock = parse_json_text(*text);
  if (!lock.ok()) return make_error(path + " is not JSON: " + lock.message());
  std::optional<uint64_t> port;
  if (const Json* p = lock->find("port")) port = p->get_u64();
  // Tests the same low 16 bits that are stored in client.port below, which keeps the stored port
  // from being 0; a value of 65536 is refused.
  if (!port || (*port & 0xffff) == 0) return make_error("data service not running (" + path + " names no port)");
  const Json* token_file = lock->find("token_file");
  if (!token_file || !token_file->is_string()) return make_error(path + " names no token_file");
  Result<std::string> token = read_file(token_file->as_string());
  if (!token.ok()) {
    return make_error("cannot read the data token at " + token_file->as_string() + ": " + token.message());
  }
  if (!is_valid_utf8(*token)) {
    return make_error("cannot read the data token at " + token_file->as_string() + ": the file is not valid UTF-8");
  }
  DataServiceClient client;
  // Trimming matters because the token is written into a header line, where a line ending left
  // over from the file would end that header early.
  client.token = std::string(trim_unicode_space(*token));
  client.ns = ns;
  client.port = static_cast<uint16_t>(*port & 0xffff);
  client.times = times;
  return client;
}

Result<DataReply> DataServiceClient::request(std::string_view method, std::string_view path,
                                             std::optional<std::string_view> body) const {
  // Nothing owns raw_fd between these two calls, so no step that can return early belongs between
  // them.
  VMR_ASSIGN_OR_RETURN(int raw_fd, send_request(*this, method, path, body));
  return read_whole_reply(raw_fd);
}

namespace {

// A reply as request_json reads it: its JSON on 200, else the refusal.
Result<Json> json_of_reply(std::string_view method, std::string_view path, const DataReply& reply) {
  // Parsing comes before the status test, so a 500 with a plain-text body fails as "did not answer
  // JSON (500)". The refusal text below is reached only when the body is JSON.
  VMR_ASSIGN_OR_RETURN(Json value, parse_json_body(reply));
  if (reply.status == 200) return value;
  std::string message;
  if (const Json* e = value.find("error"); e && e->is_string()) {
    message = e->as_string();
  } else {
    std::string text = lossy(reply.body);
    message = std::string(trim_unicode_space(text));
  }
  return make_error("the data service refused " + std::string(method) + " " + std::string(path) + " (" +
                    std::to_string(reply.status) + "): " + message);
}

}  // namespace

Result<Json> DataServiceClient::request_json(std::string_view method, std::string_view path,
                                             std::optional<std::string_view> body) const {
  VMR_ASSIGN_OR_RETURN(DataReply reply, request(method, path, body));
  return json_of_reply(method, path, reply);
}
Result<std::string> DataServiceClient::sync_state() const {
  VMR_ASSIGN_OR_RETURN(Json v, request_json("GET", route("sync/state")));
  const Json* since = v.find("since");
  // A reply without a text `since` gives an empty string, not an error.
  return since && since->is_string() ? since->as_string() : std::string();
}

namespace {
// Quotes the body as plain text without parsing it, unlike json_of_reply, because the export
// routes do not answer with one JSON value.
Error export_refused(uint16_t status, std::string_view body) {
  std::string text = lossy(body);
  return make_error("the data service refused the op export (" + std::to_string(status) +
                    "): " + std::string(trim_unicode_space(text)));
}
}  // namespace

Result<std::string> DataServiceClient::export_ops(std::string_view since) const {
  VMR_ASSIGN_OR_RETURN(DataReply reply, request("GET", route("sync/ops?since=" + encode_since(since))));
  if (reply.status != 200) return export_refused(reply.status, reply.body);
  return lossy(reply.body);
}

Result<OpExport> DataServiceClient::open_export(std::string_view since, std::optional<uint64_t> limit) const {
  std::string target = "sync/ops?since=" + encode_since(since);
  if (limit) target += "&limit=" + std::to_string(*limit);
  VMR_ASSIGN_OR_RETURN(int raw_fd, send_request(*this, "GET", route(target), std::nullopt));
  Fd fd(raw_fd);
  // Read the head; whatever body bytes came with it stay for the lines.
  HttpReplyReader reader = reply_reader();
  VMR_TRY(read_reply(fd.get(), reader, true));
  // The service closed before the head was whole, so finish() is called for the error that
  // describes it.
  if (!reader.head_complete()) return reader.finish().error();
  if (reader.status() != 200) {
    // Reads the rest of the refusal with the same reader, which already holds the first body
    // bytes, so the message can quote the full text.
    VMR_TRY(read_reply(fd.get(), reader, false));
    VMR_ASSIGN_OR_RETURN(DataReply refusal, reader.finish());
    return export_refused(refusal.status, refusal.body);
  }
  // Body bytes that arrived with the head exist only in the reader by now. Without handing them
  // over, the export would lose its first lines.
  OpExport stream(fd.release(), reader.take_body_bytes());
  // fill() counts only what it reads itself, so the bytes handed over are added here to keep
  // bytes_read() complete.
  stream.read_total_ = stream.buf_.size();
  return stream;
}

Result<ApplyCounts> DataServiceClient::apply_ops(std::string_view ndjson) const {
  return apply_ops(std::vector<std::string_view>{ndjson});
}

Result<ApplyCounts> DataServiceClient::apply_ops(const std::vector<std::string_view>& parts) const {
  // Kept in a variable because the same path is needed again for the refusal message.
  const std::string path = route("sync/apply");
  VMR_ASSIGN_OR_RETURN(int raw_fd, send_request(*this, "POST", path, &parts));
  VMR_ASSIGN_OR_RETURN(DataReply reply, read_whole_reply(raw_fd));
  VMR_ASSIGN_OR_RETURN(Json v, json_of_reply("POST", path, reply));
  ApplyCounts counts;
  counts.total = count_member(v, "total");
  counts.applied = count_member(v, "applied");
  counts.skipped = count_member(v, "skipped");
  counts.conflicts = count_member(v, "conflicts");
  if (const Json* r = v.find("rejected"); r && r->is_array()) {
    for (const Json& item : r->as_array()) {
      // An entry that is not text is kept as its JSON text, so the number of refusals still
      // matches the list.
      counts.rejected.push_back(item.is_string() ? item.as_string() : to_json_text(item));
    }
  }
  return counts;
}

Result<uint64_t> DataServiceClient::pending_conflicts() const {
  VMR_ASSIGN_OR_RETURN(Json v, request_json("GET", route("sync/conflicts")));
  // The list itself is preferred, and `count` is used only when `conflicts` is missing or not an
  // array.
  if (const Json* c = v.find("conflicts"); c && c->is_array()) return static_cast<uint64_t>(c->size());
  return count_member(v, "count");
}

OpExport::OpExport(OpExport&& other) noexcept
    : fd_(other.fd_),
      buf_(std::move(other.buf_)),
      pos_(other.pos_),
      scan_(other.scan_),
      eof_(other.eof_),
      read_total_(other.read_total_) {
  // Leaves the source without a descriptor, so its destructor does not close the connection this
  // object now reads.
  other.fd_ = -1;
}

OpExport& OpExport::operator=(OpExport&& other) noexcept {
  // Assigning an object to itself would otherwise close the connection it is about to keep.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    buf_ = std::move(other.buf_);
    pos_ = other.pos_;
    scan_ = other.scan_;
    eof_ = other.eof_;
    read_total_ = other.read_total_;
    other.fd_ = -1;
  }
  return *this;
}

OpExport::~OpExport() {
  if (fd_ >= 0) ::close(fd_);
}

Status OpExport::fill() {
  // Handed-out bytes are dropped only once they make up at least half of the buffer, so the
  // remainder is not shifted for every line. With 10 bytes buffered and pos_ 6, 4 bytes remain and
  // scan_ goes from 10 to 4. scan_ is never below pos_ here, so the subtraction cannot wrap.
  if (pos_ > 0 && pos_ >= buf_.size() / 2) {
    buf_.erase(0, pos_);
    scan_ -= pos_;
    pos_ = 0;
  }
  VMR_ASSIGN_OR_RETURN(size_t n, read_chunk(fd_, buf_));
  read_total_ += n;
  if (n == 0) eof_ = true;
  return Status();
}

// Hands out buffered lines first and reads more only when no line feed is left. For "ab\r\ncd" the
// first call gives "ab" and moves pos_ and scan_ to 4; the second finds no ending, reads until the
// close and gives "cd"; the third returns false.
Result<bool> OpExport::next_line(std::string& line) {
  for (;;) {
    size_t nl = buf_.find('\n', scan_);
    size_t line_bytes = (nl == std::string::npos ? buf_.size() : nl) - pos_;
    // Tested before each further read, so a line that never ends is refused once its pending bytes
    // pass the cap instead of filling memory.
    if (line_bytes > DATA_REPLY_CAP) {
      return make_error("the data service sent an operation line of more than " + std::to_string(DATA_REPLY_CAP) +
                        " bytes — refusing to read on");
    }
    if (nl != std::string::npos) {
      std::string_view l(buf_.data() + pos_, nl - pos_);
      if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
      line = lossy(l);
      pos_ = nl + 1;
      scan_ = pos_;
      return true;
    }
    // Everything buffered has been searched, so the next search starts at the new bytes and a long
    // line is not scanned again after every chunk.
    scan_ = buf_.size();
    if (eof_) {
      // Nothing is left after the last line feed, so a body ending in one does not produce an
      // extra empty line.
      if (pos_ == buf_.size()) return false;
      line = lossy(std::string_view(buf_).substr(pos_));  // the last line needs no ending
      pos_ = buf_.size();
      scan_ = pos_;
      return true;
    }
    if (fd_ < 0) return false;
    VMR_TRY(fill());
  }
}

}  // namespace vmr::p2p
