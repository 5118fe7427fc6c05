// A second, independent Arrow IPC stream writer and base64 encoder for the
// core benchmark's baseline: written here from the Arrow columnar format
// alone and sharing no code with the data service (it includes only the
// standard library and the C data interface structs of duckdb.h), so that a
// cost hidden in the service's own writer would show against it.
//
// Flat columns only, which is all the benchmark's query yields: booleans,
// integers, floating point, decimal128, UTF-8 strings (32-bit offsets),
// each with or without nulls. The flatbuffer metadata is laid out front to
// back by a small builder; every body buffer is padded to 8 bytes.
#pragma once

#include <duckdb.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace plain_ipc {

[[noreturn]] inline void fail(const std::string& what) {
  std::fprintf(stderr, "plain_ipc: %s\n", what.c_str());
  std::exit(1);
}

// Front-to-back flatbuffer: a table is written as its vtable, then its
// inline fields; a field that refers to a child (string, vector, table)
// holds a forward offset patched when the child is written after it.
class Flat {
 public:
  struct Slot {
    uint16_t id;
    uint8_t size;  // 1, 2, 4, 8; 4 also for a child offset
    uint64_t value;
    bool child;  // value unused: patched by link()
  };

  // Writes a table with the given fields; returns its start, and in
  // `child_at` (in the order given) where each child offset sits.
  size_t table(std::vector<Slot> slots, std::vector<size_t>* child_at = nullptr) {
    uint16_t ids = 0;
    for (const Slot& s : slots) ids = std::max<uint16_t>(ids, static_cast<uint16_t>(s.id + 1));
    // Inline layout: the vtable offset, then the fields, widest first.
    std::vector<size_t> order(slots.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return slots[a].size > slots[b].size; });
    std::vector<uint16_t> field_off(slots.size());
    size_t at = 4;
    // The table starts 8-aligned, so inline positions align to themselves.
    for (size_t i : order) {
      at = (at + slots[i].size - 1) / slots[i].size * slots[i].size;
      field_off[i] = static_cast<uint16_t>(at);
      at += slots[i].size;
    }
    const uint16_t inline_size = static_cast<uint16_t>(at);
    const size_t vtable_bytes = 4 + 2 * static_cast<size_t>(ids);
    // Place the vtable so the table after it is 8-aligned.
    pad_to(2);
    while ((buf_.size() + vtable_bytes) % 8 != 0) put<uint16_t>(0);
    const size_t vtable = buf_.size();
    put<uint16_t>(static_cast<uint16_t>(vtable_bytes));
    put<uint16_t>(inline_size);
    std::vector<uint16_t> entries(ids, 0);
    for (size_t i = 0; i < slots.size(); ++i) entries[slots[i].id] = field_off[i];
    for (uint16_t e : entries) put<uint16_t>(e);
    const size_t start = buf_.size();
    put<int32_t>(static_cast<int32_t>(start - vtable));
    buf_.resize(start + inline_size, '\0');
    if (child_at) child_at->clear();
    for (size_t i = 0; i < slots.size(); ++i) {
      const size_t pos = start + field_off[i];
      if (slots[i].child) {
        if (child_at) child_at->push_back(pos);
      } else {
        std::memcpy(&buf_[pos], &slots[i].value, slots[i].size);  // little-endian host
      }
    }
    return start;
  }

  // A vector of `count` elements of `elem` bytes aligned to `align`;
  // returns where its length prefix is (what an offset points to) and in
  // `data` where its elements begin.
  size_t vector(size_t count, size_t elem, size_t align, size_t* data) {
    while ((buf_.size() + 4) % align != 0) buf_.push_back('\0');
    const size_t at = buf_.size();
    put<uint32_t>(static_cast<uint32_t>(count));
    *data = buf_.size();
    buf_.resize(buf_.size() + count * elem, '\0');
    return at;
  }

  size_t string(std::string_view s) {
    pad_to(4);
    const size_t at = buf_.size();
    put<uint32_t>(static_cast<uint32_t>(s.size()));
    buf_.append(s);
    buf_.push_back('\0');
    return at;
  }

  // The offset at `from` now refers to `to`.
  void link(size_t from, size_t to) { set<uint32_t>(from, static_cast<uint32_t>(to - from)); }

  template <typename T>
  void set(size_t at, T v) {
    std::memcpy(&buf_[at], &v, sizeof v);
  }
  size_t root_slot() {
    put<uint32_t>(0);
    put<uint32_t>(0);  // keeps the first table 8-aligned
    return 0;
  }
  std::string& bytes() { return buf_; }

 private:
  template <typename T>
  void put(T v) {
    buf_.append(reinterpret_cast<const char*>(&v), sizeof v);
  }
  void pad_to(size_t a) {
    while (buf_.size() % a != 0) buf_.push_back('\0');
  }
  std::string buf_;
};

