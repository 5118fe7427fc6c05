/*
 * Turns Arrow data into the replies a query gives: JSON rows, an Arrow IPC stream, and readable
 * column types. stream_arrow_batches drives a DuckDB result chunk by chunk, calling the sink's
 * begin with the schema, add for each converted batch and finish after the last; the sinks hand
 * the batches to JsonRowsWriter or IpcStreamWriter. Both writers keep a pointer to the schema
 * given to begin, so it must outlive the writes. JSON has two paths, a Json tree (value_at) and
 * direct text (write_value_at), which have to agree on key order, duplicates and NULLs.
 */
#include "output/query_output.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "output/arrow_format.h"
#include "output/flatbuf.h"
#include "engine/rows.h"
#include "limits/limits.h"
#include "vmr/common/encoding.h"

namespace vmr::data {

using arrow::Format;
using arrow::Kind;

// ---- type display -------------------------------------------------------------

namespace {

std::string field_text(const ArrowSchema& f);

// The child's name is shown only when it differs from "item": a nullable Int32 child named item
// gives "Int32", a non-null one named x gives "non-null Int32, field: 'x'".
std::string element_text(const ArrowSchema& child) {
  std::string t;
  if (!(child.flags & ARROW_FLAG_NULLABLE)) t += "non-null ";
  t += arrow_type_display(child);
  std::string name = child.name ? child.name : "";
  if (name != "item") t += ", field: '" + name + "'";
  return t;
}

std::string field_text(const ArrowSchema& f) {
  std::string t = "\"";
  t += f.name ? f.name : "";
  t += "\": ";
  if (!(f.flags & ARROW_FLAG_NULLABLE)) t += "non-null ";
  t += arrow_type_display(f);
  return t;
}

// `f` must be the parsed form of s.format. For a dictionary-encoded field that is the index type,
// so arrow_type_display adds the value type around it. Nested kinds recurse through the children
// of `s`, while the rest need only `f`: precision 10 and scale 2 in 128 bits give "Decimal128(10,
// 2)".
std::string display_of(const Format& f, const ArrowSchema& s) {
  switch (f.kind) {
    case Kind::Null: return "Null";
    case Kind::Bool: return "Boolean";
    case Kind::Int: return std::string(f.is_signed ? "Int" : "UInt") + std::to_string(f.bit_width);
    case Kind::Float: return "Float" + std::to_string(f.bit_width);
    case Kind::Decimal:
      return "Decimal" + std::to_string(f.bit_width) + "(" + std::to_string(f.precision) + ", " +
             std::to_string(f.scale) + ")";
    case Kind::Utf8: return "Utf8";
    case Kind::LargeUtf8: return "LargeUtf8";
    case Kind::Binary: return "Binary";
    case Kind::LargeBinary: return "LargeBinary";
    case Kind::FixedBinary: return "FixedSizeBinary(" + std::to_string(f.fixed_size) + ")";
    case Kind::Date32: return "Date32";
    case Kind::Date64: return "Date64";
    case Kind::Time32: return std::string("Time32(") + arrow::unit_text(f.unit) + ")";
    case Kind::Time64: return std::string("Time64(") + arrow::unit_text(f.unit) + ")";
    case Kind::Timestamp:
      if (f.timezone.empty()) return std::string("Timestamp(") + arrow::unit_text(f.unit) + ")";
      return std::string("Timestamp(") + arrow::unit_text(f.unit) + ", \"" + f.timezone + "\")";
    case Kind::Duration: return std::string("Duration(") + arrow::unit_text(f.unit) + ")";
    case Kind::IntervalYM: return "Interval(YearMonth)";
    case Kind::IntervalDT: return "Interval(DayTime)";
    case Kind::IntervalMDN: return "Interval(MonthDayNano)";
    case Kind::List:
    case Kind::LargeList: {
      std::string e = s.n_children > 0 ? element_text(*s.children[0]) : "";
      return std::string(f.kind == Kind::List ? "List(" : "LargeList(") + e + ")";
    }
    case Kind::FixedList: {
      std::string e = s.n_children > 0 ? element_text(*s.children[0]) : "";
      return "FixedSizeList(" + std::to_string(f.fixed_size) + " x " + e + ")";
    }
    case Kind::Struct: {
      std::string t = "Struct(";
      for (int64_t i = 0; i < s.n_children; ++i) {
        if (i) t += ", ";
        t += field_text(*s.children[i]);
      }
      return t + ")";
    }
    case Kind::Map: {
      std::string e = s.n_children > 0 ? field_text(*s.children[0]) : "";
      return "Map(" + e + ((s.flags & ARROW_FLAG_MAP_KEYS_SORTED) ? ", sorted)" : ", unsorted)");
    }
    case Kind::SparseUnion:
    case Kind::DenseUnion: {
      std::string t = "Union(";
      for (int64_t i = 0; i < s.n_children; ++i) {
        if (i) t += ", ";
        t += field_text(*s.children[i]);
      }
      return t + (f.kind == Kind::SparseUnion ? ", Sparse)" : ", Dense)");
    }
    // A kind without a case above is shown as its raw format string, so the reader still gets
    // something to go by.
    default: return f.raw;
  }
}

}  // namespace

// In the Arrow C data interface a dictionary field's own format describes the indices and
// `dictionary` describes the values, so Int32 indices over strings give "Dictionary(Int32, Utf8)".
std::string arrow_type_display(const ArrowSchema& field) {
  Format f = arrow::parse_format(field.format);
  if (field.dictionary) {
    return "Dictionary(" + display_of(f, field) + ", " + arrow_type_display(*field.dictionary) + ")";
  }
  return display_of(f, field);
}

// Only top-level columns get a descriptor; whatever is nested below them is folded into the type
// string. A column without a name is listed with an empty one.
Json column_descriptors(const ArrowSchema& schema) {
  Json out = Json::array();
  for (int64_t i = 0; i < schema.n_children; ++i) {
    Json d = Json::object();
    d.set("name", schema.children[i]->name ? schema.children[i]->name : "");
    d.set("type", arrow_type_display(*schema.children[i]));
    out.push_back(std::move(d));
  }
  return out;
}

// ---- JSON rows ------------------------------------------------------------------

namespace {

const char* kJsonError = "Json error: ";

// __extension__ keeps GCC and Clang from warning about the non-standard 128-bit type in pedantic
// builds.
__extension__ typedef __int128 i128;
__extension__ typedef unsigned __int128 u128;

// Converts days since 1970-01-01 to a Gregorian date by counting years from 1 March, which puts
// the leap day at the end of a year. For z = 0 the shifted value 719468 gives era 4, doe 135080,
// yoe 369, doy 306 and mp 10, which is 1 January 1970.
void civil_from_days(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  // Division truncates toward zero, so negative values are moved down first to get a floor: z = -1
  // gives era -1 and doe 146096. Without this, doe would be negative before its cast to unsigned.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, so 10 and 11 are January and February. Those belong to the next
  // calendar year, which is why the year goes up by one when the month is at most 2.
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = yy + (*m <= 2);
}

std::string date_text(int64_t days) {
  int64_t y;
  unsigned m, d;
  civil_from_days(days, &y, &m, &d);
  char buf[48];
  // Years of up to four digits are zero-padded; others carry a sign, so 10000 prints as "+10000"
  // and -1 as "-0001".
  if (y >= 0 && y <= 9999) std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", static_cast<long long>(y), m, d);
  else std::snprintf(buf, sizeof buf, "%+05lld-%02u-%02u", static_cast<long long>(y), m, d);
  return buf;
}

// Expects 0 to 999999999 and picks the shortest of three, six or nine digits that loses nothing:
// 500000000 gives ".500", 1000 gives ".000001" and 1500 gives ".000001500". Zero gives no fraction
// and no point.
std::string fraction_text(int64_t nanos) {
  if (nanos == 0) return "";
  char buf[32];
  if (nanos % 1000000 == 0) std::snprintf(buf, sizeof buf, ".%03lld", static_cast<long long>(nanos / 1000000));
  else if (nanos % 1000 == 0) std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(nanos / 1000));
  else std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(nanos));
  return buf;
}

// Expects a non-negative count; hours are not wrapped at 24. 45296500000000 is 45296 seconds and
// half a second, so it gives "12:34:56.500".
std::string time_of_day_text(int64_t nanos_of_day) {
  int64_t secs = nanos_of_day / 1000000000;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", static_cast<long long>(secs / 3600),
                static_cast<long long>((secs / 60) % 60), static_cast<long long>(secs % 60));
  return buf + fraction_text(nanos_of_day % 1000000000);
}

// Each result divides 1000000000 evenly, which lets callers scale to nanoseconds with 1000000000 /
// per and lose nothing.
int64_t unit_per_second(arrow::Unit u) {
  switch (u) {
    case arrow::Unit::Second: return 1;
    case arrow::Unit::Milli: return 1000;
    case arrow::Unit::Micro: return 1000000;
    default: return 1000000000;
  }
}

