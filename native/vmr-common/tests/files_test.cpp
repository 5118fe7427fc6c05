/*
 * Exercises the file and path helpers against a real temporary directory and the process's real
 * environment, reading back contents, permission bits and directory listings after the calls. The
 * directory tests share a fixture that lists names and reads modes, so they can tell whether a
 * failed or refused write left something behind. Tests of permission bits tighten the process-wide
 * umask around a write and put it back before going on. The environment tests hold a guard that
 * restores the variables they change, since the tests in this binary share one environment.
 */
#include "vmr/common/files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vmr/test_support/temp_dir.h"

namespace vmr {
namespace {

class TempDir : public test_support::TempDirTest {
 protected:
  // The names in the directory; hidden ones too when `dot` is set.
  std::vector<std::string> entries(bool dot = false) const {
    std::vector<std::string> names;
    DIR* d = opendir(dir_.c_str());
    while (auto* e = readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      if (dot || name[0] != '.') names.push_back(name);
    }
    closedir(d);
    // readdir promises no order, so the names are sorted to let tests compare whole vectors.
    std::sort(names.begin(), names.end());
    return names;
  }
  static mode_t mode_of(const std::string& p) {
    struct stat st;
    stat(p.c_str(), &st);
    // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits: a
    // regular file with st_mode 0100644 compares as 0644.
    return st.st_mode & 07777;
  }
};

TEST_F(TempDir, AtomicWriteReplacesWithModeAndLeavesNoTemp) {
  const std::string path = join_path(dir_, "person.key");
  // With this umask a plain create asking for 0644 would end as 0600 (0644 & ~077), so the mode
  // check below can tell whether the writer sets the mode itself.
  mode_t old = umask(077);
  ASSERT_TRUE(write_file_atomic(path, "first", 0644).ok());
  umask(old);
  EXPECT_EQ(mode_of(path), 0644u);  // the umask does not narrow the asked mode
  // Overwriting takes the mode of the new call: the 0644 of the file being replaced is not carried
  // over.
  ASSERT_TRUE(write_file_atomic(path, "second", 0600).ok());
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(*read_file(path), "second");
  EXPECT_EQ(entries(), std::vector<std::string>{"person.key"});
  // Parent directories are not created by the write; "no/such" does not exist, so the call fails
  // with ENOENT, which is 2.
  auto missing_dir = write_file_atomic(join_path(dir_, "no/such/file"), "x");
  ASSERT_FALSE(missing_dir.ok());
  EXPECT_EQ(missing_dir.message(), "No such file or directory (os error 2)");
}

TEST_F(TempDir, ExclusiveCreateAndDirectories) {
  const std::string path = join_path(dir_, "token");
  ASSERT_TRUE(write_file_exclusive(path, "abc\n").ok());
  // No mode was passed, so this pins the default: owner read and write.
  EXPECT_EQ(mode_of(path), 0600u);
  auto again = write_file_exclusive(path, "other");
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.message().find("File exists"), std::string::npos);
  EXPECT_EQ(*read_file(path), "abc\n");

  // The asked mode holds whatever the umask.
  const std::string shared = join_path(dir_, "shared");
  mode_t old = umask(077);
  ASSERT_TRUE(write_file_exclusive(shared, "x", 0644).ok());
  umask(old);
  EXPECT_EQ(mode_of(shared), 0644u);