// Arrow type ids of the Type union, and the message header ids.
enum : uint8_t { kInt = 2, kFloat = 3, kUtf8 = 5, kBool = 6, kDecimal = 7 };
enum : uint8_t { kSchemaMessage = 1, kRecordBatchMessage = 3 };
constexpr int16_t kMetadataV5 = 4;

// One column's layout as read from its format string.
struct Column {
  uint8_t type = 0;
  int bit_width = 0;    // ints: 8..64; floats: 16, 32, 64; decimal: 128
  bool is_signed = false;
  int precision = 0, scale = 0;  // decimal
};

inline Column column_of(const char* format) {
  Column c;
  const std::string f = format;
  if (f == "b") {
    c.type = kBool;
  } else if (f.size() == 1 && std::string_view("cCsSiIlL").find(f[0]) != std::string_view::npos) {
    const size_t at = std::string_view("cCsSiIlL").find(f[0]);
    c.type = kInt;
    c.bit_width = 8 << (at / 2);
    c.is_signed = at % 2 == 0;
  } else if (f == "e" || f == "f" || f == "g") {
    c.type = kFloat;
    c.bit_width = f == "e" ? 16 : f == "f" ? 32 : 64;
  } else if (f == "u") {
    c.type = kUtf8;
  } else if (f.rfind("d:", 0) == 0) {
    c.type = kDecimal;
    c.bit_width = 128;
    if (std::sscanf(f.c_str() + 2, "%d,%d,%d", &c.precision, &c.scale, &c.bit_width) < 2) fail("format " + f);
    if (c.bit_width != 128) fail("decimal width " + f);
  } else {
    fail("format " + f + " is not written by this writer");
  }
  return c;
}

// One encapsulated message: continuation, metadata length, the flatbuffer
// padded to 8, then the body.
inline void message(std::string& out, std::string& meta, std::string_view body) {
  while (meta.size() % 8 != 0) meta.push_back('\0');
  const uint32_t head[2] = {0xFFFFFFFFu, static_cast<uint32_t>(meta.size())};
  out.append(reinterpret_cast<const char*>(head), sizeof head);
  out.append(meta);
  out.append(body);
}

// The Message table wrapping a header; returns where the header offset is.
inline size_t message_table(Flat& fb, uint8_t header_type, int64_t body_length) {
  std::vector<size_t> child;
  const size_t msg = fb.table({{0, 2, static_cast<uint64_t>(kMetadataV5), false},
                               {1, 1, header_type, false},
                               {2, 4, 0, true},
                               {3, 8, static_cast<uint64_t>(body_length), false}},
                              &child);
  fb.link(0, msg);
  return child[0];
}