// Offset in seconds of a fixed-offset zone ("+02:00", "-0530"), 0 for UTC
// names; none for a named zone we cannot resolve.
std::optional<int64_t> zone_offset(const std::string& tz) {
  if (tz == "UTC" || tz == "Etc/UTC" || tz == "Z" || tz == "GMT" || tz == "Etc/GMT" || tz == "utc") return 0;
  if (tz.size() >= 5 && (tz[0] == '+' || tz[0] == '-')) {
    int h = 0, m = 0;
    // The colon form is tried first. For "-0530" it stops after 05, so the second pattern reads 5
    // and 30, making 19800 seconds. The sign is skipped here and applied to the whole sum, so the
    // minutes follow it too.
    if (std::sscanf(tz.c_str() + 1, "%2d:%2d", &h, &m) == 2 || std::sscanf(tz.c_str() + 1, "%2d%2d", &h, &m) == 2) {
      int64_t off = h * 3600 + m * 60;
      return tz[0] == '-' ? -off : off;
    }
  }
  return std::nullopt;
}

// The zone the C library's local time follows, by name: $TZ (its leading
// ':' dropped), else the part of /etc/localtime's link target after
// "zoneinfo/". The engine's default time zone is this same zone, and a
// client cannot set another one, so a named zone in a result is this one.
const std::string& local_zone_name() {
  // Worked out once, at the first call; a later change of TZ or of the link is not noticed.
  static const std::string name = [] {
    if (const char* tz = std::getenv("TZ"); tz && *tz) return std::string(tz[0] == ':' ? tz + 1 : tz);
    char target[4096];
    ssize_t n = ::readlink("/etc/localtime", target, sizeof target - 1);
    if (n <= 0) return std::string();
    // readlink does not terminate its result, so the string is built from the returned length.
    std::string link(target, static_cast<size_t>(n));
    size_t at = link.find("zoneinfo/");
    // 9 is the length of "zoneinfo/": "/usr/share/zoneinfo/Europe/Paris" gives "Europe/Paris".
    return at == std::string::npos ? std::string() : link.substr(at + 9);
  }();
  return name;
}

// The offset of `tz` at the instant `secs` (UTC seconds): fixed offsets and
// UTC names directly, the local zone from the zone database; none otherwise.
std::optional<int64_t> zone_offset_at(const std::string& tz, int64_t secs) {
  if (auto fixed = zone_offset(tz)) return fixed;
  // localtime_r knows only the process's own zone, so another name has no answer here. The empty
  // check matters because local_zone_name() is itself empty when the zone cannot be found, and the
  // two would then compare equal.
  if (tz.empty() || tz != local_zone_name()) return std::nullopt;
  time_t t = static_cast<time_t>(secs);
  struct tm tm {};
  if (!localtime_r(&t, &tm)) return std::nullopt;
  return static_cast<int64_t>(tm.tm_gmtoff);
}

// Splits the value into whole seconds and nanoseconds, moves the seconds to the zone's local time
// and appends the offset used. A timestamp without a zone gets no offset text. With -1500
// milliseconds, secs becomes -2 and nanos 500000000, which prints as "1969-12-31T23:59:58.500".
std::string timestamp_text(int64_t v, const Format& f) {
  int64_t per = unit_per_second(f.unit);
  int64_t secs = v / per;
  int64_t rem = v % per;
  // Makes the division round down, so that the fraction is non-negative, as fraction_text needs
  // for times before 1970.
  if (rem < 0) {
    rem += per;
    secs -= 1;
  }
  int64_t nanos = rem * (1000000000 / per);
  int64_t offset = 0;
  std::string designator;
  if (!f.timezone.empty()) {
    // The lookup takes the UTC seconds, before the offset is added below, since a zone's daylight
    // saving depends on the instant. A zone that yields no offset is written in UTC with "+00:00".
    offset = zone_offset_at(f.timezone, secs).value_or(0);
    char buf[32];
    int64_t a = offset < 0 ? -offset : offset;
    std::snprintf(buf, sizeof buf, "%c%02lld:%02lld", offset < 0 ? '-' : '+', static_cast<long long>(a / 3600),
                  static_cast<long long>((a / 60) % 60));
    designator = buf;
  }
  secs += offset;
  int64_t days = secs / 86400;
  int64_t sod = secs % 86400;
  // The same rounding down for days: -2 seconds is day -1 at second 86398.
  if (sod < 0) {
    sod += 86400;
    days -= 1;
  }
  return date_text(days) + "T" + time_of_day_text(sod * 1000000000 + nanos) + designator;
}

// Whole seconds are not split into minutes or hours: 90500 milliseconds give "PT90.500S", and the
// negative of it "-PT90.500S".
std::string duration_text(int64_t v, arrow::Unit u) {
  int64_t per = unit_per_second(u);
  bool neg = v < 0;
  // Negating the smallest int64_t would overflow, so the value is raised by one before the
  // negation and the one is added back in unsigned arithmetic.
  uint64_t a = neg ? static_cast<uint64_t>(-(v + 1)) + 1 : static_cast<uint64_t>(v);
  std::string s = neg ? "-PT" : "PT";
  s += std::to_string(a / static_cast<uint64_t>(per));
  std::string frac = fraction_text(static_cast<int64_t>(a % static_cast<uint64_t>(per)) * (1000000000 / per));
  return s + frac + "S";
}

// The time part of an interval, "T<seconds>S", with the seconds' own sign as
// the day and month parts carry theirs: -1 day -1 second is "P0M-1DT-1S".
std::string interval_time_text(int64_t v, arrow::Unit u) {
  std::string d = duration_text(v, u);  // "PT…S" or "-PT…S"
  // substr(3) drops "-PT" and the sign is put after the T, so "-PT1S" becomes "T-1S"; otherwise
  // only the P goes, and "PT1S" becomes "T1S".
  return d[0] == '-' ? "T-" + d.substr(3) : d.substr(1);
}

// Collects digits from the lowest up, as std::to_string has no 128-bit overload. Zero returns
// early because the loop would leave an empty string. The negation avoids overflow in the same way
// as in duration_text.
std::string i128_text(i128 v) {
  if (v == 0) return "0";
  bool neg = v < 0;
  u128 a = neg ? static_cast<u128>(-(v + 1)) + 1 : static_cast<u128>(v);
  std::string s;
  while (a) {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(a % 10)));
    a /= 10;
  }
  return neg ? "-" + s : s;
}

// Text without a point or exponent stays an exact integer while it fits 64 bits: signed when it
// starts with a minus, else unsigned, so 18446744073709551615 is still exact. A larger integer
// falls through to a double and may be rounded.
Json number_from_text(const std::string& text) {
  bool integral = text.find_first_of(".eE") == std::string::npos;
  if (integral) {
    if (text[0] == '-') {
      int64_t v;
      auto r = std::from_chars(text.data(), text.data() + text.size(), v);
      // from_chars reports overflow through ec, and ptr shows whether the whole text was read;
      // both must hold before the integer is used.
      if (r.ec == std::errc() && r.ptr == text.data() + text.size()) return Json(static_cast<long long>(v));
    } else {
      uint64_t v;
      auto r = std::from_chars(text.data(), text.data() + text.size(), v);
      if (r.ec == std::errc() && r.ptr == text.data() + text.size()) return Json(static_cast<unsigned long long>(v));
    }
  }
  return Json(std::strtod(text.c_str(), nullptr));
}

// Places the point `scale` digits from the right: -1234 with scale 2 gives "-12.34". With scale 0
// there is no point, which lets number_from_text keep the value as an integer.
std::string decimal_text(i128 v, int scale) {
  std::string digits = i128_text(v);
  if (scale <= 0) return digits;
  // The sign is set aside so that padding zeros go between it and the digits. Padding runs until
  // there is one digit more than the scale: 5 with scale 3 becomes "0005" and then "0.005".
  bool neg = digits[0] == '-';
  if (neg) digits.erase(0, 1);
  while (static_cast<int>(digits.size()) <= scale) digits.insert(digits.begin(), '0');
  digits.insert(digits.end() - scale, '.');
  return neg ? "-" + digits : digits;
}

// Decodes an IEEE 754 half: one sign bit, five exponent bits, ten fraction bits. Exponent 0 means
// a subnormal, fraction times 2^-24; 31 means infinity or NaN; otherwise the hidden bit is added
// as 1024. 0x3C00 has exponent 15 and fraction 0, so 1024 * 2^-10 = 1.
double half_to_double(uint16_t h) {
  int e = (h >> 10) & 0x1f;
  int m = h & 0x3ff;
  double v;
  if (e == 0) v = std::ldexp(m, -24);
  else if (e == 31) v = m ? NAN : INFINITY;
  else v = std::ldexp(m + 1024, e - 25);
  return (h & 0x8000) ? -v : v;
}

// JSON has no NaN or infinity, so those become null.
Json float_json(double d) {
  if (!std::isfinite(d)) return Json();
  return Json(d);
}

