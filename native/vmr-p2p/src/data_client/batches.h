// NDJSON batches of operation lines, shared by peer sync and the mailbox.
//
// Operation lines are opaque here: only line boundaries are looked at. A
// text is cut at each "\n"; the "\n" and a "\r" right before it are removed;
// a line is blank when nothing is left after trimming Unicode white space.
// Batches keep the non-blank lines in order, each followed by "\n", and stay
// within a byte cap unless a single line is longer (it then forms a batch of
// its own and is never cut).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vmr::p2p {

// The cap of one batch of operations on the wire and in the mailbox.
inline constexpr size_t SYNC_BATCH_CAP = 262144;

// Number of non-blank lines.
uint64_t count_ndjson_lines(std::string_view text);

// Calls `line` with each line of `text` (endings removed, blank ones kept),
// in order.
void for_each_ndjson_line(std::string_view text, const std::function<void(std::string_view)>& line);

bool is_blank_line(std::string_view line);

// The non-blank lines regrouped into batches of at most `cap` bytes.
std::vector<std::string> split_ndjson_batches(std::string_view text, size_t cap);

// The same cut for lines that arrive one at a time: add() answers true when
// the line did not fit the current batch, which was then moved to `full`
// (the line starts the next batch). finish() hands over the last batch.
class BatchCutter {
 public:
  explicit BatchCutter(size_t cap) : cap_(cap) {}
  // `line` has no ending; blank lines are skipped.
  bool add(std::string_view line, std::string& full);
  // False when nothing is pending.
  bool finish(std::string& last);
  bool empty() const { return current_.empty(); }
  size_t pending_bytes() const { return current_.size(); }

 private:
  size_t cap_;
  std::string current_;
};

}  // namespace vmr::p2p
