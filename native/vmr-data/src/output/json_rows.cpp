/*
 * Renders Arrow results as JSON rows and Arrow types as display text. Schemas are checked for
 * encodability and parsed once into a FieldInfo tree, which is then walked beside the arrays for
 * every row. Values take one of two paths, value_at building Json trees and write_value_at
 * appending text directly; both share scalar_at and have to agree on omitted NULL fields, repeated
 * names and key order. Whoever calls either one checks first that the value itself is not NULL,
 * because neither looks at the validity of the index it is given.
 */
#include "output/json_rows.h"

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
#include "output/result_stream.h"
#include "vmr/common/encoding.h"

namespace vmr::data {

using arrow::Format;
using arrow::Kind;

// ---- type display -------------------------------------------------------------

namespace {

std::string field_text(const ArrowSchema& f);

// Describes the child of a list. The conventional child name "item" is left out, so a nullable
// Int32 child gives "Int32", while a required one called "x" gives "non-null Int32, field: 'x'".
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

// Names the type in f, looking at s only for children and flags. Nested types recurse through
// element_text or field_text back into arrow_type_display, so a struct reads like Struct("a":
// non-null Int32, "b": Utf8). A kind without a name of its own falls back to the raw format
// string.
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
    default: return f.raw;
  }
}

}  // namespace

std::string arrow_type_display(const ArrowSchema& field) {
  Format f = arrow::parse_format(field.format);
  if (field.dictionary) {
    // The field's own format is the index type and the dictionary's schema is the value type, for
    // example Dictionary(Int32, Utf8).
    return "Dictionary(" + display_of(f, field) + ", " + arrow_type_display(*field.dictionary) + ")";
  }
  return display_of(f, field);
}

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

__extension__ typedef __int128 i128;
__extension__ typedef unsigned __int128 u128;

// Converts days since 1970-01-01 to a proleptic Gregorian date. Days are regrouped into 400-year
// eras of 146097 days and years that begin in March, which puts the leap day last; January and
// February are then moved to the next year. Day 0 becomes 719468, era 4, year of era 369 and day
// of year 306, which gives month index 10 and so 1970-01-01.
void civil_from_days(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  // Division truncates toward zero, so negative values are shifted first to round down; otherwise
  // doe would be negative for dates before year 0.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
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
  // Years outside 0 to 9999 carry a sign, as ISO 8601 asks for expanded years: 10000 prints as
  // "+10000" and -1 as "-0001".
  if (y >= 0 && y <= 9999) std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", static_cast<long long>(y), m, d);
  else std::snprintf(buf, sizeof buf, "%+05lld-%02u-%02u", static_cast<long long>(y), m, d);
  return buf;
}

// Uses the shortest of three, six or nine digits that loses nothing: 500000000 gives ".500", 1000
// gives ".000001" and 1500 gives ".000001500". Zero gives no fraction at all. Expects a value from
// 0 to 999999999.
std::string fraction_text(int64_t nanos) {
  if (nanos == 0) return "";
  char buf[32];
  if (nanos % 1000000 == 0) std::snprintf(buf, sizeof buf, ".%03lld", static_cast<long long>(nanos / 1000000));
  else if (nanos % 1000 == 0) std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(nanos / 1000));
  else std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(nanos));
  return buf;
}

