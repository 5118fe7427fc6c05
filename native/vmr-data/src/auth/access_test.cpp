/*
 * Checks how an AccessConfig turns a grants file, a list of origins and a data root into tokens,
 * log lines and files on disk. The tests build the real configuration with a fixed root token, so
 * that app tokens can be recomputed with sha256_hex and looked up. Grants files and data roots
 * live in temporary directories, and builds with a data root also write lock and token files
 * there. The last test binds a real listening socket, because a lock counts as live when its port
 * answers.
 */
#include "auth/access.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "auth/run_lock.h"
#include "vmr/common/encoding.h"
#include "vmr/common/files.h"
#include "vmr/common/http_server.h"
#include "vmr/test_support/temp_dir.h"

namespace vmr::data {
namespace {

// Has the length of a real service token. An app token is the SHA-256 of this text, a slash and
// the app id.
const std::string kRoot(64, 'a');

using test_support::TempDir;

std::shared_ptr<const AccessConfig> build(const AccessOptions& o) {
  auto r = AccessConfig::build_with_token(o, kRoot);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.message());
  return *r;
}

// Sets no data root, so the build takes no run lock and writes no token file, and there is nothing
// to remove afterwards.
std::shared_ptr<const AccessConfig> with_grants(const std::string& grants_json) {
  TempDir dir;
  std::string path = join_path(dir.path(), "g.json");
  EXPECT_TRUE(write_file_atomic(path, grants_json).ok());
  AccessOptions o;
  o.grants = path;
  return build(o);
}

TEST(Grants, KindsAndNamespaces) {
  // Kinds match without regard to case or to '_' against '-', and a first-party row gets a fixed
  // set of namespaces in place of its own. In row "ex" the bare "a" means read-only and the later
  // RW entry raises it, the unknown mode "write" falls back to read-only, and the two bad names,
  // the nameless entry and the number are dropped. The rows with an empty or numeric id yield no
  // app at all.
  auto cfg = with_grants(R"({"apps":[
    {"id":"suite","kind":"First_Party","namespaces":["ignored"]},
    {"id":" My App.Beta ","kind":"Sandbox"},
    {"id":"ex","namespaces":["a",{"name":"a","mode":"RW"},{"name":"b","mode":"write"},"has space","x.y",{"mode":"rw"},7]},
    {"id":"odd","kind":"weird","namespaces":["c"]},
    {"id":""},
    {"id":5},
    {"id":"dup","namespaces":["one"]},
    {"id":"dup","namespaces":["two"]}
  ]})");
  // The root grant is not among the listed apps. Comparing the whole text also pins the order of
  // the rows, which is that of the file.
  Json apps = cfg->status_json()["apps"];
  EXPECT_EQ(to_json_text(apps),
            R"([{"id":"suite","kind":"first-party","namespaces":[{"mode":"ro","name":"shared"},{"mode":"rw","name":"velmora"}],"root":false},)"
            R"({"id":" My App.Beta ","kind":"third-party","namespaces":[{"mode":"rw","name":"sandbox-my-app-beta"}],"root":false},)"
            R"({"id":"ex","kind":"explicit","namespaces":[{"mode":"rw","name":"a"},{"mode":"ro","name":"b"}],"root":false},)"
            R"({"id":"odd","kind":"explicit","namespaces":[{"mode":"ro","name":"c"}],"root":false},)"
            R"({"id":"dup","kind":"explicit","namespaces":[{"mode":"ro","name":"one"}],"root":false},)"
            R"({"id":"dup","kind":"explicit","namespaces":[{"mode":"ro","name":"two"}],"root":false}])");

  // App tokens derive from the root token and the id exactly as written.
  auto sandbox = cfg->find_token(sha256_hex(kRoot + "/ My App.Beta "));
  ASSERT_TRUE(sandbox);
  // The id is trimmed before the slug is made: "My App.Beta" becomes "my-app-beta", with the space
  // and the dot each mapped to '-'.
  EXPECT_EQ(sandbox->sandbox, "sandbox-my-app-beta");
  EXPECT_EQ(sandbox->mode_for("sandbox-my-app-beta"), GrantMode::Rw);
  EXPECT_EQ(sandbox->mode_for("velmora"), GrantMode::None);
  // Duplicate ids share a token that resolves to the later row.
  auto dup = cfg->find_token(sha256_hex(kRoot + "/dup"));
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup->mode_for("two"), GrantMode::Ro);
  EXPECT_EQ(dup->mode_for("one"), GrantMode::None);
}

