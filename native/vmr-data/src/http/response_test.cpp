/*
 * Pins the exact JSON text, statuses and extra header lines of the service's own replies, so a
 * change in wording or key order that clients could notice fails here.
 */
#include "http/response.h"

#include <gtest/gtest.h>

#include "auth/access.h"

namespace vmr::data {
namespace {

TEST(Response, ErrorBodies) {
  Grant g;
  g.id = "app";
  g.kind = "explicit";
  // The single `ro` entry must come back in the `granted` list of the refusal for another
  // namespace.
  g.namespaces["a"] = GrantMode::Ro;
  EXPECT_EQ(to_json_text(namespace_not_granted_body("other", g)),
            R"({"error":{"granted":[{"mode":"ro","name":"a"}],"message":"token `app` does not carry namespace `other`"}})");
  EXPECT_EQ(to_json_text(write_refused_body("x", GrantMode::Ro, false, false)),
            R"({"error":{"message":"write refused in `x`: this token holds the namespace `ro`"}})");
  // An `rw` mode selects the LAN explanation; the two flags passed along do not alter the text.
  EXPECT_EQ(to_json_text(write_refused_body("x", GrantMode::Rw, true, false)),
            R"({"error":{"message":"write refused in `x`: --lan is on and --lan-write is not"}})");
}

TEST(Response, PressureReplies) {
  struct Case { const char* error; bool tile; uint64_t zoom; uint16_t status; const char* body; const char* extra; };
  // The rows cover a plain request out of memory (507), tiles out of memory at zoom 1 and 15 (503,
  // retry at 0 and 13), and a tile that timed out, which stays 504 without a retry hint.
  Case cases[] = {
      {"Out Of Memory Error: x", false, 0, 507, R"({"error":{"code":"out_of_memory","message":"Out Of Memory Error: x"}})", ""},
      {"out of memory", true, 1, 503, R"({"error":{"code":"out_of_memory","message":"out of memory","retry_zoom":0}})", "Retry-After: 1"},
      {"out of memory", true, 15, 503, R"({"error":{"code":"out_of_memory","message":"out of memory","retry_zoom":13}})", "Retry-After: 1"},
      {"INTERRUPT Error: Interrupted!", true, 3, 504, R"({"error":{"code":"timeout","message":"INTERRUPT Error: Interrupted!"}})", ""},
  };
  for (const Case& c : cases) {
    auto r = pressure_error_reply(c.error, c.tile, c.zoom);
    ASSERT_TRUE(r) << c.error;
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(to_json_text(r->body), c.body);
    EXPECT_EQ(r->extra_line, c.extra);
  }
  // An error of another class must give no reply, which leaves the caller to send its 400.
  EXPECT_FALSE(pressure_error_reply("Catalog Error: Table x does not exist", false, 0));
}

TEST(Response, ReducedTilesAndAccept) {
  // Both sides of the limit: zoom 13 passes even when reduced, and zoom 14 passes when not
  // reduced.
  EXPECT_FALSE(reduced_tile_refusal_for(13, true));
  EXPECT_FALSE(reduced_tile_refusal_for(14, false));
  auto r = reduced_tile_refusal_for(14, true);
  ASSERT_TRUE(r);
  EXPECT_EQ(to_json_text(*r), R"({"error":{"code":"reduced","max_zoom":13,"message":"this machine has no durable volume to spill onto and serves coarse tiles only"}})");
  EXPECT_TRUE(accepts_json("text/html, application/json;q=0.1"));
  // A wildcard alone does not count as asking for JSON.
  EXPECT_FALSE(accepts_json("*/*"));
}

}  // namespace
}  // namespace vmr::data
