/*
 * Serializes Arrow C data arrays as an IPC stream of framed messages, each a FlatBuffers header
 * followed by an aligned body. The calls must come in the order begin, write_batch for each batch,
 * end, because begin stores the schema and the dictionary value schemas that write_batch relies
 * on. For each body, BodyWriter first records sizes and source pointers, the header is built from
 * that layout, and only then are the bytes copied behind it. Dictionary ids are never looked up:
 * the schema walk and the array walk visit fields in the same pre-order, so a position in one list
 * matches the same position in the other.
 */
#include "output/arrow_ipc.h"


#include <algorithm>
#include <cstring>

#include "output/arrow_format.h"
#include "output/flatbuf.h"

namespace vmr::data {

using arrow::Format;
using arrow::Kind;

// ---- Arrow IPC stream -----------------------------------------------------------

namespace {

// Both the framed metadata and every body buffer are padded to this many bytes, so a stream that
// starts aligned stays aligned from message to message.
constexpr size_t kAlign = 64;

struct DictField {
  int64_t id;
  const ArrowSchema* values;
};

// The ids of dictionary-encoded fields, in pre-order.
void collect_dict_fields(const ArrowSchema& s, std::vector<DictField>& out) {
  // The id is the list's size before the push, so the first dictionary field found gets 0, the
  // next 1. A parent is numbered before its children, the same order in which field_table draws
  // its ids.
  if (s.dictionary) out.push_back(DictField{static_cast<int64_t>(out.size()), s.dictionary});
  for (int64_t i = 0; i < s.n_children; ++i) collect_dict_fields(*s.children[i], out);
}

// Writes the type-specific table of one field and reports through type_id which member of the
// Arrow Type union it is. The numbers are fixed by the Arrow schema definition, as are the field
// slots passed to the builder, so neither may be renumbered.
uint32_t type_table(fb::Builder& b, const Format& f, uint8_t* type_id) {
  // The string and the vector have to exist before start_table. Created between the table's
  // fields, their bytes would lie inside the table, whose field distances are kept in 16 bits.
  // Zero means not created, since an offset counts back from the buffer's end and is never 0 for a
  // written object.
  uint32_t tz = 0, ids = 0;
  if (f.kind == Kind::Timestamp && !f.timezone.empty()) tz = b.create_string(f.timezone);
  if (f.kind == Kind::SparseUnion || f.kind == Kind::DenseUnion) ids = b.create_i32_vector(f.type_ids);
  b.start_table();
  // The enumerators of Unit stand in the order of Arrow's TimeUnit (second 0, milli 1, micro 2,
  // nano 3), so the cast is the wire value. Reordering the enum would change the stream.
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
      // Arrow's precision codes are half 0, single 1 and double 2, so a 32-bit float is written as
      // 1.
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

// Builds the Field table of one column or nested field, children first, because the builder can
// only point at objects already written. For a dictionary-encoded field the type and children
// describe the dictionary's values, while the field's own format describes only the index.
Result<uint32_t> field_table(fb::Builder& b, const ArrowSchema& s, int64_t* next_dict) {
  Format f = arrow::parse_format(s.format);
  Format value_format = s.dictionary ? arrow::parse_format(s.dictionary->format) : f;
  const ArrowSchema& shape = s.dictionary ? *s.dictionary : s;
  if (value_format.kind == Kind::Unsupported) {
    return make_error("the Arrow type " + value_format.raw + " cannot be written to an IPC stream");
  }
  uint32_t dict = 0;
  if (s.dictionary) {
    // The id is taken before the children are visited, which keeps the numbering in pre-order and
    // equal to the positions in collect_dict_fields.
    int64_t id = (*next_dict)++;
    if (f.kind != Kind::Int) return make_error("a dictionary index must be an integer");
    // The builder tracks the fields of one open table at a time, so the index type table is closed
    // before the table that refers to it is started.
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
  // Written even when there are no children, so a leaf field carries an empty vector and not an
  // absent one.
  uint32_t children_vec = b.create_offset_vector(children);
  uint8_t type_id = 0;
  uint32_t type = type_table(b, value_format, &type_id);
  uint32_t name = b.create_string(s.name ? s.name : "");
  b.start_table();
  b.add_offset(0, name);
  b.add_scalar<uint8_t>(1, (s.flags & ARROW_FLAG_NULLABLE) ? 1 : 0);
  b.add_scalar<uint8_t>(2, type_id);
  b.add_offset(3, type);
  // A dict of 0 means the field is not dictionary-encoded, and the slot is then left out of the
  // table.
  if (dict) b.add_offset(4, dict);
  b.add_offset(5, children_vec);
  return b.end_table();
}

// Wraps a header table in the Message envelope and finishes the builder, so each message needs a
// fresh one. body_length must be the padded size of the body that follows, as a reader uses it to
// find the next message; the schema message has no body and passes 0.
std::string message_bytes(fb::Builder& b, uint8_t header_type, uint32_t header, int64_t body_length) {
  b.start_table();
  b.add_scalar<int16_t>(0, 4);  // MetadataVersion V5
  b.add_scalar<uint8_t>(1, header_type);
  b.add_offset(2, header);
  b.add_scalar<int64_t>(3, body_length);
  uint32_t msg = b.end_table();
  return b.finish(msg);
}

void append_metadata(ByteBuffer& out, const std::string& meta) {
  // The padding covers the 8-byte prefix as well. For 100 bytes of metadata, padded grows to 120
  // so that 8 + 120 = 128 is a multiple of 64, and 120 is the length stored in the prefix.
  size_t padded = meta.size();
  while ((8 + padded) % kAlign != 0) ++padded;
  // The continuation marker precedes the length of each message; end() writes the same marker with
  // a length of 0.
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
  // Length and null count of each array, parents before children, in the order of the schema's
  // fields. A reader pairs nodes with fields by position alone, so none may be skipped.
  std::vector<std::pair<int64_t, int64_t>> nodes;
  // Offset in the body and unpadded length of each buffer; sources holds the matching pointer at
  // the same index.
  std::vector<std::pair<int64_t, int64_t>> buffers;
  // Borrowed pointers into the arrays' own memory: the arrays have to stay alive and unreleased
  // until copy_into has run.
  std::vector<const void*> sources;
  int64_t size = 0;

  void add_buffer(const void* data, size_t len) {
    // The recorded length is the real one, while size advances by the padded one: a 65-byte buffer
    // at offset 0 is recorded as (0, 65) and the next starts at 128. An empty buffer takes no
    // space but keeps its entry, which readers count on.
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
      // A null source can still have a length, for example when the producer gave no offsets
      // buffer; its whole range is then filled with zeros by the memset below.
      if (sources[i] && len) std::memcpy(base + at, sources[i], len);
      else len = 0;
      std::memset(base + at + len, 0, end - at - len);
    }
  }

  // Appends one array and its descendants in the order the IPC format expects: the node, the
  // validity bitmap, the type's own buffers, then the children. The schema and array trees are
  // walked together and must have the same shape.
  Status add_array(const ArrowSchema& s, const ArrowArray& a) {
    Format f = arrow::parse_format(s.format);
    // Buffers are copied from their first byte, so a sliced array would come out shifted; it is
    // refused instead.
    if (a.offset != 0) return make_error("Arrow arrays with an offset cannot be written to an IPC stream");
    int64_t n = a.length;
    // An array of the Null type counts all its values as null and has no buffers at all. Unions
    // report 0, having no bitmap of their own.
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
    // The bitmap may be left empty when nothing is null, which saves its bytes; the entry itself
    // remains so that the positions of the later buffers hold.
    if (validity && arrow::null_count_of(a) > 0) add_buffer(validity, bitmap);
    else add_buffer(nullptr, 0);
    if (s.dictionary) {
      // Only the indices belong in this body. The values they point at travel in a dictionary
      // batch of their own, written earlier by write_batch.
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
        // There are n + 1 offsets, and the last one is the length of the data buffer: offsets 0,
        // 3, 5 for two strings mean 5 bytes. Without an offsets buffer the data length is taken as
        // 0.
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
      case Kind::FixedList:
        // The list size is part of the type, so there is no offsets buffer to write.
        VMR_TRY(add_array(*s.children[0], *a.children[0]));
        break;
      case Kind::Struct:
        for (int64_t c = 0; c < s.n_children; ++c) VMR_TRY(add_array(*s.children[c], *a.children[c]));
        break;
      case Kind::Unsupported:
        return make_error("the Arrow type " + f.raw + " cannot be written to an IPC stream");
      default:
        add_buffer(a.buffers[1], static_cast<size_t>(n) * static_cast<size_t>(arrow::value_width(f)));
        break;
    }
    return Status();
  }
};

// The row count is repeated here because the nodes describe the columns and not the enclosing
// struct. The nodes and buffers vectors are created before the table that points at them.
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

// Writes the schema message and remembers what write_batch needs. Only the address of the schema
// is kept, along with pointers to its dictionary value schemas.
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

// Writes one batch, preceded by its dictionaries. An array's layout is collected before its
// message is appended, so a failing array adds nothing itself, but dictionary messages that were
// completed before it stay in out.
Status IpcStreamWriter::write_batch(const ArrowArray& root, ByteBuffer& out) {
  const ArrowSchema& schema = *schema_;
  if (!dict_values_.empty()) {
    std::vector<const ArrowArray*> arrays;
    for (int64_t c = 0; c < schema.n_children; ++c) collect_dict_arrays(*schema.children[c], *root.children[c], arrays);
    // The index d is the dictionary id, because both lists are in the same pre-order. Dictionaries
    // are sent again with every batch, since each batch brings its own arrays.
    for (size_t d = 0; d < dict_values_.size() && d < arrays.size(); ++d) {
      BodyWriter w;
      VMR_TRY(w.add_array(*dict_values_[d], *arrays[d]));
      fb::Builder b;
      uint32_t rb = record_batch_table(b, arrays[d]->length, w);
      b.start_table();
      b.add_scalar<int64_t>(0, static_cast<int64_t>(d));
      b.add_offset(1, rb);
      // The isDelta flag is 0, so this dictionary replaces the one sent earlier under the same id
      // and is not appended to it.
      b.add_scalar<uint8_t>(2, 0);
      uint32_t db = b.end_table();
      append_metadata(out, message_bytes(b, 2, db, w.size));
      w.copy_into(out);
    }
  }
  BodyWriter w;
  // The root struct only groups the columns and gets no node of its own.
  for (int64_t c = 0; c < schema.n_children; ++c) VMR_TRY(w.add_array(*schema.children[c], *root.children[c]));
  fb::Builder b;
  uint32_t rb = record_batch_table(b, root.length, w);
  append_metadata(out, message_bytes(b, 3, rb, w.size));
  w.copy_into(out);
  return Status();
}

void IpcStreamWriter::end(ByteBuffer& out) {
  const uint32_t mark[2] = {0xFFFFFFFFu, 0};
  std::memcpy(out.extend(8), mark, 8);
}

// Any failure discards the partial stream and returns the error alone. With no batches, the result
// is still a valid stream of schema and end mark.
Result<std::string> batches_to_arrow_ipc(const ArrowSchema& schema, const std::vector<RecordBatch>& batches) {
  ByteBuffer out;
  IpcStreamWriter writer;
  VMR_TRY(writer.begin(schema, out));
  for (const auto& batch : batches) VMR_TRY(writer.write_batch(batch.array(), out));
  writer.end(out);
  return std::string(out.view());
}

}  // namespace vmr::data
