// Fuzz harness for what the mailbox reads back from the object store: an
// object opened with a fixed test key, the batch a sealed object carries,
// object keys and their times, stored file names, and the vector texts of the
// mailbox state. The input is read as an object, as a batch sealed here and
// opened again (it opens to what the JSON reader makes of it), and as a key.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "mailbox/config.h"
#include "mailbox/cycle.h"
#include "mailbox/keys.h"
#include "mailbox/store.h"
#include "vmr/common/json.h"

namespace {

using namespace vmr;
using namespace vmr::mailbox;

const MailboxKeys& test_keys() {
  static const MailboxKeys keys = [] {
    std::array<uint8_t, 32> seed{};
    for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(i);
    return mailbox_keys_from_seed(seed);
  }();
  return keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const MailboxKeys& keys = test_keys();
  if (auto opened = open_mailbox_object(keys, input); opened.ok()) {
    (void)text_member(*opened, "kind");
    (void)text_member(*opened, "ndjson");
  }

  auto sealed = seal_mailbox_batch(keys, input);
  if (!sealed.ok()) __builtin_trap();
  if (sealed->size() != input.size() + MAILBOX_OVERHEAD) __builtin_trap();
  auto opened = open_mailbox_object(keys, *sealed);
  auto read = parse_json_bytes(input);
  if (opened.ok() != read.ok()) __builtin_trap();
  if (opened.ok() && to_json_text(*opened) != to_json_text(*read)) __builtin_trap();
  // One flipped byte past the magic never opens.
  if (!sealed->empty()) {
    std::string bent = *sealed;
    bent[MAILBOX_MAGIC.size() + size % (bent.size() - MAILBOX_MAGIC.size())] ^= 0x01;
    if (open_mailbox_object(keys, bent).ok()) __builtin_trap();
  }

  // Keys: the time of a key made here reads back; a file name reads back to
  // its key and holds no "/".
  uint64_t created = 0;
  std::memcpy(&created, data, std::min(size, sizeof created));
  const std::string ns_tag = mailbox_tag(keys, "records");
  const std::string key = mailbox_object_key(input, ns_tag, created, mailbox_tag(keys, input));
  auto time = object_key_time(key, namespace_prefix(input, ns_tag));
  if (!time || *time != created) __builtin_trap();
  (void)object_key_time(input, namespace_prefix("", ns_tag));
  (void)start_after_from_cursor(input);
  const std::string name = dir_object_name(input);
  if (name.find('/') != std::string::npos || dir_object_key(name) != input) __builtin_trap();

  std::string vector_text(input);
  merge_vector_text(vector_text, parse_vector_text(input));
  (void)parse_vector_text(vector_text);
  return 0;
}
