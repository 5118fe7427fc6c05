/*
 * Pins the exact refusal texts and output bytes of operation parsing, capture validation, ledger
 * digests and the UTF-8 check. Most tests walk a table of cases that pairs an input with the full
 * message wanted, where an empty text means accepted. Parsing cases go through the helper
 * parse_one, which runs parse_sync_op without any collections and also checks that one value has
 * one outcome. Expected messages are compared whole, so changing the wording of a message means
 * changing its case here.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "sync/capture.h"
#include "sync/hlc.h"
#include "sync/ledger.h"
#include "sync/sync_op.h"

namespace vmr::data {
namespace {

// Text that doesn't parse fails the test but still returns a default Json, so the remaining cases
// run.
Json parse(std::string_view text) {
  auto j = parse_json_text(text);
  EXPECT_TRUE(j.ok()) << text;
  return j.ok() ? *j : Json();
}

// One accepted op or one refusal message. A `device_key` "d" stands for a
// key of the form every device writes.
std::string parse_one(std::string_view text, std::vector<SyncOp>* out = nullptr) {
  std::vector<SyncOp> ok;
  std::vector<std::string> refused;
  Json value = parse(text);
  // Just the exact text "d" is replaced, so a case can still supply another malformed key and have
  // it reach the check unchanged.
  if (const Json* key = value.find("device_key"); key && key->is_string() && key->as_string() == "d")
    value.set("device_key", Json(std::string(64, 'd')));
  // With a null collection set every `c_` table is undeclared, so a known op word is accepted to
  // wait and an unknown one is refused.
  parse_sync_op(nullptr, value, ok, refused);
  // Each value must end up in exactly one list; the return below relies on this, as it reads an
  // empty `refused` as accepted.
  EXPECT_EQ(ok.size() + refused.size(), 1u);
  if (out) *out = ok;
  return refused.empty() ? "" : refused[0];
}

// Several cases have more than one thing wrong, and the message wanted shows which check runs
// first. The contacts_email case lacks seq, key, stamp and pk, yet only its op word is reported,
// because the target is checked before the members. In the seq cases everything else is good;
// 9223372036854775808 is one more than an int64_t can hold.
TEST(ParseSyncOp, RefusalsInOrderOfChecks) {
  const std::string base = R"("device_key":"d","hlc":"0000000000001-00000","pk":"p")";
  struct Case {
    std::string json;
    const char* want;
  } cases[] = {
      {"{\"table_name\":\"contacts_person\",\"op\":\"upsert\",\"seq\":1," + base + "}", ""},
      {"{\"table_name\":\"contacts_person\",\"op\":\"upsert\",\"seq\":1.0," + base + "}",
       "an op needs device_key, seq, hlc and pk"},
      {"{\"table_name\":\"contacts_person\",\"op\":\"upsert\",\"seq\":\"1\"," + base + "}",
       "an op needs device_key, seq, hlc and pk"},
      {"{\"table_name\":\"contacts_person\",\"op\":\"upsert\",\"seq\":-3," + base + "}",
       "an op needs device_key, seq, hlc and pk"},
      {"{\"table_name\":\"contacts_person\",\"op\":\"upsert\",\"seq\":9223372036854775808," + base + "}",
       "an op needs device_key, seq, hlc and pk"},
      {R"({"table_name":"contacts_person","op":"upsert","seq":1,"device_key":"d","hlc":"0000000000001-00000","pk":""})",
       "an op needs device_key, seq, hlc and pk"},
      {R"({"table_name":"contacts_email","op":"insert"})", "op must be `upsert` or `delete`, not `insert`"},
      {R"({"table_name":"accounting_entry","op":"upsert"})",
       "`accounting_entry` is append-only: `upsert` is not an op it has — a correction is a new entry with `reverses`"},
      {R"({"table_name":"field_capture","op":"delete"})",
       "`field_capture` is content-addressed and immutable: `delete` is not an op it has — record a new capture instead"},
      {R"({"op":"upsert"})", "`` is not a synced table"},
      {"42", "`` is not a synced table"},
      // Collection operations: kept for a later declaration unless the op
      // word is unknown or the stamp is not a collection stamp.
      {R"({"table_name":"c_notes","op":"put","seq":1,"device_key":"d","hlc":"0000000000001-00000","pk":"p"})", ""},
      {R"({"table_name":"c_notes","op":"update"})", "op must be append, put or remove, not `update`"},
      {R"({"table_name":"c_notes","op":"put","seq":1,"device_key":"d","hlc":"1-0","pk":"p"})",
       "`hlc` must be 13 digits, a hyphen and 5 digits"},
      {R"({"table_name":"c_notes","op":"put","seq":1,"device_key":"d","hlc":"+000000000001-00000","pk":"p"})",
       "`hlc` must be 13 digits, a hyphen and 5 digits"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_one(c.json), c.want) << c.json;
}

// Only the form every device writes: any other key could not be named in a
// sync position, so its operations would be exported again on every round.
TEST(ParseSyncOp, DeviceKeysOfAnotherFormAreRefused) {
  // The bad keys come in kinds: 64 bytes with one wrong character, the right letters in upper
  // case, and lengths of 63 and 65. The comma and the colon matter most, being the separators of a
  // sync position.
  const std::string good(64, 'a');
  const std::string why = "device_key must be 64 lowercase hex digits, not `";
  struct Case {
    std::string key;
    std::string want;  // "" when accepted
  } cases[] = {
      {good, ""},
      {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", ""},
      {std::string(63, 'a') + ",", why + std::string(63, 'a') + ",`"},
      {std::string(63, 'a') + ":", why + std::string(63, 'a') + ":`"},
      {"a:1,b", why + "a:1,b`"},
      {std::string(64, 'A'), why + std::string(64, 'A') + "`"},
      {std::string(63, 'a'), why + std::string(63, 'a') + "`"},
      {std::string(65, 'a'), why + std::string(65, 'a') + "`"},
      {std::string(63, 'a') + "g", why + std::string(63, 'a') + "g`"},
      {std::string(1, ' ').append(64, 'a'), why + " " + std::string(64, 'a') + "`"},
      {std::string(64, 'a') + "\n", why + std::string(64, 'a') + "\n`"},
      // A long key is shown cut to 80 bytes, never inside a character.
      {std::string(79, 'a') + "\xC3\xA9" + std::string(40, 'b'), why + std::string(79, 'a') + "\xE2\x80\xA6`"},
  };
  // The key is set on the parsed value and not spliced into the JSON text, so the one with a line
  // feed needs no escaping. The helper parse_one isn't used, as it would bring in its own
  // replacement of keys.
  for (const auto& c : cases) {
    Json op = parse(R"({"table_name":"contacts_person","op":"upsert","seq":1,"hlc":"0000000000001-00000","pk":"p"})");
    op.set("device_key", Json(c.key));
    std::vector<SyncOp> ok;
    std::vector<std::string> refused;
    parse_sync_op(nullptr, op, ok, refused);
    EXPECT_EQ(refused.empty() ? "" : refused[0], c.want) << c.key;
    EXPECT_EQ(ok.size() + refused.size(), 1u);
  }
}

TEST(ParseSyncOp, StampsOfTheWrongFormOrFarAheadAreRefused) {
  // A fixed clock is passed in, so the limits can be tested to the millisecond whatever the real
  // time is.
  const uint64_t now = 1700000000000;
  const std::string form = "`hlc` must be 13 digits, a hyphen and 5 digits";
  const std::string ahead = " is more than a day ahead of this machine's clock";
  // Zero padding gives the 13 and 5 digit fields the form demands: stamp(0, 0) is
  // 0000000000000-00000.
  auto stamp = [](uint64_t wall, unsigned counter) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%013llu-%05u", static_cast<unsigned long long>(wall), counter);
    return std::string(buf);
  };
  struct Case {
    std::string hlc;
    std::string want;
  } cases[] = {
      {stamp(now, 0), ""},
      {stamp(0, 0), ""},
      {stamp(now + HLC_MAX_AHEAD_MS, 99999), ""},
      {stamp(now + HLC_MAX_AHEAD_MS + 1, 0), "`hlc` " + stamp(now + HLC_MAX_AHEAD_MS + 1, 0) + ahead},
      {"9999999999999-99999", "`hlc` 9999999999999-99999" + ahead},
      {"zzzz", form},
      {"1700000000000-1", form},
      {"170000000000-00001", form},
      {"+700000000000-00001", form},
      {"1700000000000_00001", form},
      {"1700000000000-0000x", form},
      {"17000000000000-00001", form},
  };
  // No refusal is read as empty text. The limit itself is still accepted, even with counter 99999,
  // and one millisecond more is refused with counter 0, so the wall part alone decides.
  for (const auto& c : cases) EXPECT_EQ(refuse_received_hlc(c.hlc, now).value_or(""), c.want) << c.hlc;
  // parse_sync_op checks the stamp against this machine's clock
  EXPECT_EQ(parse_one(R"({"table_name":"contacts_person","op":"upsert","seq":1,"device_key":"d","hlc":"zzzz","pk":"p"})"),
            form);
}

// Columns that can't be read don't refuse the operation: a list, text that isn't JSON, and text
// holding a list all come out as {}. Text holding an object is parsed, surrounding spaces
// included, and members come out in byte order, so b, a becomes a, b.
TEST(ParseSyncOp, ColumnsFromObjectOrText) {
  const std::string head = R"({"table_name":"contacts_person","op":"upsert","seq":1,"device_key":"d","hlc":"0000000000001-00000","pk":"p","columns":)";
  struct Case {
    std::string columns;
    std::string want;
  } cases[] = {
      {R"({"b":1,"a":"x"})", R"({"a":"x","b":1})"},
      {R"(" {\"a\":1} ")", R"({"a":1})"},
      {R"("[1]")", "{}"},
      {R"("not json")", "{}"},
      {"[1,2]", "{}"},
  };
  for (const auto& c : cases) {
    std::vector<SyncOp> ops;
    // This has to be an ASSERT: a refused operation leaves `ops` empty, and reading ops[0] below
    // would be out of range.
    ASSERT_EQ(parse_one(head + c.columns + "}", &ops), "");
    EXPECT_EQ(columns_json_text(ops[0].columns), c.want) << c.columns;
  }
}

TEST(SyncOpJson, LineMatchesTheObjectForm) {
  // The key "d" and the stamp "h" would be refused on receipt, but the writers don't check them.
  // The value 1.0 shows that a number keeps its decimal form and isn't written as 1.
  SyncOp op{"d", 3, "h", "contacts_person", "p", "upsert", parse(R"({"v":1.0})").as_object()};
  std::string line;
  append_sync_op_line(op, line);
  // The hand-written line and the Json tree must agree byte for byte; the literal below then fixes
  // the bytes themselves, so the two can't drift together.
  EXPECT_EQ(line, to_json_text(sync_op_to_json(op)) + "\n");
  EXPECT_EQ(line, R"({"columns":{"v":1.0},"device_key":"d","hlc":"h","op":"upsert","pk":"p","seq":3,"table_name":"contacts_person"})" "\n");
}

TEST(Capture, ValidationMessages) {
  const std::string ok_fields = R"("kind":"note","at":"2026-09-19T08:05","author_key":"a")";
  const Json good = parse("{" + ok_fields + "}");
  // The id belongs to the good capture and is given to most of the bad ones. Where the content is
  // at fault, the message wanted names that fault and not the id, which shows that the content is
  // checked first.
  const std::string id = canonical_json_sha256(canonical_capture(&good));
  struct Case {
    std::string capture;
    std::string given;
    std::string want;
  } cases[] = {
      {"{" + ok_fields + ",\"lat\":1}", id,
       "`lat` is not part of a capture — a key the hash does not cover is content nobody vouched for"},
      {R"({"kind":"Note"})", id, "a capture kind is note, photo or track, not `Note`"},
      {R"({"kind":3})", id, "a capture kind is note, photo or track, not `(none)`"},
      {R"({"kind":"note","at":"2026-09-19T08:0"})", id, "a capture needs its own ISO `at`, not `2026-09-19T08:0`"},
      {R"({"kind":"note","at":" 2026-09-19T08:05"})", id, "a capture needs its own ISO `at`, not ` 2026-09-19T08:05`"},
      {R"({"kind":"note","at":"2026-09-19T08:05","author_key":""})", id,
       "a capture records the device that made it: `author_key` is required"},
      {"{" + ok_fields + "}", "", "a capture is addressed by its content: send its `id`"},
      {"{" + ok_fields + "}", std::string(64, '0'),
       "that capture id is not the SHA-256 of its canonical content (computed " + id.substr(0, 12) +
           "…, given 000000000000…)"},
  };
  for (const auto& c : cases) {
    Json capture = parse(c.capture);
    auto r = validate_capture(&capture, c.given);
    ASSERT_FALSE(r.ok()) << c.capture;
    EXPECT_EQ(r.message(), c.want);
  }
  // No capture at all is refused with the same message as one whose kind is missing.
  EXPECT_EQ(validate_capture(nullptr, id).message(), "a capture kind is note, photo or track, not `(none)`");
}

TEST(Capture, IdIgnoresNullsAndCaseOfTheGivenId) {
  const Json bare = parse(R"({"kind":"note","at":"2026-09-19T08:05","author_key":"a"})");
  const Json nulls = parse(R"({"kind":"note","at":"2026-09-19T08:05","author_key":"a","fix":null,"media":null})");
  const Json media = parse(R"({"kind":"note","at":"2026-09-19T08:05","author_key":"a","media":[]})");
  // The base id comes from the capture without optional members. The canonical text below writes
  // absent body, fix and subject as null but leaves media out.
  const std::string id = canonical_json_sha256(canonical_capture(&bare));
  EXPECT_EQ(canonical_json(canonical_capture(&bare)),
            R"({"at":"2026-09-19T08:05","author_key":"a","body":null,"fix":null,"kind":"note","subject":null})");
  std::string upper = id;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Explicit nulls hash like absent members, and an id given in capitals is accepted but returned
  // in lower case. An empty media list is content, so it gives another id.
  EXPECT_EQ(*validate_capture(&nulls, upper), id);
  EXPECT_NE(canonical_json_sha256(canonical_capture(&media)), id);
}

TEST(Ledger, DigestComparesTexts) {
  auto fields = [&](std::string_view cols) {
    Json j = parse(cols);
    return ledger_fields_from_columns(&j.as_object());
  };
  // The amount is held as text here and compared as text: the number 1200 matches "1200", while
  // "+1200" doesn't, though its value is the same. An empty memo also differs from an absent one.
  const auto stored = fields(R"({"account":"a","amount_cents":"1200"})");
  EXPECT_EQ(ledger_fields_digest(stored), ledger_fields_digest(fields(R"({"account":"a","amount_cents":1200})")));
  EXPECT_NE(ledger_fields_digest(stored), ledger_fields_digest(fields(R"({"account":"a","amount_cents":"+1200"})")));
  EXPECT_NE(ledger_fields_digest(stored), ledger_fields_digest(fields(R"({"account":"a","amount_cents":"1200","memo":""})")));
  EXPECT_EQ(ledger_fields_digest(stored).size(), 64u);
  // The output has all six fields whatever the input held: absent and null both become null, and
  // true becomes the text "true".
  EXPECT_EQ(to_json_text(ledger_fields_json(fields(R"({"account":"a","memo":true,"reverses":null})"))),
            R"({"account":"a","amount_cents":null,"currency":null,"entry_date":null,"memo":"true","reverses":null})");
}

TEST(Utf8, RustStyleMessages) {
  // In the literals that end in x, that letter isn't a hex digit, so it ends the escape before it
  // and stands as an ordinary byte where a continuation byte is due. The two-byte start of a
  // three-byte character is incomplete when the text ends there, but invalid when x follows.
  struct Case {
    std::string bytes;
    std::optional<std::string> want;
  } cases[] = {
      {"plain é ✓ 𝄞", std::nullopt},
      {"ab\xff", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xe2\x82", "incomplete utf-8 byte sequence from index 0"},
      {"\xe2\x82x", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"\xf0\x9d\x84x", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
      {"\xc0\xaf", "invalid utf-8 sequence of 1 bytes from index 0"},      // overlong
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_error(c.bytes), c.want) << c.bytes;
}

}  // namespace
}  // namespace vmr::data
