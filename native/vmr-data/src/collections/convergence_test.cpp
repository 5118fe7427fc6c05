// Stores that receive the same collection operations, in any order, in any
// batch split and with repeats, end with identical collection tables (but
// `seen`, which is local), cells and logs. Randomized with a fixed seed;
// VMR_COLL_CONVERGENCE_ROUNDS and VMR_COLL_CONVERGENCE_OPS make a longer run
// by hand.
#include <gtest/gtest.h>

#include <fstream>

#include "collections/apply.h"
#include "collections/declarations.h"
#include "sync/apply.h"
#include "sync/test_store.h"
#include "vmr/test_support/convergence.h"
#include "vmr/test_support/numbered.h"

namespace vmr::data {
namespace {

using testing::TestStore;

using test_support::ConvergenceGenerator;
using test_support::env_int;

constexpr const char* kDecl =
    R"({"collections": {"notes": {"policy": "lww", "key": "id"}, "log": {"policy": "append"},
                        "blobs": {"policy": "content"}}})";

// Collection operations of three devices: overlapping puts and removes of a
// few documents, appends with colliding keys, one content from many writers.
std::vector<std::string> operations(ConvergenceGenerator& gen, int count) {
  auto fill = [&](Json::Object& op, const std::string& device_key, int64_t, int i) {
    Json::Object cols;
    switch (gen.pick(4)) {
      case 0:
      case 1: {  // lww: overlapping puts and removes of a few rows
        std::string pk = test_support::numbered("n", gen.pick(3));
        op["table_name"] = Json("c_notes");
        op["pk"] = Json(pk);
        if (gen.pick(4) == 0) {
          op["op"] = Json("remove");
        } else {
          Json::Object doc{{"id", Json(pk)}};
          for (const char* f : {"a", "b", "c"})
            if (gen.pick(2))
              doc[f] = gen.pick(3) == 0 ? Json(gen.pick(3)) : Json(std::string(1, static_cast<char>('x' + gen.pick(3))));
          op["op"] = Json("put");
          cols["doc"] = Json(std::move(doc));
        }
        break;
      }
      case 2: {  // append: colliding keys, with and without groups
        op["table_name"] = Json("c_log");
        op["pk"] = Json(test_support::numbered("k", gen.pick(3)));
        op["op"] = Json("append");
        cols["doc"] = Json(Json::Object{{"from", Json(device_key)}, {"n", Json(i)}});
        if (gen.pick(2)) cols["group"] = Json("g:" + device_key + ":" + std::to_string(gen.pick(2)));
        break;
      }
      default: {  // content: one document from several writers and groups
        Json doc(Json::Object{{"v", Json(gen.pick(2))}});
        op["table_name"] = Json("c_blobs");
        op["pk"] = Json(canonical_json_sha256(doc));
        op["op"] = Json(gen.pick(2) ? "append" : "content");
        cols["doc"] = doc;
        if (gen.pick(2)) cols["group"] = Json(test_support::numbered("g", gen.pick(3)));
      }
    }
    op["columns"] = Json(std::move(cols));
  };
  return gen.operations(count, 1700000000000, fill);
}

void apply_shuffled(const TestStore& store, const std::vector<std::string>& ops, ConvergenceGenerator& gen) {
  gen.deliver(ops, 25, [&](const std::string& body) {
    auto r = apply_sync_batch(store.db(), body, make_collection_batch);
    EXPECT_TRUE(r.ok()) << r.message();
    if (!r.ok()) return false;
    EXPECT_EQ(r->find("rejected")->size(), 0u) << to_json_text(*r);
    return r->find("rejected")->size() == 0;
  });
}

std::vector<std::string> collection_state(const TestStore& s) {
  std::vector<std::string> all;
  for (const char* q : {"SELECT 'notes', * EXCLUDE (seen) FROM records.c_notes",
                        "SELECT 'log', * EXCLUDE (seen) FROM records.c_log",
                        "SELECT 'blobs', * EXCLUDE (seen) FROM records.c_blobs",
                        "SELECT 'cell', * FROM records.sync_cells",
                        "SELECT 'op', * EXCLUDE (applied_at) FROM records.sync_ops"}) {
    auto r = s.rows(q);
    all.insert(all.end(), r.begin(), r.end());
  }
  return all;
}

TEST(CollectionConvergence, SameOperationsAnyOrderSameTables) {
  const int rounds = env_int("VMR_COLL_CONVERGENCE_ROUNDS", 2);
  const int count = env_int("VMR_COLL_CONVERGENCE_OPS", 80);
  for (int round = 0; round < rounds; ++round) {
    ConvergenceGenerator gen(20261217u + static_cast<uint32_t>(round));
    const std::vector<std::string> ops = operations(gen, count);
    TestStore a(load_declared_collections), b(load_declared_collections), c(load_declared_collections);
    std::vector<std::vector<std::string>> states;
    for (TestStore* s : {&a, &b, &c}) {
      std::ofstream(s->dir() + "/collections.json") << kDecl;
      apply_shuffled(*s, ops, gen);
      states.push_back(collection_state(*s));
    }
    EXPECT_FALSE(states[0].empty());
    EXPECT_EQ(states[0], states[1]) << "round " << round;
    EXPECT_EQ(states[0], states[2]) << "round " << round;
  }
}

// Each Database carries the loader it was created with: beside a store wired
// with the collections area, a store built without it declares nothing, and a
// batch of collection operations sent to it without the batch factory fails
// whole.
TEST(CollectionWiring, OnlyTheDatabaseGivenTheLoaderServesCollections) {
  TestStore wired(load_declared_collections), bare;
  auto declared = [](const TestStore& s) -> size_t {
    auto guard = s.db()->lock();
    EXPECT_TRUE(guard.ok());
    if (!guard.ok()) return 0;
    auto set = load_collections(guard->state());
    EXPECT_TRUE(set.ok()) << set.message();
    return set.ok() && *set ? (*set)->collections.size() : 0;
  };
  for (TestStore* s : {&wired, &bare}) std::ofstream(s->dir() + "/collections.json") << kDecl;
  EXPECT_EQ(declared(wired), 3u);
  EXPECT_EQ(declared(bare), 0u);

  ConvergenceGenerator seven(7);
  const std::string op = operations(seven, 1).front();
  auto applied = apply_sync_batch(wired.db(), op, make_collection_batch);
  ASSERT_TRUE(applied.ok()) << applied.message();
  EXPECT_EQ(to_json_text(*applied->find("total")), "1") << to_json_text(*applied);
  EXPECT_EQ(applied->find("rejected")->size(), 0u) << to_json_text(*applied);
  auto refused = apply_sync_batch(bare.db(), op, nullptr);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(), "collection operations reached a store wired without collections");
  EXPECT_TRUE(bare.rows("SELECT * FROM records.sync_ops").empty());
}

}  // namespace
}  // namespace vmr::data
