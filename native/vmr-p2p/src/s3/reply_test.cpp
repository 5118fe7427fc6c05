/*
 * Checks on fixed strings, without a network, how replies are framed, how XML fields and error
 * texts are taken from a body, and how endpoints, list queries and listings are read or built.
 * Most tests walk a table of cases and print the input on failure. The error texts are compared in
 * full, so rewording a message means changing it here too.
 */
#include "s3/reply.h"

#include <gtest/gtest.h>

#include "s3/s3_store.h"

namespace vmr::s3 {
namespace {

TEST(S3Reply, FramingAndErrors) {
  struct Case {
    std::string raw;
    int status;          // -1: an error is expected
    std::string body_or_error;
  };
  // The framing rules show in pairs of head and body: Content-Length 3 keeps "abc" of "abcdef",
  // chunked framing wins over a Content-Length of 1, and a 204 has no body whatever length it
  // announces. Without either header, the end of the input ends the body.
  const std::vector<Case> cases = {
      {"HTTP/1.1 200 OK\r\n\r\n", 200, ""},
      {"HTTP/1.1 200 OK\r\n\r\nuntil close", 200, "until close"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcdef", 200, "abc"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc", -1, "the mailbox reply was cut short"},
      {"HTTP/1.1 200 OK\r\ntransfer-encoding: CHUNKED\r\nContent-Length: 1\r\n\r\n3;x=y\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       200, "abcde"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n", -1, "a chunked body had no length"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabc", -1, "a chunked body was cut short"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", -1, "a chunked body ended mid-header"},
      {"HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", 204, ""},
      {"HTTP/1.1 +503 busy\r\n\r\nx", 503, "x"},
      {"HTTP/1.1 OK\r\n\r\n", -1, "the mailbox sent no status line"},
      {"HTTP/1.1 70000 Big\r\n\r\n", -1, "the mailbox sent no status line"},
      {"HTTP/1.1 200 OK\r\n", -1, "the mailbox sent no complete header"},
      {"", -1, "the mailbox sent no complete header"},
  };
  for (const auto& c : cases) {
    auto r = parse_s3_reply(c.raw);
    // For an expected error, body_or_error holds the whole message; otherwise it holds the body.
    if (c.status < 0) {
      ASSERT_FALSE(r.ok()) << c.raw;
      EXPECT_EQ(r.message(), c.body_or_error) << c.raw;
    } else {
      ASSERT_TRUE(r.ok()) << c.raw << ": " << r.message();
      EXPECT_EQ(r->status, c.status) << c.raw;
      EXPECT_EQ(r->body, c.body_or_error) << c.raw;
    }
  }
}

TEST(S3Reply, CompleteAsSoonAsTheFramingSaysSoBytewise) {
  // Fed one byte at a time, a framed reply is complete at its last byte,
  // without waiting for the connection to close.
  for (std::string raw : {std::string("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody"),
                          std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nbody\r\n0\r\n")}) {
    ReplyReader reader;
    for (size_t i = 0; i < raw.size(); ++i) {
      // Checked before each byte, so finishing too early fails as well. The chunked sample stops
      // after "0\r\n": the zero size line alone completes the reply, with no closing blank line
      // needed.
      ASSERT_FALSE(reader.complete()) << i;
      ASSERT_TRUE(reader.feed(raw.substr(i, 1)).ok());
    }
    EXPECT_TRUE(reader.complete());
    EXPECT_EQ(reader.finish()->body, "body");
  }
  ReplyReader over;
  std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  // Head and filler together come to exactly S3_REPLY_CAP bytes, so the head counts towards the
  // cap and the cap itself is still accepted; the next single byte is refused.
  EXPECT_TRUE(over.feed(head + std::string(S3_REPLY_CAP - head.size(), 'x')).ok());
  EXPECT_EQ(over.feed("x").message(), "the mailbox answered more than 9437184 bytes — refusing to read on");
}

TEST(S3Reply, XmlFieldAndErrorText) {
  EXPECT_EQ(xml_field("<Key>a&amp;b</Key>", "Key"), "a&b");
  // Decoded output is not scanned again, so "&amp;lt;" ends as the text "&lt;" and not as "<".
  EXPECT_EQ(xml_field("<Key>a&amp;lt;b</Key>", "Key"), "a&lt;b");
  // 233 and E9 are the same code point. The zero reference, the unknown name and the bare "&" stay
  // as they are.
  EXPECT_EQ(xml_field("<Key>it&apos;s &#233;&#xE9; &#0; &bogus; &</Key>", "Key"), "it's éé &#0; &bogus; &");
  EXPECT_EQ(xml_field("<Key a=\"1\">x</Key>", "Key"), std::nullopt);
  EXPECT_EQ(xml_field("<Key>x", "Key"), std::nullopt);

  EXPECT_EQ(s3_error_from_reply(503, "busy, later."), "the object store answered 503");
  EXPECT_EQ(s3_error_from_reply(404, "<Error><Code>NoSuchKey</Code><Message>gone</Message></Error>"),
            "the object store answered 404 NoSuchKey: gone");
  EXPECT_EQ(s3_error_from_reply(403, "<Error><Code>RequestTimeTooSkewed</Code><Message>off</Message></Error>",
                                "20260101T000000Z"),
            "the object store answered 403 RequestTimeTooSkewed: off; this machine's clock reads 20260101T000000Z");
}

// Code and Message are cut separately, each at 200 characters, so a long message can't push the
// code out of the error text.
TEST(S3Reply, TheStoresOwnTextIsCutToASaneLength) {
  const std::string fifty(50, 'm');
  struct Case { std::string message, shown; };
  // In the last case the references first become a newline and a carriage return, and only then
  // spaces, like the literal tab. In the one before, "日" is the 200th character and is kept whole,
  // while "本" is cut.
  const std::vector<Case> cases = {
      {std::string(200, 'a'), std::string(200, 'a')},
      {std::string(100000, 'a'), std::string(200, 'a') + "…"},
      {"é" + std::string(300, 'b'), "é" + std::string(199, 'b') + "…"},  // characters, not bytes
      {std::string(199, 'c') + "日本", std::string(199, 'c') + "日…"},
      {"two&#10;lines\tand&#13;more", "two lines and more"},
  };
  for (const auto& c : cases) {
    std::string body = "<Error><Code>Slow" + fifty + "</Code><Message>" + c.message + "</Message></Error>";
    EXPECT_EQ(s3_error_from_reply(400, body), "the object store answered 400 Slow" + fifty + ": " + c.shown)
        << c.message.substr(0, 20);
  }
  // With no Message, the text simply ends after the colon and space.
  std::string code(300, 'C');
  EXPECT_EQ(s3_error_from_reply(400, "<Error><Code>" + code + "</Code></Error>"),
            "the object store answered 400 " + code.substr(0, 200) + "…: ");
}

TEST(S3Endpoint, HostPortAndListing) {
  struct Case { std::string endpoint, host; int port; };
  // Letters after the colon leave it in the host. No digits at all, or a number past 65535, still
  // split off the host but fall back to port 443.
  for (const auto& c : std::vector<Case>{{"https://store:9000/base", "store", 9000},
                                         {"https://store:abc", "store:abc", 443},
                                         {"https://store:", "store", 443},
                                         {"https://store:70000", "store", 443}}) {
    auto a = parse_endpoint(c.endpoint);
    ASSERT_TRUE(a.ok()) << c.endpoint;
    EXPECT_EQ(a->host, c.host) << c.endpoint;
    EXPECT_EQ(a->port, c.port) << c.endpoint;
  }
  EXPECT_EQ(parse_endpoint("https://:9000").message(), "the mailbox endpoint names no host");

  // The page size is held between 1 and 1000, so 0 becomes 1 and 5000 becomes 1000. An empty
  // prefix is still written out, while an empty start-after is left out.
  EXPECT_EQ(list_query("p/", "", 0), "list-type=2&max-keys=1&prefix=p%2F");
  EXPECT_EQ(list_query("", "a b", 5000), "list-type=2&max-keys=1000&prefix=&start-after=a%20b");
  // Three entries give two results: the one without a Key is dropped, and the one without a Size
  // is kept with size 0.
  auto listed = parse_listing(
      "<ListBucketResult><Contents><Key>a&amp;b</Key><Size>12</Size></Contents>"
      "<Contents><Key>c</Key></Contents><Contents><Size>3</Size></Contents></ListBucketResult>");
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].key, "a&b");
  EXPECT_EQ(listed[0].size, 12u);
  EXPECT_EQ(listed[1].key, "c");
  EXPECT_EQ(listed[1].size, 0u);
}

}  // namespace
}  // namespace vmr::s3
