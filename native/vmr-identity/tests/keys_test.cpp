/*
 * Checks how device and person keys are decoded, created, adopted, stored and refused, working on
 * real files in a scratch directory. The file tests lay out a starting state, call the loader or
 * writer, then look at the returned key, at permissions through mode_of and at the directory's
 * contents through names_in. Refusals are pinned by message, often together with what must still
 * be on disk afterwards. The phrase and parsing tests touch no key files: they compare with fixed
 * vectors and, through run_python, with a separate BIP-39 implementation.
 */
#include "vmr/identity/keys.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_util.h"
#include "vmr/common/encoding.h"
#include "vmr/common/files.h"

namespace vmr::identity {
namespace {

using testing::ScratchDir;

// Seed and public key belong together: tests store the decoded seed and expect the public half
// back as device_key(), so neither can be changed alone.
const std::string kRfc8032Seed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
const std::string kRfc8032Public = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

// Answers 0 when stat fails, so a missing file fails a comparison with 0600 or 0700. The mask
// keeps the setuid, setgid and sticky bits too, so a stray one also shows up.
mode_t mode_of(const std::string& p) {
  struct stat st;
  if (stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Sorted because readdir promises no order. Other dot files stay in the list, so a leftover hidden
// temporary file would be noticed.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  while (auto* e = readdir(d))
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Keys, HexDecodingMessages) {
  struct Case {
    std::string text;
    size_t n;
    std::string message;  // empty: decodes
  };
  // Length parity is judged before the symbols: " 00" has a bad symbol at 0 but is reported as an
  // invalid length at 2, the index of the unpaired last character. The byte count comes last:
  // "aBcD" decodes to 2 bytes and is then refused against 32.
  const Case cases[] = {
      {"aBcD", 32, "device_key is 2 bytes, expected 32"},
      {"abc", 32, "device_key is not hex: invalid length at 2"},
      {"1g", 32, "device_key is not hex: invalid symbol at 1"},
      {" 00", 32, "device_key is not hex: invalid length at 2"},
      {"00 0", 2, "device_key is not hex: invalid symbol at 2"},
      {"00Ff", 2, ""},
  };
  for (const auto& c : cases) {
    auto r = decode_hex_exact(c.text, "device_key", c.n);
    if (c.message.empty()) {
      ASSERT_TRUE(r.ok()) << r.message();
      // The explicit length is needed because a string built from the bare literal would end at
      // its leading zero byte.
      EXPECT_EQ(*r, std::string("\x00\xff", 2));
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.message(), c.message);
    }
  }
}

TEST_F(ScratchDir, NodeKeyFileGivesTheDeviceKey) {
  const std::string key_file = path("p2p/p2p.key");
  ASSERT_TRUE(create_dirs(path("p2p"), 0700).ok());
  // The key file holds the 32 raw bytes, not their hex text, hence the decoding before the write.
  ASSERT_TRUE(write_file_exclusive(key_file, *hex_decode(kRfc8032Seed)).ok());
  auto id = load_service_device_key(path("p2p"), path("p2p/identity"));
  ASSERT_TRUE(id.ok()) << id.message();
  EXPECT_EQ(id->device_key(), kRfc8032Public);
  EXPECT_EQ(to_hex(id->key.seed()), kRfc8032Seed);
}

TEST_F(ScratchDir, FirstStartCreatesOrAdoptsTheKey) {
  // Neither file: a random key, 0600, in a 0700 directory, no temporary left.
  const std::string key_file = path("fresh/p2p/p2p.key");
  auto id = load_or_adopt_device_key(key_file, path("fresh/p2p/identity"));
  ASSERT_TRUE(id.ok()) << id.message();
  EXPECT_EQ(mode_of(key_file), 0600u);
  EXPECT_EQ(mode_of(path("fresh/p2p")), 0700u);
  // The exact list also proves that a first start does not create the identity directory, which
  // would appear here.
  EXPECT_EQ(names_in(path("fresh/p2p")), std::vector<std::string>{"p2p.key"});
  // The second call must read the stored key: generating again would give a different random key.
  auto again = load_or_adopt_device_key(key_file, path("fresh/p2p/identity"));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->device_key(), id->device_key());
  EXPECT_EQ(id->device_key(), to_hex(id->key.public_key()));

