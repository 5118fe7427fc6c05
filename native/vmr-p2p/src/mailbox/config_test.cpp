/*
 * Checks the mailbox settings, the stored state and the version vector text through their public
 * functions. Settings run as a table of JSON inputs, each with its exact error or its exact public
 * form. The file test works in a temporary folder and goes from no config, through a saved and a
 * broken one, to a partly malformed state file that must survive a save and reload. The remaining
 * tests need no files.
 */
#include "mailbox/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "vmr/common/files.h"
#include "vmr/test_support/temp_dir.h"

namespace vmr::mailbox {
namespace {

TEST(MailboxConfig, SettingsAreNormalisedOrRefusedWithTheirMessage) {
  // The required S3 settings apart from the endpoint, so that each case can supply its own.
  const std::string s3 = R"("bucket":"b","access_key_id":"k","secret_access_key":"s")";
  struct Case { std::string params; std::string error; std::string check; };
  // An empty `error` means the input must be accepted; an empty `check` then leaves the resulting
  // values uncompared. The messages are compared whole, so rewording one in the parser breaks its
  // case here.
  const std::vector<Case> cases = {
      {R"({"endpoint":"https://s3.example.com//",)" + s3 + "}", "",
       R"({"bucket":"b","endpoint":"https://s3.example.com","kind":"s3","path":"","prefix":"","region":"auto","retain_seconds":604800})"},
      {R"({"endpoint":"http://s3.example.com",)" + s3 + "}", "the mailbox endpoint must be https — a mailbox never travels in the clear", ""},
      {R"({"endpoint":"http://x","access_key_id":"k","secret_access_key":"s"})", "a mailbox needs `bucket`", ""},
      {R"({"kind":"fs"})", "a `fs` mailbox needs `path` — the directory that holds the objects", ""},
      {R"({"kind":"fs","path":" /m ","prefix":"p","retain_seconds":0})", "",
       R"({"bucket":"","endpoint":"","kind":"fs","path":"/m","prefix":"p/","region":"auto","retain_seconds":0})"},
      {R"({"kind":"fs","path":"/m","prefix":"p/","retain_seconds":-1})", "",
       R"({"bucket":"","endpoint":"","kind":"fs","path":"/m","prefix":"p/","region":"auto","retain_seconds":604800})"},
      {R"({"kind":"fs","path":"/m","retain_seconds":1.5})", "", ""},
      {R"({"kind":" S3 "})", "mailbox kind `S3` is not built yet — tier 1 is `s3` (an S3-compatible bucket of your own), `fs` is a directory; Google Drive is the next backend", ""},
      {R"({"kind":"fs","path":"/m","prefix":"a\nb"})", "the mailbox `prefix` must not hold control characters", ""},
      {R"({"kind":"fs","path":"/m\u0085x"})", "the mailbox `path` must not hold control characters", ""},
      {"[1,2]", "a mailbox needs `endpoint`", ""},
  };
  for (const auto& c : cases) {
    auto params = parse_json_text(c.params);
    ASSERT_TRUE(params.ok()) << c.params;
    auto r = MailboxConfig::from_json(*params);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok()) << c.params;
      EXPECT_EQ(r.message(), c.error) << c.params;
      // A refused config holds no value, so the checks below must not run for it.
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.params << ": " << r.message();
    std::string pub = to_json_text(r->public_json());
    // Looks for the member names, not the values, since values as short as "k" and "s" also occur
    // in ordinary text.
    EXPECT_EQ(pub.find("secret"), std::string::npos);
    EXPECT_EQ(pub.find("access_key_id"), std::string::npos);
    if (!c.check.empty()) {
      EXPECT_EQ(pub, c.check) << c.params;
    }
  }
}

TEST(MailboxConfig, FilesArePrivateCompactLinesAndStateLoadsWhatItCan) {
  test_support::TempDir tmp("vmr-mailbox");
  const std::string root = tmp.path();
  EXPECT_FALSE(mailbox_configured(root));
  EXPECT_EQ(MailboxConfig::load(root).message(), "no mailbox configured — run `mailbox.set` first");
  auto config = MailboxConfig::from_json(*parse_json_text(
      R"({"endpoint":"https://h","bucket":"b","access_key_id":"k","secret_access_key":"s"})"));
  ASSERT_TRUE(MailboxConfig::save(root, *config).ok());
  ASSERT_TRUE(mailbox_configured(root));
  // The expected text has `access_key_id` first although file_json() sets it late, so this also
  // pins the sorted key order.
  EXPECT_EQ(*read_file(mailbox_config_path(root)),
            R"({"access_key_id":"k","bucket":"b","endpoint":"https://h","kind":"s3","path":"","prefix":"","region":"auto","retain_seconds":604800,"secret_access_key":"s"})"
            "\n");
  struct stat st {};
  ASSERT_EQ(stat(mailbox_config_path(root).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(write_file_atomic(mailbox_config_path(root), "{not json", 0600).ok());
  // Position 0 means the message starts with the path; the parser's own detail after it is left
  // open.
  EXPECT_EQ(MailboxConfig::load(root).message().find(mailbox_config_path(root) + " is not JSON: "), 0u);

  // Malformed members drop one by one; an old single cursor belongs to the
  // namespace tag it names.
  ASSERT_TRUE(write_file_atomic(mailbox_state_path(root),
                                R"({"applied":["a",1,"b"],"cursor":" p/m1/0123456789abcdef/0000000000005-aa ",)"
                                R"("uploaded":{"k1":5,"k2":-1,"k3":1.5,"k4":"7"},"last_push_unix":-3,"last_drain_unix":9})",
                                0644)
                  .ok());
  // The file was written with mode 0644 and bad entries on purpose: the load must keep the good
  // ones, and the save below must bring the mode back to 0600.
  MailboxState s = MailboxState::load(root);
  EXPECT_EQ(s.applied, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s.uploaded, (std::map<std::string, uint64_t>{{"k1", 5}}));
  EXPECT_EQ(s.last_push_unix, 0u);
  EXPECT_EQ(s.last_drain_unix, 9u);
  // The tag is the segment before the last slash, and the spaces around the old cursor are gone.
  EXPECT_EQ(s.cursors.at("0123456789abcdef"), "p/m1/0123456789abcdef/0000000000005-aa");
  ASSERT_TRUE(MailboxState::save(root, s).ok());
  ASSERT_EQ(stat(mailbox_state_path(root).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string text = *read_file(mailbox_state_path(root));
  // The first line break is also the last character, so the state is a single line.
  EXPECT_EQ(text.find('\n'), text.size() - 1);
  EXPECT_EQ(MailboxState::load(root).to_json(), s.to_json());
  std::filesystem::remove_all(root);
}

// Fills the map directly up to the cap, so that the one record_upload() call causes exactly one
// eviction.
TEST(MailboxState, UploadsPastTheCapLoseTheOldestByTime) {
  MailboxState s;
  for (size_t i = 0; i < UPLOADED_CAP; ++i) {
    std::string key("k");
    key.append(std::to_string(i));
    s.uploaded[key] = 1000 + i;
  }
  s.uploaded["k5"] = 10;   // the oldest by time, not the first key
  // This makes 65537 entries. "a-new" sorts before every "k" key, so eviction by key order would
  // drop it; by time, "k5" at 10 is older than "k0" at 1000 and goes.
  s.record_upload("a-new", 5000);
  EXPECT_EQ(s.uploaded.size(), UPLOADED_CAP);
  EXPECT_FALSE(s.uploaded.count("k5"));
  EXPECT_TRUE(s.uploaded.count("k0"));
  EXPECT_TRUE(s.uploaded.count("a-new"));
}

TEST(VersionVectorText, ParseAndMerge) {
  // The later a:7 replaces a:5, ":3" keeps its empty name, "b:x" and "c" are malformed, and the 20
  // digits of e exceed int64.
  EXPECT_EQ(parse_vector_text(" a : +5 ,b:x,c,:3,a:7,d:-2,e:99999999999999999999"),
            (VectorMap{{"a", 7}, {"", 3}, {"d", -2}}));
  std::string text = "b:4,a:10,junk";
  merge_vector_text(text, {{"a", 3}, {"c", 2}, {"z", -5}, {"b", 9}});
  // a keeps 10 over 3, b rises from 4 to 9, c is new, z is held at 0, and "junk" disappears.
  EXPECT_EQ(text, "a:10,b:9,c:2,z:0");
  std::string empty;
  merge_vector_text(empty, {});
  EXPECT_EQ(empty, "");
}

}  // namespace
}  // namespace vmr::mailbox