std::string time_of_day_text(int64_t nanos_of_day) {
  int64_t secs = nanos_of_day / 1000000000;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", static_cast<long long>(secs / 3600),
                static_cast<long long>((secs / 60) % 60), static_cast<long long>(secs % 60));
  return buf + fraction_text(nanos_of_day % 1000000000);
}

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
    // The form with a colon is tried first. For "-0530" it stops after the 05, and the second
    // pattern then reads 5 and 30, giving -19800 seconds.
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
  // Computed on first use and kept for the life of the process, so later changes to TZ or the link
  // are not noticed. An empty result means the zone is unknown, and no named zone will then match
  // it.
  static const std::string name = [] {
    if (const char* tz = std::getenv("TZ"); tz && *tz) return std::string(tz[0] == ':' ? tz + 1 : tz);
    char target[4096];
    ssize_t n = ::readlink("/etc/localtime", target, sizeof target - 1);
    if (n <= 0) return std::string();
    // readlink does not terminate its output, so the length it returned sets the end of the
    // string. A target of "/usr/share/zoneinfo/Europe/Berlin" yields "Europe/Berlin".
    std::string link(target, static_cast<size_t>(n));
    size_t at = link.find("zoneinfo/");
    return at == std::string::npos ? std::string() : link.substr(at + 9);
  }();
  return name;
}

// The offset of `tz` at the instant `secs` (UTC seconds): fixed offsets and
// UTC names directly, the local zone from the zone database; none otherwise.
std::optional<int64_t> zone_offset_at(const std::string& tz, int64_t secs) {
  if (auto fixed = zone_offset(tz)) return fixed;
  if (tz.empty() || tz != local_zone_name()) return std::nullopt;
  time_t t = static_cast<time_t>(secs);
  struct tm tm {};
  if (!localtime_r(&t, &tm)) return std::nullopt;
  // The offset belongs to this instant, so one zone can give different offsets in summer and
  // winter.
  return static_cast<int64_t>(tm.tm_gmtoff);
}

std::string timestamp_text(int64_t v, const Format& f) {
  int64_t per = unit_per_second(f.unit);
  int64_t secs = v / per;
  int64_t rem = v % per;
  // Division truncates toward zero, so an instant before 1970 leaves a negative remainder that
  // must be borrowed from the seconds. With milliseconds, -1 becomes second -1 and remainder 999,
  // which prints as 1969-12-31T23:59:59.999.
  if (rem < 0) {
    rem += per;
    secs -= 1;
  }
  int64_t nanos = rem * (1000000000 / per);
  int64_t offset = 0;
  std::string designator;
  if (!f.timezone.empty()) {
    // The offset is looked up with the UTC seconds, before they are shifted. A zone that cannot be
    // resolved is shown in UTC with "+00:00", so the text still names the right instant.
    offset = zone_offset_at(f.timezone, secs).value_or(0);
    char buf[32];
    int64_t a = offset < 0 ? -offset : offset;
    std::snprintf(buf, sizeof buf, "%c%02lld:%02lld", offset < 0 ? '-' : '+', static_cast<long long>(a / 3600),
                  static_cast<long long>((a / 60) % 60));
    designator = buf;
  }
  // From here on the seconds are local clock time: instant 0 in "+02:00" prints as
  // 1970-01-01T02:00:00+02:00. The day split below needs the same borrow for negative values as
  // above.
  secs += offset;
  int64_t days = secs / 86400;
  int64_t sod = secs % 86400;
  if (sod < 0) {
    sod += 86400;
    days -= 1;
  }
  return date_text(days) + "T" + time_of_day_text(sod * 1000000000 + nanos) + designator;
}

// Writes an ISO 8601 duration in seconds only, never split into minutes or hours. -1500
// milliseconds becomes "-PT1.500S".
std::string duration_text(int64_t v, arrow::Unit u) {
  int64_t per = unit_per_second(u);
  bool neg = v < 0;
  // Adding 1 before negating keeps the smallest int64 in range, whose plain negation would
  // overflow; the 1 is put back after the cast to unsigned.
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
  // Dropping three characters removes "-PT" and dropping one removes "P", so "-PT1S" becomes
  // "T-1S" and "PT1S" becomes "T1S".
  return d[0] == '-' ? "T-" + d.substr(3) : d.substr(1);
}

