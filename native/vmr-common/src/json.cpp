// JSON values, the reader (JsonCursor) and the two writers.
//
// Reader positions follow one convention everywhere: line and column of the
// last byte consumed, both 1-based (column 0 before any byte of a line). An
// error found by looking at the next byte without taking it ("peek" errors)
// is reported as if that byte had been taken, so `{"a":1} x` fails at column
// 9, the `x`.
#include "vmr/common/json.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <utility>

#include "vmr/common/encoding.h"

namespace vmr {

// ---------------------------------------------------------------------------
// Json value

Json::Json(bool b) : type_(Type::Bool), b_(b) {}
Json::Json(int v) : Json(static_cast<long long>(v)) {}
Json::Json(long v) : Json(static_cast<long long>(v)) {}
// A non-negative number is stored as UInt and only a negative one as Int, so each integer has one
// form here. Json(5) and Json(5u) therefore compare equal, although operator== looks at the type
// first.
Json::Json(long long v) {
  if (v < 0) {
    type_ = Type::Int;
    i_ = v;
  } else {
    type_ = Type::UInt;
    u_ = static_cast<uint64_t>(v);
  }
}
Json::Json(unsigned v) : type_(Type::UInt), u_(v) {}
Json::Json(unsigned long v) : type_(Type::UInt), u_(v) {}
Json::Json(unsigned long long v) : type_(Type::UInt), u_(v) {}
Json::Json(double v) : type_(Type::Float), d_(v) {}
Json::Json(const char* s) : type_(Type::String), s_(s) {}
Json::Json(std::string s) : type_(Type::String), s_(std::move(s)) {}
Json::Json(std::string_view s) : type_(Type::String), s_(s) {}
Json::Json(Array a) : type_(Type::Array), a_(std::move(a)) {}
Json::Json(Object o) : type_(Type::Object), o_(std::move(o)) {}

// The text is kept as given and is not checked here. The plain writer copies it out verbatim and
// the canonical writer parses it, so the caller must pass exactly one whole JSON text.
Json Json::raw(std::string compact_text) {
  Json j;
  j.type_ = Type::Raw;
  j.s_ = std::move(compact_text);
  return j;
}

bool Json::as_bool() const { assert(is_bool()); return b_; }
uint64_t Json::as_uint() const { assert(is_uint()); return u_; }
// The cast of a UInt does no range check. For a value that may exceed INT64_MAX, get_i64 is the
// accessor that reports it, with nullopt.
int64_t Json::as_int() const {
  assert(is_integer());
  return type_ == Type::Int ? i_ : static_cast<int64_t>(u_);
}
// Integers beyond 2^53 may be rounded: 9007199254740993 comes back as 9007199254740992.
double Json::as_double() const {
  switch (type_) {
    case Type::UInt: return static_cast<double>(u_);
    case Type::Int: return static_cast<double>(i_);
    case Type::Float: return d_;
    default: assert(false && "not a number"); return 0;
  }
}
const std::string& Json::as_string() const { assert(is_string()); return s_; }
std::string& Json::as_string() { assert(is_string()); return s_; }
const Json::Array& Json::as_array() const { assert(is_array()); return a_; }
Json::Array& Json::as_array() { assert(is_array()); return a_; }
const Json::Object& Json::as_object() const { assert(is_object()); return o_; }
Json::Object& Json::as_object() { assert(is_object()); return o_; }
const std::string& Json::raw_text() const { assert(is_raw()); return s_; }

// Both integer forms are accepted, but a UInt above INT64_MAX gives nullopt rather than a wrapped
// negative number.
std::optional<int64_t> Json::get_i64() const {
  if (type_ == Type::Int) return i_;
  if (type_ == Type::UInt && u_ <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(u_);
  return std::nullopt;
}
// Int needs no branch of its own, because the constructors use that type only for negative
// numbers, which have no unsigned value.
std::optional<uint64_t> Json::get_u64() const {
  if (type_ == Type::UInt) return u_;
  return std::nullopt;
}

// Gives nullptr both for a missing key and for a value that is not an object, so lookups need no
// type test first. The pointer refers into this object's own map and must not outlive the member.
const Json* Json::find(std::string_view key) const {
  if (type_ != Type::Object) return nullptr;
  auto it = o_.find(key);
  return it == o_.end() ? nullptr : &it->second;
}
Json* Json::find(std::string_view key) {
  if (type_ != Type::Object) return nullptr;
  auto it = o_.find(key);
  return it == o_.end() ? nullptr : &it->second;
}
// A Null value turns into an object on first use, and a missing key is inserted with a Null value.
// Even a lookup can thus change the object; find() is the one that leaves it alone.
Json& Json::operator[](std::string_view key) {
  if (type_ == Type::Null) type_ = Type::Object;
  assert(is_object());
  auto it = o_.find(key);
  if (it != o_.end()) return it->second;
  return o_.emplace(std::string(key), Json()).first->second;
}
void Json::set(std::string_view key, Json value) { (*this)[key] = std::move(value); }
// As with operator[], a Null value becomes the container on first use, so an array can be built
// from a default Json.
void Json::push_back(Json value) {
  if (type_ == Type::Null) type_ = Type::Array;
  assert(is_array());
  a_.push_back(std::move(value));
}
// Scalars count as 0, and so do strings and raw text, whatever their length.
size_t Json::size() const {
  if (type_ == Type::Array) return a_.size();
  if (type_ == Type::Object) return o_.size();
  return 0;
}

// Types must match before values are compared, so integer 1 differs from float 1.0. Raw values
// compare by text, so a difference in spacing alone makes them unequal, and a NaN is unequal even
// to itself.
bool operator==(const Json& a, const Json& b) {
  if (a.type_ != b.type_) return false;
  switch (a.type_) {
    case Json::Type::Null: return true;
    case Json::Type::Bool: return a.b_ == b.b_;
    case Json::Type::UInt: return a.u_ == b.u_;
    case Json::Type::Int: return a.i_ == b.i_;
    case Json::Type::Float: return a.d_ == b.d_;
    case Json::Type::String:
    case Json::Type::Raw: return a.s_ == b.s_;
    case Json::Type::Array: return a.a_ == b.a_;
    case Json::Type::Object: return a.o_ == b.o_;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Number texts

namespace {

// The shortest decimal digits that read back as |d| (d finite, not zero) and
// the decimal exponent `point`: |d| = 0.<digits> x 10^point.
void shortest_digits(double d, std::string& digits, int& point) {
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back exactly. For 1.5e-7 the
  // text is "1.5e-07", which yields digits "15" and exponent -7.
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  size_t e = s.find('e');
  digits.clear();
  for (size_t i = 0; i < e; ++i)
    if (s[i] != '.') digits.push_back(s[i]);
  int exp = 0;
  // from_chars accepts a leading minus but not a plus, so a plus sign is stepped over first.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  // Scientific form has one digit before the dot while 0.<digits> has none, hence the shift by
  // one: exponent -7 gives point -6.
  point = exp + 1;
}

// Plain positional notation of the shortest digits, never an exponent:
// 1.5e-7 -> 0.00000015, 1e21 -> 1000000000000000000000.
void append_positional(double d, std::string& out) {
  // The digits are taken from the absolute value, so the sign is written here. signbit also
  // catches negative zero, which d < 0 would miss.
  if (std::signbit(d)) out.push_back('-');
  // Zero has to leave early because shortest_digits requires a nonzero value.
  if (d == 0) {
    out.push_back('0');
    return;
  }
  std::string digits;
  int point = 0;
  shortest_digits(d, digits, point);
  int n = static_cast<int>(digits.size());
  // The value is below 1, and -point zeros go between the dot and the digits. With digits "15" and
  // point -6, six zeros give 0.00000015.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point < n) {
    // The dot falls inside the digits: "125" with point 2 becomes 12.5.
    out.append(digits, 0, static_cast<size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(point));
  } else {
    // All digits lie before the dot, and zeros fill up to it. For 1e21 there is one digit and
    // point is 22, so 21 zeros follow.
    out += digits;
    out.append(static_cast<size_t>(point - n), '0');
  }
}

// Whole floats lose their fraction here, so 1.0 is written as 1, the same bytes as the integer 1.
// Infinities and NaN have no JSON notation and become null.
void append_canonical_double(double d, std::string& out) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  // Below 1e21 a whole value is printed exactly; from there on it gets its shortest digits padded
  // with zeros. So 2^69 gives 590295810358705651712, while 2^70 gives 1180591620717411300000.
  if (d == std::trunc(d) && std::fabs(d) < 1e21) {
    // Exact integer value of the float; precision 0 prints every digit.
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed, 0);
    out.append(buf, r.ptr);
    return;
  }
  append_positional(d, out);
}

// This quoting is for describe() only and is not JSON: NUL becomes \0 and other control characters
// use braces. Bytes from 0x80 up pass through unchanged.
void append_debug_string(std::string_view s, std::string& out) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u{";
          if (c >= 0x10) out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 15]);
          out.push_back('}');
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

// The two forms differ in how floats and raw values are written; everything else comes out the
// same.
enum class Form { Plain, Canonical };

// Declared ahead because write_object and write_value call each other for nested values.
void write_value(const Json& v, std::string& out, Form form);

void write_object(const Json::Object& o, std::string& out, Form form) {
  out.push_back('{');
  bool first = true;
  for (const auto& [k, val] : o) {  // std::map keeps keys in byte order
    if (!first) out.push_back(',');
    first = false;
    write_json_string(k, out);
    out.push_back(':');
    write_value(val, out, form);
  }
  out.push_back('}');
}

void write_value(const Json& v, std::string& out, Form form) {
  switch (v.type()) {
    case Json::Type::Null: out += "null"; break;
    case Json::Type::Bool: out += v.as_bool() ? "true" : "false"; break;
    case Json::Type::UInt:
    case Json::Type::Int: {
      // The longest texts, 18446744073709551615 and -9223372036854775808, take 20 characters each,
      // so to_chars cannot run out of room.
      char buf[24];
      auto r = v.is_uint() ? std::to_chars(buf, buf + sizeof buf, v.as_uint())
                           : std::to_chars(buf, buf + sizeof buf, v.as_int());
      out.append(buf, r.ptr);
      break;
    }
    case Json::Type::Float:
      if (form == Form::Canonical) {
        // This call deals with non-finite values itself. write_json_double does not, so the plain
        // form has to sort them out before calling it.
        append_canonical_double(v.as_double(), out);
      } else if (!std::isfinite(v.as_double())) {
        out += "null";
      } else {
        write_json_double(v.as_double(), out);
      }
      break;
    case Json::Type::String: write_json_string(v.as_string(), out); break;
    case Json::Type::Array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        write_value(e, out, form);
      }
      out.push_back(']');
      break;
    }
    case Json::Type::Object: write_object(v.as_object(), out, form); break;
    case Json::Type::Raw:
      if (form == Form::Plain) {
        out += v.raw_text();
      } else {
        // The text's numbers are in the plain form (1.0, 1e21): the canonical
        // bytes come from the value it holds, never from the text itself.
        auto parsed = parse_json_text(v.raw_text());
        assert(parsed.ok() && "a raw JSON value holds one whole JSON text");
        // The reader does not produce Raw values, so this recursion cannot come back to the Raw
        // case for the same text. If the parse fails where assert is compiled out, null keeps the
        // output well formed.
        if (parsed.ok()) write_value(*parsed, out, form);
        else out += "null";
      }
      break;
  }
}

}  // namespace