// Walks the whole schema before any value is converted, because the value functions cannot report
// an error: scalar_at gives null for a kind it does not know. A dictionary field is judged by its
// values, not by its indices.
Status check_json_encodable(const ArrowSchema& s) {
  Format f = arrow::parse_format(s.format);
  if (s.dictionary) return check_json_encodable(*s.dictionary);
  if (f.kind == Kind::Unsupported || f.kind == Kind::SparseUnion || f.kind == Kind::DenseUnion) {
    return make_error(std::string(kJsonError) + "Unsupported data type for JSON encoding: " + arrow_type_display(s));
  }
  // A map's single child is the entries struct, whose first child is the key. Dictionary-encoded
  // keys are refused as well, since write_map_at reads key bytes directly with bytes_at.
  if (f.kind == Kind::Map && s.n_children > 0 && s.children[0]->n_children > 0) {
    const ArrowSchema& key = *s.children[0]->children[0];
    Format kf = arrow::parse_format(key.format);
    if (key.dictionary || (kf.kind != Kind::Utf8 && kf.kind != Kind::LargeUtf8)) {
      return make_error(std::string(kJsonError) + "Only UTF8 keys supported by JSON MapArray Writer: got " +
                        arrow_type_display(key));
    }
  }
  for (int64_t i = 0; i < s.n_children; ++i) VMR_TRY(check_json_encodable(*s.children[i]));
  return Status();
}

// Reads element i of a buffer, adding the array's offset, so callers pass positions relative to
// the array. T has to match the width of the format; nothing here checks the type or the bounds.
template <class T>
T at(const ArrowArray& a, int buffer, int64_t i) {
  return static_cast<const T*>(a.buffers[buffer])[i + a.offset];
}

int64_t dict_index(const Format& f, const ArrowArray& a, int64_t i) {
  switch (f.bit_width) {
    case 8: return f.is_signed ? at<int8_t>(a, 1, i) : at<uint8_t>(a, 1, i);
    case 16: return f.is_signed ? at<int16_t>(a, 1, i) : at<uint16_t>(a, 1, i);
    case 32: return f.is_signed ? at<int32_t>(a, 1, i) : at<uint32_t>(a, 1, i);
    // One read serves both signs at 64 bits, since casting to int64_t gives a signed index back
    // unchanged.
    default: return static_cast<int64_t>(at<uint64_t>(a, 1, i));
  }
}

// The bytes of one Utf8/Binary (or large) value.
std::string_view bytes_at(const Format& f, const ArrowArray& a, int64_t i) {
  // The array's offset applies to the offsets buffer only; the offsets themselves count from the
  // start of the data. Value i runs from entry i to entry i + 1, so the buffer holds one entry
  // more than there are values. The view borrows the array's memory.
  const char* data = static_cast<const char*>(a.buffers[2]);
  if (f.kind == Kind::LargeUtf8 || f.kind == Kind::LargeBinary) {
    int64_t b = at<int64_t>(a, 1, i), e = at<int64_t>(a, 1, i + 1);
    return std::string_view(data + b, static_cast<size_t>(e - b));
  }
  int32_t b = at<int32_t>(a, 1, i), e = at<int32_t>(a, 1, i + 1);
  return std::string_view(data + b, static_cast<size_t>(e - b));
}

// The schema parsed once: formats are read per field, not per value.
struct FieldInfo {
  // The fields of a struct (or the columns of a row) sharing one name, in
  // ascending byte order of the names as a Json object lists them; `key` is
  // the name already written as a JSON key ("name":).
  struct KeyGroup {
    std::string key;
    std::vector<size_t> fields;
  };
  const ArrowSchema* schema;
  Format format;
  std::string name;
  std::vector<FieldInfo> children;
  // Set only for a dictionary-encoded field, whose `format` is then the index type. It is a
  // pointer because a type cannot hold itself by value.
  std::unique_ptr<FieldInfo> dictionary;
  std::vector<KeyGroup> keys;  // Struct only
  // An Arrow null-type array has no buffers, so callers test this before asking for validity or a
  // value.
  bool null_kind() const { return format.kind == Kind::Null && !dictionary; }
};

// Mirrors the schema tree and keeps pointers into it, so the schema has to outlive the result. Key
// groups are made only where the format is a struct; the row schema is one too, and
// write_struct_at lists columns from those groups alone.
FieldInfo field_info(const ArrowSchema& s) {
  FieldInfo f;
  f.schema = &s;
  f.format = arrow::parse_format(s.format);
  f.name = s.name ? s.name : "";
  for (int64_t i = 0; i < s.n_children; ++i) f.children.push_back(field_info(*s.children[i]));
  if (s.dictionary) f.dictionary = std::make_unique<FieldInfo>(field_info(*s.dictionary));
  if (f.format.kind == Kind::Struct && !f.dictionary) {
    std::map<std::string, std::vector<size_t>> by_name;  // the order Json::Object keeps
    // Positions are added in ascending order, which write_struct_at relies on when it walks a
    // group backwards to find the last field.
    for (size_t c = 0; c < f.children.size(); ++c) by_name[f.children[c].name].push_back(c);
    for (auto& [name, fields] : by_name) {
      FieldInfo::KeyGroup g;
      // The name is escaped once here rather than again for each row.
      write_json_string(name, g.key);
      g.key.push_back(':');
      g.fields = std::move(fields);
      f.keys.push_back(std::move(g));
    }
  }
  return f;
}

// ---- one value as a Json tree

// A value of a kind that holds no other values.
Json scalar_at(const Format& f, const ArrowArray& a, int64_t i) {
  // Does not look at validity: for a NULL slot it would convert whatever bytes lie there. Callers
  // test is_valid first, except for map keys, which Arrow does not allow to be NULL.
  switch (f.kind) {
    case Kind::Null: return Json();
    case Kind::Bool: {
      // Booleans are packed eight to a byte, lowest bit first: position 10 is bit 2 of byte 1. The
      // offset therefore has to be added before splitting into byte and bit.
      int64_t j = i + a.offset;
      return Json(((static_cast<const uint8_t*>(a.buffers[1])[j >> 3] >> (j & 7)) & 1) != 0);
    }
    case Kind::Int:
      switch (f.bit_width) {
        case 8: return f.is_signed ? Json(static_cast<long long>(at<int8_t>(a, 1, i))) : Json(static_cast<unsigned long long>(at<uint8_t>(a, 1, i)));
        case 16: return f.is_signed ? Json(static_cast<long long>(at<int16_t>(a, 1, i))) : Json(static_cast<unsigned long long>(at<uint16_t>(a, 1, i)));
        case 32: return f.is_signed ? Json(static_cast<long long>(at<int32_t>(a, 1, i))) : Json(static_cast<unsigned long long>(at<uint32_t>(a, 1, i)));
        default: return f.is_signed ? Json(static_cast<long long>(at<int64_t>(a, 1, i))) : Json(static_cast<unsigned long long>(at<uint64_t>(a, 1, i)));
      }
    case Kind::Float:
      if (f.bit_width == 16) return float_json(half_to_double(at<uint16_t>(a, 1, i)));
      if (f.bit_width == 32) {
        float v = at<float>(a, 1, i);
        // Tested before the conversion, as to_chars would write "inf" or "nan", which strtod would
        // read back as a number that is not finite.
        if (!std::isfinite(v)) return Json();
        // The writer prints a float in its own shortest form; reading that
        // text back gives the double.
        char buf[64];
        // A float 0.1 becomes "0.1" and then the double 0.1, where a direct cast would give
        // 0.10000000149011612. to_chars does not terminate its output, hence the zero written at
        // r.ptr for strtod.
        auto r = std::to_chars(buf, buf + sizeof buf, v);
        *r.ptr = 0;
        return Json(std::strtod(buf, nullptr));
      }
      return float_json(at<double>(a, 1, i));
    case Kind::Decimal: {
      i128 v = 0;
      // The width comes from the format, so the position is computed in bytes here instead of
      // through at<T>.
      const uint8_t* p = static_cast<const uint8_t*>(a.buffers[1]) + (i + a.offset) * (f.bit_width / 8);
      // Narrow values are read into a signed type of their own width first, so that assigning to
      // the 128-bit value extends the sign.
      if (f.bit_width == 32) { int32_t x; std::memcpy(&x, p, 4); v = x; }
      else if (f.bit_width == 64) { int64_t x; std::memcpy(&x, p, 8); v = x; }
      else if (f.bit_width == 128) std::memcpy(&v, p, 16);
      else {
        // 256-bit: the low 128 bits carry every value the engine produces.
        std::memcpy(&v, p, 16);
      }
      // An unscaled 12345 with scale 2 becomes "123.45" and then a double; with scale 0 it stays
      // an exact integer when it fits 64 bits.
      std::string text = decimal_text(v, f.scale);
      return number_from_text(text);
    }
    case Kind::Utf8:
    case Kind::LargeUtf8: return Json(bytes_at(f, a, i));
    case Kind::Binary:
    // JSON text cannot carry arbitrary bytes, so binary values are written as hex.
    case Kind::LargeBinary: return Json(hex_encode(bytes_at(f, a, i)));
    case Kind::FixedBinary: {
      // Fixed-size values have no offsets buffer; the position is simply the element index times
      // the size.
      std::string_view v(static_cast<const char*>(a.buffers[1]) + (i + a.offset) * f.fixed_size,
                         static_cast<size_t>(f.fixed_size));
      return Json(hex_encode(v));
    }
    case Kind::Date32: return Json(date_text(at<int32_t>(a, 1, i)));
    case Kind::Date64: {
      int64_t ms = at<int64_t>(a, 1, i);
      // Rounds down to a day: -1 millisecond gives 0 - 1 = -1, which is 1969-12-31.
      int64_t days = ms / 86400000 - ((ms % 86400000) < 0 ? 1 : 0);
      return Json(date_text(days));
    }
    // unit_per_second returns int64_t, so the product is computed in 64 bits; a late time in
    // nanoseconds would not fit 32.
    case Kind::Time32: return Json(time_of_day_text(at<int32_t>(a, 1, i) * (1000000000 / unit_per_second(f.unit))));
    case Kind::Time64: return Json(time_of_day_text(at<int64_t>(a, 1, i) * (1000000000 / unit_per_second(f.unit))));
    case Kind::Timestamp: return Json(timestamp_text(at<int64_t>(a, 1, i), f));
    case Kind::Duration: return Json(duration_text(at<int64_t>(a, 1, i), f.unit));
    case Kind::IntervalYM: return Json("P" + std::to_string(at<int32_t>(a, 1, i)) + "M");
    case Kind::IntervalDT: {
      int32_t d = at<int32_t>(a, 1, 2 * i), ms = at<int32_t>(a, 1, 2 * i + 1);
      return Json("P" + std::to_string(d) + "D" + interval_time_text(ms, arrow::Unit::Milli));
    }
    case Kind::IntervalMDN: {
      // One value is 16 bytes: months and days as 32-bit integers, then nanoseconds as 64-bit. 1
      // month, 2 days and 3 seconds give "P1M2DT3S". The three parts are never folded into each
      // other, since a month has no fixed number of days.
      const uint8_t* p = static_cast<const uint8_t*>(a.buffers[1]) + (i + a.offset) * 16;
      int32_t months, days;
      int64_t nanos;
      std::memcpy(&months, p, 4);
      std::memcpy(&days, p + 4, 4);
      std::memcpy(&nanos, p + 8, 8);
      return Json("P" + std::to_string(months) + "M" + std::to_string(days) + "D" +
                  interval_time_text(nanos, arrow::Unit::Nano));
    }
    default: return Json();
  }
}

