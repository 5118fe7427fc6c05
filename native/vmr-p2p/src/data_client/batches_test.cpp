#include "data_client/batches.h"

#include <gtest/gtest.h>

namespace vmr::p2p {
namespace {

TEST(NdjsonLines, CountSkipsBlankAndUnicodeSpaceLines) {
  struct Case {
    std::string text;
    uint64_t count;
  };
  const Case cases[] = {
      {"", 0},
      {"{\"a\":1}", 1},
      {"a\n\nb\n   \n", 2},
      {"a\r\nb\r\n", 2},
      {"\t\n\xc2\xa0\n\xe3\x80\x80\r\n", 0},  // tab, no-break space, ideographic space
      {"a\r", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(count_ndjson_lines(c.text), c.count) << c.text;
}

TEST(NdjsonBatches, CutAtTheCapKeepingOrderAndLines) {
  struct Case {
    std::string text;
    size_t cap;
    std::vector<std::string> batches;
  };
  const Case cases[] = {
      {"", 10, {}},
      {"\n  \r\n", 10, {}},
      // 4 + 1 + 4 + 1 = 10 fits exactly; the third line starts a new batch.
      {"aaaa\nbbbb\ncc\n", 10, {"aaaa\nbbbb\n", "cc\n"}},
      // A line longer than the cap stands alone, uncut, between its neighbours.
      {"aa\n123456789012\nbb", 10, {"aa\n", "123456789012\n", "bb\n"}},
      // CR LF endings leave as LF; inner spaces and a lone trailing CR stay.
      {" x \r\n\r\ny\r", 100, {" x \ny\r\n"}},
  };
  for (const Case& c : cases) EXPECT_EQ(split_ndjson_batches(c.text, c.cap), c.batches) << c.text;
}

TEST(NdjsonBatches, StreamingCutterMatchesTheWholeTextCut) {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += std::string(static_cast<size_t>(i * 37 % 300), 'x') + "\n";
  std::vector<std::string> streamed;
  BatchCutter cutter(4096);
  std::string full;
  for_each_ndjson_line(text, [&](std::string_view l) {
    if (cutter.add(l, full)) streamed.push_back(full);
  });
  if (cutter.finish(full)) streamed.push_back(full);
  EXPECT_EQ(streamed, split_ndjson_batches(text, 4096));
  EXPECT_GT(streamed.size(), 10u);
}

}  // namespace
}  // namespace vmr::p2p