std::string i128_text(i128 v) {
  if (v == 0) return "0";
  bool neg = v < 0;
  // The same detour as in duration_text, so that the smallest 128-bit value can be negated.
  u128 a = neg ? static_cast<u128>(-(v + 1)) + 1 : static_cast<u128>(v);
  std::string s;
  while (a) {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(a % 10)));
    a /= 10;
  }
  return neg ? "-" + s : s;
}

// Keeps integers exact when they fit 64 bits, signed if there is a minus sign and unsigned
// otherwise. Anything with a point or exponent, and any integer out of range, becomes the nearest
// double and may lose digits. The text must not be empty, as its first character is read.
Json number_from_text(const std::string& text) {
  bool integral = text.find_first_of(".eE") == std::string::npos;
  if (integral) {
    if (text[0] == '-') {
      int64_t v;
      auto r = std::from_chars(text.data(), text.data() + text.size(), v);
      if (r.ec == std::errc() && r.ptr == text.data() + text.size()) return Json(static_cast<long long>(v));
    } else {
      uint64_t v;
      auto r = std::from_chars(text.data(), text.data() + text.size(), v);
      if (r.ec == std::errc() && r.ptr == text.data() + text.size()) return Json(static_cast<unsigned long long>(v));
    }
  }
  return Json(std::strtod(text.c_str(), nullptr));
}

// Places the point scale digits from the right, padding with zeros so that one digit always stands
// before it: -5 with scale 2 goes from "5" to "005" and then to "-0.05". A scale of zero or less
// returns the unscaled digits.
std::string decimal_text(i128 v, int scale) {
  std::string digits = i128_text(v);
  if (scale <= 0) return digits;
  bool neg = digits[0] == '-';
  if (neg) digits.erase(0, 1);
  while (static_cast<int>(digits.size()) <= scale) digits.insert(digits.begin(), '0');
  digits.insert(digits.end() - scale, '.');
  return neg ? "-" + digits : digits;
}

// Decodes an IEEE half float. Exponent 0 holds zero and the subnormals, without the implicit
// leading bit, and exponent 31 holds infinity and NaN. For 0x3C00, e is 15 and m is 0, so the
// result is 1024 * 2^-10 = 1.
double half_to_double(uint16_t h) {
  int e = (h >> 10) & 0x1f;
  int m = h & 0x3ff;
  double v;
  if (e == 0) v = std::ldexp(m, -24);
  else if (e == 31) v = m ? NAN : INFINITY;
  else v = std::ldexp(m + 1024, e - 25);
  return (h & 0x8000) ? -v : v;
}

Json float_json(double d) {
  // JSON has no notation for NaN or infinity, so they turn into null.
  if (!std::isfinite(d)) return Json();
  return Json(d);
}

