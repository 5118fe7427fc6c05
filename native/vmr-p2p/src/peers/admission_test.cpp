#include "peers/admission.h"

#include <gtest/gtest.h>

#include <thread>

namespace vmr::p2p {
namespace {

TEST(Admission, DecisionTable) {
  struct Case { bool allowed, open, listed, active, offer; Admission want; };
  const Case cases[] = {
      {false, false, true, true, false, Admission::Full},         // a listed device
      {true, false, false, true, false, Admission::Full},         // allow list, even with a list
      {false, true, false, false, false, Admission::Full},        // open while nobody is listed
      {false, true, false, true, false, Admission::PairingOnly},  // open with a list: pairing only
      {false, false, false, true, true, Admission::PairingOnly},  // a live offer
      {false, false, false, false, false, Admission::Refused},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decide_admission(c.allowed, c.open, c.listed, c.active, c.offer), c.want);
  }
}

TEST(AllowList, ReplacesBothFieldsAndComparesExactly) {
  AllowList list;
  Json peers = Json::array();
  peers.push_back("abc");
  peers.push_back(5);
  peers.push_back("abc");
  EXPECT_EQ(list.replace(allowed_peer_set(&peers), true), std::vector<std::string>{"abc"});
  EXPECT_TRUE(list.check("abc").listed);
  EXPECT_FALSE(list.check("ABC").listed);
  EXPECT_TRUE(list.check("x").open);
  Json not_array = Json::object();
  list.replace(allowed_peer_set(&not_array), false);
  EXPECT_FALSE(list.check("abc").listed);
  EXPECT_FALSE(list.check("abc").open);
}

TEST(PendingRequests, NumbersAnswersAndRemoval) {
  PendingRequests p;
  auto [n1, s1] = p.register_request();
  auto [n2, s2] = p.register_request();
  EXPECT_EQ(n1, 1u);
  EXPECT_EQ(n2, 2u);
  std::thread waiter([s = s1] {
    Json v;
    EXPECT_EQ(s->wait_for(std::chrono::seconds(5), v), OneShot<Json>::Wait::Value);
    EXPECT_EQ(to_json_text(v), "{\"a\":1}");
  });
  Json v = Json::object();
  v.set("a", 1);
  EXPECT_TRUE(p.answer(1, v));
  EXPECT_FALSE(p.answer(1, v));  // taken
  waiter.join();
  p.remove(2);
  Json got;
  EXPECT_EQ(s2->wait_for(std::chrono::milliseconds(5), got), OneShot<Json>::Wait::Closed);
  EXPECT_FALSE(p.answer(2, v));
  EXPECT_FALSE(p.answer(99, v));
}

}  // namespace
}  // namespace vmr::p2p
