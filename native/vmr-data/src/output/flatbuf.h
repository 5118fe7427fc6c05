// A minimal FlatBuffers builder, enough to write the metadata of an Arrow IPC
// stream (Schema, RecordBatch and DictionaryBatch messages).
//
// Like the reference builder it writes back to front: an object's "offset" is
// its distance from the END of the buffer, so children are created before the
// tables that point at them. Fields are always written, defaults included.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vmr::data::fb {

class Builder {
 public:
  uint32_t size() const { return static_cast<uint32_t>(buf_.size()); }

  template <class T>
  void push_scalar(T v) {
    align(sizeof(T), 0);
    prepend(&v, sizeof(T));
  }

  void push_uoffset(uint32_t target) {
    align(4, 0);
    uint32_t v = size() + 4 - target;
    prepend(&v, 4);
  }

  uint32_t create_string(std::string_view s) {
    align(4, s.size() + 1);
    uint8_t zero = 0;
    prepend(&zero, 1);
    prepend(s.data(), s.size());
    uint32_t n = static_cast<uint32_t>(s.size());
    prepend(&n, 4);
    return size();
  }

  uint32_t create_offset_vector(const std::vector<uint32_t>& offsets) {
    align(4, offsets.size() * 4);
    for (size_t i = offsets.size(); i-- > 0;) push_uoffset(offsets[i]);
    uint32_t n = static_cast<uint32_t>(offsets.size());
    prepend(&n, 4);
    return size();
  }

  // A vector of structs made of two int64 each (FieldNode, Buffer).
  uint32_t create_pair_vector(const std::vector<std::pair<int64_t, int64_t>>& items) {
    align(4, items.size() * 16);
    align(8, items.size() * 16);
    for (size_t i = items.size(); i-- > 0;) {
      prepend(&items[i].second, 8);
      prepend(&items[i].first, 8);
    }
    uint32_t n = static_cast<uint32_t>(items.size());
    prepend(&n, 4);
    return size();
  }

  uint32_t create_i64_vector(const std::vector<int64_t>& items) {
    align(4, items.size() * 8);
    align(8, items.size() * 8);
    for (size_t i = items.size(); i-- > 0;) prepend(&items[i], 8);
    uint32_t n = static_cast<uint32_t>(items.size());
    prepend(&n, 4);
    return size();
  }

  uint32_t create_i32_vector(const std::vector<int32_t>& items) {
    align(4, items.size() * 4);
    for (size_t i = items.size(); i-- > 0;) prepend(&items[i], 4);
    uint32_t n = static_cast<uint32_t>(items.size());
    prepend(&n, 4);
    return size();
  }

  void start_table() {
    fields_.clear();
    table_start_ = size();
  }
  template <class T>
  void add_scalar(uint16_t id, T v) {
    push_scalar(v);
    fields_.emplace_back(id, size());
  }
  void add_offset(uint16_t id, uint32_t target) {
    push_uoffset(target);
    fields_.emplace_back(id, size());
  }
  uint32_t end_table() {
    push_scalar<int32_t>(0);  // soffset to the vtable, patched below
    uint32_t table = size();
    uint16_t nfields = 0;
    for (auto& f : fields_) nfields = std::max<uint16_t>(nfields, static_cast<uint16_t>(f.first + 1));
    std::vector<uint16_t> slots(nfields, 0);
    for (auto& f : fields_) slots[f.first] = static_cast<uint16_t>(table - f.second);
    for (size_t i = slots.size(); i-- > 0;) push_raw16(slots[i]);
    push_raw16(static_cast<uint16_t>(table - table_start_));
    push_raw16(static_cast<uint16_t>(4 + 2 * nfields));
    uint32_t vtable = size();
    int32_t soff = static_cast<int32_t>(vtable - table);
    std::memcpy(&buf_[buf_.size() - table], &soff, 4);
    return table;
  }

  // Finishes with `root` and returns the buffer bytes.
  std::string finish(uint32_t root) {
    align(std::max<size_t>(minalign_, 4), 4);
    push_uoffset(root);
    return std::string(buf_.begin(), buf_.end());
  }

 private:
  void push_raw16(uint16_t v) {
    align(2, 0);
    prepend(&v, 2);
  }
  void prepend(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    buf_.insert(buf_.begin(), b, b + n);
  }
  // Pads so that after `extra` more bytes the position is a multiple of `a`.
  void align(size_t a, size_t extra) {
    if (a > minalign_) minalign_ = a;
    size_t pad = (a - ((buf_.size() + extra) % a)) % a;
    buf_.insert(buf_.begin(), pad, 0);
  }

  std::vector<uint8_t> buf_;
  size_t minalign_ = 1;
  uint32_t table_start_ = 0;
  std::vector<std::pair<uint16_t, uint32_t>> fields_;
};

}  // namespace vmr::data::fb