// Declared early because values nest: value_at calls struct_into and list_values, which call it
// back for each child.
Json value_at(const FieldInfo& s, const ArrowArray& a, int64_t i);

// Fills both whole rows and nested structs. Skipping NULL before the call to set also means that a
// NULL field does not overwrite an earlier value of the same name.
void struct_into(const FieldInfo& s, const ArrowArray& a, int64_t i, Json& obj) {
  for (size_t c = 0; c < s.children.size(); ++c) {
    const FieldInfo& cs = s.children[c];
    const ArrowArray& ca = *a.children[c];
    if (cs.null_kind() || !arrow::is_valid(ca, i)) continue;
    obj.set(cs.name, value_at(cs, ca, i));
  }
}

// `from` and `to` are positions in the child array, not rows. A NULL element is kept as null,
// unlike a NULL struct field, because dropping it would shift the elements after it.
Json list_values(const FieldInfo& s, const ArrowArray& a, int64_t from, int64_t to) {
  Json arr = Json::array();
  const FieldInfo& cs = s.children[0];
  const ArrowArray& ca = *a.children[0];
  for (int64_t j = from; j < to; ++j) {
    if (cs.null_kind() || !arrow::is_valid(ca, j)) arr.push_back(Json());
    else arr.push_back(value_at(cs, ca, j));
  }
  return arr;
}

// The caller has already found position i valid in `a`. Dictionary values are resolved first,
// since the format then describes the index and would be misread by the switch.
Json value_at(const FieldInfo& s, const ArrowArray& a, int64_t i) {
  const Format& f = s.format;
  if (s.dictionary) {
    int64_t k = dict_index(f, a, i);
    // A valid index can still point at a NULL entry in the dictionary, so validity is tested a
    // second time there.
    if (!arrow::is_valid(*a.dictionary, k)) return Json();
    return value_at(*s.dictionary, *a.dictionary, k);
  }
  switch (f.kind) {
    case Kind::List: return list_values(s, a, at<int32_t>(a, 1, i), at<int32_t>(a, 1, i + 1));
    case Kind::LargeList: return list_values(s, a, at<int64_t>(a, 1, i), at<int64_t>(a, 1, i + 1));
    case Kind::FixedList: {
      // No offsets are stored for this kind: with size 3, element 2 covers child positions 6 to 8.
      int64_t from = (i + a.offset) * f.fixed_size;
      return list_values(s, a, from, from + f.fixed_size);
    }
    case Kind::Struct: {
      Json obj = Json::object();
      struct_into(s, a, i, obj);
      return obj;
    }
    case Kind::Map: {
      Json obj = Json::object();
      const FieldInfo& es = s.children[0];
      const ArrowArray& ea = *a.children[0];
      int32_t b = at<int32_t>(a, 1, i), e = at<int32_t>(a, 1, i + 1);
      for (int32_t j = b; j < e; ++j) {
        Json key = value_at(es.children[0], *ea.children[0], j);
        // A NULL map value stays in the object as null, so its key remains visible; a struct would
        // leave the key out.
        Json val = arrow::is_valid(*ea.children[1], j) ? value_at(es.children[1], *ea.children[1], j) : Json();
        obj.set(key.is_string() ? key.as_string() : std::string(), std::move(val));
      }
      return obj;
    }
    default: return scalar_at(f, a, i);
  }
}

// ---- one value written straight to text
//
// The same text write_json_value gives for value_at's tree, without building
// it: scalars still go through scalar_at (one conversion per kind), strings
// are escaped from the array's bytes, and objects are written in the key
// order and with the duplicate rule of Json::Object.

void write_value_at(const FieldInfo& s, const ArrowArray& a, int64_t i, std::string& out);

// The tree's struct_into: a field that is NULL (or of the null type) leaves
// its key out, and of several fields with one name the last one that is not
// NULL gives the value.
void write_struct_at(const FieldInfo& s, const ArrowArray& a, int64_t i, std::string& out) {
  out.push_back('{');
  // Cleared only once a key is really written, so leading NULL columns leave no stray comma.
  bool first = true;
  for (const auto& g : s.keys) {
    // With columns a = 1 and a = NULL the row is {"a":1}; with a = 1 and a = 2 it is {"a":2}. The
    // break after the first hit keeps the key from being written twice.
    for (auto c = g.fields.rbegin(); c != g.fields.rend(); ++c) {
      const FieldInfo& cs = s.children[*c];
      const ArrowArray& ca = *a.children[*c];
      if (cs.null_kind() || !arrow::is_valid(ca, i)) continue;
      if (!first) out.push_back(',');
      first = false;
      out += g.key;
      write_value_at(cs, ca, i, out);
      break;
    }
  }
  out.push_back('}');
}

void write_list_at(const FieldInfo& s, const ArrowArray& a, int64_t from, int64_t to, std::string& out) {
  const FieldInfo& cs = s.children[0];
  const ArrowArray& ca = *a.children[0];
  out.push_back('[');
  for (int64_t j = from; j < to; ++j) {
    if (j != from) out.push_back(',');
    if (cs.null_kind() || !arrow::is_valid(ca, j)) out += "null";
    else write_value_at(cs, ca, j, out);
  }
  out.push_back(']');
}

// Map keys are Utf8 (check_json_encodable); entries are listed in key order
// and a repeated key keeps its last entry, as Json::Object::set does.
void write_map_at(const FieldInfo& s, const ArrowArray& a, int64_t i, std::string& out) {
  const FieldInfo& es = s.children[0];
  const ArrowArray& ea = *a.children[0];
  int32_t b = at<int32_t>(a, 1, i), e = at<int32_t>(a, 1, i + 1);
  // Each entry is a view into the key bytes plus its position, so sorting copies no text.
  std::vector<std::pair<std::string_view, int32_t>> entries;
  entries.reserve(static_cast<size_t>(e - b));
  for (int32_t j = b; j < e; ++j) entries.emplace_back(bytes_at(es.children[0].format, *ea.children[0], j), j);
  // Has to be stable: equal keys then stay in their original order and the last of a run is the
  // last one in the map.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  out.push_back('{');
  bool first = true;
  for (size_t n = 0; n < entries.size(); ++n) {
    // Skips all but the last of a run of equal keys. Entries b=1, a=2, b=3 sort to a=2, b=1, b=3
    // and come out as {"a":2,"b":3}.
    if (n + 1 < entries.size() && entries[n + 1].first == entries[n].first) continue;
    if (!first) out.push_back(',');
    first = false;
    write_json_string(entries[n].first, out);
    out.push_back(':');
    int32_t j = entries[n].second;
    if (arrow::is_valid(*ea.children[1], j)) write_value_at(es.children[1], *ea.children[1], j, out);
    else out += "null";
  }
  out.push_back('}');
}

