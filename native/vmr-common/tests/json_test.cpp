/*
 * Pins how JSON text is read, written and compared: parse errors with their positions, the
 * ordinary writer, the canonical form with its digest, and the cursor that walks a document field
 * by field. Several tests run a table of inputs against exact expected text. The number tests also
 * push a fixed set of random doubles through writer and reader, which a table alone could not
 * cover. The two writers differ on whole floats: the ordinary one keeps 2.0, the canonical one
 * writes 2, so 1 and 1.0 share one canonical text.
 */
#include "vmr/common/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string_view>
#include <vector>

#include "vmr/common/encoding.h"

namespace vmr {
namespace {

// Finite doubles from random bit patterns, random magnitudes from 1e-8 to
// 1e18 and random whole values; fixed seed so a failure repeats.
std::vector<double> random_doubles() {
  std::mt19937_64 gen(42);
  std::vector<double> out;
  while (out.size() < 2000) {
    uint64_t bits = gen();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    // Infinities and NaN have no JSON number form and are skipped; the loop runs until 2000 finite
    // values are in, and the next one adds 4000 more.
    if (std::isfinite(d)) out.push_back(d);
  }
  std::uniform_real_distribution<double> exponent(-8, 18), sign(-1, 1);
  for (int i = 0; i < 2000; ++i) {
    // Drawing the exponent evenly gives each power of ten the same share; drawing the value itself
    // evenly up to 1e18 would hardly ever give a small one.
    double d = std::pow(10.0, exponent(gen)) * (sign(gen) < 0 ? -1 : 1);
    out.push_back(d);
    // Magnitudes under 1 become 0.0 or -0.0 here, so zeros are part of the set.
    out.push_back(std::trunc(d));
  }
  return out;
}

// Significant digits of a decimal text: digits of the mantissa without
// leading zeros (and without the trailing ".0" zero of whole values).
int significant_digits(std::string_view text) {
  std::string mantissa;
  // Without an 'e' find gives npos and substr takes the whole text; with one, the exponent's
  // digits stay out of the count.
  for (char c : text.substr(0, text.find('e')))
    if (c >= '0' && c <= '9') mantissa.push_back(c);
  size_t first = mantissa.find_first_not_of('0');
  // A zero has no significant digit; the 0 makes the caller skip its shortness check.
  if (first == std::string::npos) return 0;
  // Trailing zeros only place the decimal point: 1000000000000000.0 counts as 1 digit, 123.456 as
  // 6.
  size_t last = mantissa.find_last_not_of('0');
  return static_cast<int>(last - first + 1);
}

// head, `zeros` zero digits, tail.
std::string padded(const char* head, size_t zeros, const char* tail) {
  std::string out(head);
  out.append(zeros, '0');
  out.append(tail);
  return out;
}

// Columns count bytes from 1 and start again after a newline. An early end reports the last byte
// read, so empty text gives column 0. Bad UTF-8 is reported at the closing quote, not at the bad
// byte: the three surrogate bytes fill columns 2 to 4 and the error names 5. A number out of range
// is reported at its last byte, column 7 for [-1e400].
TEST(JsonReader, ErrorsCarryReasonAndPosition) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"{\"a\":1} x", "trailing characters at line 1 column 9"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[,1]", "expected value at line 1 column 2"},
      {"[\n1,\n]", "trailing comma at line 3 column 1"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\\qb\"", "invalid escape at line 1 column 4"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 7"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[-1e400]", "number out of range at line 1 column 7"},
  };
  for (const auto& c : cases) {
    auto r = parse_json_text(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.message(), c.message) << c.text;
  }
}

