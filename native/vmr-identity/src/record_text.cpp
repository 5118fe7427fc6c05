/*
 * Reads typed values straight off a JsonCursor and stops at the first mismatch, with no document
 * tree built for records or arrays. read_record chooses object_fields or array_fields by the
 * opening byte, and both, like read_sequence, rely on next_item for commas and closing brackets.
 * The cursor is the state they all share: a callback must leave it just past the value it read,
 * because the next step looks there for a comma or a closer. Nesting is entered before an opening
 * bracket is taken and left only on success, so a cursor that has returned an error should not be
 * read further.
 */
#include "record_text.h"

#include <vector>

namespace vmr::identity::detail {

std::string invalid_type(std::string_view found, std::string_view expected) {
  return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}

namespace {

// Before each element of an array (close ']') or member of an object (close
// '}'): false at the closing byte, which is left for the caller; otherwise
// true, with the comma before any but the first item taken.
Result<bool> next_item(JsonCursor& c, char close, bool first) {
  const bool list = close == ']';
  char ch = c.peek();
  // End of input is decided by at_end, not by the byte peek returned, so it is tested before ch is
  // compared with anything.
  if (c.at_end()) return c.peek_error(list ? "EOF while parsing a list" : "EOF while parsing an object");
  if (ch == close) return false;
  if (!first) {
    if (ch != ',') return c.peek_error(list ? "expected `,` or `]`" : "expected `,` or `}`");
    c.consume(',');
    ch = c.peek();
    if (c.at_end()) return c.peek_error("EOF while parsing a value");
    // A closer right after a comma is an error, so `[1,]` fails here, while `[]` has already
    // answered false above.
    if (ch == close) return c.peek_error("trailing comma");
  }
  return true;
}

Status object_fields(JsonCursor& c, std::span<const FieldRule> fields,
                     const std::function<Status(size_t)>& read_field) {
  std::vector<bool> seen(fields.size(), false);
  for (bool first = true;; first = false) {
    VMR_ASSIGN_OR_RETURN(bool more, next_item(c, '}', first));
    if (!more) break;
    if (c.peek() != '"') return c.peek_error("key must be a string");
    VMR_ASSIGN_OR_RETURN(std::string key, c.read_string());
    // fields.size() stands for "no such field"; the tests below depend on it being outside every
    // valid index.
    size_t index = fields.size();
    for (size_t i = 0; i < fields.size(); ++i)
      if (key == fields[i].name) index = i;
    // Refusing the repeat before its colon and value are read means read_field succeeds at most
    // once per field. Unknown keys may repeat, as they have no seen entry.
    if (index < fields.size() && seen[index]) return c.error_here("duplicate field `" + key + "`");
    VMR_TRY(c.read_colon());
    if (index == fields.size()) {
      VMR_TRY(c.read_value());  // a key that names no field is skipped
    } else {
      VMR_TRY(read_field(index));
      seen[index] = true;
    }
  }
  c.consume('}');
  // Checked only after the closing brace, since keys come in any order. With required fields a, b,
  // c and only c present, the error names a.
  for (size_t i = 0; i < fields.size(); ++i) {
    if (seen[i] || fields[i].optional) continue;
    return c.error_here("missing field `" + std::string(fields[i].name) + "`");
  }
  return {};
}

Status array_fields(JsonCursor& c, std::string_view expecting, std::span<const FieldRule> fields,
                    const std::function<Status(size_t)>& read_field) {
  // A false answer leaves ']' in place, so each later turn gets false again. With a third,
  // optional field, `[1,2]` skips it and still finds the bracket after the loop; a required field
  // there fails instead.
  for (size_t i = 0; i < fields.size(); ++i) {
    VMR_ASSIGN_OR_RETURN(bool more, next_item(c, ']', i == 0));
    if (!more) {
      if (fields[i].optional) continue;
      c.consume(']');
      return c.error_here("invalid length " + std::to_string(i) + ", expected " + std::string(expecting) + " with " +
                          std::to_string(fields.size()) + " elements");
    }
    VMR_TRY(read_field(i));
  }
  char ch = c.peek();
  if (c.at_end()) return c.peek_error("EOF while parsing a list");
  if (ch == ']') {
    c.consume(']');
    return {};
  }
  // All fields are filled here, so the comma only decides the message: `]` after it is a trailing
  // comma, anything else is trailing characters.
  if (ch == ',') {
    c.consume(',');
    if (c.peek() == ']' && !c.at_end()) return c.peek_error("trailing comma");
  }
  return c.peek_error("trailing characters");
}

}  // namespace

Error invalid_type_at(JsonCursor& c, std::string_view expected) {
  char ch = c.peek();
  if (c.at_end()) return c.peek_error("EOF while parsing a value");
  if (ch == '[') return c.error_here(invalid_type("sequence", expected));
  if (ch == '{') return c.error_here(invalid_type("map", expected));
  // A scalar is read in full so that it can be described; if it is malformed, its own parse error
  // is returned instead of a type error.
  auto v = c.read_value();
  if (!v.ok()) return std::move(v).error();
  return c.error_here(invalid_type(v->describe(), expected));
}

Status read_record(JsonCursor& c, std::string_view expecting, std::span<const FieldRule> fields,
                   const std::function<Status(size_t)>& read_field) {
  char ch = c.peek();
  if (c.at_end()) return c.peek_error("EOF while parsing a value");
  if (ch != '{' && ch != '[') return invalid_type_at(c, expecting);
  VMR_TRY(c.enter());
  c.consume(ch);
  if (ch == '{') {
    VMR_TRY(object_fields(c, fields, read_field));
  } else {
    VMR_TRY(array_fields(c, expecting, fields, read_field));
  }
  c.leave();
  return {};
}

Result<size_t> read_variant(JsonCursor& c, std::span<const std::string_view> names, std::string_view expected,
                            const std::function<Status(size_t, bool)>& read_content) {
  // Called before the colon and content are read, so an unknown name is reported without looking
  // at its content.
  auto index_of = [&](const std::string& name) -> Result<size_t> {
    for (size_t i = 0; i < names.size(); ++i)
      if (name == names[i]) return i;
    return c.error_here("unknown variant `" + name + "`, expected " + std::string(expected));
  };
  char ch = c.peek();
  if (c.at_end()) return c.peek_error("EOF while parsing a value");
  if (ch == '"') {
    VMR_ASSIGN_OR_RETURN(std::string name, c.read_string());
    VMR_ASSIGN_OR_RETURN(size_t index, index_of(name));
    VMR_TRY(read_content(index, false));
    return index;
  }
  if (ch != '{') return c.peek_error("expected value");
  VMR_TRY(c.enter());
  c.consume('{');
  char k = c.peek();
  if (c.at_end()) return c.peek_error("EOF while parsing a value");
  if (k == '}') return c.peek_error("expected value");
  if (k != '"') return invalid_type_at(c, "variant identifier");
  VMR_ASSIGN_OR_RETURN(std::string name, c.read_string());
  VMR_ASSIGN_OR_RETURN(size_t index, index_of(name));
  VMR_TRY(c.read_colon());
  VMR_TRY(read_content(index, true));
  // Exactly one key: whatever follows the content but the closing brace,
  // a second key included, is refused.
  if (c.at_end()) return c.error_here("EOF while parsing an object");
  if (!c.consume('}')) return c.error_here("expected value");
  c.leave();
  return index;
}

Status read_sequence(JsonCursor& c, std::string_view expected, const std::function<Status()>& read_element) {
  // End of input also takes this branch; invalid_type_at tests for it first and gives the EOF
  // message.
  if (c.peek() != '[' || c.at_end()) return invalid_type_at(c, expected);
  VMR_TRY(c.enter());
  c.consume('[');
  for (bool first = true;; first = false) {
    VMR_ASSIGN_OR_RETURN(bool more, next_item(c, ']', first));
    if (!more) break;
    VMR_TRY(read_element());
  }
  c.consume(']');
  c.leave();
  return {};
}

Result<std::string> read_text(JsonCursor& c, std::string_view expected) {
  if (c.peek() != '"' || c.at_end()) return invalid_type_at(c, expected);
  return c.read_string();
}

Result<uint64_t> read_unsigned(JsonCursor& c, uint64_t max, std::string_view type_name) {
  char ch = c.peek();
  if (c.at_end() || !(ch == '-' || (ch >= '0' && ch <= '9'))) return invalid_type_at(c, type_name);
  VMR_ASSIGN_OR_RETURN(Json v, c.read_value());
  // max applies to unsigned values, while a signed one is refused whatever it holds. With max 255,
  // both `300` and `-1` fail here, and `1.5` goes on to the type error below.
  if (v.is_int() || (v.is_uint() && v.as_uint() > max)) {
    std::string n = v.is_int() ? std::to_string(v.as_int()) : std::to_string(v.as_uint());
    return c.error_here("invalid value: integer `" + n + "`, expected " + std::string(type_name));
  }
  if (!v.is_uint()) return c.error_here(invalid_type(v.describe(), type_name));
  return v.as_uint();
}

}  // namespace vmr::identity::detail
