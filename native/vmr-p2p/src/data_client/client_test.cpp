/*
 * Exercises the data service client at three levels: pure text helpers, requests answered with
 * canned bytes by RawReplyServer, and two live services started by DataServiceProcess. The canned
 * tests build a client from the one-shot server, make a single call, then check the parsed result
 * or, through request(), the bytes that were sent. The live tests export operations from one
 * service and apply them to the other. Error texts are part of what is checked, so rewording a
 * message in the client breaks tests here. Where system or parser text follows a message, the
 * comparison covers its beginning.
 */
#include "data_client/client.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "data_client/batches.h"
#include "data_client/namespaces.h"
#include "data_client/test_service.h"
#include "vmr/common/files.h"

namespace vmr::p2p {
namespace {

using testing::DataServiceProcess;
using testing::RawReplyServer;

class TempRoot : public test_support::TempDirTest {
 protected:
  // An ASSERT inside this helper ends only the helper. The test body goes on after a failed write,
  // so later expectations fail as well.
  void write(const std::string& rel, const std::string& content) {
    ASSERT_TRUE(create_dirs(parent_dir(root_ + "/" + rel)).ok());
    ASSERT_TRUE(write_file_atomic(root_ + "/" + rel, content).ok());
  }
  // Copied while the fixture is constructed, so the base class must have set dir_ in its own
  // construction and not in SetUp.
  const std::string root_ = dir_;
};

TEST(ParseHttpReply, StatusAndBodyOrTheTwoHeadErrors) {
  struct Case {
    std::string raw;
    std::string outcome;  // "<status>|<body>" or the error
  };
  // The body starts after the first blank line, so a second one stays in the body, as the "abc"
  // case shows. Extra spaces and a plus sign before the status are accepted. 65536 is one more
  // than 16 bits hold and counts as no status line. A head missing only its last newline is
  // incomplete, whatever its status line says.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\n\r\n", "200|"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc\r\n\r\nmore", "200|abc\r\n\r\nmore"},
      {"HTTP/1.1   +404\r\n\r\nx", "404|x"},
      {"HTTP/1.1 OK 200\r\n\r\n", "the data service sent no status line"},
      {"HTTP/1.1\r\n\r\n", "the data service sent no status line"},
      {"HTTP/1.1 65536\r\n\r\n", "the data service sent no status line"},
      {"\r\n\r\n", "the data service sent no status line"},
      {"HTTP/1.1 200 OK\r\n\r", "the data service sent no complete header"},
      {"abc", "the data service sent no complete header"},
  };
  for (const Case& c : cases) {
    Result<DataReply> r = parse_http_reply(c.raw);
    // Success and failure are folded into one string so that each case needs a single comparison.
    std::string got = r.ok() ? std::to_string(r->status) + "|" + r->body : r.message();
    EXPECT_EQ(got, c.outcome) << c.raw;
  }
}

TEST(EncodeSince, VectorPassesAndOtherBytesArePercentEncoded) {
  EXPECT_EQ(encode_since("ab12:3,CD-._:4"), "ab12:3,CD-._:4");
  // Encoding works on bytes, not characters: the two UTF-8 bytes of the accented letter become %C3
  // and %A9. "&" and "=" must be escaped because they would otherwise split the query string.
  EXPECT_EQ(encode_since("a b\xc3\xa9&="), "a%20b%C3%A9%26%3D");
  EXPECT_EQ(encode_since(""), "");
}

TEST_F(TempRoot, LocateReadsTheLockAndTheTrimmedToken) {
  write("data/token", "  s3cret\r\n");
  // 65537 is 65536 + 1, so cutting it to 16 bits leaves port 1.
  write("run/data.lock", "{\"port\":65537,\"token_file\":\"" + root_ + "/data/token\"}\n");
  Result<DataServiceClient> c = DataServiceClient::locate(root_, "notes", DataServiceTimes{});
  ASSERT_TRUE(c.ok()) << c.message();
  EXPECT_EQ(c->token, "s3cret");
  EXPECT_EQ(c->port, 1);  // the low 16 bits
  EXPECT_EQ(c->ns, "notes");
}

TEST_F(TempRoot, LocateFailuresNameTheLockFile) {
  const std::string lock = root_ + "/run/data.lock";
  const std::string tf = "\"token_file\":\"" + root_ + "/nope\"";
  struct Case {
    std::string content;  // empty: no lock file
    std::string message;
  };
  // A port is refused when it is absent, negative, fractional, a string or zero after the cut to
  // 16 bits. 65536 becomes 0 and fails here, while 65537 passes in the test above. The last two
  // cases have a usable port and so get as far as the token file.
  const Case cases[] = {
      {"", "data service not running (no " + lock + ")"},
      {"{\"port\":", lock + " is not JSON: "},
      {"{\"port\":0," + tf + "}", "data service not running (" + lock + " names no port)"},
      {"{\"port\":-1," + tf + "}", "data service not running (" + lock + " names no port)"},
      {"{\"port\":\"8080\"," + tf + "}", "data service not running (" + lock + " names no port)"},
      {"{\"port\":80.5," + tf + "}", "data service not running (" + lock + " names no port)"},
      {"{\"port\":65536," + tf + "}", "data service not running (" + lock + " names no port)"},
      {"{" + tf + "}", "data service not running (" + lock + " names no port)"},
      {"{\"port\":8080}", lock + " names no token_file"},
      {"{\"port\":8080," + tf + "}", "cannot read the data token at " + root_ + "/nope: No such file or directory"},
  };
  for (const Case& c : cases) {
    // Removing the directory for each case makes sure that empty content really means no lock
    // file, whatever an earlier case wrote.
    std::filesystem::remove_all(root_ + "/run");
    if (!c.content.empty()) write("run/data.lock", c.content);
    Result<DataServiceClient> r = DataServiceClient::locate(root_, "velmora", DataServiceTimes{});
    ASSERT_FALSE(r.ok()) << c.content;
    // Only the beginning is compared, because the JSON parser's own text follows "is not JSON: ".
    EXPECT_EQ(r.message().substr(0, c.message.size()), c.message) << c.content;
  }
}

TEST_F(TempRoot, RecordsRootPrefersTheNodeRootThenTheDefaultUserRoot) {
  const std::string other = root_ + "/other";
  // The steps build on each other. With no lock file anywhere the node root wins, with one only
  // under the other root that root wins, and with both the node root wins again.
  ASSERT_TRUE(create_dirs(root_ + "/node").ok());
  EXPECT_EQ(records_root(root_ + "/node", ""), root_ + "/node");
  EXPECT_EQ(records_root(root_ + "/node", other), root_ + "/node");
  // An empty object is enough: the choice depends on the lock file being there, not on it naming a
  // port.
  write("other/run/data.lock", "{}");
  EXPECT_EQ(records_root(root_ + "/node", other), other);
  write("node/run/data.lock", "{}");
  EXPECT_EQ(records_root(root_ + "/node", other), root_ + "/node");
}

TEST(RequestHead, GetCarriesNoBodyHeadersAndPostAlwaysHasALength) {
  RawReplyServer get("HTTP/1.1 200 OK\r\n\r\n");
  ASSERT_TRUE(get.client().export_ops("k1:3,k 2").ok());
  // Comparing the whole request shows that a GET sends no Content-Type or Content-Length. It also
  // shows the since value encoded inside the path: "k 2" turns into "k%202" while the colon and
  // comma stay.
  EXPECT_EQ(get.request(),
            "GET /ns/velmora/sync/ops?since=k1:3,k%202 HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Velmora-Token: t0k\r\n"
            "Accept: application/json\r\nConnection: close\r\n\r\n");
  // The canned body has to be JSON here, because apply_ops parses the reply, unlike export_ops
  // above, which takes an empty body.
  RawReplyServer post("HTTP/1.1 200 OK\r\n\r\n{}");
  ASSERT_TRUE(post.client().apply_ops("").ok());
  EXPECT_NE(post.request().find("Content-Type: application/x-ndjson\r\nContent-Length: 0\r\n\r\n"),
            std::string::npos);
  // A body in parts goes as their bytes one after another, under one length.
  RawReplyServer parts("HTTP/1.1 200 OK\r\n\r\n{}");
  // The parts hold 2 + 0 + 2 + 1 = 5 bytes, and the empty part adds nothing to the body or its
  // length.
  ASSERT_TRUE(parts.client().apply_ops(std::vector<std::string_view>{"a\n", "", "bc", "\n"}).ok());
  const std::string sent = parts.request();
  EXPECT_EQ(sent.substr(sent.find("Content-Type:")),
            "Content-Type: application/x-ndjson\r\nContent-Length: 5\r\n\r\na\nbc\n");
}

TEST(RequestJson, RepliesBecomeValuesOrTheRefusalMessages) {
  struct Case {
    std::string reply;
    std::string outcome;
  };
  const std::string refused = "the data service refused GET /ns/velmora/sync/state (";
  // A 200 reply that is JSON but holds no "since" gives an empty string. In a refusal, an "error"
  // that is a plain string is shown alone, while an "error" object leads to the whole body being
  // shown, trimmed. A body that is not JSON is reported as such whatever the status is.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\n\r\n{\"since\":\"a:1\"}", "a:1"},
      {"HTTP/1.1 200 OK\r\n\r\n[1]", ""},
      {"HTTP/1.1 200 OK\r\n\r\n", "the data service did not answer JSON (200): "},
      {"HTTP/1.1 503 Busy\r\n\r\n<html>", "the data service did not answer JSON (503): "},
      {"HTTP/1.1 401 No\r\n\r\n {\"error\":{\"message\":\"bad token\"}}\n",
       refused + "401): {\"error\":{\"message\":\"bad token\"}}"},
      {"HTTP/1.1 503 Busy\r\n\r\n{\"error\":\"busy\"}", refused + "503): busy"},
      {"HTTP/1.1 200 OK\r\nbroken", "the data service sent no complete header"},
      {"HTTP/x\r\n\r\n{}", "the data service sent no status line"},
  };
  for (const Case& c : cases) {
    RawReplyServer server(c.reply);
    Result<std::string> r = server.client().sync_state();
    std::string got = r.ok() ? *r : r.message();
    // Error outcomes are compared by their beginning, since the parser's wording follows some of
    // them.
    EXPECT_EQ(got.substr(0, c.outcome.size()), c.outcome) << c.reply;
    // Success needs the full comparison too: for the [1] case the expected text is empty, and an
    // empty beginning would match any result.
    if (r.ok()) {
      EXPECT_EQ(got, c.outcome);
    }
  }
}