TEST(JsonReader, NestingLimitIs127Open) {
  std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parse_json_text(ok).ok());
  std::string deep = std::string(128, '[') + std::string(128, ']');
  auto r = parse_json_text(deep);
  ASSERT_FALSE(r.ok());
  // The column is that of the bracket that went too deep: 127 are accepted and the 128th fails.
  EXPECT_EQ(r.message(), "recursion limit exceeded at line 1 column 128");
  // Objects count too, and a closed sibling frees its level.
  std::string mixed;
  for (int i = 0; i < 125; ++i) mixed += "{\"k\":";
  // 125 objects and the outer array make 126 levels, so each inner array is the 127th. If closing
  // the first did not give its level back, the second would be the 128th and fail.
  mixed += "[[],[]]";
  for (int i = 0; i < 125; ++i) mixed += "}";
  EXPECT_TRUE(parse_json_text(mixed).ok());
}

TEST(JsonReader, NumbersKeepExactIntegersElseFloat) {
  auto v = parse_json_text(
      "[18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809,"
      "-0,0,1.0,1e2,1e-400,-5]");
  ASSERT_TRUE(v.ok()) << v.message();
  const auto& a = v->as_array();
  EXPECT_TRUE(a[0].is_uint() && a[0].as_uint() == UINT64_MAX);
  // One above the largest 64-bit unsigned value no longer fits an integer, so it becomes the
  // double 2^64 instead of wrapping or failing.
  EXPECT_TRUE(a[1].is_float() && a[1].as_double() == 18446744073709551616.0);
  EXPECT_TRUE(a[2].is_int() && a[2].as_int() == INT64_MIN);
  EXPECT_TRUE(a[3].is_float());
  // An integer zero cannot hold a sign, so -0 is read as a float while plain 0 stays an unsigned
  // integer.
  EXPECT_TRUE(a[4].is_float() && std::signbit(a[4].as_double()));
  EXPECT_TRUE(a[5].is_uint());
  EXPECT_TRUE(a[6].is_float() && a[6].as_double() == 1.0);
  EXPECT_TRUE(a[7].is_float() && a[7].as_double() == 100.0);
  // Too small a number rounds to 0.0, whereas too large a one, such as 1e400, is an error.
  EXPECT_TRUE(a[8].is_float() && a[8].as_double() == 0.0);
  EXPECT_TRUE(a[9].is_int() && a[9].as_int() == -5);
}

TEST(JsonReader, StringsObjectsAndWhitespace) {
  // The escapes d83d and de00 are a surrogate pair that joins into one character, U+1F600, four
  // bytes in UTF-8.
  auto v = parse_json_text(" \r\n\t{\"k\":1,\"s\":\"\\ud83d\\ude00\\u00e9\\/\\n\",\"k\":2,\"e\":[]} \r\n\t");
  ASSERT_TRUE(v.ok()) << v.message();
  EXPECT_EQ(v->find("k")->as_uint(), 2u);  // a repeated key keeps its last value
  EXPECT_EQ(v->find("s")->as_string(), "\xF0\x9F\x98\x80\xC3\xA9/\n");
  // The repeated k counts once, which leaves k, s and e.
  EXPECT_EQ(v->size(), 3u);
  // Bytes and text are read alike; raw multi-byte UTF-8 passes unchanged.
  auto b = parse_json_bytes("\"caf\xC3\xA9\"");
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->as_string(), "caf\xC3\xA9");
}

TEST(JsonWriter, SortedKeysEscapesAndNonFinite) {
  // A default Json is null; the first set turns it into an object.
  Json inner;
  inner.set("z", 1);
  inner.set("y", std::numeric_limits<double>::infinity());
  Json o;
  o.set("b", inner);
  // Control characters must be escaped, but the slash, the byte 0x7f and multi-byte UTF-8 go out
  // as they are.
  o.set("a", std::string("line\n\ttab\x01quote\"back\\slash/\xC3\xA9\x7f\b\f\r"));
  o.set("n", std::nan(""));
  EXPECT_EQ(to_json_text(o),
            "{\"a\":\"line\\n\\ttab\\u0001quote\\\"back\\\\slash/\xC3\xA9\x7f\\b\\f\\r\","
            "\"b\":{\"y\":null,\"z\":1},\"n\":null}");
  EXPECT_EQ(to_json_text(strings_to_json_array({})), "[]");
  EXPECT_EQ(to_json_text(strings_to_json_array({"x", "y"})), "[\"x\",\"y\"]");
  EXPECT_EQ(to_json_text(Json(-7)), "-7");
  EXPECT_EQ(to_json_text(Json(nullptr)), "null");
}

