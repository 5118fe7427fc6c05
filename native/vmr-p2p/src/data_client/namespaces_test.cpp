/*
 * Checks the area rule on single names and then the listing on a temporary data root. The listing
 * test grows one directory tree step by step, so its later expectations depend on the directories
 * made before them.
 */
#include "data_client/namespaces.h"

#include <gtest/gtest.h>

#include "vmr/common/files.h"
#include "vmr/test_support/temp_dir.h"

namespace vmr::p2p {
namespace {

TEST(Namespaces, AreaRule) {
  struct Case {
    std::string name, area;
    bool in;
  };
  // The pairs worth noting are "notes_", which is outside the empty area because it has an
  // underscore, and "_work", which is inside "work" with nothing before it. Areas are compared
  // exactly, so a capital letter or a leading space makes them differ.
  const Case cases[] = {
      {"velmora", "", true},     {"notes", "", true},       {"work-2", "", true},   {"notes_work", "", false},
      {"notes_", "", false},     {"velmora", "work", true}, {"notes_work", "work", true},
      {"_work", "work", true},   {"notes", "work", false},  {"a_b_work", "work", false},
      {"a_b_work", "b_work", true}, {"notes_Work", "work", false}, {"notes_work", " work", false},
  };
  for (const Case& c : cases) EXPECT_EQ(namespace_in_area(c.name, c.area), c.in) << c.name << " / " << c.area;
  EXPECT_TRUE(is_namespace_name(std::string(64, 'a')));
  EXPECT_FALSE(is_namespace_name(std::string(65, 'a')));
  EXPECT_FALSE(is_namespace_name(""));
  EXPECT_FALSE(is_namespace_name("a b"));
  EXPECT_FALSE(is_namespace_name("a.b"));
}

TEST(Namespaces, ListComesFromTheDataRootsCollectionDirectories) {
  test_support::TempDir tmp;
  const std::string root = tmp.path();
  // The second argument decides whether the directory gets a collections.json, without which the
  // listing passes it over.
  auto dir = [&](const std::string& rel, bool collections) {
    ASSERT_TRUE(create_dirs(root + "/" + rel).ok());
    if (collections) {
      ASSERT_TRUE(write_file_atomic(root + "/" + rel + "/collections.json", "{}").ok());
    }
  };
  Result<std::vector<std::string>> none = list_sync_namespaces(root, "");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.message(), "data service not running (no " + root + "/run/data.lock)");

  ASSERT_TRUE(create_dirs(root + "/run").ok());
  ASSERT_TRUE(write_file_atomic(root + "/run/data.lock", "{}").ok());
  EXPECT_EQ(*list_sync_namespaces(root, ""), std::vector<std::string>{"velmora"});
  // "velmora" gets a directory of its own to show that it is still listed once. "a.b" and "has
  // space" declare collections but are not valid names.
  for (const char* n : {"zeta", "Alpha", "beta", "velmora", "notes_work", "a.b", "has space"})
    dir(std::string("data/namespaces/") + n, true);
  dir("data/namespaces/albums", false);
  // 65 characters is one more than a name may have.
  dir("data/namespaces/" + std::string(65, 'n'), true);
  EXPECT_EQ(*list_sync_namespaces(root, ""), (std::vector<std::string>{"velmora", "Alpha", "beta", "zeta"}));
  EXPECT_EQ(*list_sync_namespaces(root, "work"), (std::vector<std::string>{"velmora", "notes_work"}));

  // data_root from the lock file wins over <root>/data.
  dir("elsewhere/namespaces/other", true);
  ASSERT_TRUE(write_file_atomic(root + "/run/data.lock", "{\"data_root\":\"" + root + "/elsewhere\"}").ok());
  // Nothing from the old data root is left in the result, so the two roots are not merged.
  EXPECT_EQ(*list_sync_namespaces(root, ""), (std::vector<std::string>{"velmora", "other"}));
}

}  // namespace
}  // namespace vmr::p2p