// Gives the type and, for scalars, the value in words. Containers and raw text are only named, so
// the result stays short however large they are.
std::string Json::describe() const {
  std::string out;
  switch (type_) {
    case Type::Null: return "null";
    case Type::Bool: return b_ ? "boolean `true`" : "boolean `false`";
    case Type::UInt: return "integer `" + std::to_string(u_) + "`";
    case Type::Int: return "integer `" + std::to_string(i_) + "`";
    case Type::Float:
      out = "floating point `";
      if (std::isnan(d_)) {
        out += "NaN";
      } else if (std::isinf(d_)) {
        out += d_ < 0 ? "-inf" : "inf";
      } else {
        size_t start = out.size();
        append_positional(d_, out);
        // The search begins after the label, at the number itself. A whole float gets ".0" so it
        // can be told from an integer: 3.0 reads as floating point `3.0`, not `3`.
        if (out.find('.', start) == std::string::npos) out += ".0";
      }
      out.push_back('`');
      return out;
    case Type::String:
      out = "string ";
      append_debug_string(s_, out);
      return out;
    case Type::Array: return "sequence";
    case Type::Object: return "map";
    case Type::Raw: return "raw JSON";
  }
  return out;
}

// ---------------------------------------------------------------------------
// Writers

namespace {

// The bytes the writer adds for each byte: 0 for one written as it is, 1
// for a short escape (\n), 5 for \u00xx.
struct EscapeTable {
  unsigned char extra[256] = {};
  constexpr EscapeTable() {
    // Every control character first gets the long form, then the next loop lowers those with a
    // short escape to 1. In the other order, \n would be counted as 5.
    for (int c = 0; c < 0x20; ++c) extra[c] = 5;
    for (unsigned char c : {'\b', '\t', '\n', '\f', '\r', '"', '\\'}) extra[c] = 1;
  }
};
constexpr EscapeTable kEscapes;

}  // namespace