TEST(RequestJson, CountsReadLeniently) {
  // The negative count must read as 0 and not wrap around to a huge unsigned value.
  RawReplyServer apply("HTTP/1.1 200 OK\r\n\r\n{\"ok\":true,\"total\":3,\"applied\":2,\"skipped\":-1}");
  Result<ApplyCounts> a = apply.client().apply_ops("x\n");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->total, 3u);
  EXPECT_EQ(a->applied, 2u);
  EXPECT_EQ(a->skipped, 0u);
  EXPECT_FALSE(refused_ops_reason(*a));
  // The length of the conflicts list wins over "count", so two entries beside a count of 5 give 2.
  // The count is used when there is no list, and a negative count or a null reply gives 0.
  const std::pair<std::string, uint64_t> conflicts[] = {
      {"{\"conflicts\":[{},{}],\"count\":5}", 2}, {"{\"count\":5}", 5}, {"{\"count\":-1}", 0}, {"null", 0}};
  for (const auto& [body, n] : conflicts) {
    RawReplyServer server("HTTP/1.1 200 OK\r\n\r\n" + body);
    Result<uint64_t> r = server.client().pending_conflicts();
    ASSERT_TRUE(r.ok()) << body;
    EXPECT_EQ(*r, n) << body;
  }
}

TEST(ReplyCap, AWholeReplyStopsAboveTheCapButAStreamOnlyLimitsOneLine) {
  const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  // The head counts towards the cap, so its size is taken off the body: head and ones together
  // make exactly DATA_REPLY_CAP bytes. One more byte in the next block is refused.
  std::string at_cap = head + std::string(DATA_REPLY_CAP - head.size(), '1');
  {
    RawReplyServer server(at_cap);
    EXPECT_TRUE(server.client().export_ops("").ok());
  }
  {
    RawReplyServer server(at_cap + "1");
    Result<std::string> r = server.client().export_ops("");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), "the data service answered more than 16777216 bytes — refusing to read on");
  }
  // 20 MiB of short lines streams through; the line count survives the cap.
  std::string line(1023, 'x');
  std::string many = head;
  // Each line is 1023 characters and a newline, so the total is 20 * 1024 * 1024 = 20971520 bytes,
  // above the 16777216 that a whole reply may have.
  for (int i = 0; i < 20 * 1024; ++i) many += line + "\n";
  {
    RawReplyServer server(many);
    Result<OpExport> e = server.client().open_export("");
    ASSERT_TRUE(e.ok()) << e.message();
    std::string l;
    size_t n = 0;
    // next_line has three outcomes: an error, false at the end of the stream, and true with a line
    // in l.
    for (;;) {
      Result<bool> more = e->next_line(l);
      ASSERT_TRUE(more.ok()) << more.message();
      if (!*more) break;
      ASSERT_EQ(l, line);
      ++n;
    }
    EXPECT_EQ(n, 20u * 1024u);
  }
  {
    // The first line shows that the carriage return is dropped with the newline. The second is one
    // byte over the cap by itself, so the limit applies within a stream that has already delivered
    // a line.
    RawReplyServer server(head + "a\r\n" + std::string(DATA_REPLY_CAP + 1, 'y') + "\n");
    Result<OpExport> e = server.client().open_export("");
    ASSERT_TRUE(e.ok());
    std::string l;
    ASSERT_TRUE(*e->next_line(l));
    EXPECT_EQ(l, "a");
    Result<bool> big = e->next_line(l);
    ASSERT_FALSE(big.ok());
    EXPECT_NE(big.message().find("more than 16777216 bytes"), std::string::npos);
  }
  {
    // The status is checked when the export is opened, before any line is read. The body appears
    // whole and trimmed here, where a refused sync_state would show just the word busy.
    RawReplyServer server("HTTP/1.1 503 Busy\r\n\r\n {\"error\":\"busy\"}\n");
    Result<OpExport> e = server.client().open_export("");
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.message(), "the data service refused the op export (503): {\"error\":\"busy\"}");
  }
}

