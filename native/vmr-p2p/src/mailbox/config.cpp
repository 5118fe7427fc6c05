/*
 * Turns mailbox settings and sync progress between JSON and structs, keeps both on disk in one
 * folder, and serialises the code that changes them. Settings pass through one parser whether
 * given as parameters or read from the file, so a saved config is checked again on load. State is
 * read leniently, member by member, then changed in memory by the record functions, which evict
 * entries to stay within fixed caps. A caller takes the lock first, then loads, changes and saves,
 * because a save replaces the whole file. Version vectors are kept as text and parsed only to
 * merge them.
 */
#include "mailbox/config.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "vmr/common/files.h"
#include "vmr/common/text.h"

namespace vmr::mailbox {
namespace {

std::string p2p_folder(const std::string& root) { return join_path(root, "p2p"); }

// A text parameter without surrounding white space; empty when absent.
std::string text_param(const Json& params, std::string_view key) {
  return std::string(trim_unicode_space(text_member(params, key)));
}

// C0 controls, DEL and the C1 controls (U+0080 to U+009F).
bool has_control(std::string_view s) {
  // Works on UTF-8 bytes, where a C1 control is 0xC2 followed by 0x80 to 0x9F: U+0085 arrives as
  // C2 85 and is caught, while C2 A0 (no-break space) passes.
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(s[i + 1]) <= 0x9F)
      return true;
  }
  return false;
}

// Creates the folder first, so the first save under a fresh root works.
Status write_private(const std::string& root, const std::string& path, const Json& value) {
  VMR_TRY(create_dirs(p2p_folder(root), 0700));
  std::string text = to_json_text(value);
  text.push_back('\n');
  return write_file_atomic(path, text, 0600);
}

// The namespace tag a key names: the segment before its last "/".
std::string tag_of_key(std::string_view key) {
  size_t last = key.rfind('/');
  if (last == std::string_view::npos) return "";
  // For "p/m1/tag/005-aa" this finds the slash after "m1", which gives "tag"; for "tag/x" it finds
  // none and the tag starts at 0. When the last slash is at index 0, `last - 1` would wrap, so the
  // search finds that same slash again and the tag comes out empty.
  size_t before = key.rfind('/', last == 0 ? 0 : last - 1);
  size_t start = (before == std::string_view::npos || before >= last) ? 0 : before + 1;
  return std::string(key.substr(start, last - start));
}

std::mutex& process_mutex() {
  static std::mutex m;
  return m;
}

// A count and not a flag, since several threads can wait for a change at once.
std::atomic<int>& changes_waiting() {
  static std::atomic<int> n{0};
  return n;
}

}  // namespace

std::string mailbox_config_path(const std::string& root) { return join_path(p2p_folder(root), "mailbox.json"); }
std::string mailbox_state_path(const std::string& root) { return join_path(p2p_folder(root), "mailbox.state.json"); }

bool mailbox_configured(const std::string& root) { return path_exists(mailbox_config_path(root)); }

// Normalises before it checks, so a value of only white space counts as missing. JSON that is not
// an object reads as having no members and fails at the first required one.
Result<MailboxConfig> MailboxConfig::from_json(const Json& params) {
  MailboxConfig c;
  c.kind = text_param(params, "kind");
  if (c.kind.empty()) c.kind = "s3";
  c.endpoint = text_param(params, "endpoint");
  while (!c.endpoint.empty() && c.endpoint.back() == '/') c.endpoint.pop_back();
  c.region = text_param(params, "region");
  if (c.region.empty()) c.region = "auto";
  c.bucket = text_param(params, "bucket");
  c.prefix = text_param(params, "prefix");
  // Closes the prefix so that "p" becomes "p/"; an empty prefix stays empty, or keys would begin
  // with a slash.
  if (!c.prefix.empty() && c.prefix.back() != '/') c.prefix.push_back('/');
  c.path = text_param(params, "path");
  c.access_key_id = text_param(params, "access_key_id");
  c.secret_access_key = text_param(params, "secret_access_key");
  const Json* retain = params.find("retain_seconds");
  // An explicit 0 is kept; an absent value or one that is not an unsigned integer, such as -1,
  // takes the default.
  c.retain_seconds = retain ? retain->get_u64().value_or(RETAIN_SECONDS_DEFAULT) : RETAIN_SECONDS_DEFAULT;

  if (c.kind == "fs") {
    if (c.path.empty()) return make_error("a `fs` mailbox needs `path` — the directory that holds the objects");
  } else if (c.kind == "s3") {
    const std::pair<const char*, const std::string*> required[] = {
        {"endpoint", &c.endpoint}, {"bucket", &c.bucket},
        {"access_key_id", &c.access_key_id}, {"secret_access_key", &c.secret_access_key}};
    // Reports the first empty setting in list order, and before the https check, so an http
    // endpoint without a bucket is refused for the bucket.
    for (const auto& [name, value] : required)
      if (value->empty()) return make_error(std::string("a mailbox needs `") + name + "`");
    if (c.endpoint.rfind("https://", 0) != 0)
      return make_error("the mailbox endpoint must be https — a mailbox never travels in the clear");
  } else {
    return make_error("mailbox kind `" + c.kind +
                      "` is not built yet — tier 1 is `s3` (an S3-compatible bucket of your own), `fs` is a "
                      "directory; Google Drive is the next backend");
  }
  // Object keys and file names are built from these two.
  for (const auto& [name, value] : {std::pair{"prefix", &c.prefix}, std::pair{"path", &c.path}})
    if (has_control(*value)) return make_error(std::string("the mailbox `") + name + "` must not hold control characters");
  return c;
}

