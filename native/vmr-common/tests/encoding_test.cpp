#include "vmr/common/encoding.h"
#include "vmr/common/text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vmr {
namespace {

TEST(Encoding, Rfc4648Vectors) {
  struct Case {
    const char* raw;
    const char* b64;
    const char* b32;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "MY"},
      {"fo", "Zm8=", "MZXQ"},
      {"foo", "Zm9v", "MZXW6"},
      {"foob", "Zm9vYg==", "MZXW6YQ"},
      {"fooba", "Zm9vYmE=", "MZXW6YTB"},
      {"foobar", "Zm9vYmFy", "MZXW6YTBOI"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.raw), c.b64);
    EXPECT_EQ(base64_decode(c.b64), std::string(c.raw));
    EXPECT_EQ(base32_encode_unpadded(c.raw), c.b32);
    EXPECT_EQ(base32_decode_unpadded(c.b32), std::string(c.raw));
    std::string url = c.b64;
    url.erase(url.find_last_not_of('=') + 1);
    EXPECT_EQ(base64url_encode_unpadded(c.raw), url);
    EXPECT_EQ(base64url_decode_unpadded(url), std::string(c.raw));
  }
  EXPECT_EQ(base64_encode("\xfb\xff"), "+/8=");
  EXPECT_EQ(base64url_encode_unpadded("\xfb\xff"), "-_8");
}

TEST(Encoding, RejectsMalformedText) {
  const char* bad_b64[] = {"Zg=", "Zh==", "Z===", "Zg=a", "Zm9v!A==", "-_8="};
  for (const char* t : bad_b64) EXPECT_FALSE(base64_decode(t).has_value()) << t;
  const char* bad_url[] = {"Zg=", "Z", "+/8", "Zh"};
  for (const char* t : bad_url) EXPECT_FALSE(base64url_decode_unpadded(t).has_value()) << t;
  const char* bad_b32[] = {"my", "M", "MZX", "MZ", "MY1", "MZXW6YT"};
  for (const char* t : bad_b32) EXPECT_FALSE(base32_decode_unpadded(t).has_value()) << t;
  EXPECT_FALSE(hex_decode("abc").has_value());
  EXPECT_FALSE(hex_decode("zz").has_value());
  EXPECT_EQ(hex_decode("00FFaB"), std::string("\x00\xff\xab", 3));
  EXPECT_EQ(hex_encode(std::string("\x00\xff\xab", 3)), "00ffab");
  EXPECT_TRUE(is_lower_hex("00ffab", 6));
  EXPECT_FALSE(is_lower_hex("00FFab", 6));
  EXPECT_FALSE(is_lower_hex("00ffab", 8));
}

TEST(Text, HexNumbers) {
  struct Case {
    const char* text;
    std::optional<uint64_t> value;
  };
  const Case cases[] = {
      {"0", 0},
      {"+1a", 0x1a},
      {"FfFf", 0xffff},
      {"ffffffffffffffff", UINT64_MAX},
      {"0000000000000000001", 1},  // leading zeros do not count toward the width
      {"10000000000000000", std::nullopt},  // one digit past 64 bits
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {"0x10", std::nullopt},
      {" 1", std::nullopt},
      {"1g", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_hex_number(c.text), c.value) << c.text;
}

TEST(Encoding, Sha256) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_raw("abc").size(), 32u);
}

TEST(Encoding, Utf8ChecksAndLossy) {
  struct Case {
    std::string in;
    bool valid;
    std::string lossy;
  };
  const std::string R = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain", true, "plain"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"a\xFF" "b", false, "a" + R + "b"},
      {"\xC0\x80", false, R + R},                  // overlong NUL
      {"\xED\xA0\x80", false, R + R + R},          // surrogate
      {"\xF4\x90\x80\x80", false, R + R + R + R},  // above U+10FFFF
      {"x\xE2\x82", false, "x" + R},               // cut short: one replacement
      {"\xE2\x82x", false, R + "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.in;
    EXPECT_EQ(utf8_lossy(c.in), c.lossy) << c.in;
  }
}

}  // namespace
}  // namespace vmr

namespace vmr {
namespace {

TEST(Encoding, StrictBase64UrlNamesTheFault) {
  struct Case { const char* text; const char* error; };
  const Case cases[] = {
      {"eyJ4IjoxfQ=", "invalid symbol at 10"},  // padding is refused
      {"eyJ4\nIjoxfQ", "invalid symbol at 4"},
      {"ab+c", "invalid symbol at 2"},
      {"abcde", "invalid length at 5"},
      {"YR", "non-zero trailing bits at 1"},  // "YQ" is "a"; R sets an unused bit
  };
  for (const Case& c : cases) {
    auto r = base64url_decode_strict(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message, c.error) << c.text;
  }
  auto ok = base64url_decode_strict("YQ");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value(), "a");
  EXPECT_EQ(base64url_decode_strict("").value(), "");
}

}  // namespace
}  // namespace vmr

