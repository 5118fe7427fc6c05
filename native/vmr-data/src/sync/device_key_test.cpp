/*
 * Exercises reading and creating a device key against real files in a temporary directory. The
 * read tests cover which contents count as a key and whether a file changed between reads is seen
 * at once, though the reader keeps descriptors open. The creation tests check that a wrong kind of
 * file stops the process before anything is written, and that racing threads and processes all end
 * with the same key.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "sync/device_key.h"
#include "vmr/common/files.h"
#include "vmr/test_support/temp_dir.h"

namespace vmr::data {
namespace {

namespace fs = std::filesystem;

using DeviceKeyTest = test_support::TempDirTest;

const std::string kKey(64, 'a');

// What read_device_key gives for the file at path: the key `want`, or an
// error whose text starts with `want`.
void expect_read(const std::string& path, const std::string& want) {
  // One string serves both outcomes without hiding a mix-up: a key read where an error was
  // expected differs from the error text, and an error where a key was expected does not start
  // with that key.
  auto r = read_device_key(path);
  if (r.ok()) {
    ASSERT_TRUE(*r);
    EXPECT_EQ(**r, want);
  } else {
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(r.message().rfind(want, 0), 0u) << r.message();
  }
}

TEST_F(DeviceKeyTest, ReadAcceptsTrimmedKeysKeepsCase) {
  const std::string path = dir_ + "/device-key";
  struct Case {
    std::string content;
    std::string want;  // key, or the start of an error
  } cases[] = {
      {kKey + "\r\n", kKey},
      {"  " + kKey + "  ", kKey},
      {std::string(64, 'A'), std::string(64, 'A')},
      {"", "invalid replication actor; preserve " + path + " for explicit recovery"},
      {std::string(63, 'a'), "invalid replication actor; preserve "},
      {std::string(65, 'a'), "invalid replication actor; preserve "},
      {std::string(63, 'a') + "g", "invalid replication actor; preserve "},
      {kKey + "\n" + kKey, "invalid replication actor; preserve "},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(write_file_atomic(path, c.content).ok());
    expect_read(path, c.want);
  }
}

// Reads one after another see the file as it is at each read, whether it
// was rewritten in place or replaced under the same name.
TEST_F(DeviceKeyTest, EachReadSeesTheFileAsItIsNow) {
  const std::string path = dir_ + "/device-key";
  const std::string other(64, 'b');
  struct Case {
    bool in_place;
    std::string content;
    std::string want;  // key, or the start of an error
  } cases[] = {
      {false, kKey + "\n", kKey},
      {true, other + "\n", other},
      {true, std::string(63, 'a') + "g", "invalid replication actor; preserve "},
      {false, other, other},
      {true, kKey, kKey},
      {true, std::string(5000, 'a'), "invalid replication actor; preserve "},
      {true, "  " + other + "  ", other},
  };
  // A rewrite in place keeps the inode, so the descriptor already open must deliver the new bytes.
  // A replacement brings another inode and forces a reopen. The 5000-byte case is over the
  // 4096-byte limit of the descriptor path and is read by name instead.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content.substr(0, 70));
    if (c.in_place) {
      FILE* f = std::fopen(path.c_str(), "r+");
      ASSERT_NE(f, nullptr);
      ASSERT_EQ(std::fwrite(c.content.data(), 1, c.content.size(), f), c.content.size());
      ASSERT_EQ(std::fflush(f), 0);
      // Mode r+ does not shorten the file. After the 5000-byte case, the 68 bytes written next
      // would otherwise be followed by 4932 old ones.
      ASSERT_EQ(::ftruncate(::fileno(f), static_cast<off_t>(c.content.size())), 0);
      std::fclose(f);
    } else {
      ASSERT_TRUE(write_file_atomic(path, c.content).ok());
    }
    expect_read(path, c.want);
  }
}

TEST_F(DeviceKeyTest, DirectoryOrLinkIsRefusedAndNothingCreated) {
  fs::create_directory(dir_ + "/device-key");
  auto r = load_or_create_device_key(dir_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "replication actor must be a regular file: " + dir_ + "/device-key");
  fs::remove(dir_ + "/device-key");
  fs::create_symlink("/dev/null", dir_ + "/device-key");
  // The link itself is examined, not its target, so the key is refused without reading /dev/null.
  EXPECT_FALSE(load_or_create_device_key(dir_).ok());
  // The link is the only entry left, which shows that neither attempt got as far as leaving a
  // temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(DeviceKeyTest, RacingCreatorsAgreeOnOneKey) {
  const std::string nested = dir_ + "/a/b";
  // Four processes and four threads race on a directory that does not exist.
  std::vector<int> pipes;
  // The children are forked before this test starts its threads, because a forked child keeps only
  // the calling thread and could inherit a lock that nobody will release.
  for (int p = 0; p < 4; ++p) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    if (::fork() == 0) {
      auto key = load_or_create_device_key(nested);
      // The child reports its key or error through the pipe and leaves with _exit, so it does not
      // run the rest of the test program.
      std::string out = key.ok() ? *key : "error: " + key.message();
      (void)!::write(fds[1], out.data(), out.size());
      ::_exit(0);
    }
    ::close(fds[1]);
    pipes.push_back(fds[0]);
  }
  std::vector<std::string> keys(4);
  std::vector<std::thread> threads;
  // The vector already has its four elements, so each thread writes its own slot; it grows only
  // after all threads are joined.
  for (size_t i = 0; i < keys.size(); ++i)
    threads.emplace_back([&, i] { keys[i] = load_or_create_device_key(nested).value(); });
  for (auto& t : threads) t.join();
  for (int fd : pipes) {
    char buf[128];
    ssize_t n = ::read(fd, buf, sizeof buf);
    keys.emplace_back(buf, n > 0 ? static_cast<size_t>(n) : 0);
    ::close(fd);
    int status = 0;
    ::wait(&status);
  }
  for (const auto& k : keys) EXPECT_EQ(k, keys[0]);
  EXPECT_EQ(keys[0].size(), 64u);
  EXPECT_EQ(*read_file(nested + "/device-key"), keys[0] + "\n");
  // Losing creators must also clean up, so the key file is the only name left.
  for (const auto& e : fs::directory_iterator(nested)) EXPECT_EQ(e.path().filename(), "device-key");
}

}  // namespace
}  // namespace vmr::data