  const std::string nested = join_path(dir_, "p2p/identity");
  // Two levels are missing here, and both "p2p" and "p2p/identity" must get the asked mode, not
  // just the last one.
  ASSERT_TRUE(create_dirs(nested, 0700).ok());
  EXPECT_TRUE(is_directory(nested));
  EXPECT_EQ(mode_of(join_path(dir_, "p2p")), 0700u);
  EXPECT_EQ(mode_of(nested), 0700u);
  // Directories that are there already count as success, so callers may repeat the call.
  EXPECT_TRUE(create_dirs(nested, 0700).ok());
  EXPECT_FALSE(create_dirs(join_path(path, "sub")).ok());  // a file is in the way
  EXPECT_EQ(read_file(join_path(dir_, "absent")).message(), "No such file or directory (os error 2)");
}

// A new file reaches its name complete, in one step: create_only keeps a
// file that is there already, replace puts the new one in its place. The
// temporary name is gone afterwards, except when it was someone else's file.
TEST_F(TempDir, PublishLinksOrRenamesAndLeavesNoTemp) {
  const std::string target = join_path(dir_, "device-key");
  const std::string temp = join_path(dir_, ".actor-1");
  mode_t old = umask(077);
  // The result has two layers: ok() tells whether the call failed, and the bool inside tells
  // whether the new content took the target name.
  auto first = publish_file(temp, target, "one", 0644, Publish::create_only);
  umask(old);
  ASSERT_TRUE(first.ok()) << first.message();
  EXPECT_TRUE(*first);
  EXPECT_EQ(mode_of(target), 0644u);  // the umask does not narrow the asked mode

  // Finding the target taken is a normal outcome for create_only: ok() holds, the bool is false,
  // and neither the content nor the mode of the old file changes.
  auto kept = publish_file(temp, target, "two", 0600, Publish::create_only);
  ASSERT_TRUE(kept.ok()) << kept.message();
  EXPECT_FALSE(*kept);
  EXPECT_EQ(*read_file(target), "one");
  EXPECT_EQ(mode_of(target), 0644u);

  // This call reuses the same temporary name, so it can succeed just because the refused publish
  // before it removed its own temporary file.
  auto replaced = publish_file(temp, target, "three", 0600, Publish::replace);
  ASSERT_TRUE(replaced.ok()) << replaced.message();
  EXPECT_TRUE(*replaced);
  EXPECT_EQ(*read_file(target), "three");
  EXPECT_EQ(mode_of(target), 0600u);
  // Hidden names are asked for because the temporary file starts with a dot and would be missed by
  // the default listing.
  EXPECT_EQ(entries(true), std::vector<std::string>{"device-key"});

  // A file already at the temporary name is not ours: it is refused and left.
  ASSERT_TRUE(write_file_exclusive(temp, "stale").ok());
  for (Publish how : {Publish::create_only, Publish::replace}) {
    auto clash = publish_file(temp, target, "four", 0600, how);
    ASSERT_FALSE(clash.ok());
    EXPECT_NE(clash.message().find("File exists"), std::string::npos);
    EXPECT_EQ(*read_file(temp), "stale");
    EXPECT_EQ(*read_file(target), "three");
  }
  // The stale file has to go first, or the next loop would stop at "File exists" and not reach the
  // target's own error.
  ASSERT_EQ(::unlink(temp.c_str()), 0);

  // A target that cannot take the name: the error, and no temporary file left.
  const std::string blocked = join_path(target, "inside");
  // "device-key" is a regular file, so "device-key/inside" fails with ENOTDIR (20). The temporary
  // name lies in the directory itself and is free, so both ways of publishing have a temporary
  // file to clean up.
  for (Publish how : {Publish::create_only, Publish::replace}) {
    auto refused = publish_file(temp, blocked, "five", 0600, how);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.message(), "Not a directory (os error 20)");
    EXPECT_EQ(entries(true), std::vector<std::string>{"device-key"});
  }
}

// A trailing slash does not count as a level ("a/b/" has parent "a"), joining adds no second
// slash, and an absolute second part replaces the first.
TEST(Files, PathHelpers) {
  EXPECT_EQ(parent_dir("/a/b/c"), "/a/b");
  EXPECT_EQ(parent_dir("c"), ".");
  EXPECT_EQ(parent_dir("/c"), "/");
  EXPECT_EQ(parent_dir("a/b/"), "a");
  EXPECT_EQ(join_path("a", "b"), "a/b");
  EXPECT_EQ(join_path("a/", "b"), "a/b");
  EXPECT_EQ(join_path("", "b"), "b");
  EXPECT_EQ(join_path("a", "/b"), "/b");
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  auto exe = executable_dir();
  ASSERT_TRUE(exe.ok());
  EXPECT_TRUE(is_directory(*exe));
}

