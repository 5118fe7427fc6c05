// libFuzzer target for the request reader: feeds arbitrary bytes through the
// head collector, the head parser, the Content-Length rule and the target
// readers, as a connection would.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vmr/common/http_request.h"
#include "http/target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vmr;
  using namespace vmr::data;
  std::string_view input(reinterpret_cast<const char*>(data), size);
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
