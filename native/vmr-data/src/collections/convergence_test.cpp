// Stores that receive the same collection operations, in any order, in any
// batch split and with repeats, end with identical collection tables (but
// `seen`, which is local), cells and logs. Randomized with a fixed seed;
// VMR_COLL_CONVERGENCE_ROUNDS and VMR_COLL_CONVERGENCE_OPS make a longer run
// by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>

#include "collections/apply.h"
#include "collections/declarations.h"
#include "sync/apply.h"
#include "sync/test_store.h"

namespace vmr::data {
namespace {

using testing::TestStore;

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

constexpr const char* kDecl =
    R"({"collections": {"notes": {"policy": "lww", "key": "id"}, "log": {"policy": "append"},
                        "blobs": {"policy": "content"}}})";

struct Generator {
  std::mt19937 rng;
  explicit Generator(uint32_t seed) : rng(seed) {}
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }

  std::vector<std::string> operations(int count) {
    struct Device {
      std::string key;
      int64_t seq = 0;
      uint64_t wall = 1700000000000;
      uint32_t counter = 0;
    };
    std::vector<Device> devices{{std::string(64, 'a')}, {std::string(64, 'b')}, {std::string(64, 'c')}};
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
      Device& d = devices[pick(3)];
      // Walls from a small shared range, so equal stamps across devices occur.
      uint64_t wall = d.wall + pick(3);
      d.counter = wall == d.wall ? d.counter + 1 : 0;
      d.wall = wall;
      char hlc[32];
      std::snprintf(hlc, sizeof hlc, "%013llu-%05u", static_cast<unsigned long long>(wall), d.counter);
      Json::Object op{{"device_key", Json(d.key)}, {"seq", Json(static_cast<long long>(++d.seq))},
                      {"hlc", Json(std::string(hlc))}};
      Json::Object cols;
      switch (pick(4)) {
        case 0:
        case 1: {  // lww: overlapping puts and removes of a few rows
          std::string pk = "n" + std::to_string(pick(3));
          op["table_name"] = Json("c_notes");
          op["pk"] = Json(pk);
          if (pick(4) == 0) {
            op["op"] = Json("remove");
          } else {
            Json::Object doc{{"id", Json(pk)}};
            for (const char* f : {"a", "b", "c"})
              if (pick(2)) doc[f] = pick(3) == 0 ? Json(pick(3)) : Json(std::string(1, static_cast<char>('x' + pick(3))));
            op["op"] = Json("put");
            cols["doc"] = Json(std::move(doc));
          }
          break;
        }
        case 2: {  // append: colliding keys, with and without groups
          op["table_name"] = Json("c_log");
          op["pk"] = Json("k" + std::to_string(pick(3)));
          op["op"] = Json("append");
          cols["doc"] = Json(Json::Object{{"from", Json(d.key)}, {"n", Json(i)}});
          if (pick(2)) cols["group"] = Json("g:" + d.key + ":" + std::to_string(pick(2)));
          break;
        }
        default: {  // content: one document from several writers and groups
          Json doc(Json::Object{{"v", Json(pick(2))}});
          op["table_name"] = Json("c_blobs");
          op["pk"] = Json(canonical_json_sha256(doc));
          op["op"] = Json(pick(2) ? "append" : "content");
          cols["doc"] = doc;
          if (pick(2)) cols["group"] = Json("g" + std::to_string(pick(3)));
        }
      }
      op["columns"] = Json(std::move(cols));
      out.push_back(to_json_text(Json(std::move(op))));
    }
    return out;
  }
};

void apply_shuffled(const TestStore& store, std::vector<std::string> ops, Generator& gen) {
  std::shuffle(ops.begin(), ops.end(), gen.rng);
  size_t at = 0;
  while (at < ops.size()) {
    size_t n = std::min(ops.size() - at, static_cast<size_t>(1 + gen.pick(25)));
    std::string body;
    for (size_t i = 0; i < n; ++i) body += ops[at + i] + "\n";
    if (at > 0 && gen.pick(3) == 0) body += ops[gen.pick(static_cast<int>(at))] + "\n";  // a repeat
    auto r = apply_sync_batch(store.db(), body, make_collection_batch);
    ASSERT_TRUE(r.ok()) << r.message();
    ASSERT_EQ(r->find("rejected")->size(), 0u) << to_json_text(*r);
    at += n;
  }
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
    Generator gen(20261217u + static_cast<uint32_t>(round));
    const std::vector<std::string> ops = gen.operations(count);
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

  const std::string op = Generator(7).operations(1).front();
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