// Every byte below 0x80, runs of escapes back to back and at either end,
// and long plain runs between them: written with the escapes above and read
// back unchanged.
TEST(JsonWriter, EveryAsciiByteWrittenAndReadBack) {
  std::string all;
  // The range starts at 0, so the text holds a NUL byte and must be handled by its length, not as
  // a C string.
  for (int c = 0; c < 0x80; ++c) all.push_back(static_cast<char>(c));
  std::string runs = "\x1f";
  runs.append(5000, 'x').append("\n\xC3\xA9").append(70, '"');
  const std::string texts[] = {all, "\"\"\n\\", runs, ""};
  for (const std::string& text : texts) {
    std::string written;
    write_json_string(text, written);
    std::string expected = "\"";
    for (char ch : text) {
      // Where char is signed, the bytes of the é would be negative and pass the c < 0x20 test
      // below; as unsigned they count as plain.
      const unsigned char c = static_cast<unsigned char>(ch);
      const char* shorts = c == '"' ? "\\\"" : c == '\\' ? "\\\\" : c == '\b' ? "\\b" : c == '\t' ? "\\t"
                         : c == '\n' ? "\\n" : c == '\f' ? "\\f" : c == '\r' ? "\\r" : nullptr;
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\u%04x", c);
      if (shorts) {
        expected.append(shorts);
      } else if (c < 0x20) {
        expected.append(hex);
      } else {
        expected.push_back(ch);
      }
    }
    expected += "\"";
    EXPECT_EQ(written, expected);
    Result<Json> back = parse_json_text(written);
    ASSERT_TRUE(back.ok()) << back.message();
    EXPECT_EQ(back->as_string(), text);
  }
  // A text that ends inside an escape, or right after a plain run.
  EXPECT_EQ(parse_json_text("\"ab\\").message(), "EOF while parsing a string at line 1 column 4");
  EXPECT_EQ(parse_json_text("\"a\\nb").message(), "EOF while parsing a string at line 1 column 5");
  // Columns follow the source text, not the decoded string: the first escape takes columns 3 and
  // 4, so the bad letter is at 6.
  EXPECT_EQ(parse_json_text("\"a\\n\\x\"").message(), "invalid escape at line 1 column 6");
}

// Each broken piece gives one replacement character. A cut character is a single piece, so E2 80
// gives one; bytes that cannot start or continue a valid character count singly, so C0 AF gives
// two and the surrogate three. A valid byte after a bad one is kept, like the parenthesis after
// F0.
TEST(JsonWriter, BrokenUtf8BecomesReplacementCharacters) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string in, want;
  } cases[] = {
      {"cut \xE2\x80", "\"cut " + fffd + "\""},             // a character cut at the end
      {"\xF0\x28x\"", "\"" + fffd + "(x\\\"\""},            // a bad second byte, then escapes
      {"\xC0\xAF", "\"" + fffd + fffd + "\""},               // an overlong form
      {"\xED\xA0\x80", "\"" + fffd + fffd + fffd + "\""},   // a surrogate
      {"\xC3\xA9\xE2\x80\xA8", "\"\xC3\xA9\xE2\x80\xA8\""},    // valid text is unchanged
  };
  for (const auto& c : cases) {
    std::string text = to_json_text(Json(c.in));
    EXPECT_EQ(text, c.want);
    // The reader rejects bad UTF-8, so this also shows that the writer let none through.
    EXPECT_TRUE(parse_json_text(text).ok()) << text;
  }
}