// The root token is in the list too, so a size of 2 means that the one app was accepted and 1 that
// it was refused.
TEST(Grants, ShapesAndLimits) {
  // 128 characters is the longest id accepted. The second case below adds one more 'i' inside its
  // raw string and so reaches 129.
  std::string long_id(128, 'i');
  EXPECT_EQ(with_grants(R"([{"id":")" + long_id + R"("}])")->tokens.size(), 2u);
  EXPECT_EQ(with_grants(R"([{"id":")" + long_id + R"(i"}])")->tokens.size(), 1u);
  // The rows may stand in a bare array or under "apps", but "apps" must itself be an array. A
  // single object there gives no app, and neither does text that is not JSON.
  EXPECT_EQ(with_grants(R"({"apps":{"id":"x"}})")->tokens.size(), 1u);
  EXPECT_EQ(with_grants("not json")->tokens.size(), 1u);
  // Spaces only pass the length check; the sandbox slug is then empty.
  auto spaces = with_grants(R"([{"id":"   ","kind":"third_party"}])");
  ASSERT_EQ(spaces->tokens.size(), 2u);
  EXPECT_EQ(spaces->tokens[1].second->sandbox, "sandbox-");
  // A slug over 56 characters makes no usable sandbox name: no token.
  EXPECT_EQ(with_grants(R"([{"id":")" + std::string(57, 's') + R"(","kind":"sandbox"}])")->tokens.size(), 1u);
}

// Every defect of a grants file is one log line on standard error, in file
// order, and the start goes on; the summary counts the tokens that remain.
TEST(Grants, LogLines) {
  TempDir root;
  ASSERT_TRUE(write_file_atomic(join_path(root.path(), "grants.json"), R"([
    {"id":5},
    {"id":""},
    {"id":"odd","kind":"Weird_Kind","namespaces":["ok","bad name"]},
    {"id":")" + std::string(57, 's') + R"(","kind":"sandbox"},
    {"id":"Box","kind":"SANDBOX"}
  ])").ok());
  // No grants path is set here: with only a data root, the build reads grants.json inside it.
  AccessOptions o;
  o.data_root = root.path();
  // Capturing starts after the set-up, so the exact comparison sees only what the build prints.
  testing::internal::CaptureStderr();
  auto cfg = build(o);
  std::string log = testing::internal::GetCapturedStderr();
  // The three tokens are the root, "odd" and "Box". The bad kind is logged in its normalised
  // spelling, and 57 characters after the 8 of "sandbox-" would make a name of 65.
  EXPECT_EQ(log,
            "vmr-data: grants: an app row with no id was skipped\n"
            "vmr-data: grants: an app id must be 1-128 characters\n"
            "vmr-data: grants: app odd has an unknown kind `weird-kind` — reading its namespaces\n"
            "vmr-data: grants: app odd names an impossible namespace `bad name`\n"
            "vmr-data: grants: `" + std::string(57, 's') + "` is not a usable app id for a sandbox area\n"
            "vmr-data: sandbox area sandbox-box for app Box\n"
            "vmr-data: auth: 3 token(s), 0 configured origin(s), lan=false\n");
  EXPECT_TRUE(is_directory(join_path(join_path(root.path(), "namespaces"), "sandbox-box")));
  cfg->remove_files();

  // A sandbox directory that cannot be made is logged; the app keeps its token.
  TempDir blocked;
  // A plain file in the place of the namespaces directory makes creating the sandbox directory
  // below it fail.
  ASSERT_TRUE(write_file_atomic(join_path(blocked.path(), "namespaces"), "a file").ok());
  ASSERT_TRUE(write_file_atomic(join_path(blocked.path(), "grants.json"), R"([{"id":"Box","kind":"sandbox"}])").ok());
  o.data_root = blocked.path();
  testing::internal::CaptureStderr();
  cfg = build(o);
  log = testing::internal::GetCapturedStderr();
  // rfind with position 0 tests for a prefix, so the error text after the colon is left open.
  EXPECT_EQ(log.rfind("vmr-data: sandbox area sandbox-box: ", 0), 0u) << log;
  EXPECT_EQ(cfg->tokens.size(), 2u);
  cfg->remove_files();

  // A file that does not parse is one line naming it; no apps.
  TempDir bad;
  std::string path = join_path(bad.path(), "grants.json");
  ASSERT_TRUE(write_file_atomic(path, "{").ok());
  o.data_root = bad.path();
  testing::internal::CaptureStderr();
  cfg = build(o);
  log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.rfind("vmr-data: grants " + path + ": ", 0), 0u) << log;
  EXPECT_EQ(cfg->tokens.size(), 1u);
  cfg->remove_files();
}

