/*
 * Gives Arrow C data interface structures owners that release them once, and turns their format
 * strings into the Format values that the IPC writer and the JSON rows switch on. Ownership
 * follows the interface's own marker: a structure whose release pointer is null owns nothing, so a
 * move copies the structure and then clears that pointer in the source. value_width works from a
 * parsed Format, while null_count_of needs only the array and its validity bitmap.
 */
#include "output/arrow_format.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace vmr::data {

RecordBatch::RecordBatch(ArrowArray* array) : array_(*array) { array->release = nullptr; }

RecordBatch::~RecordBatch() {
  if (array_.release) array_.release(&array_);
}

RecordBatch::RecordBatch(RecordBatch&& other) noexcept : array_(other.array_) { other.array_.release = nullptr; }

RecordBatch& RecordBatch::operator=(RecordBatch&& other) noexcept {
  if (this != &other) {
    // The held array must be released before it is overwritten: its callback and private data live
    // in the struct itself, and losing them would leak the buffers.
    if (array_.release) array_.release(&array_);
    array_ = other.array_;
    other.array_.release = nullptr;
  }
  return *this;
}

SharedSchema adopt_schema(ArrowSchema* schema) {
  auto* owned = new ArrowSchema(*schema);
  schema->release = nullptr;
  // The pointer is shared as const, but the release callback takes a mutable one, hence the cast.
  // The callback frees what the schema refers to; the struct itself came from new above and is
  // deleted separately.
  return SharedSchema(owned, [](const ArrowSchema* s) {
    auto* m = const_cast<ArrowSchema*>(s);
    if (m->release) m->release(m);
    delete m;
  });
}

namespace arrow {

const char* unit_text(Unit u) {
  switch (u) {
    case Unit::Second: return "s";
    case Unit::Milli: return "ms";
    case Unit::Micro: return "µs";
    default: return "ns";
  }
}

namespace {
bool unit_of(char c, Unit* u) {
  switch (c) {
    case 's': *u = Unit::Second; return true;
    case 'm': *u = Unit::Milli; return true;
    case 'u': *u = Unit::Micro; return true;
    case 'n': *u = Unit::Nano; return true;
    default: return false;
  }
}
}  // namespace

// A null or unknown format leaves kind at its default, Unsupported, and raw keeps the text so that
// callers can name it in their errors.
Format parse_format(const char* format) {
  Format f;
  f.raw = format ? format : "";
  std::string_view s(f.raw);
  auto intf = [&](int bits, bool sign) {
    f.kind = Kind::Int;
    f.bit_width = bits;
    f.is_signed = sign;
  };
  if (s == "n") f.kind = Kind::Null;
  else if (s == "b") f.kind = Kind::Bool;
  else if (s == "c") intf(8, true);
  else if (s == "C") intf(8, false);
  else if (s == "s") intf(16, true);
  else if (s == "S") intf(16, false);
  else if (s == "i") intf(32, true);
  else if (s == "I") intf(32, false);
  else if (s == "l") intf(64, true);
  else if (s == "L") intf(64, false);
  else if (s == "e") { f.kind = Kind::Float; f.bit_width = 16; }
  else if (s == "f") { f.kind = Kind::Float; f.bit_width = 32; }
  else if (s == "g") { f.kind = Kind::Float; f.bit_width = 64; }
  else if (s == "u") f.kind = Kind::Utf8;
  else if (s == "U") f.kind = Kind::LargeUtf8;
  else if (s == "z") f.kind = Kind::Binary;
  else if (s == "Z") f.kind = Kind::LargeBinary;
  else if (s.rfind("w:", 0) == 0) { f.kind = Kind::FixedBinary; f.fixed_size = std::atoi(f.raw.c_str() + 2); }
  else if (s.rfind("d:", 0) == 0) {
    f.kind = Kind::Decimal;
    f.bit_width = 128;
    // The width is optional: "d:10,2" stops at n = 2 and stays at 128 bits, while "d:9,2,32"
    // reaches n = 3 and takes 32.
    int p = 0, sc = 0, bw = 128;
    int n = std::sscanf(f.raw.c_str() + 2, "%d,%d,%d", &p, &sc, &bw);
    if (n < 2) f.kind = Kind::Unsupported;
    f.precision = p;
    f.scale = sc;
    if (n == 3) f.bit_width = bw;
  }
  else if (s == "tdD") f.kind = Kind::Date32;
  else if (s == "tdm") f.kind = Kind::Date64;
  else if (s == "tts" || s == "ttm") { f.kind = Kind::Time32; unit_of(s[2], &f.unit); }
  else if (s == "ttu" || s == "ttn") { f.kind = Kind::Time64; unit_of(s[2], &f.unit); }
  else if (s.size() >= 4 && s.rfind("ts", 0) == 0 && s[3] == ':' && unit_of(s[2], &f.unit)) {
    f.kind = Kind::Timestamp;
    // Whatever follows the colon is the zone: "tsu:UTC" gives Micro and "UTC", and "tsu:" gives an
    // empty string, which means no zone.
    f.timezone = std::string(s.substr(4));
  }
  else if (s.size() == 3 && s.rfind("tD", 0) == 0 && unit_of(s[2], &f.unit)) f.kind = Kind::Duration;
  else if (s == "tiM") f.kind = Kind::IntervalYM;
  else if (s == "tiD") f.kind = Kind::IntervalDT;
  else if (s == "tin") f.kind = Kind::IntervalMDN;
  else if (s == "+l") f.kind = Kind::List;
  else if (s == "+L") f.kind = Kind::LargeList;
  else if (s.rfind("+w:", 0) == 0) { f.kind = Kind::FixedList; f.fixed_size = std::atoi(f.raw.c_str() + 3); }
  else if (s == "+s") f.kind = Kind::Struct;
  else if (s == "+m") f.kind = Kind::Map;
  else if (s.rfind("+us:", 0) == 0 || s.rfind("+ud:", 0) == 0) {
    f.kind = s[2] == 's' ? Kind::SparseUnion : Kind::DenseUnion;
    // Ids are split at commas, so "+us:0,5" gives 0 and 5; a bare "+us:" skips the loop and leaves
    // type_ids empty.
    std::string_view ids = s.substr(4);
    while (!ids.empty()) {
      size_t comma = ids.find(',');
      f.type_ids.push_back(std::atoi(std::string(ids.substr(0, comma)).c_str()));
      if (comma == std::string_view::npos) break;
      ids.remove_prefix(comma + 1);
    }
  }
  return f;
}

int value_width(const Format& f) {
  switch (f.kind) {
    case Kind::Int:
    case Kind::Float: return f.bit_width / 8;
    case Kind::Decimal: return f.bit_width / 8;
    case Kind::FixedBinary: return f.fixed_size;
    case Kind::Date32:
    case Kind::Time32:
    case Kind::IntervalYM: return 4;
    case Kind::Date64:
    case Kind::Time64:
    case Kind::Timestamp:
    case Kind::Duration:
    case Kind::IntervalDT: return 8;
    case Kind::IntervalMDN: return 16;
    default: return 0;
  }
}

int64_t null_count_of(const ArrowArray& a) {
  // A negative count means unknown. It is not cached, so each call on such an array walks the
  // bitmap again.
  if (a.null_count >= 0) return a.null_count;
  int64_t n = 0;
  for (int64_t i = 0; i < a.length; ++i) n += is_valid(a, i) ? 0 : 1;
  return n;
}

}  // namespace arrow
}  // namespace vmr::data
