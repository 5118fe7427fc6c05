// Our signatures against botocore's S3SigV4Auth on fixed inputs.
#include "s3/sigv4.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "s3/s3_store.h"
#include "s3/test_support.h"
#include "vmr/common/json.h"

namespace vmr::s3 {
namespace {

// Feeds the command through a temporary file, because command_output only reads from its child. A
// short write answers "", which the caller then fails to parse as JSON.
std::string run_with_input(const std::string& cmd, const std::string& input) {
  // mkstemp writes the chosen name over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char path[] = "/tmp/vmr-sigv4-XXXXXX";
  int fd = mkstemp(path);
  if (write(fd, input.data(), input.size()) != static_cast<ssize_t>(input.size())) return "";
  close(fd);
  std::string out = testing::command_output(cmd + " < " + path);
  unlink(path);
  return out;
}

// Signs each case here, sends the same inputs to the Python script in one JSON array, and compares
// the answers by index.
TEST(SigV4, MatchesBotocore) {
  struct Case {
    std::string method, bucket, key, query, host, extra_name, extra_value, body;
    int64_t time;
  };
  // The cases cover a put with an extra header, listings with and without a start key, a host with
  // a port, time 0, and names holding spaces, plus signs and non-ASCII bytes.
  const std::vector<Case> cases = {
      {"PUT", "box", "p/m1/0123456789abcdef/0001700000000000-aaaaaaaaaaaaaaaa", "", "s3.example.com", "if-none-match",
       "*", "sealed bytes", 1710407102},
      {"GET", "box", "", list_query("p/m1/ab/", "p/m1/ab/0000000000001-cd", 1000), "s3.example.com", "", "", "",
       1710407102},
      {"GET", "box", "", list_query("my box+é/m1/", "", 0), "127.0.0.1:9000", "", "", "", 0},
      {"GET", "b", "my box+é/m1/ab/0000000000001-cd", "", "127.0.0.1:9000", "", "", "", 1893456000},
      {"DELETE", "b.x-y", "a key/with+plus/é", "", "store.internal", "", "", "", 1710407102},
  };
  Json input = Json::array();
  std::vector<SignedRequest> ours;
  for (const auto& c : cases) {
    SignInput in;
    in.method = c.method;
    in.bucket = c.bucket;
    in.key = c.key;
    in.query = c.query;
    in.host_value = c.host;
    in.region = "auto";
    in.access_key_id = "AKIDEXAMPLE";
    in.secret_access_key = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
    in.extra_name = c.extra_name;
    in.extra_value = c.extra_value;
    in.body = c.body;
    in.unix_seconds = c.time;
    ours.push_back(sign_request(in));
    Json j = Json::object();
    j.set("method", c.method);
    j.set("host", c.host);
    // The script receives our encoded path rather than bucket and key, so the literal expectation
    // for ours[3] below is what pins the encoding.
    j.set("path", ours.back().canonical_uri);
    j.set("query", c.query);
    j.set("extra_name", c.extra_name);
    j.set("extra_value", c.extra_value);
    j.set("body", c.body);
    j.set("time", static_cast<long long>(c.time));
    j.set("region", "auto");
    j.set("access_key_id", in.access_key_id);
    j.set("secret_access_key", in.secret_access_key);
    input.push_back(j);
  }
  std::string out = run_with_input("python3 " + testing::fixture_script("sigv4_botocore.py"), to_json_text(input));
  auto theirs = parse_json_text(out);
  ASSERT_TRUE(theirs.ok()) << out;
  // A fatal check, since the loop below indexes the reply by our case numbers.
  ASSERT_EQ(theirs->size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Json& t = theirs->as_array()[i];
    // Compared in the order they are derived, so the first mismatch shows the stage where the two
    // sides part.
    EXPECT_EQ(ours[i].canonical_request, t.find("canonical_request")->as_string()) << i;
    EXPECT_EQ(ours[i].string_to_sign, t.find("string_to_sign")->as_string()) << i;
    EXPECT_EQ(ours[i].authorization, t.find("authorization")->as_string()) << i;
  }
  // The create-only put signs four headers, everything else three.
  EXPECT_EQ(ours[0].signed_headers, "host;if-none-match;x-amz-content-sha256;x-amz-date");
  EXPECT_EQ(ours[1].signed_headers, "host;x-amz-content-sha256;x-amz-date");
  // The space, the plus sign and both bytes of é are escaped, while the key's slashes stay.
  EXPECT_EQ(ours[3].canonical_uri, "/b/my%20box%2B%C3%A9/m1/ab/0000000000001-cd");
  // In a query value the slash is escaped too, unlike in the path.
  EXPECT_NE(ours[1].canonical_request.find("prefix=p%2Fm1%2Fab%2F&start-after="), std::string::npos);
  EXPECT_EQ(ours[0].amz_date, "20240314T090502Z");
  EXPECT_EQ(ours[0].scope, "20240314/auto/s3/aws4_request");
  // Time 0 is the epoch itself, which also checks the zero padding of the hour, minute and second.
  EXPECT_EQ(ours[2].amz_date, "19700101T000000Z");
}

}  // namespace
}  // namespace vmr::s3
