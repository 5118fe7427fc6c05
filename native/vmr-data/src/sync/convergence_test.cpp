// Replicas that receive the same operations, in any order, in any batch
// split and with repeats, must end with identical tables, cells, logs and
// parked conflicts. Randomized with a fixed seed; VMR_CONVERGENCE_ROUNDS and
// VMR_CONVERGENCE_OPS make a longer run by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>

#include "sync/apply.h"
#include "sync/capture.h"
#include "sync/test_store.h"

namespace vmr::data {
namespace {

using testing::TestStore;

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

struct Generator {
  std::mt19937 rng;
  explicit Generator(uint32_t seed) : rng(seed) {}

  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }

  Json value() {
    switch (pick(5)) {
      case 0: return Json();
      case 1: return Json(pick(100));
      default: return Json(std::string(1, static_cast<char>('a' + pick(6))));
    }
  }

  // Operations of three devices over a few rows of every synced table.
  std::vector<std::string> operations(int count) {
    struct Device {
      std::string key;
      int64_t seq = 0;
      uint64_t wall = 1;
      uint32_t counter = 0;
    };
    std::vector<Device> devices{{std::string(64, 'a')}, {std::string(64, 'b')}, {std::string(64, 'c')}};
    std::vector<Json> captures;
    for (int i = 0; i < 3; ++i) {
      Json::Object c{{"kind", Json("note")}, {"at", Json("2026-09-19T08:0" + std::to_string(i))},
                     {"author_key", Json("dev-a")}, {"body", Json(Json::Object{{"text", Json("n")}})}};
      captures.push_back(Json(std::move(c)));
    }
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
      Device& d = devices[pick(3)];
      // Walls from a small shared range, so equal stamps across devices occur.
      uint64_t wall = d.wall + pick(3);
      d.counter = wall == d.wall ? d.counter + 1 : 0;
      d.wall = wall;
      char hlc[32];
      std::snprintf(hlc, sizeof hlc, "%013llu-%05u", static_cast<unsigned long long>(wall), d.counter);
      ++d.seq;
      Json::Object op{{"device_key", Json(d.key)}, {"seq", Json(static_cast<long long>(d.seq))},
                      {"hlc", Json(std::string(hlc))}};
      Json::Object columns;
      int kind = pick(10);
      if (kind < 6) {
        const char* table = kind < 4 ? "contacts_person" : "contacts_email";
        op["table_name"] = Json(table);
        op["pk"] = Json("r" + std::to_string(pick(4)));
        if (pick(4) == 0) {
          op["op"] = Json("delete");
        } else {
          op["op"] = Json("upsert");
          const char* cols[] = {"display_name", "given_name", "family_name", "kind"};
          const char* email_cols[] = {"address", "label", "person_id", "created_at"};
          for (int c = 0; c < 4; ++c)
            if (pick(2)) columns[kind < 4 ? cols[c] : email_cols[c]] = value();
        }
      } else if (kind < 8) {
        op["table_name"] = Json("accounting_entry");
        op["op"] = Json("insert");
        op["pk"] = Json(d.key + ":" + std::to_string(d.seq));
        columns["account"] = Json("acct" + std::to_string(pick(3)));
        columns["amount_cents"] = pick(2) ? Json(pick(1000) - 500) : Json(std::to_string(pick(1000)));
        if (pick(3) == 0) columns["memo"] = value();
      } else {
        // A capture made once and relayed by any device.
        const Json& c = captures[pick(static_cast<int>(captures.size()))];
        op["table_name"] = Json("field_capture");
        op["op"] = Json("insert");
        op["pk"] = Json(validate_capture(&c, canonical_json_sha256(canonical_capture(&c))).value());
        columns = c.as_object();
      }
      op["columns"] = Json(std::move(columns));
      out.push_back(to_json_text(Json(std::move(op))) + "\n");
    }
    return out;
  }

  // The operations in a random order, in random batches, with repeats, each
  // batch merged by `path`.
  void deliver(const TestStore& store, std::vector<std::string> ops, BatchMergePath path) {
    std::shuffle(ops.begin(), ops.end(), rng);
    size_t at = 0;
    while (at < ops.size()) {
      size_t n = std::min(ops.size() - at, static_cast<size_t>(1 + pick(40)));
      std::string body;
      for (size_t i = at; i < at + n; ++i) body += ops[i];
      if (at > 0 && pick(3) == 0) body += ops[pick(static_cast<int>(at))];  // a repeat
      auto r = apply_sync_batch(store.db(), body, nullptr, path);
      ASSERT_TRUE(r.ok()) << r.message();
      ASSERT_TRUE(r->find("rejected")->as_array().empty());
      at += n;
    }
  }
};

// Every replica must match the one that saw everything in one batch merged
// one operation at a time, whichever merge path each replica's batches took.
TEST(Convergence, ReplicasAgreeWhateverTheOrderBatchingAndMergePath) {
  const int rounds = env_int("VMR_CONVERGENCE_ROUNDS", 2);
  const int count = env_int("VMR_CONVERGENCE_OPS", 150);
  for (int round = 0; round < rounds; ++round) {
    Generator gen(20260917u + static_cast<uint32_t>(round));
    const std::vector<std::string> ops = gen.operations(count);
    std::string all;
    for (const auto& op : ops) all += op;

    std::vector<std::string> want;
    {
      TestStore causal;  // everything in one batch, applied in stamp order
      ASSERT_TRUE(apply_sync_batch(causal.db(), all, nullptr, BatchMergePath::per_operation).ok());
      want = causal.state();
      ASSERT_FALSE(want.empty());
    }
    {
      TestStore causal;
      auto r = apply_sync_batch(causal.db(), all, nullptr, BatchMergePath::set_based);
      ASSERT_TRUE(r.ok()) << r.message();
      ASSERT_EQ(causal.state(), want) << "round " << round << ", one set-based batch";
    }
    for (auto path : {BatchMergePath::per_operation, BatchMergePath::set_based, BatchMergePath::automatic}) {
      TestStore store;
      gen.deliver(store, ops, path);
      ASSERT_EQ(store.state(), want) << "round " << round << " path " << static_cast<int>(path);
    }
  }
}

}  // namespace
}  // namespace vmr::data
