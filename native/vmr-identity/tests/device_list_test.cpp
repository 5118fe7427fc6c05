#include "vmr/identity/device_list.h"

#include <gtest/gtest.h>

#include <functional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_util.h"
#include "vmr/common/encoding.h"
#include "vmr/common/files.h"
#include "vmr/identity/wire.h"

namespace vmr::identity {
namespace {

Seed seed_from_hex(const std::string& hex) {
  Seed s;
  auto bytes = *hex_decode(hex);
  std::copy(bytes.begin(), bytes.end(), s.begin());
  return s;
}

const Seed kPersonSeed = seed_from_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");

std::string device_key_of(uint8_t n) { return to_hex(SigningKey(Seed{n}).public_key()); }

class DeviceList : public testing::ScratchDir {
 protected:
  std::string list() const { return path("identity/devices.jsonl"); }
  PersonKey person{SigningKey(kPersonSeed)};
  PublicKey person_pub() const { return person.key.public_key(); }
};

TEST(DeviceListText, SigningTextAndLabelArePinned) {
  PersonKey person{SigningKey(kPersonSeed)};
  Entry e{Op::add, to_hex(person.key.public_key()), "Desk", Kind::reader, "1700000000000-1", 1, ""};
  EXPECT_EQ(entry_signing_text(e), "velmora device entry v1\nadd\n" + e.device_key + "\nreader\n4:Desk\n1700000000000-1\n1");
  // The same signature an independent Ed25519 gives for that text.
  EXPECT_EQ(to_hex(person.key.sign(entry_signing_text(e))),
            "1bb38cb4f088e319a7abc90854782ea16207be8e62e044f16476965c7f62f448"
            "403187070b4a06b3186f9987ae0f12133910b3e9ef9d898dbb78c9b8762ec308");
  e.name = "\xC3\xA9\xC3\xA9\xC3\xA9";  // three characters, six bytes
  EXPECT_NE(entry_signing_text(e).find("\n6:\xC3\xA9"), std::string::npos);
}

TEST_F(DeviceList, AppendWritesSignedLinesThatReplay) {
  auto empty = read_device_list(list(), person_pub());
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  std::string upper = device_key_of(1);
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  auto first = append_signed_entry(list(), person, Op::add, upper, "Desk", Kind::reader);
  ASSERT_TRUE(first.ok()) << first.message();
  EXPECT_EQ(first->seq, 1u);
  EXPECT_EQ(first->device_key, device_key_of(1));
  EXPECT_EQ(first->hlc.substr(first->hlc.size() - 2), "-1");
  std::string line;
  entry_write_json(*first, line);
  EXPECT_EQ(line, "{\"op\":\"add\",\"device_key\":\"" + device_key_of(1) + "\",\"name\":\"Desk\",\"kind\":\"reader\","
                  "\"hlc\":\"" + first->hlc + "\",\"seq\":1,\"sig\":\"" + first->sig + "\"}");
  EXPECT_EQ(*read_file(list()), line + "\n");
  struct stat st;
  ASSERT_EQ(stat(path("identity").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);  // the list's directory holds secrets too

  ASSERT_TRUE(append_signed_entry(list(), person, Op::add, device_key_of(2), "Phone", Kind::phone).ok());
  ASSERT_TRUE(append_signed_entry(list(), person, Op::revoke, device_key_of(1), "", Kind::reader).ok());
  auto records = read_device_list(list(), person_pub());
  ASSERT_TRUE(records.ok()) << records.message();
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ((*records)[0], (DeviceRecord{device_key_of(1), "Desk", Kind::reader, true}));
  EXPECT_EQ((*records)[1], (DeviceRecord{device_key_of(2), "Phone", Kind::phone, false}));
  EXPECT_EQ(check_device_listed(*records, device_key_of(1)).message(), "that device was revoked");
  std::string upper2 = device_key_of(2);
  for (auto& c : upper2) c = static_cast<char>(std::toupper(c));
  EXPECT_TRUE(check_device_listed(*records, upper2).ok());
  EXPECT_FALSE(find_device_record(*records, upper2).has_value());  // exact text only
  EXPECT_EQ(check_device_listed(*records, device_key_of(3)).message(), "that device is not on this person's list");

  // Refused appends leave the file byte for byte.
  const std::string before = *read_file(list());
  struct Refusal {
    Op op;
    std::string key;
    std::string message;
  };
  const Refusal refusals[] = {
      {Op::revoke, device_key_of(3), "entry 4: revoking a device that was never added"},
      {Op::revoke, device_key_of(1), "entry 4: that device is already revoked"},
      {Op::add, device_key_of(1), "entry 4: device " + device_key_of(1).substr(0, 8) + " is already on the list (revoked)"},
      {Op::add, device_key_of(2), "entry 4: device " + device_key_of(2).substr(0, 8) + " is already on the list (active)"},
      {Op::add, "abcd", "device_key is 2 bytes, expected 32"},
  };
  for (const auto& r : refusals) {
    auto res = append_signed_entry(list(), person, r.op, r.key, "x", Kind::kivo);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.message(), r.message);
  }
  EXPECT_EQ(*read_file(list()), before);
  // Another person's key does not replay this list.
  PersonKey other{SigningKey(Seed{9})};
  EXPECT_EQ(read_device_list(list(), other.key.public_key()).message(), "entry 1 is not signed by this person key");
}

TEST_F(DeviceList, ReplayRefusesTamperedLists) {
  for (uint8_t n = 1; n <= 3; ++n)
    ASSERT_TRUE(append_signed_entry(list(), person, Op::add, device_key_of(n), "Dev", Kind::reader).ok());
  const auto entries = *read_entries(list());
  struct Case {
    std::function<void(std::vector<Entry>&)> change;
    std::string message;
  };
  const Case cases[] = {
      {[](auto& v) { std::swap(v[0], v[1]); }, "entry 1 has seq 2, expected 1: the list was cut or reordered"},
      {[](auto& v) { v.erase(v.begin() + 1); }, "entry 2 has seq 3, expected 2: the list was cut or reordered"},
      {[](auto& v) { v[1].name = "Deb"; }, "entry 2 is not signed by this person key"},
      {[](auto& v) { v[2].kind = Kind::phone; }, "entry 3 is not signed by this person key"},
      {[](auto& v) { v[0].sig.pop_back(); }, "signature is not hex: invalid length at 126"},
      {[](auto& v) { v[0].sig = "00"; }, "signature is 1 bytes, expected 64"},
  };
  for (const auto& c : cases) {
    auto copy = entries;
    c.change(copy);
    auto r = replay_device_list(copy, person_pub());
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.message(), c.message);
  }
  EXPECT_TRUE(replay_device_list({}, person_pub())->empty());
}

TEST_F(DeviceList, ReadingLines) {
  ASSERT_TRUE(append_signed_entry(list(), person, Op::add, device_key_of(1), "A", Kind::reader).ok());
  ASSERT_TRUE(append_signed_entry(list(), person, Op::add, device_key_of(2), "B", Kind::kivo).ok());
  const std::string text = *read_file(list());
  const auto expected = *read_entries(list());
  size_t nl = text.find('\n');
  std::string first = text.substr(0, nl), second = text.substr(nl + 1, text.size() - nl - 2);

  ASSERT_TRUE(write_file_atomic(list(), "\n  \r\n" + first + "\r\n\n" + second + "\r\n").ok());
  auto crlf = read_entries(list());
  ASSERT_TRUE(crlf.ok()) << crlf.message();
  EXPECT_EQ(*crlf, expected);

  std::string bad = second;
  bad.replace(bad.find("\"kivo\""), 6, "\"Phone\"");
  ASSERT_TRUE(write_file_atomic(list(), first + "\n\n" + bad + "\n").ok());
  EXPECT_EQ(read_entries(list()).message(), "line 3 of " + list() + " is not an entry");
  const std::string why = "unknown variant `Phone`, expected one of `phone`, `reader`, `kivo` at line 1 column ";
  EXPECT_EQ(entry_from_text(bad).message(), why + std::to_string(bad.find("\"Phone\"") + 7));

  ASSERT_TRUE(replace_device_list(list(), expected).ok());
  EXPECT_EQ(*read_file(list()), text);
}

TEST_F(DeviceList, ConcurrentProcessesAppendWithoutCorruption) {
  ASSERT_TRUE(append_signed_entry(list(), person, Op::add, device_key_of(100), "seed", Kind::reader).ok());
  constexpr int kPerChild = 8;
  pid_t children[2];
  for (int c = 0; c < 2; ++c) {
    children[c] = fork();
    ASSERT_GE(children[c], 0);
    if (children[c] == 0) {
      int failures = 0;
      for (int i = 0; i < kPerChild; ++i) {
        auto r = append_signed_entry(list(), person, Op::add, device_key_of(static_cast<uint8_t>(1 + c * kPerChild + i)),
                                     "child", Kind::phone);
        failures += !r.ok();
      }
      _exit(failures);
    }
  }
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto records = read_device_list(list(), person_pub());
  ASSERT_TRUE(records.ok()) << records.message();
  EXPECT_EQ(records->size(), 1u + 2 * kPerChild);
}

TEST(DeviceListText, ParseKindAndDeviceKey) {
  EXPECT_EQ(*parse_kind("kivo"), Kind::kivo);
  EXPECT_EQ(parse_kind("Phone").message(), "kind must be phone|reader|kivo, not \"Phone\"");
  EXPECT_EQ(parse_kind("a\"b").message(), "kind must be phone|reader|kivo, not \"a\\\"b\"");
  EXPECT_EQ(parse_device_key("zz").message(), "device_key is not hex: invalid symbol at 0");
  EXPECT_EQ(parse_device_key("02" + std::string(62, '0')).message().rfind("not a valid device key: ", 0), 0u);
}

}  // namespace
}  // namespace vmr::identity