// Has to follow value_at case by case: a nested kind handled in only one of them would make the
// two outputs differ. As there, the caller has already tested that position i is valid.
void write_value_at(const FieldInfo& s, const ArrowArray& a, int64_t i, std::string& out) {
  const Format& f = s.format;
  if (s.dictionary) {
    int64_t k = dict_index(f, a, i);
    if (!arrow::is_valid(*a.dictionary, k)) out += "null";
    else write_value_at(*s.dictionary, *a.dictionary, k, out);
    return;
  }
  switch (f.kind) {
    case Kind::Utf8:
    case Kind::LargeUtf8: write_json_string(bytes_at(f, a, i), out); break;
    case Kind::List: write_list_at(s, a, at<int32_t>(a, 1, i), at<int32_t>(a, 1, i + 1), out); break;
    case Kind::LargeList: write_list_at(s, a, at<int64_t>(a, 1, i), at<int64_t>(a, 1, i + 1), out); break;
    case Kind::FixedList: {
      int64_t from = (i + a.offset) * f.fixed_size;
      write_list_at(s, a, from, from + f.fixed_size, out);
      break;
    }
    case Kind::Struct: write_struct_at(s, a, i, out); break;
    case Kind::Map: write_map_at(s, a, i, out); break;
    default: write_json_value(scalar_at(f, a, i), out); break;
  }
}

}  // namespace

