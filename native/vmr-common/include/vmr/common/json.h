// JSON values, the reader and the writers shared by both programs.
//
// A Json value is null, a boolean, a number (unsigned 64-bit integer, signed
// 64-bit integer for negative values only, or a double), a string (UTF-8), an
// array or an object. Objects are kept sorted by the byte order of their keys
// with each key once; inserting an existing key replaces its value. So every
// object written by the writers lists its keys in ascending byte order.
//
// Reader rules: whitespace is space, tab, line feed and carriage return; at
// most 127 arrays/objects open at once ("recursion limit exceeded"); a repeated
// key keeps its last value; integers that fit u64/i64 stay exact, every other
// number becomes a double; only whitespace may follow the value ("trailing
// characters"). Every reader error reads "<reason> at line <L> column <C>".
//
// Writers:
//  - write_json_value: compact; finite doubles in their shortest round-trip
//    form, always with a fraction or exponent (1.0, 0.1, 1e21); non-finite
//    doubles as null; strings escape " \ and control characters (\b \t \n \f
//    \r, others as \u00xx), everything else is raw UTF-8.
//  - canonical_json: the content-identity form: same as above except numbers
//    are never written with an exponent, and whole doubles below 1e21 in
//    magnitude carry no fraction or decimal point (1.0 -> 1). Its lowercase
//    hex SHA-256 (canonical_json_sha256) identifies field captures and
//    content-policy collection rows.
//
// A raw value (Json::raw) carries JSON text some producer already wrote in
// the compact form, so a large part of a reply (thousands of result rows) is
// rendered once as text instead of as a tree of values. write_json_value
// emits that text verbatim; the value is opaque to every accessor. The
// canonical form never takes the text as it is: canonical_json reads it back
// and writes the value it holds.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vmr/common/result.h"

namespace vmr {

class Json {
 public:
  enum class Type { Null, Bool, UInt, Int, Float, String, Array, Object, Raw };
  using Array = std::vector<Json>;
  using Object = std::map<std::string, Json, std::less<>>;

  Json() = default;  // null
  Json(std::nullptr_t) {}
  Json(bool b);
  Json(int v);
  Json(long v);
  Json(long long v);
  Json(unsigned v);
  Json(unsigned long v);
  Json(unsigned long long v);
  Json(double v);
  Json(const char* s);
  Json(std::string s);
  Json(std::string_view s);
  Json(Array a);
  Json(Object o);

  static Json array() { return Json(Array{}); }
  static Json object() { return Json(Object{}); }
  // `compact_text` must be one whole JSON value as write_json_value writes it
  // (the writer does not check it).
  static Json raw(std::string compact_text);

  Type type() const { return type_; }
  bool is_null() const { return type_ == Type::Null; }
  bool is_bool() const { return type_ == Type::Bool; }
  bool is_number() const { return type_ == Type::UInt || type_ == Type::Int || type_ == Type::Float; }
  bool is_integer() const { return type_ == Type::UInt || type_ == Type::Int; }
  bool is_uint() const { return type_ == Type::UInt; }
  bool is_int() const { return type_ == Type::Int; }
  bool is_float() const { return type_ == Type::Float; }
  bool is_string() const { return type_ == Type::String; }
  bool is_array() const { return type_ == Type::Array; }
  bool is_object() const { return type_ == Type::Object; }
  bool is_raw() const { return type_ == Type::Raw; }

  // Accessors; calling the wrong one is a programming error (asserts).
  bool as_bool() const;
  uint64_t as_uint() const;
  int64_t as_int() const;       // UInt values that fit are returned too
  double as_double() const;     // any number as a double
  const std::string& as_string() const;
  std::string& as_string();
  const Array& as_array() const;
  Array& as_array();
  const Object& as_object() const;
  Object& as_object();
  const std::string& raw_text() const;

  // Checked conversions: none when the kind does not match.
  std::optional<int64_t> get_i64() const;   // integers that fit i64
  std::optional<uint64_t> get_u64() const;  // non-negative integers

