/*
 * Turns what an S3 store sends back into values and messages: a whole reply through ReplyReader,
 * single XML fields by plain text search, and the error sentence for a refused request. For an
 * error the body passes through utf8_lossy, xml_field and store_text in that order, so references
 * are decoded before control characters are blanked and the length is cut.
 */
#include "s3/reply.h"

#include <algorithm>

#include "vmr/common/encoding.h"
#include "vmr/common/text.h"

namespace vmr::s3 {
namespace {

// The code point of "#123" or "#x7B" when it is a character XML allows.
std::optional<uint32_t> numeric_reference(std::string_view name) {
  if (name.size() < 2 || name[0] != '#') return std::nullopt;
  std::optional<uint64_t> v;
  if (name[1] == 'x' || name[1] == 'X') {
    std::string_view digits = name.substr(2);
    // Eight hex digits, like ten decimal ones below, fit in 64 bits, so the range check sees the
    // real value.
    if (digits.empty() || digits.size() > 8 || digits.front() == '+') return std::nullopt;
    v = parse_hex_number(digits);
  } else {
    std::string_view digits = name.substr(1);
    if (digits.size() > 10 || digits.front() == '+') return std::nullopt;
    v = parse_whole_number(digits);
  }
  // Zero, the surrogates and values past 10FFFF are refused, which makes xml_field leave "&#0;" as
  // written.
  if (!v || *v == 0 || *v > 0x10FFFF || (*v >= 0xD800 && *v <= 0xDFFF)) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

}  // namespace

std::string store_text(std::string_view text) {
  std::string out;
  size_t chars = 0;
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length of a UTF-8 sequence, so the limit counts characters and the
    // cut falls between them: "é" starts with C3 and takes 2 bytes.
    size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    len = std::min(len, text.size() - i);
    // Tested only while another character waits, so a text of exactly 200 characters gets no mark.
    if (chars == STORE_TEXT_CHARS) return out + "…";
    if (c < 0x20 || c == 0x7F) out.push_back(' ');
    else out.append(text.substr(i, len));
    ++chars;
    i += len;
  }
  return out;
}

Result<S3Reply> parse_s3_reply(std::string_view bytes) {
  ReplyReader reader;
  VMR_TRY(reader.feed(bytes));
  return reader.finish();
}

std::optional<std::string> xml_field(std::string_view text, std::string_view tag) {
  std::string open(1, '<');
  open.append(tag).push_back('>');
  std::string close("</");
  close.append(tag).push_back('>');
  size_t a = text.find(open);
  if (a == std::string_view::npos) return std::nullopt;
  a += open.size();
  size_t b = text.find(close, a);
  if (b == std::string_view::npos) return std::nullopt;
  std::string_view raw = text.substr(a, b - a);
  std::string out;
  out.reserve(raw.size());
  size_t i = 0;
  while (i < raw.size()) {
    if (raw[i] == '&') {
      size_t semi = raw.find(';', i + 1);
      // The name may have up to 11 characters, just enough for "#" and ten decimal digits.
      if (semi != std::string_view::npos && semi - i <= 12) {
        std::string_view name = raw.substr(i + 1, semi - i - 1);
        const char* named = name == "amp" ? "&" : name == "lt" ? "<" : name == "gt" ? ">"
                          : name == "quot" ? "\"" : name == "apos" ? "'" : nullptr;
        if (named) {
          out += named;
          i = semi + 1;
          continue;
        }
        if (auto cp = numeric_reference(name)) {
          append_utf8(*cp, out);
          i = semi + 1;
          continue;
        }
      }
    }
    // An "&" that opens no known reference is copied alone, and the scan goes on right behind it.
    out.push_back(raw[i++]);
  }
  return out;
}

std::string s3_error_from_reply(uint16_t status, std::string_view body, std::string_view amz_date) {
  std::string text = utf8_lossy(body);
  auto code = xml_field(text, "Code");
  auto message = xml_field(text, "Message");
  // Empty tags count as absent; one filled field is enough for the long form.
  bool named = (code && !code->empty()) || (message && !message->empty());
  if (!named) return "the object store answered " + std::to_string(status);
  std::string out = "the object store answered " + std::to_string(status) + " " + store_text(code.value_or("")) +
                    ": " + store_text(message.value_or(""));
  if (code && *code == "RequestTimeTooSkewed" && !amz_date.empty())
    out += "; this machine's clock reads " + std::string(amz_date);
  return out;
}

}  // namespace vmr::s3