Json MailboxConfig::public_json() const {
  Json j = Json::object();
  j.set("bucket", bucket);
  j.set("endpoint", endpoint);
  j.set("kind", kind);
  j.set("path", path);
  j.set("prefix", prefix);
  j.set("region", region);
  j.set("retain_seconds", static_cast<unsigned long long>(retain_seconds));
  return j;
}

// Holds the credentials in plain text, so it is meant for the 0600 file; anything shown to a user
// comes from public_json().
Json MailboxConfig::file_json() const {
  Json j = public_json();
  j.set("access_key_id", access_key_id);
  j.set("secret_access_key", secret_access_key);
  return j;
}

// Any read failure, not just an absent file, gives the "not configured" message.
Result<MailboxConfig> MailboxConfig::load(const std::string& root) {
  std::string path = mailbox_config_path(root);
  auto text = read_file(path);
  if (!text.ok()) return make_error("no mailbox configured — run `mailbox.set` first");
  auto value = parse_json_text(*text);
  if (!value.ok()) return make_error(path + " is not JSON: " + value.message());
  return from_json(*value);
}

Status MailboxConfig::save(const std::string& root, const MailboxConfig& config) {
  return write_private(root, mailbox_config_path(root), config.file_json());
}

// A member of the wrong type is skipped and keeps its default, so one bad entry does not cost the
// rest of the state. The order matters in places: `handled` is read before `unreadable`, and the
// older single fields are folded in last.
MailboxState MailboxState::from_json(const Json& v) {
  MailboxState s;
  if (const Json* c = v.find("cursor"); c && c->is_string()) s.cursor = std::string(trim_unicode_space(c->as_string()));
  if (const Json* p = v.find("pushed_vector"); p && p->is_string())
    s.pushed_vector = std::string(trim_unicode_space(p->as_string()));
  if (const Json* a = v.find("applied"); a && a->is_array())
    for (const Json& e : a->as_array())
      if (e.is_string()) s.applied.push_back(e.as_string());
  if (const Json* u = v.find("uploaded"); u && u->is_object())
    for (const auto& [key, t] : u->as_object())
      if (auto secs = t.get_u64()) s.uploaded[key] = *secs;
  if (const Json* c = v.find("cursors"); c && c->is_object())
    for (const auto& [tag, key] : c->as_object())
      if (key.is_string()) s.cursors[tag] = key.as_string();
  if (const Json* h = v.find("handled"); h && h->is_object())
    for (const auto& [tag, keys] : h->as_object())
      if (keys.is_array())
        for (const Json& k : keys.as_array())
          if (k.is_string()) s.handled[tag].insert(k.as_string());
  if (const Json* h = v.find("unreadable"); h && h->is_object())
    for (const auto& [tag, keys] : h->as_object()) {
      // Keeps `unreadable` a subset of `handled`: a key missing there would never be evicted along
      // with it and would stay in the count.
      auto known = s.handled.find(tag);
      if (!keys.is_array() || known == s.handled.end()) continue;
      for (const Json& k : keys.as_array())
        if (k.is_string() && known->second.count(k.as_string())) s.unreadable[tag].insert(k.as_string());
    }
  if (const Json* w = v.find("sweeps"); w && w->is_object())
    for (const auto& [tag, key] : w->as_object())
      if (key.is_string()) s.sweeps[tag] = key.as_string();
  if (const Json* t = v.find("last_push_unix")) s.last_push_unix = t->get_u64().value_or(0);
  if (const Json* t = v.find("last_drain_unix")) s.last_drain_unix = t->get_u64().value_or(0);
  if (const Json* p = v.find("pushed_vectors"); p && p->is_object())
    for (const auto& [ns, text] : p->as_object())
      if (text.is_string()) s.pushed_vectors[ns] = std::string(trim_unicode_space(text.as_string()));
  // A single vector written before there was one per namespace was the
  // default namespace's.
  if (!s.pushed_vectors.count("velmora") && !s.pushed_vector.empty()) s.pushed_vectors["velmora"] = s.pushed_vector;
  // When both forms are present the map wins, and the single field is set to match it.
  if (auto it = s.pushed_vectors.find("velmora"); it != s.pushed_vectors.end()) s.pushed_vector = it->second;
  // A cursor written before per-namespace cursors belongs to the namespace
  // whose tag it names.
  if (!s.cursor.empty()) {
    std::string tag = tag_of_key(s.cursor);
    if (!tag.empty() && !s.cursors.count(tag)) s.cursors[tag] = s.cursor;
  }
  return s;
}

