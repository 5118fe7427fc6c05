/*
 * Pins how an HTTP request head is collected from arriving bytes and then parsed into a request.
 * The first tests feed HeadCollector one byte at a time or in two pieces and check where the head
 * ends and when it is too large. The later ones hand complete heads to parse_request_head, mostly
 * through a small helper that adds the closing blank line, and check the fields it fills in. The
 * rule for which Host values name this machine is tested on plain strings, with and without extra
 * LAN names.
 */
#include "vmr/common/http_request.h"

#include <gtest/gtest.h>

namespace vmr {
namespace {

TEST(HeadCollector, LimitCountsTheBlankLine) {
  // A head whose blank line ends exactly at the limit is complete; one byte
  // more is too large even though it also ends in CR LF CR LF.
  for (size_t total : {kMaxHeadBytes, kMaxHeadBytes + 1}) {
    std::string head = "GET / HTTP/1.1\r\nX-Pad: ";
    // The text so far is 23 bytes and the closing CR LF CR LF takes 4, so the padding brings the
    // head to exactly the wanted total.
    head += std::string(total - head.size() - 4, 'a');
    head += "\r\n\r\n";
    ASSERT_EQ(head.size(), total);
    HeadCollector c;
    HeadCollector::Step step = HeadCollector::Step::NeedMore;
    size_t fed = 0;
    for (char ch : head) {
      step = c.push(ch);
      ++fed;
      // Stopping at the first verdict makes fed the number of the byte that caused it. For the
      // longer head this shows that TooLarge comes with the first byte past the limit, not
      // earlier.
      if (step != HeadCollector::Step::NeedMore) break;
    }
    EXPECT_EQ(fed, total);
    EXPECT_EQ(step, total == kMaxHeadBytes ? HeadCollector::Step::Complete : HeadCollector::Step::TooLarge);
  }
}

// Bytes arrive in any split: fed as two pieces cut at every position, the
// collector ends the head where it does when fed all at once, and takes
// nothing of what follows it.
TEST(HeadCollector, AnySplitEndsTheHeadAtItsBlankLine) {
  // 23 is the length of the text before the padding and 4 that of the closing CR LF CR LF; the
  // assertion below catches a change to one without the other.
  std::string at_limit = "GET / HTTP/1.1\r\nX-Pad: " + std::string(kMaxHeadBytes - 23 - 4, 'a') + "\r\n\r\n";
  ASSERT_EQ(at_limit.size(), kMaxHeadBytes);
  // The head ends at the first unbroken CR LF CR LF. In the fourth input the request line ends at
  // byte 16, a lone LF makes 17, CR LF 19, a stray CR 20, and the two CR LF pairs end at 24,
  // leaving "rest" untaken.
  struct Case {
    std::string input;
    HeadCollector::Step step;
    size_t head_bytes;  // Complete: the head's length
  } cases[] = {
      {"GET / HTTP/1.1\r\n\r\nGET /next HTTP/1.1\r\n\r\n", HeadCollector::Step::Complete, 18},
      {"POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", HeadCollector::Step::Complete, 38},
      {"\r\n\r\n\r\n", HeadCollector::Step::Complete, 4},
      {"GET / HTTP/1.1\r\n\n\r\n\r\r\n\r\nrest", HeadCollector::Step::Complete, 24},
      {"GET / HTTP/1.1\n\n\n\n", HeadCollector::Step::NeedMore, 0},
      {at_limit + "GET", HeadCollector::Step::Complete, kMaxHeadBytes},
      {"X" + at_limit, HeadCollector::Step::TooLarge, 0},
      {std::string(kMaxHeadBytes + 100, 'a'), HeadCollector::Step::TooLarge, 0},
  };
  for (const Case& c : cases) {
    // The cut moves by one byte while it is in the first 64 or fewer than 64 remain, and by 997
    // elsewhere, which keeps the long inputs quick. Inputs shorter than 128 bytes are cut at every
    // position.
    for (size_t cut = 0; cut <= c.input.size(); cut += (cut < 64 || c.input.size() - cut < 64) ? 1 : 997) {
      HeadCollector h;
      size_t taken = 0, total = 0;
      // taken is set to the number of bytes used from this piece alone, so the two calls are added
      // up in total.
      HeadCollector::Step step = h.push(std::string_view(c.input).substr(0, cut), taken);
      total += taken;
      if (step == HeadCollector::Step::NeedMore) {
        // NeedMore means the whole piece was used. A caller can drop its buffer then; after
        // Complete, the bytes past taken belong to whatever follows the head.
        ASSERT_EQ(taken, cut);
        step = h.push(std::string_view(c.input).substr(cut), taken);
        total += taken;
      }
      ASSERT_EQ(step, c.step) << c.input.substr(0, 40) << " cut at " << cut;
      if (step == HeadCollector::Step::Complete) {
        EXPECT_EQ(total, c.head_bytes) << "cut at " << cut;
        EXPECT_EQ(h.bytes(), c.input.substr(0, c.head_bytes)) << "cut at " << cut;
      } else if (step == HeadCollector::Step::NeedMore) {
        EXPECT_EQ(total, c.input.size());
      }
    }
  }
}

// The same input as in the table above, through the push that takes a single byte, so both ways in
// agree that LF LF is no blank line.
TEST(HeadCollector, BareLineFeedsNeverComplete) {
  HeadCollector c;
  for (char ch : std::string("GET / HTTP/1.1\n\n\n\n")) EXPECT_EQ(c.push(ch), HeadCollector::Step::NeedMore);
}

TEST(ContentLength, Forms) {
  // Zero is the answer both for a real zero and for text that is no number or overflows 64 bits,
  // so the value alone cannot tell them apart. The parsed request carries bad_content_length for
  // that.
  struct Case { const char* text; uint64_t want; } cases[] = {
      {"12", 12}, {"+12", 12}, {"", 0}, {"+", 0}, {"-5", 0}, {"abc", 0}, {"1 2", 0},
      {"18446744073709551615", UINT64_MAX}, {"18446744073709551616", 0}, {"1048577", 1048577},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_content_length(c.text), c.want) << c.text;
}

// Adds the blank line that ends a head, so each line passed in must bring its own CR LF.
HttpRequest parse(const std::string& lines) { return parse_request_head(lines + "\r\n"); }

TEST(ParseHead, RequestLineAndKeepAlive) {
  HttpRequest r = parse("POST /ns/x/query?a=1 HTTP/1.1\r\n");
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/ns/x/query?a=1");
  EXPECT_TRUE(r.keep_alive);

  // The version sets the default: 1.0 closes unless the client asks for keep-alive, 1.1 stays open
  // unless it asks to close. The header's value is matched without regard to case.
  EXPECT_FALSE(parse("GET / HTTP/1.0\r\n").keep_alive);
  EXPECT_TRUE(parse("GET / HTTP/1.0\r\nConnection: keep-alive\r\n").keep_alive);
  EXPECT_TRUE(parse("GET / HTTP/1.1\r\nConnection: Keep-Alive, close\r\n").keep_alive);
  EXPECT_FALSE(parse("GET / HTTP/1.1\r\nConnection: CLOSE\r\n").keep_alive);

  // An empty request line is not an error at this level; the caller sees an empty method and
  // target.
  HttpRequest empty = parse("\r\n");
  EXPECT_EQ(empty.method, "");
  EXPECT_EQ(empty.target, "");
  // Two spaces: the target is the empty piece between them.
  HttpRequest two = parse("GET  /x HTTP/1.1\r\n");
  EXPECT_EQ(two.target, "");
}

TEST(ParseHead, TokenSources) {
  // X-Velmora-Token wins over Authorization in either order, and of two bearer headers the first
  // is kept. An empty X-Velmora-Token gives an empty token, which is not the same as nullopt, the
  // result when no token was sent.
  struct Case { const char* headers; std::optional<std::string> token; } cases[] = {
      {"Authorization: Bearer abc\r\nX-Velmora-Token: xyz\r\n", "xyz"},
      {"X-Velmora-Token: xyz\r\nAuthorization: Bearer abc\r\n", "xyz"},
      {"Authorization: Bearer one\r\nAuthorization: bearer two\r\n", "one"},
      {"Authorization: BEARER abc\r\n", std::nullopt},
      {"Authorization: Basic abc\r\n", std::nullopt},
      {"Authorization: Bearer   padded  \r\n", "padded"},
      {"X-Velmora-Token:\r\n", ""},
      {"x-VELMORA-token: t\r\n", "t"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse(std::string("GET / HTTP/1.1\r\n") + c.headers).token, c.token) << c.headers;
  }
}

TEST(ParseHead, HeaderRules) {
  HttpRequest r = parse(
      "GET / HTTP/1.1\r\n"
      "Accept: text/html\r\n"
      "ACCEPT:  Application/JSON \r\n"
      "Origin:  http://localhost:5173 \r\n"
      "Access-Control-Request-Private-Network: TRUE\r\n"
      "Content-Length: 7\r\n"
      "Content-Length : 9\r\n"  // a space before the colon is another name
      "no colon here\r\n");
  // The later Accept header replaces the earlier one, and its value is trimmed and lower-cased.
  EXPECT_EQ(r.accept, "application/json");
  EXPECT_EQ(r.origin, "http://localhost:5173");
  EXPECT_TRUE(r.private_network);
  // Neither the 9 under the other name nor the line without a colon disturbs the parse.
  EXPECT_EQ(r.content_length, 7u);
}

TEST(HostRule, OnlyNamesOfThisMachine) {
  // With two Host headers the last one counts, trimmed of the spaces around it.
  EXPECT_EQ(parse("GET / HTTP/1.1\r\nHost: a\r\nHost:  127.0.0.1:80 \r\n").host, "127.0.0.1:80");
  EXPECT_EQ(parse("GET / HTTP/1.1\r\n").host, std::nullopt);
  const std::vector<std::string> lan{"192.168.1.20", "box.local"};
  // Without extra names, dotted 127.x.x.x addresses, localhost and bracketed forms of ::1 pass.
  // The whole name must match, so "localhost.evil.example" fails, as do hex or single-number
  // spellings of an address. A port, when there is a colon, must be digits and not too long: an
  // empty one, "80x" and "123456" are refused.
  struct Case { const char* host; bool plain, with_lan; } cases[] = {
      {"127.0.0.1", true, true},
      {"127.0.0.1:8080", true, true},
      {"127.200.3.4:1", true, true},
      {"localhost", true, true},
      {"LocalHost:5173", true, true},
      {"[::1]", true, true},
      {"[::1]:8080", true, true},
      {"[0:0:0:0:0:0:0:1]:80", true, true},
      {"192.168.1.20:8080", false, true},
      {"BOX.local", false, true},
      {"evil.example", false, false},
      {"evil.example:8080", false, false},
      {"localhost.evil.example", false, false},
      {"127.0.0.1.evil.example", false, false},
      {"128.0.0.1", false, false},
      {"0x7f.0.0.1", false, false},
      {"2130706433", false, false},
      {"127.0.0.1:", false, false},
      {"127.0.0.1:80x", false, false},
      {"127.0.0.1:123456", false, false},
      {"[::1]x", false, false},
      {"[::1", false, false},
      {"[::2]:80", false, false},
      {"::1", false, false},
      {"", false, false},
      {":80", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(host_names_this_machine(c.host), c.plain) << c.host;
    // LAN names add to the accepted set and take nothing away; they too match in any case and with
    // a port.
    EXPECT_EQ(host_names_this_machine(c.host, lan), c.with_lan) << c.host;
  }
}

TEST(ParseHead, BodyFramingThatCannotBeRead) {
  // bad_length separates an unreadable length from a true 0. Repeating the same length is
  // accepted, while two that differ (5, then 6) are bad because the end of the body would be
  // ambiguous. Transfer-Encoding has a flag of its own and does not make the length bad.
  struct Case {
    const char* lines;
    bool bad_length, transfer_encoding;
  } cases[] = {
      {"Content-Length: 12\r\n", false, false},
      {"Content-Length: 0\r\n", false, false},
      {"Content-Length: +0\r\n", false, false},
      {"Content-Length: 5\r\nContent-Length: 5\r\n", false, false},
      {"Content-Length: abc\r\n", true, false},
      {"Content-Length: -1\r\n", true, false},
      {"Content-Length: 1, 2\r\n", true, false},
      {"Content-Length: \r\n", true, false},
      {"Content-Length: +\r\n", true, false},
      {"Content-Length: 18446744073709551616\r\n", true, false},
      {"Content-Length: 5\r\nContent-Length: 6\r\n", true, false},
      {"Transfer-Encoding: chunked\r\n", false, true},
  };
  for (const Case& c : cases) {
    HttpRequest r = parse_request_head(std::string("POST / HTTP/1.1\r\n") + c.lines + "\r\n");
    EXPECT_EQ(r.bad_content_length, c.bad_length) << c.lines;
    EXPECT_EQ(r.transfer_encoding, c.transfer_encoding) << c.lines;
  }
}

TEST(ParseHead, InvalidUtf8IsReplacedNotFatal) {
  HttpRequest r = parse_request_head(std::string("GET /\xff\xfe HTTP/1.1\r\nOrigin: a\xc3\r\n\r\n"));
  // Each undecodable byte becomes one U+FFFD, which is EF BF BD in UTF-8: FF FE gives two of them.
  // Below, C3 starts a two-byte character that the end of the value cuts off, and gives one.
  EXPECT_EQ(r.target, "/\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(r.origin, "a\xEF\xBF\xBD");
}

}  // namespace
}  // namespace vmr
