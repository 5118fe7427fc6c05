// Fuzz harness for the pairing messages both sides read: the offering side's
// answer to a hello or a response (with two live offers whose code and
// challenge the seeds know), and the joining side's reading of the offer
// payload, the challenge and the result. A machine with a person, in a fresh
// root, stands for both sides; nothing a forged message carries gets it
// to write. Every answer is a challenge or a refusal with its reason.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "pairing/pairing.h"
#include "vmr/common/json.h"

namespace {

using namespace vmr;
using namespace vmr::p2p;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "pairing fuzz fixture: %s\n", what.c_str());
  std::abort();
}

struct Machine {
  std::string root;
  std::unique_ptr<Pairing> node;
  std::string device_key;

  Machine() {
    char tmpl[] = "/tmp/vmr-pairing-fuzz-XXXXXX";
    if (!::mkdtemp(tmpl)) fail("no temporary directory");
    root = tmpl;
    node = std::make_unique<Pairing>(IdentityPlace{root, std::nullopt}, PairingHooks{});
    auto made = identity_init(*node, "fuzz", "reader");
    if (!made.ok()) fail(made.message());
    auto me = open_device_identity(node->place());
    if (!me.ok()) fail(me.message());
    device_key = me->device_key();
  }
  ~Machine() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

Machine& machine() {
  static Machine m;
  return m;
}

void reset_offers(Pairing& node) {
  auto& offers = node.offers();
  std::lock_guard<std::mutex> hold(offers.mu);
  const uint64_t later = unix_ms_now() + 3600 * 1000;
  offers.list = {OfferRecord{"fuzzcode0", "owner", "fuzznonce0", later, false},
                 OfferRecord{"fuzzcode1", "member", std::nullopt, later, false}};
  offers.wrong_codes = 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  machine();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Machine& m = machine();
  Pairing& node = *m.node;
  (void)parse_role(text);
  const Json text_value{std::string(text)};
  (void)parse_pair_payload(&text_value);

  auto parsed = parse_json_text(text);
  if (!parsed.ok()) return 0;
  const Json& message = *parsed;

  // The offering side.
  reset_offers(node);
  Json answer = handle_pair_message(node, m.device_key, message);
  const std::string kind = text_member(answer, "pair");
  if (kind != "challenge" && !(kind == "failed" && !text_member(answer, "reason").empty())) __builtin_trap();

  // The joining side.
  const Json* payload_member = message.find("payload");
  auto payload = parse_pair_payload(payload_member ? payload_member : &message);
  if (payload.ok()) (void)make_join_hello(node, *payload, "fuzz", "reader", text_member(message, "role", "member"));
  auto challenge = answer_pair_challenge(node, message, "fuzz", "reader", text_member(message, "role", "member"));
  if (challenge.ok() && payload.ok()) {
    const Json* result = message.find("result");
    auto joined = finish_join(node, *payload, result ? *result : message, challenge->pending);
    if (joined.ok()) __builtin_trap();
  }
  return 0;
}
