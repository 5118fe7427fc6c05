// Pairing records shared by both sides, the node's hooks and the clock.
#include <chrono>

#include "pairing/pairing.h"
#include "vmr/common/encoding.h"
#include "vmr/common/files.h"
#include "vmr/common/text.h"

namespace vmr::p2p {

// Either hook may be left empty. Calling an empty std::function throws, hence the test here and in
// log.
void Pairing::emit(Json event) const {
  if (hooks_.emit_event) hooks_.emit_event(std::move(event));
}

void Pairing::log(const std::string& line) const {
  if (hooks_.log_line) hooks_.log_line(line);
}

uint64_t unix_ms_now() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  // A clock set before 1970 gives a negative count, which the cast would turn into a huge time at
  // which every offer looks expired.
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

Result<std::string> parse_role(std::string_view text) {
  if (text == "member" || text == "owner") return std::string(text);
  std::string quoted;
  write_json_string(text, quoted);
  return make_error("role must be `member` or `owner`, not " + quoted);
}

Result<std::vector<Json>> read_raw_device_list(const std::string& path) {
  VMR_ASSIGN_OR_RETURN(std::string text, read_file(path));
  if (!is_valid_utf8(text)) return make_error("stream did not contain valid UTF-8");
  std::vector<Json> rows;
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // The last line may lack its newline: substr then takes the whole tail, and the empty `rest`
    // ends the loop.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (trim_unicode_space(line).empty()) continue;
    // Tested before a row is added, so exactly DEVICE_LIST_ROW_CAP rows pass and the next
    // non-blank line fails the read. Blank lines do not count.
    if (rows.size() >= DEVICE_LIST_ROW_CAP) return make_error("device list is too long to send");
    VMR_ASSIGN_OR_RETURN(Json row, parse_json_text(line));
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace vmr::p2p