  // Only device.key: adopted byte for byte, device.key untouched.
  ASSERT_TRUE(create_dirs(path("a/identity"), 0700).ok());
  const std::string enrolled = *hex_decode(kRfc8032Seed);
  ASSERT_TRUE(write_file_exclusive(path("a/identity/device.key"), enrolled).ok());
  auto adopted = load_or_adopt_device_key(path("a/node.key"), path("a/identity"));
  ASSERT_TRUE(adopted.ok()) << adopted.message();
  EXPECT_EQ(adopted->device_key(), kRfc8032Public);
  EXPECT_EQ(*read_file(path("a/node.key")), enrolled);
  EXPECT_EQ(*read_file(path("a/identity/device.key")), enrolled);
  // Both present and equal: nothing is written.
  EXPECT_TRUE(load_or_adopt_device_key(path("a/node.key"), path("a/identity")).ok());
}

// A key file named without a directory lives in the current directory, and
// so does its temporary file.
TEST_F(ScratchDir, BareKeyFileNameUsesTheCurrentDirectory) {
  // With a null buffer getcwd allocates the result, which is why it is freed below.
  char* here = getcwd(nullptr, 0);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  auto id = load_or_adopt_device_key("engine.key", join_path(parent_dir("engine.key"), "identity"));
  // The working directory belongs to the whole process, so it is restored before id is asserted; a
  // failed ASSERT returns at once and would leave later tests in the scratch directory.
  ASSERT_EQ(chdir(here), 0);
  free(here);
  ASSERT_TRUE(id.ok()) << id.message();
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"engine.key"});
  EXPECT_EQ(mode_of(path("engine.key")), 0600u);
}