// Rejects types that the value functions have no JSON form for, before any row is produced. A
// dictionary is judged by its values alone, and nested fields are checked recursively.
// write_map_at depends on the key check here, as it reads every map key as plain UTF-8 bytes.
Status check_json_encodable(const ArrowSchema& s) {
  Format f = arrow::parse_format(s.format);
  if (s.dictionary) return check_json_encodable(*s.dictionary);
  if (f.kind == Kind::Unsupported || f.kind == Kind::SparseUnion || f.kind == Kind::DenseUnion) {
    return make_error(std::string(kJsonError) + "Unsupported data type for JSON encoding: " + arrow_type_display(s));
  }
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

template <class T>
T at(const ArrowArray& a, int buffer, int64_t i) {
  // Adds the array's own offset, so callers pass the logical index. The caller also picks T to
  // match the format; nothing here verifies it.
  return static_cast<const T*>(a.buffers[buffer])[i + a.offset];
}

int64_t dict_index(const Format& f, const ArrowArray& a, int64_t i) {
  switch (f.bit_width) {
    case 8: return f.is_signed ? at<int8_t>(a, 1, i) : at<uint8_t>(a, 1, i);
    case 16: return f.is_signed ? at<int16_t>(a, 1, i) : at<uint16_t>(a, 1, i);
    case 32: return f.is_signed ? at<int32_t>(a, 1, i) : at<uint32_t>(a, 1, i);
    // The remaining width is 64 bits, where signed and unsigned indices are read alike.
    default: return static_cast<int64_t>(at<uint64_t>(a, 1, i));
  }
}

// The bytes of one Utf8/Binary (or large) value.
std::string_view bytes_at(const Format& f, const ArrowArray& a, int64_t i) {
  const char* data = static_cast<const char*>(a.buffers[2]);
  if (f.kind == Kind::LargeUtf8 || f.kind == Kind::LargeBinary) {
    // A value spans from its own offset to the next one, which is why the offsets buffer has one
    // entry more than the array. The view points into the array's data and is valid only while the
    // array lives.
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
  // Borrowed: the schema has to outlive the FieldInfo tree.
  const ArrowSchema* schema;
  Format format;
  std::string name;
  std::vector<FieldInfo> children;
  std::unique_ptr<FieldInfo> dictionary;
  std::vector<KeyGroup> keys;  // Struct only
  // Arrays of the Null type have no validity bitmap, and is_valid takes a missing bitmap to mean
  // that everything is valid. Callers therefore test this first. A dictionary-encoded field is
  // excluded because its nulls are found through the index and the dictionary.
  bool null_kind() const { return format.kind == Kind::Null && !dictionary; }
};

FieldInfo field_info(const ArrowSchema& s) {
  FieldInfo f;
  f.schema = &s;
  f.format = arrow::parse_format(s.format);
  f.name = s.name ? s.name : "";
  for (int64_t i = 0; i < s.n_children; ++i) f.children.push_back(field_info(*s.children[i]));
  if (s.dictionary) f.dictionary = std::make_unique<FieldInfo>(field_info(*s.dictionary));
  // The root schema is a struct as well, so its columns are grouped here and rows can be written
  // by write_struct_at. Names are escaped once at this point and not for every row.
  if (f.format.kind == Kind::Struct && !f.dictionary) {
    std::map<std::string, std::vector<size_t>> by_name;  // the order Json::Object keeps
    // Positions are added in ascending order, so the last entry of each group is the last field of
    // that name.
    for (size_t c = 0; c < f.children.size(); ++c) by_name[f.children[c].name].push_back(c);
    for (auto& [name, fields] : by_name) {
      FieldInfo::KeyGroup g;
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
  switch (f.kind) {
    case Kind::Null: return Json();
    case Kind::Bool: {
      int64_t j = i + a.offset;
      // Booleans are packed eight to a byte, lowest bit first: position 10 is bit 2 of byte 1.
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
        if (!std::isfinite(v)) return Json();
        // The writer prints a float in its own shortest form; reading that
        // text back gives the double.
        char buf[64];
        // Going through text gives the short decimal form: 0.1f becomes the double 0.1, where a
        // direct cast would print as 0.10000000149011612.
        auto r = std::to_chars(buf, buf + sizeof buf, v);
        *r.ptr = 0;
        return Json(std::strtod(buf, nullptr));
      }
      return float_json(at<double>(a, 1, i));
    case Kind::Decimal: {
      i128 v = 0;
      // The value is copied out with memcpy below because its address need not be aligned for the
      // integer type. Widths of 32 and 64 bits are sign-extended by the assignment to v.
      const uint8_t* p = static_cast<const uint8_t*>(a.buffers[1]) + (i + a.offset) * (f.bit_width / 8);
      if (f.bit_width == 32) { int32_t x; std::memcpy(&x, p, 4); v = x; }
      else if (f.bit_width == 64) { int64_t x; std::memcpy(&x, p, 8); v = x; }
      else if (f.bit_width == 128) std::memcpy(&v, p, 16);
      else {
        // 256-bit: the low 128 bits carry every value the engine produces.
        std::memcpy(&v, p, 16);
      }
      std::string text = decimal_text(v, f.scale);
      return number_from_text(text);
    }
    case Kind::Utf8:
    case Kind::LargeUtf8: return Json(bytes_at(f, a, i));
    case Kind::Binary:
    // JSON strings cannot hold arbitrary bytes, so binary values are written as hex text.
    case Kind::LargeBinary: return Json(hex_encode(bytes_at(f, a, i)));
    case Kind::FixedBinary: {
      std::string_view v(static_cast<const char*>(a.buffers[1]) + (i + a.offset) * f.fixed_size,
                         static_cast<size_t>(f.fixed_size));
      return Json(hex_encode(v));
    }
    case Kind::Date32: return Json(date_text(at<int32_t>(a, 1, i)));
    case Kind::Date64: {
      int64_t ms = at<int64_t>(a, 1, i);
      // Rounds down for times before 1970: -1 ms divides to 0 and the negative remainder takes one
      // more day off, giving 1969-12-31.
      int64_t days = ms / 86400000 - ((ms % 86400000) < 0 ? 1 : 0);
      return Json(date_text(days));
    }
    // The scale factor is a 64-bit value, so the product does not overflow 32 bits: 3600 in
    // seconds becomes 3600000000000 nanoseconds and prints as "01:00:00".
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
      // Each value is a 16-byte record of months, days and nanoseconds, each with its own sign.
      // One month, minus one day and 1.5 seconds give "P1M-1DT1.500S".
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

Json value_at(const FieldInfo& s, const ArrowArray& a, int64_t i);

// Fills obj with the fields of struct i. A NULL field leaves its key out, so a NULL column is
// missing from the row and not written as null. A later field with the same name replaces the
// earlier value.
void struct_into(const FieldInfo& s, const ArrowArray& a, int64_t i, Json& obj) {
  for (size_t c = 0; c < s.children.size(); ++c) {
    const FieldInfo& cs = s.children[c];
    const ArrowArray& ca = *a.children[c];
    if (cs.null_kind() || !arrow::is_valid(ca, i)) continue;
    obj.set(cs.name, value_at(cs, ca, i));
  }
}

// The range is counted in elements of the child array. Unlike struct fields, NULL elements are
// written as null, since dropping them would shift the positions of the others.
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

// Builds the tree for one value that the caller has found to be valid. Nested kinds recurse, and
// everything else goes to scalar_at.
Json value_at(const FieldInfo& s, const ArrowArray& a, int64_t i) {
  const Format& f = s.format;
  if (s.dictionary) {
    int64_t k = dict_index(f, a, i);
    // A valid index can still point at a NULL entry of the dictionary, so validity is checked a
    // second time here.
    if (!arrow::is_valid(*a.dictionary, k)) return Json();
    return value_at(*s.dictionary, *a.dictionary, k);
  }
  switch (f.kind) {
    case Kind::List: return list_values(s, a, at<int32_t>(a, 1, i), at<int32_t>(a, 1, i + 1));
    case Kind::LargeList: return list_values(s, a, at<int64_t>(a, 1, i), at<int64_t>(a, 1, i + 1));
    case Kind::FixedList: {
      // Without an offsets buffer the position is computed: with a size of 3 and no array offset,
      // list 2 covers child elements 6 to 8.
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
      // A map is stored as a list of entry structs, whose first child holds the keys and whose
      // second holds the values. The offsets select the range of entries that belong to map i.
      const FieldInfo& es = s.children[0];
      const ArrowArray& ea = *a.children[0];
      int32_t b = at<int32_t>(a, 1, i), e = at<int32_t>(a, 1, i + 1);
      for (int32_t j = b; j < e; ++j) {
        Json key = value_at(es.children[0], *ea.children[0], j);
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
  bool first = true;
  for (const auto& g : s.keys) {
    // Walks the group from its last field back and stops at the first one that is not NULL. With
    // two fields called "a" holding 1 and NULL, the output is "a":1; if both are NULL, the key and
    // its comma are left out.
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
  std::vector<std::pair<std::string_view, int32_t>> entries;
  entries.reserve(static_cast<size_t>(e - b));
  // The keys are views into the array, so sorting moves only views and entry numbers, not the
  // text.
  for (int32_t j = b; j < e; ++j) entries.emplace_back(bytes_at(es.children[0].format, *ea.children[0], j), j);
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  out.push_back('{');
  bool first = true;
  for (size_t n = 0; n < entries.size(); ++n) {
    // The stable sort keeps equal keys in entry order, so only the last of a run is written.
    // Entries b:1, a:2, b:3 sort to a:2, b:1, b:3 and produce {"a":2,"b":3}.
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

// Text counterpart of value_at, with the same duty on the caller to check validity first. A change
// to how one of them treats a kind has to be made in the other too, or the two outputs drift
// apart.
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
    // Scalars other than strings are converted by the same function as in the tree form, which
    // keeps their text identical.
    default: write_json_value(scalar_at(f, a, i), out); break;
  }
}

}  // namespace

Result<std::vector<Json>> batches_to_json_rows(const ArrowSchema& schema, const std::vector<RecordBatch>& batches) {
  std::vector<Json> rows;
  // With no batches at all, the schema is not even checked. Batches without rows still lead to the
  // check, so here an unsupported type is an error even if there is nothing to encode.
  if (batches.empty()) return rows;
  VMR_TRY(check_json_encodable(schema));
  const FieldInfo root = field_info(schema);
  // The rows are counted first so that the vector is allocated once.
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

// Gives the writer a named type of its own for the parsed schema, as FieldInfo is local to this
// source file.
struct JsonRowsWriter::Fields : FieldInfo {
  explicit Fields(FieldInfo f) : FieldInfo(std::move(f)) {}
};

// Constructor and destructor are defined below Fields because destroying the owned object requires
// its complete type.
JsonRowsWriter::JsonRowsWriter() = default;
JsonRowsWriter::~JsonRowsWriter() = default;

// Writes nothing and reports no unsupported type yet; that happens in write_batch. Only the
// schema's address is kept, so it must stay alive for as long as batches are written.
Status JsonRowsWriter::begin(const ArrowSchema& schema) {
  schema_ = &schema;
  rows_ = 0;
  return Status();
}

// Appends the rows of one batch, separated by commas but without the enclosing brackets, which the
// caller supplies.
Status JsonRowsWriter::write_batch(const ArrowArray& a, std::string& out, std::optional<uint64_t> max_bytes) {
  if (a.length == 0) return Status();
  if (!fields_) {
    // Checked at the first row, as the whole-result writer did: an empty
    // result of any type is "[]".
    VMR_TRY(check_json_encodable(*schema_));
    fields_ = std::make_unique<Fields>(field_info(*schema_));
  }
  for (int64_t i = 0; i < a.length; ++i) {
    // The counter runs across batches, so the first row of a later batch still gets its comma.
    if (rows_++ > 0) out.push_back(',');
    write_struct_at(*fields_, a, i, out);
    // The limit applies to the whole of out, including anything the caller had put there. It is
    // tested after each row, so out may exceed it by up to one row, and on failure the partial
    // text stays in out.
    if (max_bytes && out.size() > *max_bytes) return reply_too_large(*max_bytes);
  }
  return Status();
}

Result<std::string> batches_to_json_rows_text(const ArrowSchema& schema, const std::vector<RecordBatch>& batches) {
  // With no rows the two brackets meet and the result is "[]". No size limit is passed, so the
  // text grows with the result.
  std::string out = "[";
  JsonRowsWriter writer;
  VMR_TRY(writer.begin(schema));
  for (const auto& batch : batches) VMR_TRY(writer.write_batch(batch.array(), out));
  out.push_back(']');
  return out;
}

}  // namespace vmr::data
