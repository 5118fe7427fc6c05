// Fuzz harness for the request reader: feeds arbitrary bytes through the head
// collector, the head parser, the Content-Length rule and the target readers,
// as a connection would. The head collector must come to the same head and
// step whether the bytes arrive at once or one at a time.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vmr/common/http_request.h"
#include "http/target.h"

namespace {

// The first request's head collected from one byte at a time: the same step
// and bytes as from the whole input.
void check_byte_by_byte(std::string_view input) {
  vmr::HeadCollector whole;
  size_t taken = 0;
  vmr::HeadCollector::Step step = whole.push(input, taken);
  vmr::HeadCollector bytewise;
  vmr::HeadCollector::Step last = vmr::HeadCollector::Step::NeedMore;
  size_t used = 0;
  while (used < input.size() && last == vmr::HeadCollector::Step::NeedMore) last = bytewise.push(input[used++]);
  if (last != step || bytewise.bytes() != whole.bytes()) __builtin_trap();
  if (step == vmr::HeadCollector::Step::Complete && used != taken) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vmr;
  using namespace vmr::data;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  check_byte_by_byte(input);
  size_t pos = 0;
  // Several pipelined requests may share one input.
  while (pos < input.size()) {
    HeadCollector head;
    size_t taken = 0;
    HeadCollector::Step step = head.push(input.substr(pos), taken);
    pos += taken;
    if (step != HeadCollector::Step::Complete) break;
    HttpRequest req = parse_request_head(head.bytes());
    if (req.content_length > kMaxBodyBytes) break;
    size_t body = static_cast<size_t>(req.content_length);
    if (body > input.size() - pos) break;
    pos += body;
    std::vector<std::string> seg = path_segments(req.target);
    (void)query_param(req.target, "since");
    (void)query_param(req.target, "follow");
    if (seg.size() >= 3) (void)parse_tile_path(std::vector<std::string>(seg.begin() + 3, seg.end()));
  }
  return 0;
}
