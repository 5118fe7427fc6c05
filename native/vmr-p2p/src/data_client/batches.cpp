/*
 * Cuts NDJSON text into lines and regroups the non-blank ones into size-capped batches. Counting
 * and splitting both go through for_each_ndjson_line, so they agree on what a line is, and the
 * whole-text split feeds the same BatchCutter that streaming callers use.
 */
#include "data_client/batches.h"

#include "vmr/common/text.h"

namespace vmr::p2p {

void for_each_ndjson_line(std::string_view text, const std::function<void(std::string_view)>& line) {
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      line(text.substr(start));  // a trailing "\r" without "\n" stays
      return;
    }
    std::string_view l = text.substr(start, nl - start);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    line(l);
    start = nl + 1;
  }
}

bool is_blank_line(std::string_view line) { return vmr::trim_unicode_space(line).empty(); }

uint64_t count_ndjson_lines(std::string_view text) {
  uint64_t n = 0;
  for_each_ndjson_line(text, [&](std::string_view l) {
    if (!is_blank_line(l)) ++n;
  });
  return n;
}

bool BatchCutter::add(std::string_view line, std::string& full) {
  if (is_blank_line(line)) return false;
  bool flushed = false;
  // The 1 is the added line feed. With cap 10 and 5 bytes pending, a 4-byte line makes 10 and
  // stays; a 5-byte line flushes first. An empty batch takes a line of any length.
  if (!current_.empty() && current_.size() + line.size() + 1 > cap_) {
    full = std::move(current_);
    // A moved-from string has unspecified content, so it is cleared before reuse.
    current_.clear();
    flushed = true;
  }
  current_.append(line);
  current_.push_back('\n');
  return flushed;
}

bool BatchCutter::finish(std::string& last) {
  if (current_.empty()) return false;
  last = std::move(current_);
  current_.clear();
  return true;
}

std::vector<std::string> split_ndjson_batches(std::string_view text, size_t cap) {
  std::vector<std::string> batches;
  BatchCutter cutter(cap);
  std::string full;
  for_each_ndjson_line(text, [&](std::string_view l) {
    if (cutter.add(l, full)) batches.push_back(std::move(full));
  });
  if (cutter.finish(full)) batches.push_back(std::move(full));
  return batches;
}

}  // namespace vmr::p2p