// Restores the named variables when it goes out of scope, which also covers a test that an ASSERT
// ends early. Declare it before the first change, since the constructor records the values to go
// back to.
struct EnvGuard {
  explicit EnvGuard(std::vector<std::string> names) : names_(std::move(names)) {
    for (const auto& n : names_) {
      const char* v = getenv(n.c_str());
      // The value is copied because later setenv calls may invalidate getenv's pointer. nullopt
      // keeps "was unset" apart from "was empty".
      saved_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  ~EnvGuard() {
    for (size_t i = 0; i < names_.size(); ++i) {
      if (saved_[i]) setenv(names_[i].c_str(), saved_[i]->c_str(), 1);
      else unsetenv(names_[i].c_str());
    }
  }
  // A null value unsets the variable, so the case tables can tell unset from "".
  static void put(const char* name, const char* value) {
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  std::vector<std::string> names_;
  // Runs parallel to names_: the saved value at i belongs to the name at i.
  std::vector<std::optional<std::string>> saved_;
};

TEST(Files, UserRootRule) {
  EnvGuard guard({"VELMORA_ROOT", "LOCALAPPDATA", "HOME", "USERPROFILE"});
  struct Case {
    const char* root;
    const char* local;
    const char* home;
    const char* profile;
    const char* expect;  // nullptr: the error
  };
  // The order is VELMORA_ROOT, LOCALAPPDATA, HOME, USERPROFILE, and empty values differ between
  // them. An empty VELMORA_ROOT is passed over, an empty LOCALAPPDATA still counts and gives the
  // relative "Velmora", and an empty HOME is an error even though USERPROFILE is set.
  const Case cases[] = {
      {"/r", "/l", "/h", "/p", "/r"},
      {"", "/l", "/h", nullptr, "/l/Velmora"},
      {nullptr, "", "/h", nullptr, "Velmora"},
      {nullptr, nullptr, "/h", "/p", "/h/AppData/Local/Velmora"},
      {nullptr, nullptr, nullptr, "/p", "/p/AppData/Local/Velmora"},
      {nullptr, nullptr, "", "/p", nullptr},
      {"", nullptr, nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    // All four are written for each row, so nothing from the previous row or the real environment
    // can decide the result.
    EnvGuard::put("VELMORA_ROOT", c.root);
    EnvGuard::put("LOCALAPPDATA", c.local);
    EnvGuard::put("HOME", c.home);
    EnvGuard::put("USERPROFILE", c.profile);
    auto r = resolve_user_root();
    if (c.expect) {
      ASSERT_TRUE(r.ok()) << r.message();
      EXPECT_EQ(*r, c.expect);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.message(), "no HOME: pass VELMORA_ROOT");
    }
  }
}

TEST(Files, EnvU64FallsBackSilently) {
  EnvGuard guard({"VMR_TEST_NUMBER"});
  struct Case {
    const char* value;
    uint64_t expect;
  };
  // The call below uses fallback 7 and range 1 to 100. Values outside the range give the fallback
  // and are not clamped: "101" gives 7, not 100. A leading plus is accepted; spaces, a minus sign,
  // other trailing text and overflow are not.
  const Case cases[] = {
      {nullptr, 7}, {"12", 12}, {"+12", 12}, {"", 7}, {"+", 7}, {"-1", 7}, {" 12", 7},
      {"12 ", 7}, {"1e3", 7}, {"101", 7}, {"0", 7}, {"18446744073709551616", 7}, {"100", 100},
  };
  for (const auto& c : cases) {
    EnvGuard::put("VMR_TEST_NUMBER", c.value);
    EXPECT_EQ(env_u64("VMR_TEST_NUMBER", 7, 1, 100), c.expect) << (c.value ? c.value : "(unset)");
  }
  // The largest 64-bit value must still parse when the range allows it; one more, in the table
  // above, overflows.
  setenv("VMR_TEST_NUMBER", "18446744073709551615", 1);
  EXPECT_EQ(env_u64("VMR_TEST_NUMBER", 7, 0, UINT64_MAX), UINT64_MAX);
}

}  // namespace
}  // namespace vmr