// A missing or broken file gives an empty state, as on a device that has not synced yet.
MailboxState MailboxState::load(const std::string& root) {
  auto text = read_file(mailbox_state_path(root));
  if (!text.ok()) return {};
  auto value = parse_json_text(*text);
  if (!value.ok()) return {};
  return from_json(*value);
}

Json MailboxState::to_json() const {
  Json j = Json::object();
  j.set("applied", strings_to_json_array(applied));
  j.set("cursor", cursor);
  Json c = Json::object();
  for (const auto& [tag, key] : cursors) c.set(tag, key);
  j.set("cursors", std::move(c));
  Json h = Json::object();
  for (const auto& [tag, keys] : handled) {
    Json list = Json::array();
    for (const auto& k : keys) list.push_back(k);
    h.set(tag, std::move(list));
  }
  j.set("handled", std::move(h));
  j.set("last_drain_unix", static_cast<unsigned long long>(last_drain_unix));
  j.set("last_push_unix", static_cast<unsigned long long>(last_push_unix));
  auto velmora = pushed_vectors.find("velmora");
  // Callers change vectors through vector_for(), which touches only the map, so the single field
  // may be stale and the map's value is written instead.
  j.set("pushed_vector", velmora == pushed_vectors.end() ? pushed_vector : velmora->second);
  Json pv = Json::object();
  for (const auto& [ns, text] : pushed_vectors) pv.set(ns, text);
  j.set("pushed_vectors", std::move(pv));
  Json w = Json::object();
  for (const auto& [tag, key] : sweeps) w.set(tag, key);
  j.set("sweeps", std::move(w));
  Json bad = Json::object();
  for (const auto& [tag, keys] : unreadable) {
    Json list = Json::array();
    for (const auto& k : keys) list.push_back(k);
    bad.set(tag, std::move(list));
  }
  j.set("unreadable", std::move(bad));
  Json u = Json::object();
  for (const auto& [key, t] : uploaded) u.set(key, static_cast<unsigned long long>(t));
  j.set("uploaded", std::move(u));
  return j;
}

Status MailboxState::save(const std::string& root, const MailboxState& state) {
  return write_private(root, mailbox_state_path(root), state.to_json());
}

// Putting a known key again only renews its time. Eviction scans the whole map, as it is ordered
// by key and not by time; among equal times the smallest key goes.
void MailboxState::record_upload(const std::string& key, uint64_t unix_seconds) {
  uploaded[key] = unix_seconds;
  while (uploaded.size() > UPLOADED_CAP) {
    auto oldest = uploaded.begin();
    for (auto it = uploaded.begin(); it != uploaded.end(); ++it)
      if (it->second < oldest->second) oldest = it;
    uploaded.erase(oldest);
  }
}

// A key already present keeps its place, so age counts from the first time it was recorded.
void MailboxState::record_applied(const std::string& key) {
  for (const auto& k : applied)
    if (k == key) return;
  applied.push_back(key);
  while (applied.size() > APPLIED_CAP) applied.erase(applied.begin());
}

// Creates an empty vector for an unknown namespace. The reference stays valid while other entries
// are added, and writing through it changes the state.
std::string& MailboxState::vector_for(const std::string& ns) { return pushed_vectors[ns]; }

// Compares keys as plain strings, so numbers inside them must be zero-padded to sort by value:
// "0000000000010" is above "0000000000005", but "10" is below "5".
void MailboxState::raise_cursor(const std::string& tag, const std::string& key) {
  std::string& c = cursors[tag];
  if (key > c) c = key;
  if (key > cursor) cursor = key;
}

void MailboxState::record_handled(const std::string& tag, const std::string& rest_of_key) {
  std::set<std::string>& keys = handled[tag];
  keys.insert(rest_of_key);
  while (keys.size() > HANDLED_CAP) {
    // The `unreadable` entry goes first, while `keys.begin()` still names the key about to be
    // evicted. A tag left empty is removed too.
    if (auto bad = unreadable.find(tag); bad != unreadable.end()) {
      bad->second.erase(*keys.begin());
      if (bad->second.empty()) unreadable.erase(bad);
    }
    keys.erase(keys.begin());
  }
}

