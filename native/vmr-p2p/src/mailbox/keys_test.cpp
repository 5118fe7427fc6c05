/*
 * Pins the mailbox key derivation, the object key format and the sealed layout, and checks which
 * error each kind of bad object gives. The fixed vectors catch a changed label or HMAC order,
 * while a separate Python script recomputes the tags and opens a sealed object, so a mistake made
 * equally in sealing and opening still shows. The last test takes the path through person key
 * files on disk and compares it with direct derivation.
 */
#include "mailbox/keys.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "s3/test_support.h"
#include "vmr/common/encoding.h"
#include "vmr/common/files.h"
#include "vmr/identity/keys.h"

namespace vmr::mailbox {
namespace {

// Gives 32 consecutive byte values starting at fill: seed_of(7) runs from 7 to 38. Different fills
// give different seeds, which stand for different people below.
std::array<uint8_t, 32> seed_of(uint8_t fill) {
  std::array<uint8_t, 32> s{};
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(fill + i);
  return s;
}

std::string hex32(const Key32& k) { return hex_encode(std::string_view(reinterpret_cast<const char*>(k.data()), 32)); }

TEST(MailboxKeys, LabelsArePinnedByATestVector) {
  MailboxKeys k = mailbox_keys_from_seed(seed_of(0));
  // Computed once from the three labels; a change here breaks every mailbox.
  EXPECT_EQ(hex32(k.names), "7638dfeecea96ee7fd781a968ecf3fe5184a784b853663d896209673bb95fca9");
  EXPECT_EQ(hex32(k.data), "1d040822ccd9e0e9907dcaae34dbf419001563e4da0774e672a2f27c675efc67");
  EXPECT_EQ(mailbox_tag(k, "velmora"), "64d051ba91b93226");
  EXPECT_NE(mailbox_tag(mailbox_keys_from_seed(seed_of(1)), "velmora"), mailbox_tag(k, "velmora"));
  // A zero time is padded to 13 digits, while the 14-digit time in the next check is neither
  // padded nor cut.
  EXPECT_EQ(mailbox_object_key("p/", "abc", 0, "ff"), "p/m1/abc/0000000000000-ff");
  EXPECT_EQ(mailbox_object_key("", "abc", 12345678901234, "ff"), "m1/abc/12345678901234-ff");
}

TEST(MailboxKeys, ObjectsOpenWithPyNaClAndRefuseTampering) {
  MailboxKeys k = mailbox_keys_from_seed(seed_of(7));
  const std::string text = R"({"created_ms":1,"device":"","kind":"ops","ndjson":"x\n","ns":"velmora","v":1})";
  auto a = seal_mailbox_batch(k, text);
  auto b = seal_mailbox_batch(k, text);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), text.size() + 48);
  EXPECT_EQ(a->substr(0, 8), "ZORUVI1\n");
  // Each seal draws a new nonce, so the same text gives different objects. The content tag is
  // taken over the sealed bytes, so it differs as well.
  EXPECT_NE(*a, *b);
  EXPECT_NE(mailbox_tag(k, *a), mailbox_tag(k, *b));

  char path[] = "/tmp/vmr-mailbox-object-XXXXXX";
  int fd = mkstemp(path);
  // mkstemp is used only to reserve a unique name; the object is written through the path
  // afterwards.
  close(fd);
  ASSERT_TRUE(write_file_atomic(path, *a).ok());
  // The script gets the seed rather than the derived keys, so it has to repeat the whole
  // derivation.
  auto seed = seed_of(7);
  std::string cmd = std::string(VMR_SYSTEM_PYTHON) + " -I " + s3::testing::fixture_script("open_object.py") + " " +
                    hex_encode(std::string_view(reinterpret_cast<const char*>(seed.data()), 32)) + " velmora " + path;
  std::string out = s3::testing::command_output(cmd);
  unlink(path);
  auto theirs = parse_json_text(out);
  ASSERT_TRUE(theirs.ok()) << out;
  EXPECT_EQ(theirs->find("plain")->as_string(), text);
  EXPECT_EQ(theirs->find("ns_tag")->as_string(), mailbox_tag(k, "velmora"));
  EXPECT_EQ(theirs->find("content_tag")->as_string(), mailbox_tag(k, *a));

  auto opened = open_mailbox_object(k, *a);
  ASSERT_TRUE(opened.ok()) << opened.message();
  // Equality holds only because the literal is already in the exact form to_json_text writes,
  // without spaces and with its members in the same order.
  EXPECT_EQ(to_json_text(*opened), text);

  // Sealing accepts an empty text. The result is 48 bytes that decrypt correctly, so it gets past
  // the key check and reaches the JSON error.
  auto empty = seal_mailbox_batch(k, "");
  std::string flipped_magic = *a, flipped_body = *a;
  flipped_magic[2] ^= 1;
  // Byte 40 lies 8 bytes into the ciphertext, so the magic still matches and the failure comes
  // from authentication.
  flipped_body[40] ^= 1;
  struct Case { std::string object; const MailboxKeys* keys; std::string error; };
  MailboxKeys other = mailbox_keys_from_seed(seed_of(9));
  for (const auto& c : std::vector<Case>{
           {a->substr(0, 47), &k, "that object is not a Velmora mailbox object"},
           {flipped_magic, &k, "that object is not a Velmora mailbox object"},
           {flipped_body, &k, "that mailbox object was not written by this person's key"},
           {*a, &other, "that mailbox object was not written by this person's key"},
           {*empty, &k, "a mailbox object did not hold JSON: "}}) {
    auto r = open_mailbox_object(*c.keys, c.object);
    ASSERT_FALSE(r.ok());
    // Only the start of the message is compared, because the JSON case appends the parser's own
    // detail.
    EXPECT_EQ(r.message().rfind(c.error, 0), 0u) << r.message();
  }
}

TEST(MailboxKeys, NoPersonKeyNoMailbox) {
  test_support::TempDir tmp("vmr-mailbox");
  const std::string root = tmp.path();
  // The directory is still empty here, so loading the person key fails.
  EXPECT_EQ(derive_mailbox_keys(root).message(),
            "this device does not hold the person key, so it cannot read the mailbox — recover the person here with "
            "the recovery phrase");
  ASSERT_TRUE(identity::write_person_key_files(identity::identity_dir(root),
                                               identity::PersonKey{identity::SigningKey(seed_of(3))})
                  .ok());
  auto k = derive_mailbox_keys(root);
  ASSERT_TRUE(k.ok()) << k.message();
  // The key read back from disk must lead to the same data key as its seed used directly.
  EXPECT_EQ(hex32(k->data), hex32(mailbox_keys_from_seed(seed_of(3)).data));
}

}  // namespace
}  // namespace vmr::mailbox