TEST(Tokens, FindToken) {
  auto cfg = with_grants(R"([{"id":"app","namespaces":["a"]}])");
  EXPECT_TRUE(cfg->find_token(kRoot)->root);
  EXPECT_FALSE(cfg->find_token(kRoot.substr(1)));
  EXPECT_FALSE(cfg->find_token(std::nullopt));
  EXPECT_FALSE(cfg->find_token(std::string("")));
  // Has the right length and differs only in its last character, so a comparison that stopped
  // early or checked a prefix would let it through.
  EXPECT_FALSE(cfg->find_token(std::string(63, 'a') + "b"));
  auto root = cfg->find_token(kRoot);
  EXPECT_EQ(root->mode_for("anything"), GrantMode::Rw);
}

TEST(Origins, Allowed) {
  TempDir dir;
  std::string path = join_path(dir.path(), "g.json");
  ASSERT_TRUE(write_file_atomic(path, R"([{"id":"a","origins":[" HTTPS://App.Example ",7,"null"]}])").ok());
  AccessOptions o;
  o.grants = path;
  o.origins = {"http://localhost/app", "https://app.example"};
  auto cfg = build(o);
  EXPECT_EQ(cfg->origins, (std::vector<std::string>{"http://localhost/app", "https://app.example", "null"}));
  struct Case { const char* origin; bool allowed; } cases[] = {
      {"HTTP://LOCALHOST:5173", true},
      {"http://localhost:abc", true},
      {"https://127.9.8.7:1", true},
      {"http://[::1]:8080", true},
      {"http://[::1]", true},
      {"http://[::1]x", false},
      {"http://[0:0:0:0:0:0:0:1]:1", true},
      {"http://localhost.evil.example", false},
      {"http://localhost/app", true},   // listed exactly
      {"http://localhost/other", false},
      {"http://128.0.0.1", false},
      {"http://127.0.0.01", false},
      {"https://app.example", true},
      {"https://APP.example", true},
      {"null", false},
      {"", false},
      {"  ", false},
      {"file://localhost", false},
  };
  for (const Case& c : cases) EXPECT_EQ(cfg->origin_allowed(c.origin), c.allowed) << c.origin;
}

mode_t file_mode(const std::string& p) {
  // Zeroed first, so a failed stat yields mode 0, which matches none of the expected modes. The
  // mask drops the file type bits.
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(RunFiles, WrittenProbedAndRemoved) {
  TempDir user;
  // The folder must be named "data" and have a parent, since only then is the second lock written
  // under run/.
  std::string data = join_path(user.path(), "data");
  ASSERT_TRUE(create_dirs(data).ok());
  AccessOptions o;
  o.data_root = data;
  o.port = 4321;
  o.managed = "reader";
  auto cfg = build(o);
  ASSERT_EQ(cfg->lock_files.size(), 2u);
  std::string first = *read_file(cfg->lock_files[0]);
  std::string second = *read_file(cfg->lock_files[1]);
  EXPECT_EQ(cfg->lock_files[1], join_path(join_path(user.path(), "run"), "data.lock"));
  EXPECT_EQ(first, second);
  Json rec = *parse_json_text(first);
  EXPECT_EQ(first.back(), '\n');
  // This field holds the name of the token file, not the secret; the search for kRoot below proves
  // that the secret is absent from the record.
  EXPECT_EQ(rec.find("token")->as_string(), "token");
  EXPECT_EQ(rec.find("base")->as_string(), "http://127.0.0.1:4321");
  EXPECT_EQ(rec.find("managed")->as_string(), "reader");
  EXPECT_EQ(rec.find("token_file")->as_string(), join_path(data, "token"));
  EXPECT_EQ(first.find(kRoot), std::string::npos);
  EXPECT_EQ(*read_file(join_path(data, "token")), kRoot + "\n");
  EXPECT_EQ(file_mode(join_path(data, "token")), 0600u);
  EXPECT_EQ(file_mode(cfg->lock_files[0]), 0600u);
  EXPECT_EQ(file_mode(join_path(user.path(), "run")), 0700u);

  // Removal leaves the paths in lock_files, so they can still be checked afterwards.
  cfg->remove_files();
  EXPECT_FALSE(path_exists(cfg->lock_files[0]));
  EXPECT_FALSE(path_exists(cfg->lock_files[1]));
  EXPECT_FALSE(path_exists(join_path(data, "token")));
}

TEST(RunFiles, LiveLockRefusesStaleLockIsTakenOver) {
  TempDir root;  // not named data: one lock only
  // Port 0 lets the system choose a free port, and the open socket makes the lock written below
  // look live.
  Result<HttpListener> bound = bind_http_listener(false, 0);
  ASSERT_TRUE(bound.ok()) << bound.message();
  int listener = bound->fd;
  uint16_t live = bound->port;

  std::string lock = join_path(root.path(), "vmr-data.lock");
  std::string held = R"({"pid":77,"port":)" + std::to_string(live) + "}\n";
  ASSERT_TRUE(write_file_atomic(lock, held).ok());
  AccessOptions o;
  o.data_root = root.path();
  o.port = 1;
  // Calls build_with_token directly because the helper build() expects success.
  auto refused = AccessConfig::build_with_token(o, kRoot);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(), "another vmr-data (pid 77) already serves this data root on port " +
                                   std::to_string(live) + " — stop it or serve a different root (" + lock + ")");
  // A refused start must leave the other service's lock as it was and write no token.
  EXPECT_EQ(*read_file(lock), held);
  EXPECT_FALSE(path_exists(join_path(root.path(), "token")));
  ::close(listener);  // now nothing answers on that port

  // The first text is the same lock that was refused above, so the silent port alone makes it
  // stale. Unreadable text and a missing port read as 0 and do not block the start.
  struct Stale { std::string text, logged; } stale_locks[] = {
      {held, "(pid 77, port " + std::to_string(live) + ")"},
      {"not json", "(pid 0, port 0)"},
      {R"({"pid":5})", "(pid 5, port 0)"},
  };
  for (const Stale& stale : stale_locks) {
    ASSERT_TRUE(write_file_atomic(lock, stale.text).ok());
    testing::internal::CaptureStderr();
    auto cfg = build(o);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.rfind("vmr-data: auth: taking over a stale lock " + stale.logged + "\n", 0), 0u) << log;
    ASSERT_EQ(cfg->lock_files.size(), 1u);
    // The lock now names this process, so it was rewritten and not merely tolerated.
    EXPECT_EQ(parse_json_text(*read_file(lock))->find("pid")->as_uint(), static_cast<uint64_t>(::getpid()));
  }
}

}  // namespace
}  // namespace vmr::data