TEST(JsonWriter, DoublesAreShortestWithFractionOrExponent) {
  struct Case {
    double d;
    const char* text;
  };
  // The neighbouring cases mark where the notation changes: 1e15 and 0.00001 are written plainly,
  // 1e16 and 1e-6 with an exponent.
  const Case cases[] = {
      {1.0, "1.0"},        {0.1, "0.1"},       {1e21, "1e21"},          {-2.5, "-2.5"},
      {0.0, "0.0"},        {-0.0, "-0.0"},     {123.456, "123.456"},    {1e15, "1000000000000000.0"},
      {1e16, "1e16"},      {0.00001, "0.00001"}, {1e-6, "1e-6"},      {1.5e-7, "1.5e-7"},
      {1.2345e30, "1.2345e30"}, {5e-324, "5e-324"}, {1.7976931348623157e308, "1.7976931348623157e308"},
  };
  for (const auto& c : cases) {
    std::string out;
    write_json_double(c.d, out);
    EXPECT_EQ(out, c.text);
  }
  // Whatever the notation, the text reads back to the same double, always
  // carries a fraction or an exponent, and one significant digit fewer would
  // not read back (so it is the shortest). Random bit patterns cover the
  // exponent forms; random magnitudes and whole values cover plain notation.
  for (double d : random_doubles()) {
    std::string text = to_json_text(Json(d));
    ASSERT_NE(text.find_first_of(".e"), std::string::npos) << text;
    auto back = parse_json_text(text);
    ASSERT_TRUE(back.ok()) << text;
    // The fraction or exponent is what brings a whole value back as a float; a bare 5 would be
    // read as an integer.
    ASSERT_TRUE(back->is_float()) << text;
    EXPECT_EQ(back->as_double(), d) << text;
    const int digits = significant_digits(text);
    // A single digit cannot be shortened, and its precision below would be negative, which printf
    // treats as not given.
    if (digits > 1) {
      char shorter[64];
      // The precision counts digits after the point and one more stands before it, so digits - 2
      // prints one digit fewer than the text has. 123.456 has 6 digits: precision 4 gives
      // 1.2346e+02, which reads back as another double.
      std::snprintf(shorter, sizeof shorter, "%.*e", digits - 2, d);
      EXPECT_NE(std::strtod(shorter, nullptr), d) << text << " could be " << shorter;
    }
  }
}

