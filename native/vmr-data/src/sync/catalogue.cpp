/*
 * Answers which tables sync, how their operations merge and which columns a write may name, all
 * from constant arrays. Column checks look the table up first and then follow its policy. The
 * ledger key and clock helpers stand apart and share no state with the lookups.
 */
#include "sync/catalogue.h"

#include <array>
#include <chrono>
#include <ctime>
#include <limits>

namespace vmr::data {

namespace {

// Key columns must stay lowercase, since is_writable_column lowers only the caller's name. The
// size is explicit: a count above the rows given would leave entries with an empty name, which a
// lookup of "" would match.
constexpr std::array<SyncedTable, 5> kCatalogue{{
    {"contacts_person", "id", SyncPolicy::lww},
    {"contacts_email", "id", SyncPolicy::lww},
    {"contacts_phone", "id", SyncPolicy::lww},
    {"accounting_entry", "__key", SyncPolicy::ledger},
    {"field_capture", "id", SyncPolicy::capture},
}};

constexpr std::array<std::string_view, 6> kLedgerColumns{
    "entry_date", "account", "amount_cents", "currency", "memo", "reverses"};
// Must agree with the keys canonical_capture copies; a key listed only here would be accepted
// without being hashed.
constexpr std::array<std::string_view, 8> kCaptureColumns{
    "kind", "at", "author_key", "fix", "subject", "body", "media", "track"};

bool is_sql_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

std::optional<SyncedTable> synced_table(std::string_view table_name) {
  for (const auto& t : kCatalogue) {
    if (t.name == table_name) return t;
  }
  return std::nullopt;
}

bool is_writable_column(std::string_view table, std::string_view column) {
  auto t = synced_table(table);
  if (!t) return false;
  switch (t->policy) {
    case SyncPolicy::ledger:
      for (auto c : kLedgerColumns)
        if (c == column) return true;
      return false;
    case SyncPolicy::capture:
      for (auto c : kCaptureColumns)
        if (c == column) return true;
      return false;
    case SyncPolicy::lww:
      // The database resolves names without regard to case: "ID" is the key too.
      if (column.empty() || column.size() == t->key_column.size()) {
        // Equal lengths keep the index in range. "ID" lowers to "id" and is refused, while a
        // longer name skips this comparison.
        bool key = !column.empty();
        for (size_t i = 0; key && i < column.size(); ++i)
          key = (column[i] >= 'A' && column[i] <= 'Z' ? column[i] - 'A' + 'a' : column[i]) == t->key_column[i];
        if (column.empty() || key) return false;
      }
      // Only the spelling is tested, so a well-formed name passes whether or not the table has
      // such a column.
      for (char c : column)
        if (!is_sql_name_char(c)) return false;
      return true;
  }
  return false;
}

std::string format_entry_key(std::string_view device_key, int64_t seq) {
  std::string out(device_key);
  out.push_back(':');
  out.append(std::to_string(seq));
  return out;
}


// "d:2" gives ("d", 2). A device key containing a colon would not round-trip: "a:b:3" leaves the
// tail "b:3", which is no number.
std::optional<std::pair<std::string, int64_t>> parse_entry_key(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto seq = parse_signed_decimal(text.substr(colon + 1));
  if (!seq) return std::nullopt;
  return std::make_pair(std::string(text.substr(0, colon)), *seq);
}

std::string backtick(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out.push_back('`');
  out.append(name);
  out.push_back('`');
  return out;
}

uint64_t unix_ms_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A negative count cast to unsigned would wrap to a huge time.
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

std::string iso_utc_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  std::time_t t = secs < 0 ? 0 : static_cast<std::time_t>(secs);
  std::tm tm{};
  // gmtime_r fills the caller's tm, so concurrent calls share no static buffer.
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace vmr::data