void MailboxState::record_unreadable(const std::string& tag, const std::string& rest_of_key) {
  record_handled(tag, rest_of_key);
  // At the cap, record_handled() may have evicted this very key as the smallest, so it is marked
  // only if it is still there.
  if (handled[tag].count(rest_of_key)) unreadable[tag].insert(rest_of_key);
}

uint64_t MailboxState::unreadable_count() const {
  uint64_t n = 0;
  for (const auto& [tag, keys] : unreadable) n += keys.size();
  return n;
}

bool MailboxLock::change_waiting() { return changes_waiting().load() > 0; }

// Blocks until both locks are held; the returned object owns them.
Result<MailboxLock> MailboxLock::acquire(const std::string& root, Purpose purpose) {
  // Counts the waiting change for as long as acquire() runs, on error returns too. It is declared
  // before `guard`, so on success the count drops only after the lock has been taken.
  struct Waiting {
    bool counted;
    explicit Waiting(bool c) : counted(c) {
      if (counted) ++changes_waiting();
    }
    ~Waiting() {
      if (counted) --changes_waiting();
    }
  } waiting(purpose == Purpose::change);
  std::unique_lock<std::mutex> guard(process_mutex());
  VMR_TRY(create_dirs(p2p_folder(root), 0700));
  std::string path = join_path(p2p_folder(root), "mailbox.lock");
  // Close-on-exec keeps a program started meanwhile from inheriting the descriptor, which would
  // hold the flock after this process closes its own.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return make_error("cannot open " + path + ": " + os_error_text(errno));
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    // Saved before close(), which may overwrite errno.
    int err = errno;
    ::close(fd);
    return make_error("cannot lock " + path + ": " + os_error_text(err));
  }
  return MailboxLock(std::move(guard), fd);
}

MailboxLock::MailboxLock(MailboxLock&& other) noexcept : guard_(std::move(other.guard_)), fd_(other.fd_) {
  // The moved-from object must not close the descriptor, or the lock would be released under its
  // new owner.
  other.fd_ = -1;
}

// The body runs before the members are destroyed, so the flock is released before the mutex.
MailboxLock::~MailboxLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the flock
}

// Takes an optional sign and then decimal digits only. A bare sign, an empty number or one outside
// int64 gives nullopt; an empty device name is accepted.
std::optional<std::pair<std::string, int64_t>> parse_vector_entry(std::string_view device, std::string_view number) {
  std::string_view n = trim_unicode_space(number);
  bool negative = false;
  if (!n.empty() && (n.front() == '+' || n.front() == '-')) {
    negative = n.front() == '-';
    n.remove_prefix(1);
  }
  if (n.empty()) return std::nullopt;
  uint64_t v = 0;
  // The negative side reaches one further: 2^63 against 2^63 - 1.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (char c : n) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying. With v = 922337203685477580 and the positive limit, d
    // = 7 gives exactly that v on the right and passes, while d = 8 gives one less and is refused.
    if (v > (limit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  // Negates in unsigned arithmetic, because 2^63 has no positive int64 form: 2 becomes 2^64 - 2,
  // which converts to -2.
  int64_t value = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return std::pair{std::string(trim_unicode_space(device)), value};
}

// Pieces without a colon or with a bad number are dropped silently, and a repeated device keeps
// its last valid value.
VectorMap parse_vector_text(std::string_view text) {
  VectorMap m;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    std::string_view piece = text.substr(start, comma == std::string_view::npos ? comma : comma - start);
    size_t colon = piece.find(':');
    if (colon != std::string_view::npos)
      if (auto e = parse_vector_entry(piece.substr(0, colon), piece.substr(colon + 1))) m[e->first] = e->second;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return m;
}

// Takes the larger number per device, so a merge never lowers an entry and repeating it changes
// nothing. The text is rebuilt in device order without its malformed pieces.
void merge_vector_text(std::string& text, const VectorMap& increments) {
  VectorMap m = parse_vector_text(text);
  for (const auto& [device, n] : increments) {
    auto it = m.find(device);
    // An unknown device counts as 0, so merging z = -5 into a text without z writes "z:0".
    int64_t current = it == m.end() ? 0 : it->second;
    m[device] = std::max(current, n);
  }
  std::string out;
  for (const auto& [device, n] : m) {
    if (!out.empty()) out.push_back(',');
    out += device;
    out.push_back(':');
    out += std::to_string(n);
  }
  text = std::move(out);
}

}  // namespace vmr::mailbox
