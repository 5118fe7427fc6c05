#include "mailbox/store.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "vmr/common/files.h"

namespace vmr::mailbox {
namespace {

TEST(DirStore, ObjectsAreFilesWithSlashesAsDoubleUnderscores) {
  char tmpl[] = "/tmp/vmr-dirstore-XXXXXX";
  std::string base = mkdtemp(tmpl);
  DirStore store(base + "/a/b/box");  // made, with its parents, by the first put
  EXPECT_TRUE(store.list("", "", 1000)->empty());
  EXPECT_TRUE(store.del("p/m1/t/1-x").ok());
  EXPECT_NE(store.get("p/m1/t/1-x").message().find("No such file"), std::string::npos);

  EXPECT_FALSE(*store.put("p/m1/t/2-b", "two", true));
  EXPECT_TRUE(*store.put("p/m1/t/2-b", "other", true));
  EXPECT_EQ(*store.get("p/m1/t/2-b"), "two");
  EXPECT_FALSE(*store.put("p/m1/t/2-b", "2!", false));
  EXPECT_EQ(*store.get("p/m1/t/2-b"), "2!");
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
  std::filesystem::remove_all(base);
}

}  // namespace
}  // namespace vmr::mailbox
