#include <gtest/gtest.h>
#include <sodium.h>

#include "test_util.h"
#include "vmr/common/encoding.h"
#include "vmr/identity/challenge.h"
#include "vmr/identity/transfer.h"

namespace vmr::identity {
namespace {

Identity device_of(uint8_t n) { return Identity{SigningKey(Seed{n})}; }

TEST(Challenge, SignAndVerify) {
  const Identity dev = device_of(1);
  const std::string nonce = *new_challenge_nonce();
  EXPECT_TRUE(is_lower_hex(nonce, 64));
  const Response r = sign_challenge_response(dev, nonce, "pair", "bound");
  auto key = verify_challenge_response(r, nonce, "pair", "bound");
  ASSERT_TRUE(key.ok()) << key.message();
  EXPECT_EQ(to_hex(*key), r.device_key);

  std::string upper_nonce = nonce;
  for (auto& c : upper_nonce) c = static_cast<char>(std::toupper(c));
  Response upper_key = r;
  for (auto& c : upper_key.device_key) c = static_cast<char>(std::toupper(c));
  EXPECT_TRUE(verify_challenge_response(upper_key, nonce, "pair", "bound").ok());

  Response edited = sign_challenge_response(dev, nonce, "other", "bound");
  edited.audience = "pair";
  struct Case {
    Response response;
    std::string nonce, audience, bind, message;
  };
  const Case cases[] = {
      {r, "ff", "pair", "other", "that response is bound to different material than this exchange"},
      {r, "ff", "pair", "bound", "that response answers a different challenge"},
      {r, upper_nonce, "pair", "bound", "that response answers a different challenge"},
      {r, nonce, "join", "bound", "that response was made for pair, not join"},
      {edited, nonce, "pair", "bound", "the device did not sign this challenge"},
      {Response{"zz", nonce, "pair", "bound", r.sig}, nonce, "pair", "bound", "device_key is not hex: invalid symbol at 0"},
      {Response{r.device_key, nonce, "pair", "bound", "00"}, nonce, "pair", "bound", "signature is 1 bytes, expected 64"},
  };
  for (const auto& c : cases) {
    auto v = verify_challenge_response(c.response, c.nonce, c.audience, c.bind);
    ASSERT_FALSE(v.ok()) << c.message;
    EXPECT_EQ(v.message(), c.message);
  }
  // Empty binding: the text ends with the nonce; pinned with the label.
  EXPECT_EQ(challenge_text("abc", "pair", ""), "velmora device challenge v1\n4:pair\nabc");
  Identity rfc{SigningKey([] {
    Seed s;
    auto b = *hex_decode("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
    std::copy(b.begin(), b.end(), s.begin());
    return s;
  }())};
  EXPECT_EQ(sign_challenge_response(rfc, "abc", "pair", "xyz").sig,
            "fc900e5dbb41d946ef16e5c1d2de10a3756793a85e7916e74010bb9dcf04e682"
            "2f3add8367242a219a88e5e84965b6d08c50440b75ff3bb9d3b84dbe3d9bb105");
}

class Transfer : public ::testing::Test {
 protected:
  PersonKey person{SigningKey(Seed{42})};
  std::string person_id = hex_of_verifying_key(person);
  std::string device_key = device_of(1).device_key();
  std::string nonce = "n0nce";
  std::string context = transfer_context(person_id, device_key, nonce);
  EphemeralKey joiner = *new_ephemeral_key();
};

TEST_F(Transfer, SealThenOpen) {
  auto sealed = seal_person_key(person.key.seed(), hex_of_ephemeral_public(joiner), context);
  ASSERT_TRUE(sealed.ok()) << sealed.message();
  EXPECT_TRUE(is_lower_hex(sealed->epk, 64) && is_lower_hex(sealed->nonce, 48) && is_lower_hex(sealed->ct, 96));
  std::string upper_person = person_id;
  for (auto& c : upper_person) c = static_cast<char>(std::toupper(c));
  auto opened = open_person_key(joiner, *sealed, transfer_context(upper_person, device_key, nonce), person_id);
  ASSERT_TRUE(opened.ok()) << opened.message();
  EXPECT_EQ(opened->key.seed(), person.key.seed());

  auto again = seal_person_key(person.key.seed(), hex_of_ephemeral_public(joiner), context);
  ASSERT_TRUE(again.ok());
  EXPECT_NE(again->epk, sealed->epk);
  EXPECT_NE(again->ct, sealed->ct);
  EXPECT_TRUE(open_person_key(joiner, *again, context, person_id).ok());
}

TEST_F(Transfer, RefusesAlteredOrForeignTransfers) {
  const Sealed good = *seal_person_key(person.key.seed(), hex_of_ephemeral_public(joiner), context);
  auto flip = [](std::string s, size_t at) {
    s[at] = s[at] == '0' ? '1' : '0';
    return s;
  };
  const std::string not_open = "the sealed person key does not open \xE2\x80\x94 it was altered in flight";
  EphemeralKey stranger = *new_ephemeral_key();
  struct Case {
    Sealed sealed;
    std::string context;
    const EphemeralKey* key;
    std::string message;
  };
  const Case cases[] = {
      {Sealed{good.epk, good.nonce, flip(good.ct, 5)}, context, &joiner, not_open},
      {Sealed{good.epk, flip(good.nonce, 3), good.ct}, context, &joiner, not_open},
      {Sealed{flip(good.epk, 10), good.nonce, good.ct}, context, &joiner, not_open},
      {good, transfer_context(person_id, device_key, "N0NCE"), &joiner, not_open},
      {good, transfer_context(person_id, device_of(2).device_key(), nonce), &joiner, not_open},
      {good, context, &stranger, not_open},
      {Sealed{good.epk, good.nonce, good.ct.substr(0, 30)}, context, &joiner, not_open},
      {Sealed{std::string(64, '0'), good.nonce, good.ct}, context, &joiner, "that transfer used an unusable ephemeral key"},
      {Sealed{good.epk, "00", good.ct}, context, &joiner, "transfer nonce is 1 bytes, expected 24"},
      {Sealed{good.epk, good.nonce, "abc"}, context, &joiner, "the sealed person key is not hex: invalid length at 2"},
  };
  for (const auto& c : cases) {
    auto r = open_person_key(*c.key, c.sealed, c.context, person_id);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.message(), c.message);
  }
  EXPECT_EQ(seal_person_key(person.key.seed(), std::string(64, '0'), context).message(),
            "that ephemeral key is not usable for a key exchange");
  EXPECT_EQ(seal_person_key(person.key.seed(), "abcd", context).message(), "ephemeral key is 2 bytes, expected 32");
  // Another person's seed arrives intact but is refused.
  PersonKey other{SigningKey(Seed{43})};
  auto foreign = seal_person_key(other.key.seed(), hex_of_ephemeral_public(joiner), context);
  EXPECT_EQ(open_person_key(joiner, *foreign, context, person_id).message(),
            "the key that arrived is not the person this pairing named");
}

// A sealer that follows every step but seals a plaintext of the wrong
// length: the cipher opens, the length check refuses. The 32-byte row proves
// the hand-made seal is sound.
TEST_F(Transfer, RefusesAPlaintextThatIsNoSeed) {
  for (size_t length : {31u, 32u, 33u}) {
    EphemeralKey sealer = *new_ephemeral_key();
    std::array<uint8_t, 32> shared{};
    ASSERT_EQ(crypto_scalarmult(shared.data(), sealer.secret().data(), joiner.public_key().data()), 0);
    const auto key = derive_transfer_key(shared, sealer.public_key(), joiner.public_key(), context);
    std::string plain(reinterpret_cast<const char*>(person.key.seed().data()), 32);
    plain.resize(length, 'x');
    const std::array<uint8_t, 24> nonce{9, 8, 7};
    const std::string aad = transfer_aad(context);
    std::string ct(length + crypto_aead_xchacha20poly1305_ietf_ABYTES, '\0');
    crypto_aead_xchacha20poly1305_ietf_encrypt(
        reinterpret_cast<unsigned char*>(ct.data()), nullptr, reinterpret_cast<const unsigned char*>(plain.data()),
        plain.size(), reinterpret_cast<const unsigned char*>(aad.data()), aad.size(), nullptr, nonce.data(), key.data());
    auto opened = open_person_key(joiner, Sealed{hex_of_ephemeral_public(sealer), to_hex(nonce), to_hex(ct)}, context,
                                  person_id);
    if (length == 32) {
      ASSERT_TRUE(opened.ok()) << opened.message();
      EXPECT_EQ(opened->key.seed(), person.key.seed());
    } else {
      EXPECT_EQ(opened.message(), "that transfer does not carry a person key") << length;
    }
  }
}

TEST_F(Transfer, OpensWithAnIndependentImplementation) {
  auto sealed = seal_person_key(person.key.seed(), hex_of_ephemeral_public(joiner), context);
  ASSERT_TRUE(sealed.ok());
  std::string ctx_hex = hex_encode(context);
  std::string script =
      "import hmac, hashlib\n"
      "from nacl.bindings import crypto_scalarmult, crypto_scalarmult_base, "
      "crypto_aead_xchacha20poly1305_ietf_decrypt as dec\n"
      "label = b\"velmora person transfer v1\"\n"
      "sk = bytes.fromhex(\"" + to_hex(joiner.secret()) + "\")\n"
      "epk = bytes.fromhex(\"" + sealed->epk + "\")\n"
      "ctx = bytes.fromhex(\"" + ctx_hex + "\")\n"
      "shared = crypto_scalarmult(sk, epk)\n"
      "key = hmac.new(label, shared + epk + crypto_scalarmult_base(sk) + ctx, hashlib.sha512).digest()[:32]\n"
      "print(dec(bytes.fromhex(\"" + sealed->ct + "\"), label + b\"\\n\" + ctx, bytes.fromhex(\"" + sealed->nonce +
      "\"), key).hex())\n";
  EXPECT_EQ(testing::run_python(script), to_hex(person.key.seed()));
}

}  // namespace
}  // namespace vmr::identity