TEST(CanonicalJson, NumbersHaveNoExponent) {
  struct Case {
    Json v;
    std::string text;
  };
  // 2^60 is expected as its exact whole value; its shortest digits padded with zeros would read
  // 1152921504606847000. 1.25e22 shows the point moving right past the digits: 125 and 20 zeros,
  // 23 digits in all. NaN and infinity become null, as in the ordinary writer.
  const Case cases[] = {
      {Json(1.0), "1"},
      {Json(1e2), "100"},
      {Json(1e20), "1" + std::string(20, '0')},
      {Json(-0.0), "-0"},
      {Json(std::ldexp(1.0, 60)), "1152921504606846976"},
      {Json(0.1), "0.1"},
      {Json(2.5), "2.5"},
      {Json(1.5e-7), "0.00000015"},
      {Json(0.000001), "0.000001"},
      {Json(1e21), "1" + std::string(21, '0')},
      {Json(1.25e22), "125" + std::string(20, '0')},
      {Json(-123.5), "-123.5"},
      {Json(10), "10"},
      {Json(static_cast<unsigned long long>(UINT64_MAX)), "18446744073709551615"},
      {Json(std::numeric_limits<double>::quiet_NaN()), "null"},
      {Json(-std::numeric_limits<double>::infinity()), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical_json(c.v), c.text) << to_json_text(c.v);
  // Extreme magnitudes are written out digit by digit, never with an
  // exponent: 1e300 as 1 and 300 zeros, the smallest subnormal as a 5 at the
  // 324th decimal place.
  EXPECT_EQ(canonical_json(Json(1e300)), padded("1", 300, ""));
  EXPECT_EQ(canonical_json(Json(5e-324)), padded("0.", 323, "5"));
  // 17 shortest digits and 292 zeros make the 309 digits of a number near 1e308. The zeros are
  // padding, not the double's exact decimal digits.
  EXPECT_EQ(canonical_json(Json(-1.7976931348623157e308)), padded("-17976931348623157", 292, ""));
  EXPECT_EQ(canonical_json(Json(1.5e-300)), padded("0.", 299, "15"));
  // Every canonical number reads back to the same double.
  for (double d : random_doubles()) {
    std::string canon = canonical_json(Json(d));
    ASSERT_EQ(canon.find_first_of("eE"), std::string::npos) << canon;
    // Compares values, not texts, as the canonical text may hold more digits than the shortest
    // form.
    EXPECT_EQ(std::strtod(canon.c_str(), nullptr), d) << canon;
  }
  // 1, 1.0 and 1e0 give one text.
  auto a = parse_json_text("[1,1.0,1e0]");
  ASSERT_TRUE(a.ok());
  // The first element is read as an integer and the others as floats, so the kinds differ although
  // the text is the same.
  EXPECT_EQ(canonical_json(*a), "[1,1,1]");
}

TEST(CanonicalJson, ObjectsStringsAndDigest) {
  Json o;
  o.set("b", 1);
  o.set("a", Json(Json::Array{Json(true), Json(), Json("x")}));
  // Keys sort by byte value, so the capital B (0x42) comes before a (0x61), whatever the order of
  // the set calls.
  o.set("B", 2.0);
  o.set("s", std::string("\x1f/\xC3\xA9"));
  const std::string text = "{\"B\":2,\"a\":[true,null,\"x\"],\"b\":1,\"s\":\"\\u001f/\xC3\xA9\"}";
  EXPECT_EQ(canonical_json(o), text);
  // The digest is taken over the canonical text itself, so any change to that form changes the
  // digests too.
  EXPECT_EQ(canonical_json_sha256(o), sha256_hex(text));
  // The ordinary writer keeps the float's notation.
  EXPECT_EQ(to_json_text(o.find("B") ? *o.find("B") : Json()), "2.0");
}

TEST(JsonValue, DescribeAndEquality) {
  struct Case {
    Json v;
    const char* text;
  };
  // Floats are described in a third notation: without an exponent, like the canonical form, but
  // keeping the fraction, so 1e21 ends in .0. Strings are quoted and escaped, while arrays and
  // objects give only their kind.
  const Case cases[] = {
      {Json(), "null"},
      {Json(true), "boolean `true`"},
      {Json(5), "integer `5`"},
      {Json(-5), "integer `-5`"},
      {Json(1.5), "floating point `1.5`"},
      {Json(1.0), "floating point `1.0`"},
      {Json(1e21), "floating point `1000000000000000000000.0`"},
      {Json("a\"b\n"), "string \"a\\\"b\\n\""},
      {Json::array(), "sequence"},
      {Json::object(), "map"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.v.describe(), c.text);

  // Equality looks at the kind as well as the value, so an integer never equals a float here;
  // signed and unsigned integers of the same value do match.
  EXPECT_FALSE(Json(1) == Json(1.0));
  EXPECT_TRUE(Json(1) == Json(1u));
  auto x = parse_json_text("{\"b\":[1,{\"c\":null}],\"a\":\"s\"}");
  auto y = parse_json_text(" { \"a\" : \"s\" , \"b\" : [ 1 , { \"c\" : null } ] } ");
  ASSERT_TRUE(x.ok() && y.ok());
  // Neither member order nor whitespace takes part in the comparison.
  EXPECT_TRUE(*x == *y);
  EXPECT_FALSE(*x == *parse_json_text("{\"b\":[1.0,{\"c\":null}],\"a\":\"s\"}"));
}

TEST(JsonValue, TextMemberOnlyFromAStringMember) {
  auto o = parse_json_text(R"({"name":" a ","empty":"","n":5,"nil":null,"list":["x"]})");
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(text_member(*o, "name", "d"), " a ");
  // An empty string is still a string member, so it wins over the default; the spaces in the name
  // above are kept as well.
  EXPECT_EQ(text_member(*o, "empty", "d"), "");
  for (const char* key : {"n", "nil", "list", "absent"}) EXPECT_EQ(text_member(*o, key, "d"), "d") << key;
  // Without a third argument the fallback is empty text.
  EXPECT_EQ(text_member(*o, "absent"), "");
  EXPECT_EQ(text_member(Json("name"), "name", "d"), "d");  // not an object
}

// Raw text is kept as given and pasted in by the ordinary writer, so its 1.0 and 1e21 survive. The
// canonical writer has to work from the value behind it, or the same data would give a different
// text depending on how it was stored.
TEST(JsonValue, RawTextWrittenVerbatimButCanonicalFromItsValue) {
  Json o = Json::object();
  o.set("z", 1.0);
  o.set("rows", Json::raw("[{\"a\":1.0,\"b\":1e21},null]"));
  EXPECT_TRUE(o.find("rows")->is_raw());
  EXPECT_FALSE(o.find("rows")->is_string());
  EXPECT_EQ(to_json_text(o), "{\"rows\":[{\"a\":1.0,\"b\":1e21},null],\"z\":1.0}");
  EXPECT_EQ(canonical_json(o), "{\"rows\":[{\"a\":1,\"b\":1000000000000000000000},null],\"z\":1}");
  EXPECT_TRUE(Json::raw("[1]") == Json::raw("[1]"));
  // Two raw values are compared by their text, so a single space makes them differ even though
  // they mean the same.
  EXPECT_FALSE(Json::raw("[1]") == Json::raw("[ 1]"));
  EXPECT_FALSE(Json::raw("\"s\"") == Json("s"));
}

TEST(JsonCursor, FieldByFieldWithPositions) {
  JsonCursor cur("{\"a\": [1, 2],\n \"b\": x}");
  // The caller takes a nesting level with enter before it consumes the opening bracket itself;
  // read_value does its own counting for what it reads.
  ASSERT_TRUE(cur.enter().ok());
  ASSERT_TRUE(cur.consume('{'));
  auto k = cur.read_string();
  ASSERT_TRUE(k.ok());
  EXPECT_EQ(*k, "a");
  ASSERT_TRUE(cur.read_colon().ok());
  auto v = cur.read_value();
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(to_json_text(*v), "[1,2]");
  // A failed consume leaves the cursor where it was, so the comma is still there for the next
  // call.
  EXPECT_FALSE(cur.consume('}'));
  ASSERT_TRUE(cur.consume(','));
  ASSERT_TRUE(cur.read_string().ok());
  ASSERT_TRUE(cur.read_colon().ok());
  auto bad = cur.read_value();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.message(), "expected value at line 2 column 7");
  // The x was looked at but not taken, so error_here reports the last byte passed, the space at
  // column 6.
  EXPECT_EQ(cur.error_here("duplicate field `b`").message, "duplicate field `b` at line 2 column 6");

  // Levels opened by the caller count against the same limit.
  const std::string opens(200, '[');
  JsonCursor deep(opens);
  // Takes the whole allowance of 127 levels by hand, so the first bracket read_value meets is the
  // 128th.
  for (int i = 0; i < 127; ++i) {
    ASSERT_TRUE(deep.enter().ok());
    ASSERT_TRUE(deep.consume('['));
  }
  auto over = deep.read_value();
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.message(), "recursion limit exceeded at line 1 column 128");
}

}  // namespace
}  // namespace vmr