namespace vmr {
namespace {

// Pieces of any sizes give the text of the whole, whatever the split.
TEST(Base64Writer, AnySplitGivesTheWholeText) {
  std::string data;
  for (int i = 0; i < 23; ++i) data.push_back(static_cast<char>(i * 37 + 1));
  for (size_t len = 0; len <= data.size(); ++len) {
    const std::string whole = data.substr(0, len);
    for (size_t a = 0; a <= len; ++a) {
      for (size_t b = a; b <= len; ++b) {
        ByteBuffer out;
        Base64Writer w(out);
        w.add(std::string_view(whole).substr(0, a));
        w.add(std::string_view(whole).substr(a, b - a));
        w.add(std::string_view(whole).substr(b));
        w.finish();
        ASSERT_EQ(out.view(), base64_encode(whole)) << len << " " << a << " " << b;
      }
    }
  }
}

// Every length and byte value survives the trip through the encoders and
// the decoders (which share no code with them), whole or piecewise.
TEST(Base64Writer, LongInputsRoundTrip) {
  uint32_t seed = 12345;
  std::string data;
  for (int i = 0; i < 4000; ++i) {
    seed = seed * 1103515245u + 12345u;
    data.push_back(static_cast<char>(seed >> 16));
  }
  for (size_t len : {0, 1, 2, 3, 5, 8, 9, 11, 12, 13, 17, 18, 100, 1001, 3999, 4000}) {
    const std::string whole = data.substr(0, len);
    const std::string text = base64_encode(whole);
    ASSERT_EQ(text.size(), (len + 2) / 3 * 4);
    ASSERT_EQ(base64_decode(text), whole) << len;
    ASSERT_EQ(base64url_decode_unpadded(base64url_encode_unpadded(whole)), whole) << len;
    ByteBuffer out;
    Base64Writer w(out);
    for (size_t at = 0; at < len; at += 7 + at % 13) w.add(std::string_view(whole).substr(at, 7 + at % 13));
    w.finish();
    ASSERT_EQ(out.view(), text) << len;
  }
}

// Growth from malloc'd memory into a mapping and on keeps every byte; a
// moved buffer keeps them too and the source is empty.
TEST(ByteBuffer, GrowsAcrossItsMappingAndMoves) {
  ByteBuffer buf;
  std::string expect;
  for (size_t i = 0; expect.size() < (size_t{9} << 20); ++i) {
    std::string piece(1 + (i * 7919) % 70000, static_cast<char>('a' + i % 26));
    buf.append(piece);
    expect += piece;
  }
  ASSERT_EQ(buf.size(), expect.size());
  EXPECT_TRUE(buf.view() == expect);
  ByteBuffer moved(std::move(buf));
  EXPECT_TRUE(buf.empty());
  EXPECT_TRUE(moved.view() == expect);
  moved.shrink_by(5);
  EXPECT_EQ(moved.size(), expect.size() - 5);
  moved.clear();
  moved.append("xy");
  EXPECT_EQ(moved.view(), "xy");
}

// Released mappings are handed to later buffers: buffers alive at the same
// time, in several threads, never share one, and each keeps its own bytes
// while others are filled, released and taken again.
TEST(ByteBuffer, KeptMappingsAreNeverShared) {
  ByteBuffer::set_keep_limit(size_t{64} << 20);
  auto fill = [](ByteBuffer& b, char tag, size_t n) {
    for (size_t i = 0; i < n; i += 4096) b.append(std::string(std::min<size_t>(4096, n - i), tag));
  };
  auto holds_only = [](const ByteBuffer& b, char tag, size_t n) {
    return b.size() == n && b.view().find_first_not_of(tag) == std::string_view::npos;
  };
  std::vector<std::thread> threads;
  std::atomic<int> faults{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 12; ++round) {
        const char tag_a = static_cast<char>('A' + t), tag_b = static_cast<char>('a' + t);
        const size_t na = (size_t{3} + static_cast<size_t>((round * 5 + t) % 9)) << 20;
        const size_t nb = (size_t{2} + static_cast<size_t>((round * 3 + t) % 7)) << 20;
        ByteBuffer a, b;
        fill(a, tag_a, na);
        fill(b, tag_b, nb);
        if (!holds_only(a, tag_a, na) || !holds_only(b, tag_b, nb)) ++faults;
        ByteBuffer c(std::move(a));  // a's mapping moves with it, not back to the keep
        fill(b, tag_b, nb);           // b grows past the mapping it took
        if (!holds_only(c, tag_a, na) || !holds_only(b, tag_b, 2 * nb)) ++faults;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(faults.load(), 0);
  EXPECT_LE(ByteBuffer::kept_bytes(), size_t{64} << 20);
  ByteBuffer::set_keep_limit(0);
  EXPECT_EQ(ByteBuffer::kept_bytes(), 0u);
}

// What released buffers keep stays within the keep limit: a buffer larger
// than the limit keeps only its first part, the limit counts every kept
// mapping, lowering it gives memory back at once, and nothing is kept
// without one.
TEST(ByteBuffer, KeepsNoMoreThanTheLimit) {
  constexpr size_t MiB = size_t{1} << 20;
  auto released = [](size_t n) {
    ByteBuffer b;
    b.extend(n);
  };
  ByteBuffer::set_keep_limit(0);
  released(8 * MiB);
  EXPECT_EQ(ByteBuffer::kept_bytes(), 0u);

  ByteBuffer::set_keep_limit(12 * MiB);
  released(40 * MiB);  // a 64 MiB mapping: its first 12 MiB stay
  EXPECT_EQ(ByteBuffer::kept_bytes(), 12 * MiB);
  {
    ByteBuffer b;  // takes what is kept and grows past it
    b.extend(3 * MiB);
    EXPECT_EQ(ByteBuffer::kept_bytes(), 0u);
    std::memset(b.extend(30 * MiB), 'x', 30 * MiB);
  }
  EXPECT_EQ(ByteBuffer::kept_bytes(), 12 * MiB);
  for (size_t n : {2 * MiB, 2 * MiB, 4 * MiB, 6 * MiB}) {
    ByteBuffer a, b;
    a.extend(n);
    b.extend(n);
  }
  EXPECT_LE(ByteBuffer::kept_bytes(), 12 * MiB);
  ByteBuffer::set_keep_limit(3 * MiB);
  EXPECT_LE(ByteBuffer::kept_bytes(), 3 * MiB);
  ByteBuffer::set_keep_limit(0);
  EXPECT_EQ(ByteBuffer::kept_bytes(), 0u);
}

}  // namespace
}  // namespace vmr