class StreamWriter {
 public:
  // The schema message of a struct schema of flat columns.
  void begin(const ArrowSchema& schema, std::string& out) {
    columns_.clear();
    Flat fb;
    fb.root_slot();
    const size_t header_at = message_table(fb, kSchemaMessage, 0);
    std::vector<size_t> child;
    const size_t table = fb.table({{0, 2, 0, false}, {1, 4, 0, true}}, &child);
    fb.link(header_at, table);
    size_t data;
    const size_t fields = fb.vector(static_cast<size_t>(schema.n_children), 4, 4, &data);
    fb.link(child[0], fields);
    for (int64_t i = 0; i < schema.n_children; ++i) {
      const ArrowSchema& s = *schema.children[i];
      const Column c = column_of(s.format);
      columns_.push_back(c);
      std::vector<size_t> fc;
      const size_t field = fb.table({{0, 4, 0, true},
                                     {1, 1, (s.flags & ARROW_FLAG_NULLABLE) ? 1u : 0u, false},
                                     {2, 1, c.type, false},
                                     {3, 4, 0, true},
                                     {5, 4, 0, true}},
                                    &fc);
      fb.link(data + 4 * static_cast<size_t>(i), field);
      fb.link(fc[0], fb.string(s.name ? s.name : ""));
      size_t type_table;
      if (c.type == kInt) {
        type_table = fb.table({{0, 4, static_cast<uint64_t>(c.bit_width), false}, {1, 1, c.is_signed ? 1u : 0u, false}});
      } else if (c.type == kFloat) {
        type_table = fb.table({{0, 2, static_cast<uint64_t>(c.bit_width == 16 ? 0 : c.bit_width == 32 ? 1 : 2), false}});
      } else if (c.type == kDecimal) {
        type_table = fb.table({{0, 4, static_cast<uint64_t>(c.precision), false},
                               {1, 4, static_cast<uint64_t>(c.scale), false},
                               {2, 4, 128, false}});
      } else {
        type_table = fb.table({});
      }
      fb.link(fc[1], type_table);
      size_t none;
      fb.link(fc[2], fb.vector(0, 4, 4, &none));  // no children
    }
    message(out, fb.bytes(), {});
  }

  // One record batch message of a struct array whose children are the
  // columns.
  void write_batch(const ArrowArray& batch, std::string& out) {
    if (static_cast<size_t>(batch.n_children) != columns_.size()) fail("batch does not match the schema");
    std::vector<std::pair<int64_t, int64_t>> nodes;
    body_.clear();
    std::vector<std::pair<int64_t, int64_t>> buffers;
    auto add = [&](const void* data, size_t length) {
      buffers.emplace_back(static_cast<int64_t>(body_.size()), static_cast<int64_t>(length));
      if (length) body_.append(static_cast<const char*>(data), length);
      while (body_.size() % 8 != 0) body_.push_back('\0');
    };
    auto add_bits = [&](const void* bits, int64_t offset, int64_t length) {
      const size_t bytes = static_cast<size_t>((length + 7) / 8);
      if (offset % 8 == 0) return add(static_cast<const uint8_t*>(bits) + offset / 8, bytes);
      bits_.assign(bytes, 0);
      const uint8_t* in = static_cast<const uint8_t*>(bits);
      for (int64_t i = 0; i < length; ++i) {
        const int64_t j = offset + i;
        if (in[j / 8] >> (j % 8) & 1) bits_[static_cast<size_t>(i / 8)] |= static_cast<uint8_t>(1u << (i % 8));
      }
      add(bits_.data(), bytes);
    };
    for (size_t i = 0; i < columns_.size(); ++i) {
      const ArrowArray& a = *batch.children[i];
      const Column& c = columns_[i];
      const int64_t n = a.length, off = a.offset + batch.offset;
      int64_t nulls = a.buffers[0] ? a.null_count : 0;
      if (nulls < 0) {  // not counted by the producer
        nulls = 0;
        const uint8_t* bits = static_cast<const uint8_t*>(a.buffers[0]);
        for (int64_t k = off; k < off + n; ++k) nulls += (bits[k / 8] >> (k % 8) & 1) ? 0 : 1;
      }
      nodes.emplace_back(n, nulls);
      if (nulls != 0) {
        add_bits(a.buffers[0], off, n);
      } else {
        add(nullptr, 0);
      }
      if (c.type == kBool) {
        add_bits(a.buffers[1], off, n);
      } else if (c.type == kUtf8) {
        const int32_t* offsets = static_cast<const int32_t*>(a.buffers[1]) + off;
        const int32_t first = offsets[0];
        if (first == 0) {
          add(offsets, static_cast<size_t>(n + 1) * 4);
        } else {
          rebased_.resize(static_cast<size_t>(n + 1));
          for (int64_t k = 0; k <= n; ++k) rebased_[static_cast<size_t>(k)] = offsets[k] - first;
          add(rebased_.data(), rebased_.size() * 4);
        }
        add(static_cast<const char*>(a.buffers[2]) + first, static_cast<size_t>(offsets[n] - first));
      } else {
        const size_t width = static_cast<size_t>(c.bit_width / 8);
        add(static_cast<const char*>(a.buffers[1]) + static_cast<size_t>(off) * width, static_cast<size_t>(n) * width);
      }
    }
    Flat fb;
    fb.root_slot();
    const size_t header_at = message_table(fb, kRecordBatchMessage, static_cast<int64_t>(body_.size()));
    std::vector<size_t> child;
    const size_t table = fb.table({{0, 8, static_cast<uint64_t>(batch.length), false}, {1, 4, 0, true}, {2, 4, 0, true}},
                                  &child);
    fb.link(header_at, table);
    size_t data;
    fb.link(child[0], fb.vector(nodes.size(), 16, 8, &data));
    for (size_t k = 0; k < nodes.size(); ++k) {
      fb.set<int64_t>(data + 16 * k, nodes[k].first);
      fb.set<int64_t>(data + 16 * k + 8, nodes[k].second);
    }
    fb.link(child[1], fb.vector(buffers.size(), 16, 8, &data));
    for (size_t k = 0; k < buffers.size(); ++k) {
      fb.set<int64_t>(data + 16 * k, buffers[k].first);
      fb.set<int64_t>(data + 16 * k + 8, buffers[k].second);
    }
    message(out, fb.bytes(), body_);
  }