// Processes that start together with no key file all end up with the key of
// whichever linked its file first.
TEST_F(ScratchDir, RacingFirstStartsAgreeOnOneKey) {
  constexpr int kChildren = 6;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  for (int i = 0; i < kChildren; ++i) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto id = load_or_adopt_device_key(path("p2p/p2p.key"), path("p2p/identity"));
      std::string line = (id.ok() ? id->device_key() : "error: " + id.message()) + "\n";
      ssize_t w = write(fds[1], line.data(), line.size());  // under PIPE_BUF: one piece
      // _exit ends the child here without returning into the test runner, running the fixture's
      // cleanup on the shared directory, or flushing output buffers copied from the parent.
      _exit(w == static_cast<ssize_t>(line.size()) ? 0 : 1);
    }
  }
  // read reports end of file only once no write end is open, so the loop below would never finish
  // if the parent kept its own.
  close(fds[1]);
  std::string all;
  char buf[1024];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) all.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  for (int i = 0; i < kChildren; ++i) {
    int status = 0;
    wait(&status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto stored = read_key_file(path("p2p/p2p.key"));
  ASSERT_TRUE(stored.ok()) << stored.message();
  std::string expected;
  // Since each child must report the same key, the order in which the lines arrive does not
  // matter. An error line from any child breaks the match.
  for (int i = 0; i < kChildren; ++i) expected += to_hex(SigningKey(*stored).public_key()) + "\n";
  EXPECT_EQ(all, expected);
  // Processes that lost the race must also have removed their temporary files.
  EXPECT_EQ(names_in(path("p2p")), std::vector<std::string>{"p2p.key"});
}

// Three refusals: two valid but different keys, a key file one byte short, and an enrolled key one
// byte long. In the first two the existing files must keep their bytes, since overwriting one
// would lose a key.
TEST_F(ScratchDir, KeyFilesThatRefuse) {
  ASSERT_TRUE(create_dirs(path("identity"), 0700).ok());
  const std::string a(32, 'a'), b(32, 'b');
  ASSERT_TRUE(write_file_exclusive(path("identity/device.key"), a).ok());
  ASSERT_TRUE(write_file_exclusive(path("node.key"), b).ok());
  auto conflict = load_or_adopt_device_key(path("node.key"), path("identity"));
  ASSERT_FALSE(conflict.ok());
  EXPECT_EQ(conflict.message(), "conflicting device credentials; preserve both and resolve enrollment explicitly");
  EXPECT_EQ(*read_file(path("node.key")), b);
  EXPECT_EQ(*read_file(path("identity/device.key")), a);

  ASSERT_TRUE(write_file_exclusive(path("short.key"), std::string(31, 'x')).ok());
  // The identity directory "none" does not exist, so the length of short.key is the sole reason to
  // refuse; a wrong-sized file is not treated as absent and replaced.
  auto short_key = load_or_adopt_device_key(path("short.key"), path("none"));
  ASSERT_FALSE(short_key.ok());
  EXPECT_EQ(short_key.message(), path("short.key") + " is not 32 bytes");
  EXPECT_EQ(*read_file(path("short.key")), std::string(31, 'x'));

  ASSERT_TRUE(create_dirs(path("bad/identity"), 0700).ok());
  ASSERT_TRUE(write_file_exclusive(path("bad/identity/device.key"), std::string(33, 'x')).ok());
  auto bad_enrolled = load_or_adopt_device_key(path("bad/sub/node.key"), path("bad/identity"));
  ASSERT_FALSE(bad_enrolled.ok());
  EXPECT_EQ(bad_enrolled.message(), path("bad/identity/device.key") + " is not 32 bytes");
  // The enrolled key is checked before anything is made for the node key, so its parent directory
  // must not appear.
  EXPECT_FALSE(path_exists(path("bad/sub")));
}

TEST(Keys, RecoveryPhraseVectors) {
  std::array<uint8_t, 32> zero{};
  std::string phrase = recovery_phrase_from_entropy(zero);
  std::string expected;
  // 256 bits of entropy and an 8-bit checksum make 264 bits, or 24 words of 11 bits. Zero entropy
  // gives word 0 for the first 23; the last also carries the checksum, so it differs.
  for (int i = 0; i < 23; ++i) expected += "abandon ";
  expected += "art";
  EXPECT_EQ(phrase, expected);
  EXPECT_EQ(to_hex(bip39_seed(phrase)).substr(0, 32), "408b285c123836004f4b8842c89324c1");
  // Pins PERSON_KEY_LABEL: a different label would give another person.
  PersonKey a = person_key_from_phrase(phrase);
  PersonKey b = person_key_from_phrase(phrase);
  EXPECT_EQ(a.key.seed(), b.key.seed());
  EXPECT_EQ(hex_of_verifying_key(a), "7aeb46c4bea5e8a84d18c2ce7adfdeaa2c472cfacee40e43f0bc26a10aa8675a");
}

TEST(Keys, PhraseAgreesWithAnIndependentBip39) {
  auto phrase = new_recovery_phrase();
  ASSERT_TRUE(phrase.ok());
  // Counts separators: 23 spaces added to the initial 1 make 24 words.
  size_t words = 1;
  for (char c : *phrase) words += c == ' ';
  EXPECT_EQ(words, 24u);
  // The phrase goes into a double-quoted Python literal unescaped, which works because it consists
  // of plain words and spaces.
  std::string out = testing::run_python(
      "from mnemonic import Mnemonic; m = Mnemonic(\"english\"); p = \"" + *phrase +
      "\"; print(m.check(p), m.to_seed(p, \"\").hex())");
  EXPECT_EQ(out, "True " + to_hex(bip39_seed(*phrase)));
}

TEST(Keys, PersonPublicKeyParsing) {
  auto lower = parse_person_public_key(kRfc8032Public);
  std::string upper = kRfc8032Public;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  auto up = parse_person_public_key(upper);
  ASSERT_TRUE(lower.ok() && up.ok());
  EXPECT_EQ(*lower, *up);
  EXPECT_EQ(parse_person_public_key(kRfc8032Public.substr(0, 62)).message(),
            "person key is 31 bytes, expected 32");
  // The encoding is little-endian, so the first byte is the lowest: this is y = 2, which has no
  // matching x on the curve, while y = 3 below does.
  auto not_point = parse_person_public_key("02" + std::string(62, '0'));
  ASSERT_FALSE(not_point.ok());
  // rfind from position 0 is a prefix test; the decoder's own detail after the prefix is left
  // open.
  EXPECT_EQ(not_point.message().rfind("not a valid person key: ", 0), 0u);
  EXPECT_TRUE(parse_person_public_key("03" + std::string(62, '0')).ok());
  // The neutral element is a curve point of small order: parsing takes it
  // (verification is what refuses small-order keys).
  EXPECT_TRUE(parse_person_public_key("01" + std::string(62, '0')).ok());
}

TEST_F(ScratchDir, PersonKeyFiles) {
  const std::string id_dir = path("p2p/identity");
  // With no directory at all the role is "member", and neither this query nor the failed load
  // below may create one.
  EXPECT_EQ(machine_role(id_dir), "member");
  auto missing = load_person_key(id_dir);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.message(), "no person key here \xE2\x80\x94 run `vmr-identity init` or `recover` first");
  EXPECT_FALSE(path_exists(id_dir));

  PersonKey key{SigningKey(Seed{1, 2, 3})};
  ASSERT_TRUE(write_person_key_files(id_dir, key).ok());
  EXPECT_EQ(machine_role(id_dir), "owner");
  EXPECT_EQ(mode_of(path("p2p")), 0700u);
  EXPECT_EQ(mode_of(id_dir), 0700u);
  EXPECT_EQ(mode_of(id_dir + "/person.key"), 0600u);
  EXPECT_EQ(*read_file(id_dir + "/person.pub"), hex_of_verifying_key(key) + "\n");
  EXPECT_EQ(names_in(id_dir), (std::vector<std::string>{"person.key", "person.pub"}));
  auto loaded = load_person_key(id_dir);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->key.seed(), key.key.seed());

  // Replaces the file just written with one ending in CRLF; the reader must strip both characters
  // before decoding.
  ASSERT_TRUE(write_file_atomic(id_dir + "/person.pub", hex_of_verifying_key(key) + "\r\n").ok());
  auto pub = read_person_public_key(id_dir);
  ASSERT_TRUE(pub.ok()) << pub.message();
  EXPECT_EQ(*pub, key.key.public_key());
  EXPECT_EQ(read_person_public_key(path("nowhere")).message(), "reading " + path("nowhere") + "/person.pub");
}

// Directories that cannot be made and a person.key that cannot be replaced
// are reported by path; nothing is left behind.
TEST_F(ScratchDir, UnwritablePlacesAreNamed) {
  // A regular file where a directory is needed makes creation fail even for root, which permission
  // bits would not.
  ASSERT_TRUE(write_file_exclusive(path("blocker"), "x").ok());
  const std::string under = path("blocker/p2p");
  EXPECT_EQ(ensure_identity_dir(under + "/identity").message(), "creating " + under + "/identity");
  PersonKey key{SigningKey(Seed{5})};
  EXPECT_EQ(write_person_key_files(under, key).message(), "creating " + under);

  // A directory named person.key cannot be replaced by a file, so the write fails at its final
  // step. The listing below then shows that neither person.pub nor a temporary file remains.
  ASSERT_TRUE(create_dirs(path("id/person.key"), 0700).ok());
  EXPECT_EQ(write_person_key_files(path("id"), key).message(), "writing " + path("id/person.key"));
  EXPECT_EQ(names_in(path("id")), std::vector<std::string>{"person.key"});
}

}  // namespace
}  // namespace vmr::identity
