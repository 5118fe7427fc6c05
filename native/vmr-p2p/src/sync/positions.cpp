#include "sync/positions.h"

#include "data_client/batches.h"
#include "vmr/common/encoding.h"
#include "vmr/common/json.h"
#include "vmr/common/text.h"

namespace vmr::p2p {

Position parse_position(std::string_view text) { return parse_version_vector(text); }

std::string format_position(const Position& position) {
  std::string out;
  for (const auto& [key, seq] : position) {
    if (!out.empty()) out.push_back(',');
    out.append(key).push_back(':');
    out.append(std::to_string(seq));
  }
  return out;
}

namespace {

// What a line tells of its operation: its device and seq, that it tells
// neither (not an object with a text `device_key` and a whole `seq`), or
// that the quick reading below could not decide and the full JSON reader
// must.
enum class LineTells { known, unknown, undecided };

// A reading of one operation line that builds nothing: it walks the line
// once and takes only the top-level `device_key` and `seq`. It decides only
// where it cannot differ from the JSON reader (vmr/common/json.h): objects,
// arrays, the three literals, strings with no escape but the short ones
// and no control character, and whole numbers of at most 18 digits other
// than -0. Anything else (a fraction or exponent, a \u escape, a key with
// an escape, nesting past 64, trailing bytes, a top level other than an
// object) is left to the JSON reader, so the answer is the same.
class LineReader {
 public:
  explicit LineReader(std::string_view line) : t_(line) {}

  LineTells read(std::string& device_key, int64_t& seq) {
    skip_ws();
    if (!take('{')) return LineTells::undecided;
    bool have_key = false, have_seq = false;
    bool key_is_text = false, seq_is_whole = false;
    skip_ws();
    if (!take('}')) {
      for (;;) {
        skip_ws();
        std::string_view name;
        if (!string(name, false)) return LineTells::undecided;
        skip_ws();
        if (!take(':')) return LineTells::undecided;
        skip_ws();
        if (name == "device_key" || name == "seq") {
          const bool is_key = name == "device_key";
          (is_key ? have_key : have_seq) = true;
          bool& fits = is_key ? key_is_text : seq_is_whole;
          fits = false;
          if (is_key && peek() == '"') {
            std::string_view text;
            if (!string(text, false)) return LineTells::undecided;
            device_key.assign(text);
            fits = true;
          } else if (!is_key && (peek() == '-' || (peek() >= '0' && peek() <= '9'))) {
            if (!whole(&seq)) return LineTells::undecided;
            fits = true;
          } else if (!value(1)) {
            return LineTells::undecided;
          }
        } else if (!value(1)) {
          return LineTells::undecided;
        }
        skip_ws();
        if (take('}')) break;
        if (!take(',')) return LineTells::undecided;
      }
    }
    skip_ws();
    if (at_ < t_.size()) return LineTells::undecided;
    if (!have_key || !have_seq || !key_is_text || !seq_is_whole) return LineTells::unknown;
    return LineTells::known;
  }

 private:
  static constexpr int kDeepest = 64;

  char peek() const { return at_ < t_.size() ? t_[at_] : '\0'; }
  bool take(char c) {
    if (peek() != c || at_ >= t_.size()) return false;
    ++at_;
    return true;
  }
  void skip_ws() {
    while (at_ < t_.size() && (t_[at_] == ' ' || t_[at_] == '\t' || t_[at_] == '\n' || t_[at_] == '\r')) ++at_;
  }

  // A string at `at_`; `text` is its raw content, which is its value when
  // it holds no escape (one with an escape is refused unless `escapes`).
  bool string(std::string_view& text, bool escapes) {
    if (!take('"')) return false;
    const size_t from = at_;
    bool plain = true;
    while (at_ < t_.size()) {
      const unsigned char c = static_cast<unsigned char>(t_[at_]);
      if (c == '"') break;
      if (c < 0x20) return false;
      if (c == '\\') {
        if (!escapes || at_ + 1 >= t_.size()) return false;
        const char e = t_[at_ + 1];
        if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't')
          return false;
        plain = false;
        at_ += 2;
        continue;
      }
      ++at_;
    }
    if (at_ >= t_.size()) return false;
    text = t_.substr(from, at_ - from);
    ++at_;
    // The short escapes stand for ASCII bytes, so the raw text is valid
    // UTF-8 exactly when the value is.
    if (!is_valid_utf8(text)) return false;
    return plain || escapes;
  }

  // A whole number of at most 18 digits, not -0; its value when `out`.
  bool whole(int64_t* out) {
    const bool negative = take('-');
    const size_t from = at_;
    while (at_ < t_.size() && t_[at_] >= '0' && t_[at_] <= '9') ++at_;
    const size_t digits = at_ - from;
    if (digits == 0 || digits > 18 || (digits > 1 && t_[from] == '0')) return false;
    if (negative && digits == 1 && t_[from] == '0') return false;
    const char next = peek();
    if (next == '.' || next == 'e' || next == 'E') return false;
    if (out) {
      int64_t v = 0;
      for (size_t i = from; i < at_; ++i) v = v * 10 + (t_[i] - '0');
      *out = negative ? -v : v;
    }
    return true;
  }

  bool literal(std::string_view word) {
    if (t_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  bool value(int depth) {
    switch (peek()) {
      case '"': {
        std::string_view ignored;
        return string(ignored, true);
      }
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      case '{':
      case '[': {
        if (depth >= kDeepest) return false;
        const char close = peek() == '{' ? '}' : ']';
        const bool object = close == '}';
        ++at_;
        skip_ws();
        if (take(close)) return true;
        for (;;) {
          skip_ws();
          if (object) {
            std::string_view ignored;
            if (!string(ignored, true)) return false;
            skip_ws();
            if (!take(':')) return false;
            skip_ws();
          }
          if (!value(depth + 1)) return false;
          skip_ws();
          if (take(close)) return true;
          if (!take(',')) return false;
        }
      }
      default: return whole(nullptr);
    }
  }

  std::string_view t_;
  size_t at_ = 0;
};

// The device and seq of one operation line, as the JSON reader gives them.
bool line_position(std::string_view line, std::string& device_key, int64_t& seq) {
  switch (LineReader(line).read(device_key, seq)) {
    case LineTells::known: return true;
    case LineTells::unknown: return false;
    case LineTells::undecided: break;
  }
  Result<Json> op = parse_json_text(line);
  const Json* key = op.ok() ? op->find("device_key") : nullptr;
  const Json* n = op.ok() ? op->find("seq") : nullptr;
  if (!key || !key->is_string() || !n || !n->get_i64()) return false;
  device_key = key->as_string();
  seq = *n->get_i64();
  return true;
}

}  // namespace

bool advance_position(Position& position, std::string_view ndjson) {
  bool known = true;
  std::string key;
  int64_t n = 0;
  for_each_ndjson_line(ndjson, [&](std::string_view line) {
    if (!known || is_blank_line(line)) return;
    if (!line_position(line, key, n)) {
      known = false;
      return;
    }
    auto at = position.find(key);
    if (at == position.end()) {
      position.emplace(key, n);
      return;
    }
    if (at->second >= n) {
      known = false;
      return;
    }
    at->second = n;
  });
  return known;
}

}  // namespace vmr::p2p