  static void end(std::string& out) {
    const uint32_t eos[2] = {0xFFFFFFFFu, 0};
    out.append(reinterpret_cast<const char*>(eos), sizeof eos);
  }

 private:
  std::vector<Column> columns_;
  std::string body_;
  std::vector<uint8_t> bits_;
  std::vector<int32_t> rebased_;
};

// Standard base64 with padding, fed in pieces: whole 3-byte groups are
// encoded as they come, the rest waits for the next piece or finish().
class Base64 {
 public:
  explicit Base64(std::string& out) : out_(out) {}
  void add(std::string_view bytes) {
    size_t i = 0;
    while (held_len_ > 0 && held_len_ < 3 && i < bytes.size()) held_[held_len_++] = static_cast<uint8_t>(bytes[i++]);
    if (held_len_ == 3) {
      group(held_[0], held_[1], held_[2]);
      held_len_ = 0;
    }
    const size_t whole = (bytes.size() - i) / 3 * 3;
    const size_t at = out_.size();
    out_.resize(at + whole / 3 * 4);
    char* o = &out_[at];
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data()) + i;
    for (size_t k = 0; k < whole; k += 3, o += 4) {
      const uint32_t v = (uint32_t{p[k]} << 16) | (uint32_t{p[k + 1]} << 8) | p[k + 2];
      o[0] = kAlphabet[v >> 18];
      o[1] = kAlphabet[(v >> 12) & 63];
      o[2] = kAlphabet[(v >> 6) & 63];
      o[3] = kAlphabet[v & 63];
    }
    i += whole;
    while (i < bytes.size()) held_[held_len_++] = static_cast<uint8_t>(bytes[i++]);
  }
  void finish() {
    if (held_len_ == 0) return;
    const uint32_t v = (uint32_t{held_[0]} << 16) | (held_len_ > 1 ? uint32_t{held_[1]} << 8 : 0);
    out_ += kAlphabet[v >> 18];
    out_ += kAlphabet[(v >> 12) & 63];
    out_ += held_len_ > 1 ? kAlphabet[(v >> 6) & 63] : '=';
    out_ += '=';
    held_len_ = 0;
  }

 private:
  void group(uint8_t a, uint8_t b, uint8_t c) {
    const uint32_t v = (uint32_t{a} << 16) | (uint32_t{b} << 8) | c;
    out_ += kAlphabet[v >> 18];
    out_ += kAlphabet[(v >> 12) & 63];
    out_ += kAlphabet[(v >> 6) & 63];
    out_ += kAlphabet[v & 63];
  }
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string& out_;
  uint8_t held_[3] = {0, 0, 0};
  size_t held_len_ = 0;
};

}  // namespace plain_ipc
