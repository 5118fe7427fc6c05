#include "vmr/common/http_reply.h"

#include <gtest/gtest.h>

#include <vector>

namespace vmr {
namespace {

// "<status>|<body>", the error message, or "..." for a reply that is still
// waiting for bytes when the stream ends in the middle.
std::string outcome(HttpReplyReader& reader) {
  Result<HttpReply> r = reader.finish();
  return r.ok() ? std::to_string(r->status) + "|" + r->body : r.message();
}

std::string read_in_pieces(std::string_view raw, ReplyFraming framing, std::vector<size_t> cuts) {
  HttpReplyReader reader("the peer", 1 << 20, framing);
  size_t at = 0;
  cuts.push_back(raw.size());
  for (size_t cut : cuts) {
    Status fed = reader.feed(raw.substr(at, cut - at));
    if (!fed.ok()) return fed.message();
    at = cut;
  }
  return outcome(reader);
}

// The same bytes give the same reply however the reads cut them: whole, in
// two pieces cut at every position, and one byte at a time.
TEST(HttpReplyReader, EveryCutOfTheBytesReadsTheSameReply) {
  struct Case {
    std::string raw;
    std::string by_head;   // ReplyFraming::Head
    std::string to_close;  // ReplyFraming::ToClose
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcdef", "200|abc", "200|abcdef"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc", "the peer reply was cut short", "200|abc"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\ncontent-length: 4\r\n\r\nabcdef", "200|abcdef", "200|abcdef"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n1;x\r\nd\r\n0\r\nT: 1\r\n\r\n",
       "200|abcd", "200|3\r\nabc\r\n1;x\r\nd\r\n0\r\nT: 1\r\n\r\n"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nab", "a chunked body was cut short",
       "200|4\r\nab"},
      {"HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n", "304|", "304|"},
      {"HTTP/1.1 101 Switching\r\n\r\nrest", "101|", "101|rest"},
      {"HTTP/1.1 \xC2\xA0+404\xC2\xA0 Gone\r\n\r\nx", "404|x", "404|x"},
      {"HTTP/1.1 \xFF\r\n\r\n", "the peer sent no status line", "the peer sent no status line"},
      {"HTTP/1.1 200 OK\r\n\r", "the peer sent no complete header", "the peer sent no complete header"},
  };
  for (const Case& c : cases) {
    for (ReplyFraming framing : {ReplyFraming::Head, ReplyFraming::ToClose}) {
      const std::string& want = framing == ReplyFraming::Head ? c.by_head : c.to_close;
      EXPECT_EQ(read_in_pieces(c.raw, framing, {}), want) << c.raw;
      for (size_t cut = 0; cut <= c.raw.size(); ++cut)
        EXPECT_EQ(read_in_pieces(c.raw, framing, {cut}), want) << c.raw << " cut at " << cut;
      std::vector<size_t> every;
      for (size_t i = 1; i < c.raw.size(); ++i) every.push_back(i);
      EXPECT_EQ(read_in_pieces(c.raw, framing, every), want) << c.raw << " byte by byte";
    }
  }
}

TEST(HttpReplyReader, OnlyTheHeadFramingCompletesBeforeTheStreamEnds) {
  const std::string raw = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody";
  HttpReplyReader framed("the peer", 1 << 20, ReplyFraming::Head);
  HttpReplyReader to_close("the peer", 1 << 20, ReplyFraming::ToClose);
  for (HttpReplyReader* reader : {&framed, &to_close}) {
    ASSERT_TRUE(reader->feed(raw).ok());
    EXPECT_TRUE(reader->head_complete());
    EXPECT_EQ(reader->status(), 200);
  }
  EXPECT_TRUE(framed.complete());
  EXPECT_FALSE(to_close.complete());
  // Bytes after a complete reply are not part of it.
  ASSERT_TRUE(framed.feed("more").ok());
  EXPECT_EQ(outcome(framed), "200|body");
}

// A caller that reads the body off the stream itself takes what came with
// the head, and nothing of the head.
TEST(HttpReplyReader, BodyBytesThatCameWithTheHeadAreHandedOver) {
  HttpReplyReader reader("the peer", 1 << 20, ReplyFraming::ToClose);
  ASSERT_TRUE(reader.feed("HTTP/1.1 200 OK\r\nX: y\r\n").ok());
  EXPECT_FALSE(reader.head_complete());
  ASSERT_TRUE(reader.feed("\r\n{\"a\":1}\n{\"b\"").ok());
  ASSERT_TRUE(reader.head_complete());
  EXPECT_EQ(reader.take_body_bytes(), "{\"a\":1}\n{\"b\"");
}

TEST(HttpReplyReader, TheCapCountsTheHeadAndAllowsExactlyCapBytes) {
  const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  const size_t cap = 64;
  for (ReplyFraming framing : {ReplyFraming::Head, ReplyFraming::ToClose}) {
    HttpReplyReader reader("the peer", cap, framing);
    ASSERT_TRUE(reader.feed(head).ok());
    ASSERT_TRUE(reader.feed(std::string(cap - head.size(), 'x')).ok());
    EXPECT_EQ(reader.feed("x").message(), "the peer answered more than 64 bytes \xE2\x80\x94 refusing to read on");
  }
  // Without a head the cap holds as well.
  HttpReplyReader headless("the peer", cap, ReplyFraming::ToClose);
  EXPECT_FALSE(headless.feed(std::string(cap + 1, 'x')).ok());
}

}  // namespace
}  // namespace vmr
