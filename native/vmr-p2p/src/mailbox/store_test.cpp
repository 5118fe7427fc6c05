#include "mailbox/store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "vmr/common/files.h"
#include "vmr/test_support/temp_dir.h"

namespace vmr::mailbox {
namespace {

TEST(DirStore, ObjectsAreFilesWithSlashesAsDoubleUnderscores) {
  test_support::TempDir tmp("vmr-dirstore");
  const std::string base = tmp.path();
  DirStore store(base + "/a/b/box");  // made, with its parents, by the first put
  EXPECT_TRUE(store.list("", "", 1000)->empty());
  EXPECT_TRUE(store.del("p/m1/t/1-x").ok());
  EXPECT_NE(store.get("p/m1/t/1-x", 100).message().find("No such file"), std::string::npos);

  EXPECT_FALSE(*store.put("p/m1/t/2-b", "two", true));
  EXPECT_TRUE(*store.put("p/m1/t/2-b", "other", true));
  EXPECT_EQ(store.get("p/m1/t/2-b", 100)->bytes, "two");
  EXPECT_FALSE(*store.put("p/m1/t/2-b", "2!", false));
  EXPECT_EQ(store.get("p/m1/t/2-b", 100)->bytes, "2!");
  EXPECT_TRUE(path_exists(base + "/a/b/box/p__m1__t__2-b"));
  ASSERT_TRUE(store.put("p/m1/t/1-a", "1", true).ok());
  ASSERT_TRUE(store.put("p/m1/t/3-c", "333", true).ok());
  ASSERT_TRUE(store.put("q/m1/t/1-a", "q", true).ok());
  ASSERT_TRUE(write_file_atomic(base + "/a/b/box/p__m1___x", "u").ok());

  // Only final names, never a temporary file, are in the directory.
  for (const auto& e : std::filesystem::directory_iterator(base + "/a/b/box"))
    EXPECT_NE(e.path().filename().string()[0], '.') << e.path();

  auto all = store.list("p/", "", 1000);
  ASSERT_EQ(all->size(), 4u);
  EXPECT_EQ((*all)[0].key, "p/m1/_x");  // "___" maps to "/_"
  EXPECT_EQ((*all)[3].key, "p/m1/t/3-c");
  EXPECT_EQ((*all)[3].size, 3u);
  auto after = store.list("p/m1/t/", "p/m1/t/1-a", 1);
  ASSERT_EQ(after->size(), 1u);
  EXPECT_EQ((*after)[0].key, "p/m1/t/2-b");
  ASSERT_TRUE(store.del("p/m1/t/2-b").ok());
  EXPECT_EQ(store.list("p/m1/t/", "", 1000)->size(), 2u);
}

TEST(DirStore, EveryKeyReadsBackAsWritten) {
  test_support::TempDir tmp("vmr-dirstore");
  const std::string base = tmp.path();
  DirStore store(base);
  const std::vector<std::string> keys = {
      "p_/m1/0123456789abcdef/0001734500000000-0123456789abcdef",  // a prefix ending in "_"
      "_p/m1/t/1-a", "p/m1/t_/1-a_", "p/m1/t/1-_a", "a__b", "a___b", "/a", "a/", "_", "__", "/_/",
      "p%25/m1/x", "p%5F/m1/x", "%_/x", "p%/m1/x", "m1/0123456789abcdef/0001734500000000-0123456789abcdef"};
  for (const auto& k : keys) {
    ASSERT_FALSE(*store.put(k, "body " + k, true)) << k;
    EXPECT_TRUE(*store.put(k, "other", true)) << k;  // the same file, found again
  }
  auto listed = store.list("", "", 1000);
  ASSERT_TRUE(listed.ok());
  std::vector<std::string> got;
  for (const auto& e : *listed) got.push_back(e.key);
  std::vector<std::string> want = keys;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  for (const auto& k : keys) {
    EXPECT_EQ(store.get(k, 100)->bytes, "body " + k) << k;
    auto under = store.list(k, "", 1000);
    ASSERT_FALSE(under->empty()) << k;
    EXPECT_EQ(under->front().key, k);
  }
  for (const auto& k : keys) ASSERT_TRUE(store.del(k).ok());
  EXPECT_TRUE(std::filesystem::is_empty(base));

  // Names the first form of the store wrote ("/" as "__", nothing else
  // escaped) still list, read and delete under their keys.
  ASSERT_TRUE(write_file_atomic(base + "/p__m1__ab__0001734500000000-cd", "old").ok());
  ASSERT_TRUE(write_file_atomic(base + "/my_box__m1__ab__1-cd", "old_").ok());
  auto old = store.list("", "", 1000);
  ASSERT_EQ(old->size(), 2u);
  EXPECT_EQ((*old)[0].key, "my_box/m1/ab/1-cd");
  EXPECT_EQ((*old)[1].key, "p/m1/ab/0001734500000000-cd");
  EXPECT_EQ(store.get("my_box/m1/ab/1-cd", 100)->bytes, "old_");
  EXPECT_TRUE(*store.put("p/m1/ab/0001734500000000-cd", "new", true));
  ASSERT_TRUE(store.del("p/m1/ab/0001734500000000-cd").ok());
  ASSERT_TRUE(store.del("my_box/m1/ab/1-cd").ok());
  EXPECT_TRUE(std::filesystem::is_empty(base));
}

TEST(DirStore, OnlyRegularFilesWithinTheLimitAreRead) {
  // What other devices (or anyone with access to the shared folder) may put
  // there under an object's name: each is refused without being followed,
  // waited on or read past the limit.
  test_support::TempDir tmp("vmr-dirstore");
  const std::string base = tmp.path();
  DirStore store(base);
  const uint64_t limit = 64;
  auto path = [&](const std::string& key) { return store.object_path(key); };
  ASSERT_TRUE(write_file_atomic(base + "/elsewhere", std::string(10, 'e')).ok());
  ASSERT_TRUE(store.put("m1/t/fits", std::string(limit, 'f'), true).ok());
  ASSERT_TRUE(store.put("m1/t/over", std::string(limit + 1, 'o'), true).ok());
  ASSERT_EQ(::symlink("/dev/zero", path("m1/t/zero").c_str()), 0);
  ASSERT_EQ(::symlink((base + "/elsewhere").c_str(), path("m1/t/link").c_str()), 0);
  ASSERT_EQ(::mkfifo(path("m1/t/fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(path("m1/t/dir").c_str(), 0700), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sock_path = path("m1/t/sock");
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::copy(sock_path.begin(), sock_path.end(), addr.sun_path);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  const std::string not_regular = "that mailbox object is not a regular file";
  const std::string too_large = "a mailbox object is larger than 64 bytes — refusing to read it";
  struct Case { std::string key, refused; };
  for (const Case& c : std::vector<Case>{{"m1/t/fits", ""}, {"m1/t/over", too_large}, {"m1/t/zero", not_regular},
                                         {"m1/t/link", not_regular}, {"m1/t/fifo", not_regular},
                                         {"m1/t/dir", not_regular}, {"m1/t/sock", not_regular}}) {
    auto got = store.get(c.key, limit);
    ASSERT_TRUE(got.ok()) << c.key << ": " << got.message();
    EXPECT_EQ(got->refused.value_or(""), c.refused) << c.key;
    EXPECT_EQ(got->bytes, c.refused.empty() ? std::string(limit, 'f') : "") << c.key;
  }
  // A missing object is the store's error, not a refusal: it may be back.
  EXPECT_NE(store.get("m1/t/gone", limit).message().find("No such file"), std::string::npos);

  // The listing does not follow links either: a link is listed with its own
  // size, and the file it names outside the prefix is not listed.
  auto listed = store.list("m1/t/", "", 1000);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 7u);
  for (const auto& e : *listed) {
    if (e.key == "m1/t/link") {
      EXPECT_EQ(e.size, base.size() + std::string("/elsewhere").size());
    }
  }
  ::close(sock);
}

TEST(DirStore, NamesReadBackForEveryShortKey) {
  // Every key of up to five characters over the bytes the escapes touch.
  const std::string alphabet = "_/%25Fa";
  std::vector<std::string> keys = {""};
  for (size_t len = 0, from = 0; len < 5; ++len) {
    size_t to = keys.size();
    for (size_t i = from; i < to; ++i)
      for (char c : alphabet) keys.push_back(keys[i] + c);
    from = to;
  }
  for (const auto& k : keys) {
    std::string name = dir_object_name(k);
    ASSERT_EQ(dir_object_key(name), k) << name;
  }
}

}  // namespace
}  // namespace vmr::mailbox