TEST(DataService, GoneServiceIsNotReachable) {
  // The server is bound only to learn a port number; request() stops it, so nothing of this test
  // listens there when the client connects.
  uint16_t port;
  { RawReplyServer closed(""); port = closed.port(); (void)closed.request(); }
  DataServiceClient c;
  c.ns = "velmora";
  c.port = port;
  Result<std::string> r = c.sync_state();
  ASSERT_FALSE(r.ok());
  // Finding the text with rfind limited to position 0 is a test for a beginning; what follows is
  // the system's own error text.
  EXPECT_EQ(r.message().rfind("data service not reachable on 127.0.0.1:" + std::to_string(port) + ": ", 0), 0u)
      << r.message();
}

// Against a real data service: locate through its run/data.lock, state,
// export whole and streamed, apply into a second service, refusals.
class RealDataService : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = std::make_unique<DataServiceProcess>(a_root_);
    b_ = std::make_unique<DataServiceProcess>(b_root_);
    // Checked here because a service that failed to start leaves its port at 0, and the tests
    // would then fail with misleading connection errors.
    ASSERT_TRUE(a_->ok() && b_->ok());
  }
  void TearDown() override {
    // The services are stopped while their directories still exist; the directories go later, with
    // the fixture.
    a_.reset();
    b_.reset();
  }
  // The JSON is put together without escaping, so id and name must not contain quotes or
  // backslashes.
  void write_record(DataServiceClient c, const std::string& id, const std::string& name) {
    Result<DataReply> r = c.request("POST", "/ns/velmora/records/contacts_person",
                                    "{\"id\":\"" + id + "\",\"columns\":{\"display_name\":\"" + name + "\"}}");
    ASSERT_TRUE(r.ok()) << r.message();
    ASSERT_EQ(r->status, 200) << r->body;
  }
  // The order of these members matters: the paths are copied from the directories, so the
  // directories have to be constructed first.
  test_support::TempDir a_dir_, b_dir_;
  const std::string a_root_ = a_dir_.path(), b_root_ = b_dir_.path();
  std::unique_ptr<DataServiceProcess> a_, b_;
};

