// The mailbox's keys and sealed objects.
//
// Every device of one person derives the same two keys from the person key:
// the names key turns namespace names and object bytes into 16-hex tags for
// object keys, the data key seals each batch with XChaCha20-Poly1305. The
// store sees neither the operations nor the namespace names.
//
// Object bytes: "ZORUVI1\n", a 24-byte nonce, the ciphertext of the batch's
// compact JSON and its 16-byte tag; the 8 magic bytes are the associated
// data. Object keys: prefix, "m1/", namespace tag, "/", creation time in Unix
// milliseconds (at least 13 digits), "-", content tag.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "vmr/common/json.h"
#include "vmr/common/result.h"

namespace vmr::mailbox {

// Fixed for every device of every person; a test pins them.
inline constexpr std::string_view MAILBOX_ROOT_LABEL = "velmora mailbox v1";
inline constexpr std::string_view MAILBOX_NAMES_LABEL = "velmora mailbox names v1";
inline constexpr std::string_view MAILBOX_DATA_LABEL = "velmora mailbox data v1";
static_assert(MAILBOX_ROOT_LABEL.size() == 18);
static_assert(MAILBOX_NAMES_LABEL.size() == 24);
static_assert(MAILBOX_DATA_LABEL.size() == 23);

inline constexpr std::string_view MAILBOX_MAGIC = "ZORUVI1\n";
inline constexpr size_t MAILBOX_OVERHEAD = 48;  // magic, nonce, tag

using Key32 = std::array<uint8_t, 32>;

// Lives in memory for one command only; wiped when it goes.
struct MailboxKeys {
  Key32 names{};
  Key32 data{};
  MailboxKeys() = default;
  MailboxKeys(const MailboxKeys&) = default;
  MailboxKeys& operator=(const MailboxKeys&) = default;
  ~MailboxKeys();
};

Key32 hmac_sha512_32(std::string_view key, std::string_view message);  // first 32 bytes
Key32 hmac_sha256(const Key32& key, std::string_view message);

// The keys of a person seed (the derivation itself, pinned by a test vector).
MailboxKeys mailbox_keys_from_seed(const std::array<uint8_t, 32>& person_seed);
// Loads the person key of root and derives; any failure gives "this device
// does not hold the person key, so it cannot read the mailbox — recover the
// person here with the recovery phrase".
Result<MailboxKeys> derive_mailbox_keys(const std::string& root);

std::string mailbox_tag(const MailboxKeys& keys, std::string_view bytes);
std::string mailbox_object_key(std::string_view prefix, std::string_view ns_tag, uint64_t created_ms,
                               std::string_view content_tag);
// prefix + "m1/" + tag + "/": every object of the namespace starts so.
std::string namespace_prefix(std::string_view prefix, std::string_view ns_tag);

Result<std::string> seal_mailbox_batch(const MailboxKeys& keys, std::string_view batch_text);
Result<Json> open_mailbox_object(const MailboxKeys& keys, std::string_view object);

uint64_t unix_millis_now();  // 0 before 1970

}  // namespace vmr::mailbox
