/*
 * Pins the JSON forms of entries, responses and sealed messages, down to the exact error texts.
 * Entries are read two ways: entry_from_json takes an already parsed value, while entry_from_text
 * works on the text itself and adds line and column to its errors. The two word some refusals
 * differently, so each has its own table of cases. The remaining tests cover writing, optional
 * members and the comparison and collection of device rows.
 */
#include "vmr/identity/wire.h"

#include <gtest/gtest.h>

namespace vmr::identity {
namespace {

// Leaves out op and the braces so that a case can put its own op in front. The values mirror
// kEntry below, which successful reads are compared with; change both together.
const std::string kEntryFields =
    "\"device_key\":\"k\",\"name\":\"n\",\"kind\":\"reader\",\"hlc\":\"h\",\"seq\":1,\"sig\":\"s\"";
const Entry kEntry{Op::add, "k", "n", Kind::reader, "h", 1, "s"};

// A parse failure is recorded without stopping the test, and the caller goes on with a default
// Json.
Json parse(const std::string& text) {
  auto v = parse_json_text(text);
  EXPECT_TRUE(v.ok()) << text << ": " << v.message();
  return v.ok() ? *v : Json();
}

TEST(Wire, EntryFromValue) {
  struct Case {
    std::string json;
    std::string message;  // empty: reads as kEntry
  };
  // Objects may carry unknown members, but arrays must have exactly 7 elements. The cases that cut
  // kEntryFields at "seq" keep the text up to the comma before it and then supply their own seq
  // and sig. Where device_key and seq are both wrong, device_key is the one reported.
  const Case cases[] = {
      {"{\"op\":\"add\"," + kEntryFields + ",\"extra\":true}", ""},
      {"[\"add\",\"k\",\"n\",\"reader\",\"h\",1,\"s\"]", ""},
      {"{\"op\":{\"add\":null}," + kEntryFields + "}", ""},
      {"{\"op\":\"add\"," + kEntryFields.substr(0, kEntryFields.find("\"seq\"")) + "\"seq\":1.0,\"sig\":\"s\"}",
       "invalid type: floating point `1.0`, expected u64"},
      {"{\"op\":\"add\"," + kEntryFields.substr(0, kEntryFields.find("\"seq\"")) + "\"seq\":-1,\"sig\":\"s\"}",
       "invalid value: integer `-1`, expected u64"},
      {"{\"op\":\"Add\"," + kEntryFields + "}", "unknown variant `Add`, expected `add` or `revoke`"},
      {"{\"op\":\"add\",\"device_key\":\"k\",\"name\":\"n\",\"kind\":\"Phone\",\"hlc\":\"h\",\"seq\":1,\"sig\":\"s\"}",
       "unknown variant `Phone`, expected one of `phone`, `reader`, `kivo`"},
      {"{\"op\":{\"add\":null,\"revoke\":null}," + kEntryFields + "}",
       "invalid value: map, expected map with a single key"},
      {"{\"op\":{}," + kEntryFields + "}", "invalid value: map, expected map with a single key"},
      {"{\"op\":{\"add\":1}," + kEntryFields + "}", "invalid type: integer `1`, expected unit"},
      {"{\"op\":5," + kEntryFields + "}", "invalid type: integer `5`, expected string or map"},
      {"{\"device_key\":\"k\",\"name\":\"n\",\"kind\":\"reader\",\"hlc\":\"h\",\"seq\":1}", "missing field `op`"},
      {"{\"op\":\"add\",\"device_key\":5,\"name\":\"n\",\"kind\":\"reader\",\"hlc\":\"h\",\"seq\":\"x\",\"sig\":\"s\"}",
       "invalid type: integer `5`, expected a string"},
      {"\"x\"", "invalid type: string \"x\", expected struct Entry"},
      {"null", "invalid type: null, expected struct Entry"},
      {"[\"add\",\"k\"]", "invalid length 2, expected struct Entry with 7 elements"},
      {"[\"add\",\"k\",\"n\",\"reader\",\"h\",1,\"s\",0]", "invalid length 8, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    auto e = entry_from_json(parse(c.json));
    if (c.message.empty()) {
      ASSERT_TRUE(e.ok()) << c.json << ": " << e.message();
      EXPECT_EQ(*e, kEntry);
    } else {
      ASSERT_FALSE(e.ok()) << c.json;
      EXPECT_EQ(e.message(), c.message) << c.json;
    }
  }
}

TEST(Wire, EntryFromTextHasPositionsAndRefusesDuplicates) {
  struct Case {
    std::string text;
    std::string message;  // empty: reads as kEntry
  };
  // Columns count from 1 and point at the last character read. In the duplicate case the first op
  // member and its comma fill columns 1 to 12, and the second "op" ends at 16. An eighth array
  // element is trailing characters here, not an invalid length, and a malformed op map is just
  // "expected value".
  const Case cases[] = {
      {"{\"op\":\"add\"," + kEntryFields + "}", ""},
      {" [\"add\",\"k\",\"n\",{\"reader\":null},\"h\",1,\"s\"] ", ""},
      {"{\"op\":\"add\",\"op\":\"add\"," + kEntryFields + "}", "duplicate field `op` at line 1 column 16"},
      {"[\"add\",\"k\",\"n\",\"reader\",\"h\",1,\"s\",0]", "trailing characters at line 1 column 35"},
      {"[\"add\",\"k\",\"n\",\"reader\",\"h\",1,\"s\"] x", "trailing characters at line 1 column 36"},
      {"{\"op\":{}," + kEntryFields + "}", "expected value at line 1 column 8"},
      {"{\"op\":{\"add\":null,\"revoke\":null}," + kEntryFields + "}", "expected value at line 1 column 17"},
      {"{\"op\":7," + kEntryFields + "}", "expected value at line 1 column 7"},
      {"[\"add\",\"k\"]", "invalid length 2, expected struct Entry with 7 elements at line 1 column 11"},
      {"{\"op\":\"add\"}", "missing field `device_key` at line 1 column 12"},
      {"\"x\"", "invalid type: string \"x\", expected struct Entry at line 1 column 3"},
      {"{\"op\":\"add\"," + kEntryFields.substr(0, kEntryFields.find("\"seq\"")) + "\"seq\":1.0,\"sig\":\"s\"}",
       "invalid type: floating point `1.0`, expected u64 at line 1 column 75"},
  };
  for (const auto& c : cases) {
    auto e = entry_from_text(c.text);
    if (c.message.empty()) {
      ASSERT_TRUE(e.ok()) << c.text << ": " << e.message();
      EXPECT_EQ(*e, kEntry);
    } else {
      ASSERT_FALSE(e.ok()) << c.text;
      EXPECT_EQ(e.message(), c.message) << c.text;
    }
  }
}

TEST(Wire, SealedAndResponse) {
  auto r = response_from_json(parse("{\"device_key\":\"d\",\"nonce\":\"n\",\"audience\":\"pair\",\"sig\":\"s\"}"));
  ASSERT_TRUE(r.ok()) << r.message();
  // A missing bind reads as empty, and an empty bind is left out when writing, so the member
  // appears only after it is set below.
  EXPECT_EQ(r->bind, "");
  EXPECT_EQ(to_json_text(response_to_json(*r)), "{\"audience\":\"pair\",\"device_key\":\"d\",\"nonce\":\"n\",\"sig\":\"s\"}");
  r->bind = "b";
  EXPECT_EQ(to_json_text(response_to_json(*r)),
            "{\"audience\":\"pair\",\"bind\":\"b\",\"device_key\":\"d\",\"nonce\":\"n\",\"sig\":\"s\"}");
  // Both the three-element and the four-element array report length 4, so the number is not always
  // the count supplied.
  for (const char* short_array : {"[\"d\",\"n\",\"a\"]", "[\"d\",\"n\",\"a\",\"b\"]"})
    EXPECT_EQ(response_from_json(parse(short_array)).message(),
              "invalid length 4, expected struct Response with 5 elements");

  Sealed s{"e", "n", "c"};
  // Members are written in alphabetical order, not in the order of the struct's fields.
  EXPECT_EQ(to_json_text(sealed_to_json(s)), "{\"ct\":\"c\",\"epk\":\"e\",\"nonce\":\"n\"}");
  EXPECT_EQ(*sealed_from_json(sealed_to_json(s)), s);
  EXPECT_EQ(sealed_from_json(parse("[\"a\",\"b\"]")).message(), "invalid length 2, expected struct Sealed with 3 elements");
  EXPECT_EQ(sealed_from_json(parse("[\"a\",\"b\",\"c\",\"d\"]")).message(),
            "invalid length 4, expected fewer elements in array");
  EXPECT_EQ(to_json_text(entry_to_json(kEntry)),
            "{\"device_key\":\"k\",\"hlc\":\"h\",\"kind\":\"reader\",\"name\":\"n\",\"op\":\"add\",\"seq\":1,\"sig\":\"s\"}");
}

TEST(Wire, ListOperations) {
  const Json row = entry_to_json(kEntry);
  Entry renamed = kEntry;
  renamed.name = "other";
  // Stored rows are compared with the start of the entry list: no rows never differ, and entries
  // beyond the last row are ignored, as with renamed in the next check.
  EXPECT_FALSE(list_prefix_differs({}, {kEntry}));
  EXPECT_FALSE(list_prefix_differs({row}, {kEntry, renamed}));
  EXPECT_TRUE(list_prefix_differs({row}, {renamed}));
  Json float_seq = row;
  // The comparison is on the JSON itself, not on parsed entries: 1.0 differs from 1, and an extra
  // member counts as a difference although entry_from_json would ignore it.
  float_seq.set("seq", 1.0);
  EXPECT_TRUE(list_prefix_differs({float_seq}, {kEntry}));
  Json extra = row;
  extra.set("x", true);
  EXPECT_TRUE(list_prefix_differs({extra}, {kEntry}));

  // Repeated rows are kept, not merged, so two equal rows give two entries.
  auto rows = collect_device_rows({row, row});
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows->size(), 2u);
  Json no_sig = row;
  no_sig.as_object().erase("sig");
  // One bad row fails the whole collection, even after a good one, and the entry error gains a
  // prefix saying where it arose.
  EXPECT_EQ(collect_device_rows({row, no_sig}).message(), "device list row: missing field `sig`");
}

}  // namespace
}  // namespace vmr::identity