TEST_F(RealDataService, ExportAndApplyCarryOperationsAcross) {
  Result<DataServiceClient> a = DataServiceClient::locate(a_root_, "velmora", DataServiceTimes{});
  ASSERT_TRUE(a.ok()) << a.message();
  EXPECT_EQ(a->port, a_->port());
  EXPECT_EQ(a->token, a_->token());
  // Five records give five operations, which is what the ":5" in the state and the five exported
  // lines below rely on.
  for (int i = 0; i < 5; ++i) write_record(*a, "p" + std::to_string(i), "N" + std::to_string(i));

  Result<std::string> state = a->sync_state();
  ASSERT_TRUE(state.ok()) << state.message();
  EXPECT_NE(state->find(":5"), std::string::npos) << *state;
  Result<std::string> whole = a->export_ops("");
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(count_ndjson_lines(*whole), 5u);
  // Asking for what came after the service's own current state must give nothing.
  Result<std::string> none = a->export_ops(*state);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, "");

  Result<OpExport> stream = a->open_export("");
  ASSERT_TRUE(stream.ok()) << stream.message();
  // next_line returns lines without their newline, so it is added back before the streamed text is
  // compared with the whole export.
  std::string streamed, line;
  while (*stream->next_line(line)) streamed += line + "\n";
  EXPECT_EQ(streamed, *whole);

  DataServiceClient b = b_->client();
  Result<ApplyCounts> applied = b.apply_ops(*whole);
  ASSERT_TRUE(applied.ok()) << applied.message();
  EXPECT_EQ(applied->total, 5u);
  EXPECT_EQ(applied->applied, 5u);
  // Applying the same operations again is counted as skipped and changes nothing, so a sync may
  // repeat an export.
  Result<ApplyCounts> again = b.apply_ops(*whole);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->skipped, 5u);
  EXPECT_EQ(again->applied, 0u);
  // After the exchange both services report the same state, although the operations were all
  // written on the first.
  EXPECT_EQ(*b.sync_state(), *state);
  Result<uint64_t> conflicts = b.pending_conflicts();
  ASSERT_TRUE(conflicts.ok()) << conflicts.message();
  EXPECT_EQ(*conflicts, 0u);
}

TEST_F(RealDataService, RefusalsReachTheCaller) {
  DataServiceClient b = b_->client();
  // An operation without its stamps is refused while the rest applies.
  Result<ApplyCounts> r = b.apply_ops("{\"table_name\":\"contacts_person\"}\n");
  // The call itself succeeds; the refused operation is found in the rejected list of the result.
  ASSERT_TRUE(r.ok()) << r.message();
  ASSERT_EQ(r->rejected.size(), 1u);
  std::optional<std::string> reason = refused_ops_reason(*r);
  ASSERT_TRUE(reason);
  EXPECT_EQ(reason->rfind("the data service refused 1 operation(s): ", 0), 0u) << *reason;

  // Copies are changed so that each request has one fault only, first the token and then the
  // namespace.
  DataServiceClient wrong = b;
  wrong.token = "not-the-token";
  Result<std::string> s = wrong.sync_state();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.message().rfind("the data service refused GET /ns/velmora/sync/state (401): ", 0), 0u) << s.message();
  DataServiceClient missing = b;
  missing.ns = "nothere";
  Result<OpExport> e = missing.open_export("");
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.message().rfind("the data service refused the op export (404): ", 0), 0u) << e.message();
}

}  // namespace
}  // namespace vmr::p2p