void write_json_string(std::string_view s, std::string& out) {
  // Text that is not valid UTF-8 (an engine message cut inside a character)
  // is written with U+FFFD for each broken sequence: what this writer puts
  // out, every JSON reader (ours included) accepts.
  if (!is_valid_utf8(s)) {
    // The second call takes the normal path because the repaired text is valid UTF-8; the
    // recursion depends on that to end.
    write_json_string(utf8_lossy(s), out);
    return;
  }
  static const char* hex = "0123456789abcdef";
  // The length first, so the text is written in place in one pass.
  size_t extra = 0;
  // The cast to unsigned is needed because char may be signed, and a byte from 0x80 up would then
  // give a negative index.
  for (char ch : s) extra += kEscapes.extra[static_cast<unsigned char>(ch)];
  const size_t start = out.size();
  // The 2 is for the quotes. A letter followed by a newline needs 2 + 1 + 2 = 5 bytes. The writes
  // below go through a bare pointer without bounds checks, so the table and the switch must agree
  // on the length of every escape.
  out.resize(start + s.size() + extra + 2);
  char* w = out.data() + start;
  *w++ = '"';
  // With nothing to escape, the whole text is copied as one block.
  if (extra == 0) {
    std::memcpy(w, s.data(), s.size());
    w += s.size();
  } else {
    for (char ch : s) {
      const unsigned char c = static_cast<unsigned char>(ch);
      if (kEscapes.extra[c] == 0) {
        *w++ = ch;
        continue;
      }
      *w++ = '\\';
      switch (c) {
        case '"': *w++ = '"'; break;
        case '\\': *w++ = '\\'; break;
        case '\b': *w++ = 'b'; break;
        case '\t': *w++ = 't'; break;
        case '\n': *w++ = 'n'; break;
        case '\f': *w++ = 'f'; break;
        case '\r': *w++ = 'r'; break;
        default:
          *w++ = 'u';
          *w++ = '0';
          *w++ = '0';
          *w++ = hex[c >> 4];
          *w++ = hex[c & 15];
      }
    }
  }
  *w++ = '"';
}

