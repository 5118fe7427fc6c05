// Reading the Arrow C data interface: parsed format strings and the byte
// lengths of an array's buffers, shared by the JSON rows and the IPC writer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "output/arrow_batches.h"
#include "vmr/common/result.h"

namespace vmr::data::arrow {

enum class Kind {
  Null, Bool, Int, Float, Decimal, Utf8, LargeUtf8, Binary, LargeBinary, FixedBinary,
  Date32, Date64, Time32, Time64, Timestamp, Duration, IntervalYM, IntervalDT, IntervalMDN,
  List, LargeList, FixedList, Struct, Map, SparseUnion, DenseUnion, Unsupported,
};

enum class Unit { Second, Milli, Micro, Nano };

struct Format {
  Kind kind = Kind::Unsupported;
  int bit_width = 0;        // Int, Float, Decimal
  bool is_signed = false;   // Int
  int precision = 0;        // Decimal
  int scale = 0;            // Decimal
  int32_t fixed_size = 0;   // FixedBinary bytes, FixedList elements
  Unit unit = Unit::Micro;  // time kinds
  std::string timezone;     // Timestamp; empty when none
  std::vector<int32_t> type_ids;  // unions
  std::string raw;          // the format string as given
};

Format parse_format(const char* format);
const char* unit_text(Unit u);

// Byte width of one value of a fixed-width kind (0 for the others; bools are
// bit-packed and report 0).
int value_width(const Format& f);

// Number of null values, computing it from the validity bitmap when the
// producer left it unknown (-1).
int64_t null_count_of(const ArrowArray& a);
inline bool is_valid(const ArrowArray& a, int64_t i) {
  const auto* bits = static_cast<const uint8_t*>(a.buffers && a.n_buffers > 0 ? a.buffers[0] : nullptr);
  if (!bits) return true;
  int64_t j = i + a.offset;
  return (bits[j >> 3] >> (j & 7)) & 1;
}

}  // namespace vmr::data::arrow
