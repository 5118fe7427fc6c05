/*
 * Pins down the edge cases of target reading with literal inputs: empty and encoded path segments,
 * query decoding with its fallbacks, and the shapes of tile path that must give none. The tests
 * are independent of each other and need no server.
 */
#include "http/target.h"

#include <gtest/gtest.h>

namespace vmr::data {
namespace {

using V = std::vector<std::string>;

TEST(Target, Segments) {
  EXPECT_EQ(path_segments("/ns/"), V{"ns"});
  EXPECT_EQ(path_segments("//ns"), V{"ns"});
  EXPECT_EQ(path_segments("/ns?x=/a/b"), V{"ns"});
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(path_segments("/a%2Fb/c#/d"), (V{"a%2Fb", "c"}));
  EXPECT_EQ(path_segments(""), V{});
  EXPECT_EQ(collect_nonempty_pieces("a,,b,", ','), (V{"a", "b"}));
}

TEST(Target, QueryParam) {
  // Each row is target, name and expected value; nullopt (no usable value) is distinct from ""
  // (present but empty).
  struct Case { const char* target; const char* name; std::optional<std::string> want; } cases[] = {
      {"/x?since=a%2Bb+c", "since", "a+b c"},
      {"/x?since=%zz", "since", "%zz"},
      {"/x?since=%4", "since", "%4"},
      {"/x?since=%+4", "since", "\x04"},
      {"/x?since=%C3%A9", "since", "\xC3\xA9"},
      {"/x?since=%ff", "since", std::nullopt},      // decoded bytes are not UTF-8
      {"/x?since=%a\xC3\xA9", "since", std::nullopt},  // the pair after '%' is not UTF-8
      {"/x?follow=0&follow=1", "follow", "0"},
      {"/x?follow&follow=1", "follow", "1"},
      {"/x?sincex=1&since=2", "since", "2"},
      {"/x?a=1?since=2", "since", std::nullopt},
      {"/x?since=2#frag", "since", "2"},
      {"/x?since=", "since", ""},
      {"/x", "since", std::nullopt},
      {"/x?since=%ff&since=ok", "since", std::nullopt},  // no second look after a failed decode
  };
  for (const Case& c : cases) EXPECT_EQ(query_param(c.target, c.name), c.want) << c.target;
}

TEST(Target, TilePath) {
  auto p = parse_tile_path({"roads", "+3", "4", "5.mvt"});
  // Stops the test here when there is no value, since the next line dereferences p.
  ASSERT_TRUE(p);
  EXPECT_EQ(to_json_text(*p), R"({"binary":true,"layer":"roads","x":4,"y":5,"z":3})");
  for (V bad : {V{"roads", "3", "4", "5.png"}, V{"roads", "3", "4", ".mvt"}, V{"roads", "3", "4"},
                V{"roads", "-3", "4", "5.mvt"}, V{"roads", "3", "4", "5.mvt", "x"},
                V{"roads", "3", "99999999999999999999", "5.mvt"}, V{"roads", "+", "4", "5.mvt"}}) {
    // Even the shortest bad path has three segments, so bad[1] and bad[2] exist for the message.
    EXPECT_FALSE(parse_tile_path(bad)) << bad[1] << "/" << bad[2] << "/" << bad.back();
  }
}

}  // namespace
}  // namespace vmr::data