// Plain notation for decimal exponents from -5 to 16, else d.ddde<exp>; a
// whole value in plain notation keeps ".0" so it reads back as a float.
void write_json_double(double d, std::string& out) {
  // The value must be finite, since shortest_digits cannot handle infinity or NaN; write_value
  // tests for that beforehand.
  if (std::signbit(d)) out.push_back('-');
  if (d == 0) {
    out += "0.0";
    return;
  }
  std::string digits;
  int point = 0;
  shortest_digits(d, digits, point);
  int n = static_cast<int>(digits.size());
  // Whole values: 1500.0 has digits "15" and point 4, so two zeros are added and then ".0". The
  // largest power of ten written this way is 1e15, with point 16; 1e16 takes the exponent form.
  if (point >= n && point <= 16) {
    out += digits;
    out.append(static_cast<size_t>(point - n), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    out.append(digits, 0, static_cast<size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(point));
  } else if (point > -5 && point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else {
    // One digit goes before the dot, so the exponent is point - 1. Digits "15" with point -6 give
    // 1.5e-7, and a single digit gets no dot, as in 1e21.
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out += std::to_string(point - 1);
  }
}

void write_json_value(const Json& value, std::string& out) { write_value(value, out, Form::Plain); }
void write_json_object(const Json::Object& object, std::string& out) { write_object(object, out, Form::Plain); }

std::string to_json_text(const Json& value) {
  std::string out;
  out.reserve(128);
  write_json_value(value, out);
  return out;
}

// Members are in byte order of their keys and whole floats look like integers, so the text does
// not depend on the order of insertion or on 1 versus 1.0. Changing any of this also changes every
// result of canonical_json_sha256.
std::string canonical_json(const Json& value) {
  std::string out;
  out.reserve(128);
  write_value(value, out, Form::Canonical);
  return out;
}

std::string canonical_json_sha256(const Json& value) { return sha256_hex(canonical_json(value)); }

Json strings_to_json_array(const std::vector<std::string>& texts) {
  Json::Array a;
  a.reserve(texts.size());
  for (const auto& t : texts) a.emplace_back(t);
  return Json(std::move(a));
}

// The fallback is used when object is not an object, when the key is missing and when the member
// is not a string. An empty string that is present is returned as it is.
std::string text_member(const Json& object, std::string_view key, std::string_view fallback) {
  const Json* v = object.find(key);
  return v != nullptr && v->is_string() ? v->as_string() : std::string(fallback);
}

// ---------------------------------------------------------------------------
// Reader

namespace {

// The reader recurses once for each open array or object, so this limit also bounds its use of the
// call stack.
constexpr int kMaxOpen = 127;  // arrays/objects open at once; one more fails

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for anything that is not a hex digit; hex4 relies on this to spot a bad escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decimal text to double, telling overflow (infinite) apart; underflow gives
// the nearest value (zero or subnormal) as the JSON reader wants.
bool text_to_double(std::string_view text, double& out) {
  auto r = std::from_chars(text.data(), text.data() + text.size(), out);
  // from_chars reports overflow and underflow with the same error code, so a failure here does not
  // yet tell which one it was.
  if (r.ec == std::errc()) return std::isfinite(out);
  // The "C" locale is created once and keeps the decimal point a dot, whatever locale the process
  // has set.
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  // strtod_l needs a terminating NUL, which a view into the middle of a text does not have.
  std::string copy(text);
  // Overflow gives infinity and so a false result, as for 1e400, whereas 1e-400 gives 0 and is
  // accepted.
  out = strtod_l(copy.c_str(), nullptr, c_locale);
  return std::isfinite(out);
}

}  // namespace

namespace {

// Bytes that end a plain run inside a string (the quote, the backslash and
// control characters), and what each short escape stands for (0: none).
struct StringStops {
  bool stop[256] = {};
  char short_escape[256] = {};
  constexpr StringStops() {
    // Bytes from 0x80 up are not stops. They are copied with the run and checked as UTF-8 once the
    // string is complete.
    for (int c = 0; c < 0x20; ++c) stop[c] = true;
    stop[static_cast<unsigned char>('"')] = true;
    stop[static_cast<unsigned char>('\\')] = true;
    short_escape[static_cast<unsigned char>('"')] = '"';
    short_escape[static_cast<unsigned char>('\\')] = '\\';
    short_escape[static_cast<unsigned char>('/')] = '/';
    short_escape[static_cast<unsigned char>('b')] = '\b';
    short_escape[static_cast<unsigned char>('f')] = '\f';
    short_escape[static_cast<unsigned char>('n')] = '\n';
    short_escape[static_cast<unsigned char>('r')] = '\r';
    short_escape[static_cast<unsigned char>('t')] = '\t';
  }
};
constexpr StringStops kStringStops;

}  // namespace

// The recursive part of the reader. It holds nothing but a reference to the cursor, so position
// and depth live there and a temporary made for a single call works as well as a long-lived one.
struct JsonCursorAccess {
  JsonCursor& c;

  bool eof() const { return c.pos_ >= c.text_.size(); }
  // Valid only when eof() is false, as there is no bounds check.
  char cur() const { return c.text_[c.pos_]; }
  void skip_ws() {
    while (!eof() && is_ws(cur())) ++c.pos_;
  }

  // Checks the rest of null, true or false after its first letter. Each byte is taken before it is
  // compared, so a mismatch is reported at the wrong byte: `nulx` fails at column 4.
  Status ident(std::string_view rest) {
    for (char want : rest) {
      if (eof()) return c.error_here("EOF while parsing a value");
      char got = c.text_[c.pos_++];
      if (got != want) return c.error_here("expected ident");
    }
    return {};
  }

  Result<uint16_t> hex4() {
    if (c.text_.size() - c.pos_ < 4) {
      // Moving to the end makes the error point at the last byte of the text.
      c.pos_ = c.text_.size();
      return c.error_here("EOF while parsing a string");
    }
    int v = 0;
    // A bad digit is only noted here, and all four characters are taken before the error is
    // raised. Its column is thus that of the fourth character, wherever the bad one stands.
    bool ok = true;
    for (int i = 0; i < 4; ++i) {
      int h = hex_value(c.text_[c.pos_ + static_cast<size_t>(i)]);
      if (h < 0) ok = false;
      v = v * 16 + (h < 0 ? 0 : h);
    }
    c.pos_ += 4;
    if (!ok) return c.error_here("invalid escape");
    return static_cast<uint16_t>(v);
  }

  // After the backslash.
  Status escape(std::string& out) {
    if (eof()) return c.error_here("EOF while parsing a string");
    char e = c.text_[c.pos_++];
    switch (e) {
      case '"': out.push_back('"'); return {};
      case '\\': out.push_back('\\'); return {};
      case '/': out.push_back('/'); return {};
      case 'b': out.push_back('\b'); return {};
      case 'f': out.push_back('\f'); return {};
      case 'n': out.push_back('\n'); return {};
      case 'r': out.push_back('\r'); return {};
      case 't': out.push_back('\t'); return {};
      case 'u': break;
      default: return c.error_here("invalid escape");
    }
    VMR_ASSIGN_OR_RETURN(uint16_t n, hex4());
    // A trailing surrogate may only follow a leading one, and that pair is read together below, so
    // one found here stands alone.
    if (n >= 0xDC00 && n <= 0xDFFF) return c.error_here("lone leading surrogate in hex escape");
    // Outside the leading surrogate range, the four digits are a whole code point by themselves.
    if (n < 0xD800 || n > 0xDBFF) {
      append_utf8(n, out);
      return {};
    }
    // A leading surrogate must be followed by an escaped trailing one.
    for (char want : {'\\', 'u'}) {
      if (eof()) return c.error_here("EOF while parsing a string");
      if (c.text_[c.pos_++] != want) return c.error_here("unexpected end of hex escape");
    }
    VMR_ASSIGN_OR_RETURN(uint16_t n2, hex4());
    if (n2 < 0xDC00 || n2 > 0xDFFF) return c.error_here("lone leading surrogate in hex escape");
    append_utf8(0x10000 + ((static_cast<uint32_t>(n) - 0xD800) << 10) + (n2 - 0xDC00u), out);
    return {};
  }

  // After the opening quote. Runs of plain bytes are copied whole and the
  // short escapes decoded in place; \u escapes and every error go through
  // escape().
  Result<std::string> string_body() {
    const std::string_view t = c.text_;
    const size_t begin = c.pos_;
    auto plain_run = [&] {
      while (c.pos_ < t.size() && !kStringStops.stop[static_cast<unsigned char>(t[c.pos_])]) ++c.pos_;
    };
    plain_run();
    std::string out;
    if (!eof() && cur() == '\\') {
      // The decoded text is never longer than its escaped form: room for
      // all of it up to the closing quote, found by skipping escapes.
      size_t end = c.pos_;
      while (end < t.size() && t[end] != '"') end += t[end] == '\\' ? 2 : 1;
      // Skipping two bytes for a backslash at the very end of the text can put end one past it,
      // hence the min.
      out.reserve(std::min(end, t.size()) - begin);
    }
    // run marks the first byte not yet copied to out. Bytes from run to the cursor are plain and
    // must be appended before anything decoded, or the text would come out in the wrong order.
    size_t run = begin;
    for (;;) {
      if (eof()) return c.error_here("EOF while parsing a string");
      char ch = cur();
      if (ch == '"') {
        out.append(t.data() + run, c.pos_ - run);
        ++c.pos_;
        // The quote has already been taken, so a UTF-8 error is reported at the closing quote and
        // not at the broken byte.
        if (c.check_utf8_ && !is_valid_utf8(out)) return c.error_here("invalid unicode code point");
        return out;
      }
      if (ch == '\\') {
        out.append(t.data() + run, c.pos_ - run);
        ++c.pos_;
        // At the end of the text this is 0 as well, so escape() gets to report the missing
        // character.
        const char decoded = c.pos_ < t.size() ? kStringStops.short_escape[static_cast<unsigned char>(t[c.pos_])] : 0;
        if (decoded != 0) {
          out.push_back(decoded);
          ++c.pos_;
        } else {
          VMR_TRY(escape(out));
        }
        // The next run starts after the escape, so its backslash and letters are not copied as
        // text.
        run = c.pos_;
        plain_run();
        continue;
      }
      // Taking the control character first makes the error point at it.
      ++c.pos_;
      return c.error_here("control character (\\u0000-\\u001F) found while parsing a string");
    }
  }

  // At the first digit, or after the minus sign when !positive.
  Result<Json> number(bool positive) {
    // The start includes the minus sign, because the conversion to double needs it.
    const size_t start = positive ? c.pos_ : c.pos_ - 1;
    if (eof()) return c.error_here("EOF while parsing a value");
    char first = c.text_[c.pos_++];
    if (first == '0') {
      // JSON allows no leading zeros, so `01` fails at the 1.
      if (!eof() && is_digit(cur())) return c.peek_error("invalid number");
    } else if (first >= '1' && first <= '9') {
      while (!eof() && is_digit(cur())) ++c.pos_;
    } else {
      return c.error_here("invalid number");
    }
    const size_t int_end = c.pos_;
    bool is_float = false;
    if (!eof() && cur() == '.') {
      ++c.pos_;
      size_t digits_start = c.pos_;
      while (!eof() && is_digit(cur())) ++c.pos_;
      // At least one digit must follow the dot, so `1.` and `1.e5` are both refused.
      if (c.pos_ == digits_start)
        return c.peek_error(eof() ? "EOF while parsing a value" : "invalid number");
      is_float = true;
    }
    if (!eof() && (cur() == 'e' || cur() == 'E')) {
      ++c.pos_;
      if (!eof() && (cur() == '+' || cur() == '-')) ++c.pos_;
      if (eof()) return c.error_here("EOF while parsing a value");
      if (!is_digit(c.text_[c.pos_++])) return c.error_here("invalid number");
      while (!eof() && is_digit(cur())) ++c.pos_;
      is_float = true;
    }
    if (!is_float) {
      // from_chars does not accept a minus for an unsigned type, so the digits are read without it
      // and the sign is applied afterwards.
      const char* b = c.text_.data() + (positive ? start : start + 1);
      uint64_t u = 0;
      auto r = std::from_chars(b, c.text_.data() + int_end, u);
      // An integer too large for uint64_t is no error: it drops through to the double, so
      // 18446744073709551616 is read as a float.
      if (r.ec == std::errc()) {
        if (positive) return Json(static_cast<unsigned long long>(u));
        // The magnitude may reach 2^63, one more than INT64_MAX, so -9223372036854775808 stays an
        // integer. -0 is kept out because only a float can hold its sign.
        if (u != 0 && u <= static_cast<uint64_t>(INT64_MAX) + 1)
          return Json(static_cast<long long>(0 - u));  // wraps to INT64_MIN exactly
        // -0 and negatives below i64 become floats.
      }
    }
    double d = 0;
    if (!text_to_double(c.text_.substr(start, c.pos_ - start), d)) return c.error_here("number out of range");
    return Json(d);
  }

  Result<Json> value() {
    skip_ws();
    if (eof()) return c.peek_error("EOF while parsing a value");
    char ch = cur();
    switch (ch) {
      case 'n': ++c.pos_; VMR_TRY(ident("ull")); return Json();
      case 't': ++c.pos_; VMR_TRY(ident("rue")); return Json(true);
      case 'f': ++c.pos_; VMR_TRY(ident("alse")); return Json(false);
      case '-': ++c.pos_; return number(false);
      case '"': {
        ++c.pos_;
        VMR_ASSIGN_OR_RETURN(std::string s, string_body());
        return Json(std::move(s));
      }
      case '[': {
        // enter() is called before the bracket is taken, so a depth error points at the bracket
        // itself. leave() follows only once the whole array has been read.
        VMR_TRY(c.enter());
        ++c.pos_;
        VMR_ASSIGN_OR_RETURN(Json a, array_body());
        c.leave();
        return a;
      }
      case '{': {
        VMR_TRY(c.enter());
        ++c.pos_;
        VMR_ASSIGN_OR_RETURN(Json o, object_body());
        c.leave();
        return o;
      }
      default:
        if (is_digit(ch)) return number(true);
        return c.peek_error("expected value");
    }
  }

  Result<Json> array_body() {
    Json::Array items;
    // Entered after the opening bracket. Only the first round may go without a comma; testing for
    // the closing bracket at the top also covers the empty array.
    for (bool first = true;; first = false) {
      skip_ws();
      if (eof()) return c.peek_error("EOF while parsing a list");
      if (cur() == ']') {
        ++c.pos_;
        return Json(std::move(items));
      }
      if (!first) {
        if (cur() != ',') return c.peek_error("expected `,` or `]`");
        ++c.pos_;
        skip_ws();
        if (eof()) return c.peek_error("EOF while parsing a value");
        // Caught here so that `[1,]` is reported as a trailing comma at the bracket, where value()
        // would only say that it expected a value.
        if (cur() == ']') return c.peek_error("trailing comma");
      }
      VMR_ASSIGN_OR_RETURN(Json v, value());
      items.push_back(std::move(v));
    }
  }

  Result<Json> object_body() {
    Json::Object members;
    for (bool first = true;; first = false) {
      skip_ws();
      if (eof()) return c.peek_error("EOF while parsing an object");
      if (cur() == '}') {
        ++c.pos_;
        return Json(std::move(members));
      }
      if (!first) {
        if (cur() != ',') return c.peek_error("expected `,` or `}`");
        ++c.pos_;
        skip_ws();
      }
      if (eof()) return c.peek_error("EOF while parsing a value");
      // An empty object has already returned above, so a brace at this point can only follow a
      // comma.
      if (cur() == '}') return c.peek_error("trailing comma");
      if (cur() != '"') return c.peek_error("key must be a string");
      ++c.pos_;
      VMR_ASSIGN_OR_RETURN(std::string key, string_body());
      VMR_TRY(colon());
      VMR_ASSIGN_OR_RETURN(Json v, value());
      members.insert_or_assign(std::move(key), std::move(v));  // a repeated key keeps its last value
    }
  }

  // Shared by object_body and JsonCursor::read_colon, so both give the same errors.
  Status colon() {
    skip_ws();
    if (eof()) return c.peek_error("EOF while parsing an object");
    if (cur() != ':') return c.peek_error("expected `:`");
    ++c.pos_;
    return {};
  }
};

// check_utf8 governs the test at the end of string_body; when it is false, strings are returned
// with their bytes unchecked.
JsonCursor::JsonCursor(std::string_view text, bool check_utf8) : text_(text), check_utf8_(check_utf8) {}

// Skips whitespace, so the cursor may move although no token is taken. The result is '\0' at the
// end of the text, but also for a real NUL byte; at_end() tells the two apart.
char JsonCursor::peek() {
  JsonCursorAccess{*this}.skip_ws();
  return pos_ < text_.size() ? text_[pos_] : '\0';
}

bool JsonCursor::at_end() {
  JsonCursorAccess{*this}.skip_ws();
  return pos_ >= text_.size();
}

bool JsonCursor::consume(char c) {
  // The second test matters when c is '\0': peek() returns the same value at the end, where there
  // is no byte to take.
  if (peek() != c || pos_ >= text_.size()) return false;
  ++pos_;
  return true;
}

// Reads one value and stops right after it; what follows is left for the caller or for finish().
Result<Json> JsonCursor::read_value() { return JsonCursorAccess{*this}.value(); }

Result<std::string> JsonCursor::read_string() {
  JsonCursorAccess a{*this};
  a.skip_ws();
  if (a.eof()) return peek_error("EOF while parsing a value");
  if (a.cur() != '"') return peek_error("expected value");
  ++pos_;
  return a.string_body();
}

Status JsonCursor::read_colon() { return JsonCursorAccess{*this}.colon(); }

std::pair<size_t, size_t> JsonCursor::position_of(size_t index) const {
  if (index > text_.size()) index = text_.size();
  size_t line = 1, line_start = 0;
  for (size_t i = 0; i < index; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return {line, index - line_start};
}

Error JsonCursor::error_at(size_t index, std::string_view reason) const {
  auto [line, column] = position_of(index);
  return make_error(std::string(reason) + " at line " + std::to_string(line) + " column " + std::to_string(column));
}

Error JsonCursor::error_here(std::string_view reason) const { return error_at(pos_, reason); }

Error JsonCursor::peek_error(std::string_view reason) const {
  // Counts the next byte as taken, but no further than the end. In `{"a":1} x` the cursor has
  // consumed 8 bytes and the report uses 9.
  return error_at(pos_ + 1 < text_.size() ? pos_ + 1 : text_.size(), reason);
}

// Whitespace after the value is accepted, since at_end() skips it; anything else is an error.
Status JsonCursor::finish() {
  if (!at_end()) return peek_error("trailing characters");
  return {};
}

// Each successful call must be paired with one leave(). With 127 containers open the next one is
// refused, so a run of 128 opening brackets fails at column 128.
Status JsonCursor::enter() {
  if (depth_ >= kMaxOpen) {
    JsonCursorAccess{*this}.skip_ws();
    return peek_error("recursion limit exceeded");
  }
  ++depth_;
  return {};
}

void JsonCursor::leave() {
  if (depth_ > 0) --depth_;
}

// The text must hold exactly one value, with nothing but whitespace around it, and its strings
// must be valid UTF-8.
Result<Json> parse_json_text(std::string_view text) {
  JsonCursor cursor(text, true);
  VMR_ASSIGN_OR_RETURN(Json v, cursor.read_value());
  VMR_TRY(cursor.finish());
  return v;
}

// Needs no UTF-8 pass of its own: strings are checked as they are read, and outside strings the
// grammar accepts only ASCII.
Result<Json> parse_json_bytes(std::string_view bytes) { return parse_json_text(bytes); }

}  // namespace vmr
