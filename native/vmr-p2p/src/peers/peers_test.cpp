/*
 * Checks the peer book against real files in a scratch directory and the request exchange against
 * an in-memory connection. The book tests write through remember or plant a file with put, then
 * look at the raw text or load it again, so both the stored form and the parsed view are covered.
 * The exchange test feeds fixed replies through ask_peer and compares the value or error that
 * comes out, along with the request bytes the peer received.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "vmr-identity/tests/test_util.h"
#include "peers/ask_peer.h"
#include "peers/peer_book.h"
#include "vmr/test_support/loopback_peer.h"
#include "vmr/common/files.h"

namespace vmr::p2p {
namespace {

class Book : public identity::testing::ScratchDir {
 protected:
  std::string root() const { return dir_; }
  // The "<missing>" marker lets a comparison fail with a readable message when no file was
  // written.
  std::string text() const {
    auto t = read_file(peer_book_path(dir_));
    return t.ok() ? *t : "<missing>";
  }
  // Creates the p2p folder first, since a planted file may come before any call to remember.
  void put(const std::string& content) {
    ASSERT_TRUE(create_dirs(dir_ + "/p2p").ok());
    ASSERT_TRUE(write_file_atomic(peer_book_path(dir_), content).ok());
  }
};

TEST_F(Book, RememberWritesOneCompactEntryPerPeer) {
  EXPECT_FALSE(PeerBook::ticket_for(root(), "ab").has_value());
  // The blanks and capitals must be gone from the stored key, so " AB\t" is found again as "ab"
  // below.
  PeerBook::remember(root(), " AB\t", "t1");
  const std::string first = text();
  // The time varies from run to run, so only the text before it and the closing "}}\n" after it
  // are compared.
  EXPECT_EQ(first.rfind(R"({"ab":{"ticket":"t1","updated_unix":)", 0), 0u) << first;
  EXPECT_EQ(first.substr(first.size() - 3), "}}\n");
  EXPECT_EQ(PeerBook::ticket_for(root(), "ab"), "t1");
  struct stat st;
  ASSERT_EQ(::stat(peer_book_path(root()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  PeerBook::remember(root(), "ab", "t2");
  EXPECT_EQ(PeerBook::load(root()).entries.size(), 1u);
  EXPECT_EQ(PeerBook::ticket_for(root(), "AB "), "t2");

  // The time is part of the text, but an ignored call writes nothing, so the whole file must match
  // byte for byte.
  const std::string before = text();
  PeerBook::remember(root(), "", "t3");
  PeerBook::remember(root(), "cd", "");
  EXPECT_EQ(text(), before);
}

TEST_F(Book, DamagedFilesReadEmptyAndOddEntriesSurvive) {
  // One case for each way to fail: valid JSON that is not an object, text after the object, a
  // cut-off object, and a byte that is not UTF-8.
  for (const char* damaged : {"[1,2]", R"({"ab":{"ticket":"t"}} x)", "{", "\xff"}) {
    put(damaged);
    EXPECT_TRUE(PeerBook::load(root()).entries.empty()) << damaged;
  }
  put(R"({"odd":"text","noticket":{"updated_unix":5}})");
  EXPECT_FALSE(PeerBook::ticket_for(root(), "odd").has_value());
  EXPECT_FALSE(PeerBook::ticket_for(root(), "noticket").has_value());
  // Rewriting the file for a new peer must carry over entries that have no ticket or are not even
  // objects.
  PeerBook::remember(root(), "new", "t");
  auto book = PeerBook::load(root());
  EXPECT_EQ(to_json_text(book.entries.at("odd")), R"("text")");
  EXPECT_EQ(to_json_text(book.entries.at("noticket")), R"({"updated_unix":5})");
}

TEST_F(Book, EvictsTheOldestEntryBeyondTheCap) {
  std::string file = "{";
  // Fills the book exactly to the cap, with times 7, 7, 102, 103 and so on, so that a single
  // further entry forces one eviction.
  for (size_t i = 0; i < PEER_BOOK_CAP; ++i) {
    char key[8];
    std::snprintf(key, sizeof key, "p%03zu", i);
    // p000 and p001 share the smallest time; p000 is first in byte order.
    file += std::string(i ? "," : "") + "\"" + key + "\":{\"ticket\":\"t\",\"updated_unix\":" +
            std::to_string(i < 2 ? 7 : 100 + i) + "}";
  }
  put(file + "}");
  // This makes 513 entries; p000 and p001 tie at 7, and only p000 may go.
  PeerBook::remember(root(), "zz", "t");
  auto book = PeerBook::load(root());
  EXPECT_EQ(book.entries.size(), PEER_BOOK_CAP);
  EXPECT_EQ(book.entries.count("p000"), 0u);
  EXPECT_EQ(book.entries.count("p001"), 1u);
  EXPECT_EQ(book.entries.count("zz"), 1u);
}

TEST_F(Book, OverlappingRemembersLoseNoEntry) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([this, i] {
      for (int j = 0; j < 10; ++j) {
        std::string peer = "p";
        // i * 10 + j gives each of the 80 calls its own peer, p0 to p79. That is well under the
        // cap, so a lower count at the end can only mean a lost update, not an eviction.
        peer += std::to_string(i * 10 + j);
        PeerBook::remember(root(), peer, "t");
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(PeerBook::load(root()).entries.size(), 80u);
}

// A connection whose every stream answers with fixed bytes.
test_support::LoopbackConnection canned(std::string reply) {
  return test_support::LoopbackConnection("peer", [reply](const std::string&) -> Result<std::string> { return reply; });
}

TEST(AskPeer, RepliesAndRefusals) {
  struct Case {
    std::string reply;
    std::string outcome;  // the value written back, or "error: <message>"
  } cases[] = {
      {R"({"pair":"failed","reason":"that code has expired"})", "error: that code has expired"},
      {R"({"pair":"failed"})", R"({"pair":"failed"})"},
      {R"({"pair":"failed","reason":7})", R"({"pair":"failed","reason":7})"},
      {R"({"sync":"failed","reason":"no"})", R"({"reason":"no","sync":"failed"})"},
      {R"([1,"a"])", R"([1,"a"])"},
      {"", "error: the other side did not answer JSON: EOF while parsing a value at line 1 column 0"},
      {"{\"a\":\"" + std::string(PEER_REPLY_CAP - 8, 'x') + "\"}", "long"},
      {"{\"a\":\"" + std::string(PEER_REPLY_CAP - 7, 'x') + "\"}", "error: the message is longer than 1048576 bytes"},
  };
  // The two long replies sit on either side of the cap: {"a":" and "} take 8 bytes, so
  // PEER_REPLY_CAP - 8 letters make exactly 1048576 bytes and one letter more is refused.
  for (const auto& c : cases) {
    auto conn = canned(c.reply);
    Json message = Json::object();
    message.set("pair", "hello");
    message.set("code", "x");
    auto r = ask_peer(conn, message);
    std::string got = r.ok() ? to_json_text(*r) : "error: " + r.message();
    // The value itself is not compared here, and only 80 characters are printed, to keep a
    // megabyte out of the failure output.
    if (c.outcome == "long") {
      EXPECT_TRUE(r.ok()) << got.substr(0, 80);
    } else {
      EXPECT_EQ(got, c.outcome);
    }
    // "pair" was set first, yet "code" is written first, because objects are written with their
    // keys in byte order.
    EXPECT_EQ(conn.requests, std::vector<std::string>{R"({"code":"x","pair":"hello"})"});
  }
  // Two requests on one connection must open two streams and leave the connection usable in
  // between.
  auto twice = canned(R"({})");
  ASSERT_TRUE(ask_peer(twice, Json::object()).ok());
  ASSERT_TRUE(ask_peer(twice, Json::object()).ok());
  EXPECT_EQ(twice.streams, 2);
}

}  // namespace
}  // namespace vmr::p2p
