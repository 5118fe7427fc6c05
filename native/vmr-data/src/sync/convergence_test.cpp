// Replicas that receive the same operations, in any order, in any batch
// split and with repeats, must end with identical tables, cells, logs and
// parked conflicts. Randomized with a fixed seed; VMR_CONVERGENCE_ROUNDS and
// VMR_CONVERGENCE_OPS make a longer run by hand.
#include <gtest/gtest.h>

#include "sync/apply.h"
#include "sync/capture.h"
#include "sync/test_store.h"
#include "vmr/test_support/convergence.h"
#include "vmr/test_support/numbered.h"

namespace vmr::data {
namespace {

using testing::TestStore;

using test_support::ConvergenceGenerator;
using test_support::env_int;

Json value(ConvergenceGenerator& gen) {
  switch (gen.pick(5)) {
    case 0: return Json();
    case 1: return Json(gen.pick(100));
    default: return Json(std::string(1, static_cast<char>('a' + gen.pick(6))));
  }
}

// Operations of three devices over a few rows of every synced table.
std::vector<std::string> operations(ConvergenceGenerator& gen, int count) {
  std::vector<Json> captures;
  for (int i = 0; i < 3; ++i) {
    Json::Object c{{"kind", Json("note")}, {"at", Json("2026-09-19T08:0" + std::to_string(i))},
                   {"author_key", Json("dev-a")}, {"body", Json(Json::Object{{"text", Json("n")}})}};
    captures.push_back(Json(std::move(c)));
  }
  auto fill = [&](Json::Object& op, const std::string& device_key, int64_t seq, int) {
    Json::Object columns;
    int kind = gen.pick(10);
    if (kind < 6) {
      const char* table = kind < 4 ? "contacts_person" : "contacts_email";
      op["table_name"] = Json(table);
      op["pk"] = Json(test_support::numbered("r", gen.pick(4)));
      if (gen.pick(4) == 0) {
        op["op"] = Json("delete");
      } else {
        op["op"] = Json("upsert");
        const char* cols[] = {"display_name", "given_name", "family_name", "kind"};
        const char* email_cols[] = {"address", "label", "person_id", "created_at"};
        for (int c = 0; c < 4; ++c)
          if (gen.pick(2)) columns[kind < 4 ? cols[c] : email_cols[c]] = value(gen);
      }
    } else if (kind < 8) {
      op["table_name"] = Json("accounting_entry");
      op["op"] = Json("insert");
      op["pk"] = Json(device_key + ":" + std::to_string(seq));
      columns["account"] = Json("acct" + std::to_string(gen.pick(3)));
      columns["amount_cents"] = gen.pick(2) ? Json(gen.pick(1000) - 500) : Json(std::to_string(gen.pick(1000)));
      if (gen.pick(3) == 0) columns["memo"] = value(gen);
    } else {
      // A capture made once and relayed by any device.
      const Json& c = captures[gen.pick(static_cast<int>(captures.size()))];
      op["table_name"] = Json("field_capture");
      op["op"] = Json("insert");
      op["pk"] = Json(validate_capture(&c, canonical_json_sha256(canonical_capture(&c))).value());
      columns = c.as_object();
    }
    op["columns"] = Json(std::move(columns));
  };
  return gen.operations(count, 1, fill);
}

// The operations in a random order, in random batches, with repeats, each
// batch merged by `path`.
void deliver(ConvergenceGenerator& gen, const TestStore& store, const std::vector<std::string>& ops,
             BatchMergePath path) {
  gen.deliver(ops, 40, [&](const std::string& body) {
    auto r = apply_sync_batch(store.db(), body, nullptr, path);
    EXPECT_TRUE(r.ok()) << r.message();
    if (!r.ok()) return false;
    EXPECT_TRUE(r->find("rejected")->as_array().empty());
    return r->find("rejected")->as_array().empty();
  });
}

// Every replica must match the one that saw everything in one batch merged
// one operation at a time, whichever merge path each replica's batches took.
TEST(Convergence, ReplicasAgreeWhateverTheOrderBatchingAndMergePath) {
  const int rounds = env_int("VMR_CONVERGENCE_ROUNDS", 2);
  const int count = env_int("VMR_CONVERGENCE_OPS", 150);
  for (int round = 0; round < rounds; ++round) {
    ConvergenceGenerator gen(20260917u + static_cast<uint32_t>(round));
    const std::vector<std::string> ops = operations(gen, count);
    std::string all;
    for (const auto& op : ops) all += op + "\n";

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
      deliver(gen, store, ops, path);
      ASSERT_EQ(store.state(), want) << "round " << round << " path " << static_cast<int>(path);
    }
  }
}

}  // namespace
}  // namespace vmr::data