  // Object helpers. find() answers nullptr when this is not an object or the
  // key is absent. operator[] turns a null into an object, then inserts.
  const Json* find(std::string_view key) const;
  Json* find(std::string_view key);
  Json& operator[](std::string_view key);
  void set(std::string_view key, Json value);
  // Array helper: appends, turning a null into an array first.
  void push_back(Json value);
  size_t size() const;  // elements of an array or entries of an object, else 0

  // Structural equality: same kind, equal strings byte for byte, numbers of
  // the same representation (an integer never equals a float), arrays element
  // by element, objects with the same keys and equal values, raw values with
  // the same text.
  friend bool operator==(const Json& a, const Json& b);

  // How the serde-style messages describe a value: null, boolean `true`,
  // integer `5`, floating point `1.5`, string "abc", sequence, map.
  std::string describe() const;

 private:
  Type type_ = Type::Null;
  bool b_ = false;
  uint64_t u_ = 0;
  int64_t i_ = 0;
  double d_ = 0;
  std::string s_;
  Array a_;
  Object o_;
};

// Reads exactly one JSON value from the whole text. Strings must be valid
// UTF-8 ("invalid unicode code point at line L column C"): a C++ text carries
// no such promise, so the text reader checks it as the byte reader does.
Result<Json> parse_json_text(std::string_view text);
// The same for received bytes (a peer message, a request body).
Result<Json> parse_json_bytes(std::string_view bytes);

void write_json_value(const Json& value, std::string& out);
void write_json_object(const Json::Object& object, std::string& out);
std::string to_json_text(const Json& value);
// Appends a JSON string literal (quotes included) with the writer's escapes.
void write_json_string(std::string_view s, std::string& out);
// Shortest round-trip text of a finite double as the writer emits it.
void write_json_double(double d, std::string& out);

std::string canonical_json(const Json& value);
std::string canonical_json_sha256(const Json& value);  // lowercase hex

Json strings_to_json_array(const std::vector<std::string>& texts);

// The text of `object`'s string member `key` (a command's optional text
// parameter); `fallback` when the member is absent or not a string.
std::string text_member(const Json& object, std::string_view key, std::string_view fallback = {});

// A position-aware pull reader over one text, for callers that must read a
// record field by field with positions in their messages (duplicate fields,
// the exact serde messages of the identity wire records). Positions are
// 1-based line and column of the last byte consumed, as the reader reports.
class JsonCursor {
 public:
  // The cursor keeps a view: `text` must outlive it.
  explicit JsonCursor(std::string_view text, bool check_utf8 = true);

  // Skips whitespace and answers the next significant byte without taking it
  // (0 at the end).
  char peek();
  // Skips whitespace and tells whether the text is used up.
  bool at_end();
  // Takes one expected structural byte ('{', '}', '[', ']', ':', ',') after
  // whitespace; false (nothing taken) when the next byte is another.
  bool consume(char c);
  // Reads one whole value (any kind) at the cursor, honouring the depth limit.
  Result<Json> read_value();
  // Reads a JSON string at the cursor ("expected value" when none starts).
  Result<std::string> read_string();
  // Takes the ':' after an object key ("expected `:`").
  Status read_colon();
  // "<reason> at line L column C" at the last byte consumed.
  Error error_here(std::string_view reason) const;
  // The same as if the next byte had been taken too: the position of errors
  // found by looking ahead ("expected value", "trailing characters", ...).
  Error peek_error(std::string_view reason) const;
  // The same for any byte offset (its position counts bytes [0, index)).
  Error error_at(size_t index, std::string_view reason) const;
  // 1-based line and the column of byte offset `index` (bytes since the last
  // line feed before it).
  std::pair<size_t, size_t> position_of(size_t index) const;
  // Succeeds when only whitespace remains, else "trailing characters ...".
  Status finish();
  size_t offset() const { return pos_; }
  // Nesting the caller opens itself counts against the same limit as
  // read_value's: at most 127 arrays/objects open at once. Call enter() while
  // the cursor still stands before the '{' or '[' (the error points at it),
  // then consume it; call leave() after the closing byte.
  Status enter();
  void leave();

 private:
  std::string_view text_;
  size_t pos_ = 0;
  int depth_ = 0;
  bool check_utf8_;
  friend struct JsonCursorAccess;
};

}  // namespace vmr