// Builds one Json object per row. With no batches at all the schema is not checked, so a type that
// JSON cannot carry still gives an empty list; with batches it is checked even when they hold no
// rows.
Result<std::vector<Json>> batches_to_json_rows(const ArrowSchema& schema, const std::vector<RecordBatch>& batches) {
  std::vector<Json> rows;
  if (batches.empty()) return rows;
  VMR_TRY(check_json_encodable(schema));
  const FieldInfo root = field_info(schema);
  size_t total = 0;
  for (const auto& batch : batches) total += static_cast<size_t>(batch.num_rows());
  rows.reserve(total);
  for (const auto& batch : batches) {
    const ArrowArray& a = batch.array();
    for (int64_t i = 0; i < a.length; ++i) {
      Json row = Json::object();
      struct_into(root, a, i, row);
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

// Wraps FieldInfo, which is local to this source, in a type the writer class can name and own
// through a pointer.
struct JsonRowsWriter::Fields : FieldInfo {
  explicit Fields(FieldInfo f) : FieldInfo(std::move(f)) {}
};

// Defaulted here rather than in the class because destroying the owned Fields needs its complete
// definition.
JsonRowsWriter::JsonRowsWriter() = default;
JsonRowsWriter::~JsonRowsWriter() = default;

Status JsonRowsWriter::begin(const ArrowSchema& schema) {
  schema_ = &schema;
  rows_ = 0;
  return Status();
}

// Appends rows separated by commas and leaves the enclosing brackets to the caller. max_bytes is
// compared with the full size of `out`, including anything it held before the call. On an error
// `out` keeps the rows written so far.
Status JsonRowsWriter::write_batch(const ArrowArray& a, std::string& out, std::optional<uint64_t> max_bytes) {
  if (a.length == 0) return Status();
  if (!fields_) {
    // Checked at the first row, as the whole-result writer did: an empty
    // result of any type is "[]".
    VMR_TRY(check_json_encodable(*schema_));
    fields_ = std::make_unique<Fields>(field_info(*schema_));
  }
  for (int64_t i = 0; i < a.length; ++i) {
    // The count runs on across batches, so the first row of a later batch also gets its comma.
    if (rows_++ > 0) out.push_back(',');
    write_struct_at(*fields_, a, i, out);
    // Tested after each row, so `out` exceeds the bound by one row at most before the call gives
    // up.
    if (max_bytes && out.size() > *max_bytes) return reply_too_large(*max_bytes);
  }
  return Status();
}

Result<std::string> batches_to_json_rows_text(const ArrowSchema& schema, const std::vector<RecordBatch>& batches) {
  std::string out = "[";
  JsonRowsWriter writer;
  VMR_TRY(writer.begin(schema));
  for (const auto& batch : batches) VMR_TRY(writer.write_batch(batch.array(), out));
  out.push_back(']');
  return out;
}

// ---- Arrow IPC stream -----------------------------------------------------------

namespace {

// Metadata and body buffers are padded to this. The Arrow format demands a multiple of 8 and
// recommends 64.
constexpr size_t kAlign = 64;

struct DictField {
  int64_t id;
  const ArrowSchema* values;
};

// The ids of dictionary-encoded fields, in pre-order.
void collect_dict_fields(const ArrowSchema& s, std::vector<DictField>& out) {
  // A field's id is its place in the list: of columns a, b and c with a and c encoded, a gets 0
  // and c gets 1. field_table counts the ids with a counter of its own, so both walks must meet
  // the dictionary fields in the same order.
  if (s.dictionary) out.push_back(DictField{static_cast<int64_t>(out.size()), s.dictionary});
  for (int64_t i = 0; i < s.n_children; ++i) collect_dict_fields(*s.children[i], out);
}

// Writes the type part of a field and returns its position in the builder; type_id receives the
// matching tag of the Arrow Type union. Slot numbers and tags are fixed by the Arrow IPC schema
// and cannot be renumbered.
uint32_t type_table(fb::Builder& b, const Format& f, uint8_t* type_id) {
  uint32_t tz = 0, ids = 0;
  // FlatBuffers does not allow a string or vector to be built while a table is open, so both are
  // created before start_table. Zero means there is none.
  if (f.kind == Kind::Timestamp && !f.timezone.empty()) tz = b.create_string(f.timezone);
  if (f.kind == Kind::SparseUnion || f.kind == Kind::DenseUnion) ids = b.create_i32_vector(f.type_ids);
  b.start_table();
  // The enum's own value goes on the wire, so arrow::Unit has to be numbered as Arrow's TimeUnit:
  // second 0, millisecond 1, microsecond 2, nanosecond 3.
  auto unit = static_cast<int16_t>(f.unit);
  switch (f.kind) {
    case Kind::Null: *type_id = 1; break;
    case Kind::Int:
      *type_id = 2;
      b.add_scalar<int32_t>(0, f.bit_width);
      b.add_scalar<uint8_t>(1, f.is_signed ? 1 : 0);
      break;
    case Kind::Float:
      *type_id = 3;
      // Arrow's precision codes: half 0, single 1, double 2.
      b.add_scalar<int16_t>(0, static_cast<int16_t>(f.bit_width == 16 ? 0 : f.bit_width == 32 ? 1 : 2));
      break;
    case Kind::Binary: *type_id = 4; break;
    case Kind::Utf8: *type_id = 5; break;
    case Kind::Bool: *type_id = 6; break;
    case Kind::Decimal:
      *type_id = 7;
      b.add_scalar<int32_t>(0, f.precision);
      b.add_scalar<int32_t>(1, f.scale);
      b.add_scalar<int32_t>(2, f.bit_width);
      break;
    case Kind::Date32:
    case Kind::Date64:
      *type_id = 8;
      b.add_scalar<int16_t>(0, f.kind == Kind::Date32 ? 0 : 1);
      break;
    case Kind::Time32:
    case Kind::Time64:
      *type_id = 9;
      b.add_scalar<int16_t>(0, unit);
      b.add_scalar<int32_t>(1, f.kind == Kind::Time32 ? 32 : 64);
      break;
    case Kind::Timestamp:
      *type_id = 10;
      b.add_scalar<int16_t>(0, unit);
      if (tz) b.add_offset(1, tz);
      break;
    case Kind::IntervalYM:
    case Kind::IntervalDT:
    case Kind::IntervalMDN:
      *type_id = 11;
      // Arrow's interval codes: year-month 0, day-time 1, month-day-nano 2.
      b.add_scalar<int16_t>(0, f.kind == Kind::IntervalYM ? 0 : f.kind == Kind::IntervalDT ? 1 : 2);
      break;
    case Kind::List: *type_id = 12; break;
    case Kind::Struct: *type_id = 13; break;
    case Kind::SparseUnion:
    case Kind::DenseUnion:
      *type_id = 14;
      b.add_scalar<int16_t>(0, f.kind == Kind::SparseUnion ? 0 : 1);
      if (ids) b.add_offset(1, ids);
      break;
    case Kind::FixedBinary:
      *type_id = 15;
      b.add_scalar<int32_t>(0, f.fixed_size);
      break;
    case Kind::FixedList:
      *type_id = 16;
      b.add_scalar<int32_t>(0, f.fixed_size);
      break;
    case Kind::Map:
      *type_id = 17;
      b.add_scalar<uint8_t>(0, 0);
      break;
    case Kind::Duration:
      *type_id = 18;
      b.add_scalar<int16_t>(0, unit);
      break;
    case Kind::LargeBinary: *type_id = 19; break;
    case Kind::LargeUtf8: *type_id = 20; break;
    case Kind::LargeList: *type_id = 21; break;
    default: *type_id = 0; break;
  }
  return b.end_table();
}

// Children, type and name are built before the field's own table is opened, as FlatBuffers needs
// nested parts finished first. next_dict is shared by the whole schema, so ids continue from one
// column to the next.
Result<uint32_t> field_table(fb::Builder& b, const ArrowSchema& s, int64_t* next_dict) {
  Format f = arrow::parse_format(s.format);
  // IPC describes a dictionary field by its value type and puts the index type into a separate
  // encoding table, the reverse of the C interface. Type and children are therefore taken from the
  // dictionary, while name and flags still come from the field.
  Format value_format = s.dictionary ? arrow::parse_format(s.dictionary->format) : f;
  const ArrowSchema& shape = s.dictionary ? *s.dictionary : s;
  if (value_format.kind == Kind::Unsupported) {
    return make_error("the Arrow type " + value_format.raw + " cannot be written to an IPC stream");
  }
  uint32_t dict = 0;
  if (s.dictionary) {
    // Taken before the children are visited, which gives a parent a lower id than the fields below
    // it.
    int64_t id = (*next_dict)++;
    if (f.kind != Kind::Int) return make_error("a dictionary index must be an integer");
    // The index type has the same two slots as the Int type in type_table: bit width and
    // signedness.
    b.start_table();
    b.add_scalar<int32_t>(0, f.bit_width);
    b.add_scalar<uint8_t>(1, f.is_signed ? 1 : 0);
    uint32_t index_type = b.end_table();
    b.start_table();
    b.add_scalar<int64_t>(0, id);
    b.add_offset(1, index_type);
    b.add_scalar<uint8_t>(2, (s.flags & ARROW_FLAG_DICTIONARY_ORDERED) ? 1 : 0);
    dict = b.end_table();
  }
  std::vector<uint32_t> children;
  for (int64_t i = 0; i < shape.n_children; ++i) {
    VMR_ASSIGN_OR_RETURN(uint32_t c, field_table(b, *shape.children[i], next_dict));
    children.push_back(c);
  }
  uint32_t children_vec = b.create_offset_vector(children);
  uint8_t type_id = 0;
  uint32_t type = type_table(b, value_format, &type_id);
  uint32_t name = b.create_string(s.name ? s.name : "");
  b.start_table();
  b.add_offset(0, name);
  b.add_scalar<uint8_t>(1, (s.flags & ARROW_FLAG_NULLABLE) ? 1 : 0);
  b.add_scalar<uint8_t>(2, type_id);
  b.add_offset(3, type);
  if (dict) b.add_offset(4, dict);
  // Written for a field without children too, as an empty vector.
  b.add_offset(5, children_vec);
  return b.end_table();
}

// Wraps a header already built in `b` and finishes the builder, so each message needs a fresh one.
// Header types used here are 1 for the schema, 2 for a dictionary batch and 3 for a record batch.
// body_length is the padded size, which tells a reader where the next message starts.
std::string message_bytes(fb::Builder& b, uint8_t header_type, uint32_t header, int64_t body_length) {
  b.start_table();
  b.add_scalar<int16_t>(0, 4);  // MetadataVersion V5
  b.add_scalar<uint8_t>(1, header_type);
  b.add_offset(2, header);
  b.add_scalar<int64_t>(3, body_length);
  uint32_t msg = b.end_table();
  return b.finish(msg);
}

// Frames one message: a marker of four 0xFF bytes, the length, the metadata, then zeros. The
// length counts the padding but not the 8 bytes before it: 100 bytes of metadata are padded to
// 120, so the frame takes 128 and the body after it starts on a multiple of 64 if the frame did.
void append_metadata(ByteBuffer& out, const std::string& meta) {
  size_t padded = meta.size();
  while ((8 + padded) % kAlign != 0) ++padded;
  uint32_t cont = 0xFFFFFFFFu;
  int32_t len = static_cast<int32_t>(padded);
  char* o = out.extend(8 + padded);
  std::memcpy(o, &cont, 4);
  std::memcpy(o + 4, &len, 4);
  std::memcpy(o + 8, meta.data(), meta.size());
  std::memset(o + 8 + meta.size(), 0, padded - meta.size());
}

// Collects the layout of one message body. Pass one (sizing) records the
// nodes and buffers; the bytes are copied once, straight into the stream, by
// copy_into().
struct BodyWriter {
  // Length and NULL count of each array, parents before children.
  std::vector<std::pair<int64_t, int64_t>> nodes;
  // Offset within the body and the length without padding.
  std::vector<std::pair<int64_t, int64_t>> buffers;
  // Runs parallel to `buffers` and only borrows the memory, so the arrays have to live until
  // copy_into is done.
  std::vector<const void*> sources;
  int64_t size = 0;

  // A buffer of 100 bytes at offset 64 is recorded as (64, 100) and moves size to 192. One of
  // length 0 takes no space but still gets an entry, because readers assign buffers to arrays by
  // counting them.
  void add_buffer(const void* data, size_t len) {
    buffers.emplace_back(size, static_cast<int64_t>(len));
    sources.push_back(data);
    size += static_cast<int64_t>((len + kAlign - 1) / kAlign * kAlign);
  }

  // Each buffer's bytes, then zeros up to the next buffer's offset.
  void copy_into(ByteBuffer& out) const {
    char* base = out.extend(static_cast<size_t>(size));
    for (size_t i = 0; i < buffers.size(); ++i) {
      const size_t at = static_cast<size_t>(buffers[i].first);
      size_t len = static_cast<size_t>(buffers[i].second);
      const size_t end = i + 1 < buffers.size() ? static_cast<size_t>(buffers[i + 1].first) : static_cast<size_t>(size);
      // A missing source with a length above zero becomes zeros. An empty array without an offsets
      // buffer thus still gets its single offset, 0.
      if (sources[i] && len) std::memcpy(base + at, sources[i], len);
      else len = 0;
      std::memset(base + at + len, 0, end - at - len);
    }
  }

  // Records an array and then its children, depth first, which is the order in which IPC readers
  // consume nodes and buffers. Nothing is copied yet, so an error here leaves the output stream
  // without a half-written message.
  Status add_array(const ArrowSchema& s, const ArrowArray& a) {
    Format f = arrow::parse_format(s.format);
    // The lengths below are counted from the start of each buffer, which is right only for an
    // array that begins there.
    if (a.offset != 0) return make_error("Arrow arrays with an offset cannot be written to an IPC stream");
    int64_t n = a.length;
    // A null-type array counts all its values as NULL. A union reports none, since NULLs live in
    // its children.
    nodes.emplace_back(n, f.kind == Kind::Null && !s.dictionary ? n
                          : (f.kind == Kind::SparseUnion || f.kind == Kind::DenseUnion) ? 0
                                                                                      : arrow::null_count_of(a));
    if (f.kind == Kind::Null && !s.dictionary) return Status();
    if (f.kind == Kind::SparseUnion || f.kind == Kind::DenseUnion) {
      // Unions carry no validity bitmap: type ids, then offsets when dense.
      add_buffer(a.buffers[0], static_cast<size_t>(n));
      if (f.kind == Kind::DenseUnion) add_buffer(a.buffers[1], static_cast<size_t>(n) * 4);
      for (int64_t c = 0; c < s.n_children; ++c) VMR_TRY(add_array(*s.children[c], *a.children[c]));
      return Status();
    }
    size_t bitmap = static_cast<size_t>((n + 7) / 8);
    const void* validity = a.n_buffers > 0 ? a.buffers[0] : nullptr;
    // With no NULLs the bitmap may be left out; a zero-length buffer takes its place so that the
    // following buffers keep their positions.
    if (validity && arrow::null_count_of(a) > 0) add_buffer(validity, bitmap);
    else add_buffer(nullptr, 0);
    // Only the indices belong to this body; the values travel in a dictionary message of their
    // own.
    if (s.dictionary) {
      add_buffer(a.buffers[1], static_cast<size_t>(n) * (f.bit_width / 8));
      return Status();
    }
    switch (f.kind) {
      case Kind::Bool: add_buffer(a.buffers[1], bitmap); break;
      case Kind::Utf8:
      case Kind::Binary:
      case Kind::LargeUtf8:
      case Kind::LargeBinary: {
        bool large = f.kind == Kind::LargeUtf8 || f.kind == Kind::LargeBinary;
        size_t w = large ? 8 : 4;
        const void* offs = a.buffers[1];
        int64_t end = 0;
        // The last offset is the length of the data buffer: offsets 0, 3, 7 for two strings mean 7
        // bytes.
        if (offs) end = large ? static_cast<const int64_t*>(offs)[n] : static_cast<const int32_t*>(offs)[n];
        add_buffer(offs, static_cast<size_t>(n + 1) * w);
        add_buffer(a.buffers[2], static_cast<size_t>(end));
        break;
      }
      case Kind::List:
      case Kind::LargeList:
      case Kind::Map: {
        size_t w = f.kind == Kind::LargeList ? 8 : 4;
        add_buffer(a.buffers[1], static_cast<size_t>(n + 1) * w);
        VMR_TRY(add_array(*s.children[0], *a.children[0]));
        break;
      }
      // Apart from validity this kind has no buffer, as the positions follow from the size.
      case Kind::FixedList:
        VMR_TRY(add_array(*s.children[0], *a.children[0]));
        break;
      case Kind::Struct:
        for (int64_t c = 0; c < s.n_children; ++c) VMR_TRY(add_array(*s.children[c], *a.children[c]));
        break;
      case Kind::Unsupported:
        return make_error("the Arrow type " + f.raw + " cannot be written to an IPC stream");
      default:
        // What is left has a fixed width and a single values buffer.
        add_buffer(a.buffers[1], static_cast<size_t>(n) * static_cast<size_t>(arrow::value_width(f)));
        break;
    }
    return Status();
  }
};

// `w` must already hold all columns of the batch, because the lists are copied into the metadata
// here. Both vectors are built before the table is opened.
uint32_t record_batch_table(fb::Builder& b, int64_t length, const BodyWriter& w) {
  uint32_t buffers = b.create_pair_vector(w.buffers);
  uint32_t nodes = b.create_pair_vector(w.nodes);
  b.start_table();
  b.add_scalar<int64_t>(0, length);
  b.add_offset(1, nodes);
  b.add_offset(2, buffers);
  return b.end_table();
}

// Dictionary arrays of one batch, in the pre-order of collect_dict_fields.
void collect_dict_arrays(const ArrowSchema& s, const ArrowArray& a, std::vector<const ArrowArray*>& out) {
  if (s.dictionary) out.push_back(a.dictionary);
  for (int64_t i = 0; i < s.n_children && i < a.n_children; ++i) collect_dict_arrays(*s.children[i], *a.children[i], out);
}

}  // namespace

// Writes the schema message, which has to come first in the stream. schema_ and dict_values_ point
// into `schema`, so it must stay alive until the last write_batch.
Status IpcStreamWriter::begin(const ArrowSchema& schema, ByteBuffer& out) {
  schema_ = &schema;
  std::vector<DictField> dicts;
  collect_dict_fields(schema, dicts);
  dict_values_.clear();
  for (const auto& d : dicts) dict_values_.push_back(d.values);
  fb::Builder b;
  int64_t next_dict = 0;
  std::vector<uint32_t> fields;
  for (int64_t i = 0; i < schema.n_children; ++i) {
    // One counter for all columns keeps the ids unique within the stream.
    VMR_ASSIGN_OR_RETURN(uint32_t fld, field_table(b, *schema.children[i], &next_dict));
    fields.push_back(fld);
  }
  uint32_t fields_vec = b.create_offset_vector(fields);
  b.start_table();
  b.add_scalar<int16_t>(0, 0);  // little endian
  b.add_offset(1, fields_vec);
  uint32_t schema_table = b.end_table();
  append_metadata(out, message_bytes(b, 1, schema_table, 0));
  return Status();
}

// Writes the dictionaries, then the batch whose indices refer to them, so a reader has the values
// before it needs them. For each message the body is laid out first, since the metadata in front
// carries its size and offsets.
Status IpcStreamWriter::write_batch(const ArrowArray& root, ByteBuffer& out) {
  const ArrowSchema& schema = *schema_;
  if (!dict_values_.empty()) {
    std::vector<const ArrowArray*> arrays;
    for (int64_t c = 0; c < schema.n_children; ++c) collect_dict_arrays(*schema.children[c], *root.children[c], arrays);
    // arrays[d] and dict_values_[d] belong together by position, and d is also the id written, so
    // the array walk has to match the schema walk in begin.
    for (size_t d = 0; d < dict_values_.size() && d < arrays.size(); ++d) {
      BodyWriter w;
      VMR_TRY(w.add_array(*dict_values_[d], *arrays[d]));
      fb::Builder b;
      uint32_t rb = record_batch_table(b, arrays[d]->length, w);
      b.start_table();
      b.add_scalar<int64_t>(0, static_cast<int64_t>(d));
      b.add_offset(1, rb);
      // Not a delta: a dictionary sent with a later batch replaces the earlier one with the same
      // id.
      b.add_scalar<uint8_t>(2, 0);
      uint32_t db = b.end_table();
      append_metadata(out, message_bytes(b, 2, db, w.size));
      w.copy_into(out);
    }
  }
  BodyWriter w;
  // All columns share one body. The root struct itself gets no node; its row count goes into the
  // record batch table instead.
  for (int64_t c = 0; c < schema.n_children; ++c) VMR_TRY(w.add_array(*schema.children[c], *root.children[c]));
  fb::Builder b;
  uint32_t rb = record_batch_table(b, root.length, w);
  append_metadata(out, message_bytes(b, 3, rb, w.size));
  w.copy_into(out);
  return Status();
}

// End of stream: the continuation marker followed by a metadata length of zero.
void IpcStreamWriter::end(ByteBuffer& out) {
  const uint32_t mark[2] = {0xFFFFFFFFu, 0};
  std::memcpy(out.extend(8), mark, 8);
}

// Without batches the result is still a complete stream of schema and end mark.
Result<std::string> batches_to_arrow_ipc(const ArrowSchema& schema, const std::vector<RecordBatch>& batches) {
  ByteBuffer out;
  IpcStreamWriter writer;
  VMR_TRY(writer.begin(schema, out));
  for (const auto& batch : batches) VMR_TRY(writer.write_batch(batch.array(), out));
  writer.end(out);
  return std::string(out.view());
}

// ---- collecting the engine's result -----------------------------------------------

namespace {

// Absent buffers read as 0, so an array without them adds no data bytes to the size.
uint64_t offset_at(const ArrowArray& a, size_t buffer, int64_t index, bool large) {
  if (!a.buffers || !a.buffers[buffer]) return 0;
  if (large) return static_cast<uint64_t>(static_cast<const int64_t*>(a.buffers[buffer])[a.offset + index]);
  return static_cast<uint64_t>(static_cast<const int32_t*>(a.buffers[buffer])[a.offset + index]);
}

// Bytes of one value of a fixed-width format; 0 when the format is not one.
uint64_t fixed_width(std::string_view f) {
  if (f == "c" || f == "C") return 1;
  if (f == "s" || f == "S" || f == "e") return 2;
  // rfind(x, 0) == 0 tests for a prefix. Timestamps need it because their zone follows the unit,
  // as in "tsu:UTC".
  if (f == "i" || f == "I" || f == "f" || f == "tdD" || f.rfind("tts", 0) == 0 || f.rfind("ttm", 0) == 0) return 4;
  if (f == "l" || f == "L" || f == "g" || f == "tdm" || f.rfind("ttu", 0) == 0 || f.rfind("ttn", 0) == 0 ||
      f.rfind("ts", 0) == 0 || f.rfind("tD", 0) == 0)
    return 8;
  if (f == "tin") return 16;
  if (f.rfind("d:", 0) == 0) {
    // d:precision,scale[,bitwidth]; 128 bits unless a width is given
    size_t second = f.find(',', f.find(',') + 1);
    // The width follows a second comma: "d:50,2,256" gives 256 / 8 = 32, while "d:10,2" has no
    // second comma and takes the 16 below.
    if (second != std::string_view::npos) return std::strtoull(std::string(f.substr(second + 1)).c_str(), nullptr, 10) / 8;
    return 16;
  }
  if (f.rfind("w:", 0) == 0) return std::strtoull(std::string(f.substr(2)).c_str(), nullptr, 10);
  return 0;
}

}  // namespace

// Adds up the buffer sizes by format, without padding, and recurses into children and dictionary.
// 1000 strings with 5000 bytes of text and no NULLs count 1001 * 4 + 5000 = 9004.
uint64_t arrow_array_bytes(const ArrowSchema& schema, const ArrowArray& a) {
  const std::string_view f = schema.format ? schema.format : "";
  const uint64_t n = a.length > 0 ? static_cast<uint64_t>(a.length) : 0;
  // A count of -1 means not yet computed in Arrow, so any value but 0 counts the bitmap.
  uint64_t bytes = a.null_count != 0 ? (n + 7) / 8 : 0;  // validity
  if (f == "u" || f == "z" || f == "U" || f == "Z") {
    const bool large = f == "U" || f == "Z";
    bytes += (n + 1) * (large ? 8 : 4);
    // The difference of the last and first offset counts only this array's part of a shared data
    // buffer.
    if (n) bytes += offset_at(a, 1, a.length, large) - offset_at(a, 1, 0, large);
  } else if (f == "+l" || f == "+L") {
    // Only the offsets are added here; the elements are counted with the child below.
    bytes += (n + 1) * (f == "+L" ? 8 : 4);
  } else if (f == "b") {
    bytes += (n + 7) / 8;
  } else {
    bytes += n * fixed_width(f);
  }
  for (int64_t i = 0; i < a.n_children && i < schema.n_children; ++i) {
    if (a.children[i] && schema.children[i]) bytes += arrow_array_bytes(*schema.children[i], *a.children[i]);
  }
  if (a.dictionary && schema.dictionary) bytes += arrow_array_bytes(*schema.dictionary, *a.dictionary);
  return bytes;
}

// One eighth of the memory budget, read once and then kept for the life of the process.
uint64_t reply_byte_bound() {
  static const uint64_t bound = memory_budget_bytes() / 8;
  return bound;
}

uint64_t kept_reply_bytes() { return std::min<uint64_t>(reply_byte_bound(), 128 * kMiB); }

Error reply_too_large(uint64_t bound) {
  return make_error("this result is larger than " + std::to_string(bound) +
                    " bytes, the most one reply carries — select fewer rows or columns");
}

namespace {

// The text and blob bytes of a chunk's top-level columns: read before the
// chunk is converted, so a chunk of a few huge values is refused before it
// is copied again.
uint64_t chunk_text_bytes(duckdb_data_chunk chunk) {
  uint64_t bytes = 0;
  const idx_t rows = duckdb_data_chunk_get_size(chunk);
  const idx_t cols = duckdb_data_chunk_get_column_count(chunk);
  for (idx_t c = 0; c < cols; ++c) {
    duckdb_vector v = duckdb_data_chunk_get_vector(chunk, c);
    // DuckDB hands over ownership of the logical type, so it is destroyed as soon as its id has
    // been read, before the loop can continue past it.
    duckdb_logical_type t = duckdb_vector_get_column_type(v);
    const duckdb_type id = duckdb_get_type_id(t);
    duckdb_destroy_logical_type(&t);
    if (id != DUCKDB_TYPE_VARCHAR && id != DUCKDB_TYPE_BLOB) continue;
    const auto* values = static_cast<const duckdb_string_t*>(duckdb_vector_get_data(v));
    uint64_t* validity = duckdb_vector_get_validity(v);
    for (idx_t r = 0; r < rows; ++r) {
      // The length sits at the same place in the inlined and the pointer form of duckdb_string_t,
      // so this read also holds for long strings.
      if (duckdb_validity_row_is_valid(validity, r)) bytes += values[r].value.inlined.length;
    }
  }
  return bytes;
}

}  // namespace

// Fetches, converts and passes on one chunk at a time, so the whole result is not collected here.
// An absent max_rows or max_bytes means no bound. An empty result still calls begin and finish;
// after an error finish is not called, and the sink may already hold part of the output. The
// caller keeps ownership of `result`.
Result<StreamedResult> stream_arrow_batches(duckdb_result* result, ResultSink& sink,
                                            std::optional<uint64_t> max_rows, std::optional<uint64_t> max_bytes) {
  StreamedResult out;
  duckdb_arrow_options options = duckdb_result_get_arrow_options(result);
  // Frees the options on each of the return paths below.
  struct OptionsGuard {
    duckdb_arrow_options* o;
    ~OptionsGuard() { duckdb_destroy_arrow_options(o); }
  } guard{&options};

  idx_t ncols = duckdb_column_count(result);
  std::vector<duckdb_logical_type> types(ncols);
  std::vector<const char*> names(ncols);
  for (idx_t i = 0; i < ncols; ++i) {
    types[i] = duckdb_column_logical_type(result, i);
    names[i] = duckdb_column_name(result, i);
  }
  ArrowSchema schema{};
  duckdb_error_data err = duckdb_to_arrow_schema(options, types.data(), names.data(), ncols, &schema);
  // Destroyed before the error is looked at, so both paths release the types.
  for (auto& t : types) duckdb_destroy_logical_type(&t);
  if (err) {
    // The text belongs to the error object and must be copied before that is destroyed.
    std::string msg = duckdb_error_data_message(err);
    duckdb_destroy_error_data(&err);
    return make_error("Failed to fetch Arrow record batch: " + msg);
  }
  out.schema = adopt_schema(&schema);
  VMR_TRY(sink.begin(*out.schema));

  uint64_t bytes = 0;
  uint64_t fetched = 0;  // rows of the chunks fetched, before the row bound cuts one
  auto too_large = [&] { return reply_too_large(*max_bytes); };
  // Tested before fetching, so no chunk is read once the bound is reached, and max_rows = 0 reads
  // none.
  while (!max_rows || out.rows < *max_rows) {
    duckdb_data_chunk chunk = duckdb_fetch_chunk(*result);
    // No chunk can mean the end or a failure; fetch_end_error tells them apart, so a broken query
    // does not pass for a short result.
    if (!chunk) {
      if (auto e = fetch_end_error(result, fetched)) return make_error(std::move(*e));
      break;
    }
    fetched += duckdb_data_chunk_get_size(chunk);
    if (duckdb_data_chunk_get_size(chunk) == 0) {
      duckdb_destroy_data_chunk(&chunk);
      continue;
    }
    // Cuts the last chunk to fit: with a bound of 100, 90 rows done and 2048 fetched, its size is
    // set to 10. out.rows is raised only afterwards and so ends at the bound.
    if (max_rows && out.rows + duckdb_data_chunk_get_size(chunk) > *max_rows) {
      duckdb_data_chunk_set_size(chunk, *max_rows - out.rows);
    }
    out.rows += duckdb_data_chunk_get_size(chunk);
    // Only a test: `bytes` is not raised here because arrow_array_bytes counts the same text again
    // after the conversion.
    if (max_bytes && bytes + chunk_text_bytes(chunk) > *max_bytes) {
      duckdb_destroy_data_chunk(&chunk);
      return too_large();
    }
    ArrowArray array{};
    duckdb_error_data cerr = duckdb_data_chunk_to_arrow(options, chunk, &array);
    // Released right after the conversion, whether it worked or not.
    duckdb_destroy_data_chunk(&chunk);
    if (cerr) {
      std::string msg = duckdb_error_data_message(cerr);
      duckdb_destroy_error_data(&cerr);
      return make_error("Failed to fetch Arrow record batch: " + msg);
    }
    RecordBatch batch(&array);
    if (max_bytes) {
      // The sum runs over all batches, and the one that passes the bound is refused before the
      // sink sees it.
      bytes += arrow_array_bytes(*out.schema, batch.array());
      if (bytes > *max_bytes) return too_large();
    }
    VMR_TRY(sink.add(std::move(batch)));
  }
  VMR_TRY(sink.finish());
  return out;
}

// ---- reply sinks ------------------------------------------------------------------------

Status ArrowStreamSink::begin(const ArrowSchema& schema) {
  VMR_TRY(writer_.begin(schema, target()));
  flush();
  return Status();
}

// The writer appends to target(), and flush then drains scratch_ after each step, so in base64
// mode scratch_ holds no more than one step's output.
Status ArrowStreamSink::add(RecordBatch batch) {
  VMR_TRY(writer_.write_batch(batch.array(), target()));
  flush();
  return Status();
}

Status ArrowStreamSink::finish() {
  writer_.end(target());
  flush();
  // Called only after the last flush, since base64 works on groups of three bytes and its padding
  // may stand only at the very end.
  if (base64_) b64_.finish();
  return Status();
}

void ArrowStreamSink::flush() {
  if (!base64_) return;
  b64_.add(scratch_.view());
  // Counts the bytes before encoding, and has to do so before the buffer is cleared.
  stream_bytes_ += scratch_.size();
  scratch_.clear();
}

Status JsonRowsSink::begin(const ArrowSchema& schema) {
  out_.append('[');
  return writer_.begin(schema);
}

// Rows are written to scratch_ first, so a batch that fails adds nothing to out_. scratch_ must be
// empty at the start because the writer compares its whole size with `room`.
Status JsonRowsSink::add(RecordBatch batch) {
  scratch_.clear();
  const uint64_t bound = reply_byte_bound();
  // What the reply can still take: with a bound of 1000 and 900 written it is 100. The comparison
  // avoids wrapping below zero in unsigned arithmetic.
  const uint64_t room = bound > out_.size() ? bound - out_.size() : 0;
  if (Status s = writer_.write_batch(batch.array(), scratch_, room); !s.ok()) {
    // The writer's own message would name the remaining room, so the error is made again with the
    // full bound. Another error, such as a type JSON cannot carry, is passed on unchanged.
    if (scratch_.size() > room) return reply_too_large(bound);
    return s;
  }
  out_.append(scratch_);
  return Status();
}

Status JsonRowsSink::finish() {
  out_.append(']');
  return Status();
}

// Writes the object as JSON with a gap for the value of one more key, so that a large value can go
// between the two parts later. For {"a":1,"c":2}, key b and quoted, the parts are {"a":1,"b":" and
// ","c":2}. The object should not hold `key` already, as nothing here would remove it.
std::pair<std::string, std::string> object_text_around(const Json& object, std::string_view key, bool quoted) {
  std::pair<std::string, std::string> out;
  std::string* part = &out.first;
  *part += '{';
  bool first = true;
  bool placed = false;
  auto place = [&] {
    if (!first) *part += ',';
    first = false;
    write_json_string(key, *part);
    *part += ':';
    if (quoted) *part += '"';
    // From here on all output goes to the second part, starting with the closing quote if there is
    // one.
    part = &out.second;
    if (quoted) *part += '"';
    placed = true;
  };
  for (const auto& [k, value] : object.as_object()) {
    // Puts the key before the first greater one, keeping the byte order in which a Json object
    // lists its keys.
    if (!placed && key < std::string_view(k)) place();
    if (!first) *part += ',';
    first = false;
    write_json_string(k, *part);
    *part += ':';
    write_json_value(value, *part);
  }
  // The key sorts after all others, or the object is empty; the second part is then just the
  // optional quote and the closing brace.
  if (!placed) place();
  *part += '}';
  return out;
}

}  // namespace vmr::data
