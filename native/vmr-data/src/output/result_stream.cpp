/*
 * Streams an executed DuckDB result into a reply as Arrow batches, limiting its rows and bytes on
 * the way. stream_arrow_batches pulls chunks one at a time, measures each, converts it and passes
 * it to a sink, which is called in the order begin, add per batch, finish. The sinks append JSON
 * rows or an Arrow IPC stream to a caller's buffer, so an error midway leaves partial text there.
 * The size helpers compute bytes from formats and offsets without reading values, and the last
 * function splits an object's text around a value written separately.
 */
#include "output/result_stream.h"


#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "engine/rows.h"
#include "limits/limits.h"
#include "output/arrow_format.h"

namespace vmr::data {

// ---- collecting the engine's result -----------------------------------------------

namespace {

// Adds the array's own offset, so index counts from the slice's first value. A missing buffer
// reads as 0.
uint64_t offset_at(const ArrowArray& a, size_t buffer, int64_t index, bool large) {
  if (!a.buffers || !a.buffers[buffer]) return 0;
  if (large) return static_cast<uint64_t>(static_cast<const int64_t*>(a.buffers[buffer])[a.offset + index]);
  return static_cast<uint64_t>(static_cast<const int32_t*>(a.buffers[buffer])[a.offset + index]);
}

// Bytes of one value of a fixed-width format; 0 when the format is not one.
uint64_t fixed_width(std::string_view f) {
  if (f == "c" || f == "C") return 1;
  if (f == "s" || f == "S" || f == "e") return 2;
  if (f == "i" || f == "I" || f == "f" || f == "tdD" || f.rfind("tts", 0) == 0 || f.rfind("ttm", 0) == 0) return 4;
  if (f == "l" || f == "L" || f == "g" || f == "tdm" || f.rfind("ttu", 0) == 0 || f.rfind("ttn", 0) == 0 ||
      f.rfind("ts", 0) == 0 || f.rfind("tD", 0) == 0)
    return 8;
  if (f == "tin") return 16;
  if (f.rfind("d:", 0) == 0) {
    // d:precision,scale[,bitwidth]; 128 bits unless a width is given
    size_t second = f.find(',', f.find(',') + 1);
    // With two commas the third number is the width in bits: d:38,2,256 gives 256 / 8 = 32 bytes,
    // while d:18,3 falls through to 16.
    if (second != std::string_view::npos) return std::strtoull(std::string(f.substr(second + 1)).c_str(), nullptr, 10) / 8;
    return 16;
  }
  if (f.rfind("w:", 0) == 0) return std::strtoull(std::string(f.substr(2)).c_str(), nullptr, 10);
  return 0;
}

}  // namespace

uint64_t arrow_array_bytes(const ArrowSchema& schema, const ArrowArray& a) {
  const std::string_view f = schema.format ? schema.format : "";
  const uint64_t n = a.length > 0 ? static_cast<uint64_t>(a.length) : 0;
  // A null_count of -1 means not yet computed, so it counts as having a bitmap. Ten rows take (10
  // + 7) / 8 = 2 bytes.
  uint64_t bytes = a.null_count != 0 ? (n + 7) / 8 : 0;  // validity
  if (f == "u" || f == "z" || f == "U" || f == "Z") {
    const bool large = f == "U" || f == "Z";
    bytes += (n + 1) * (large ? 8 : 4);
    // The last offset minus the first is the text this slice covers. Three values with 32-bit
    // offsets 0, 3, 3, 8 hold 8 bytes of text plus 4 * 4 = 16 bytes of offsets.
    if (n) bytes += offset_at(a, 1, a.length, large) - offset_at(a, 1, 0, large);
  } else if (f == "+l" || f == "+L") {
    // Only the offsets are counted here; the list's values are a child array, added by the loop
    // below.
    bytes += (n + 1) * (f == "+L" ? 8 : 4);
  } else if (f == "b") {
    bytes += (n + 7) / 8;
  } else {
    // A struct, such as the batch itself, has no values of its own: its width is 0 and its bytes
    // come from the children.
    bytes += n * fixed_width(f);
  }
  for (int64_t i = 0; i < a.n_children && i < schema.n_children; ++i) {
    if (a.children[i] && schema.children[i]) bytes += arrow_array_bytes(*schema.children[i], *a.children[i]);
  }
  // For a dictionary-encoded column the format describes the indices, counted above; the distinct
  // values are added here.
  if (a.dictionary && schema.dictionary) bytes += arrow_array_bytes(*schema.dictionary, *a.dictionary);
  return bytes;
}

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
    duckdb_logical_type t = duckdb_vector_get_column_type(v);
    const duckdb_type id = duckdb_get_type_id(t);
    duckdb_destroy_logical_type(&t);
    if (id != DUCKDB_TYPE_VARCHAR && id != DUCKDB_TYPE_BLOB) continue;
    const auto* values = static_cast<const duckdb_string_t*>(duckdb_vector_get_data(v));
    uint64_t* validity = duckdb_vector_get_validity(v);
    for (idx_t r = 0; r < rows; ++r) {
      // The length sits at the same place in inlined and pointed-to strings, so this read suits
      // both. Null rows are skipped because their slot need not hold a meaningful length.
      if (duckdb_validity_row_is_valid(validity, r)) bytes += values[r].value.inlined.length;
    }
  }
  return bytes;
}

}  // namespace

Result<StreamedResult> stream_arrow_batches(duckdb_result* result, ResultSink& sink,
                                            std::optional<uint64_t> max_rows, std::optional<uint64_t> max_bytes) {
  StreamedResult out;
  duckdb_arrow_options options = duckdb_result_get_arrow_options(result);
  // Frees the options on every return path, including the early returns inside VMR_TRY.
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
  // Freed before the error check so that both outcomes release the types. The names belong to the
  // result and are not freed here.
  for (auto& t : types) duckdb_destroy_logical_type(&t);
  if (err) {
    std::string msg = duckdb_error_data_message(err);
    duckdb_destroy_error_data(&err);
    return make_error("Failed to fetch Arrow record batch: " + msg);
  }
  out.schema = adopt_schema(&schema);
  // Runs before the first fetch, so a result without rows still gets begin and finish.
  VMR_TRY(sink.begin(*out.schema));

  uint64_t bytes = 0;
  uint64_t fetched = 0;  // rows of the chunks fetched, before the row bound cuts one
  auto too_large = [&] { return reply_too_large(*max_bytes); };
  // Tested before fetching, so a row limit of 0 fetches nothing.
  while (!max_rows || out.rows < *max_rows) {
    duckdb_data_chunk chunk = duckdb_fetch_chunk(*result);
    if (!chunk) {
      // A null chunk means either the end or a failure, and fetch_end_error tells them apart. It
      // is given the uncut row count, not out.rows.
      if (auto e = fetch_end_error(result, fetched)) return make_error(std::move(*e));
      break;
    }
    fetched += duckdb_data_chunk_get_size(chunk);
    if (duckdb_data_chunk_get_size(chunk) == 0) {
      duckdb_destroy_data_chunk(&chunk);
      continue;
    }
    if (max_rows && out.rows + duckdb_data_chunk_get_size(chunk) > *max_rows) {
      // With a limit of 3000 and chunks of 2048 rows, the second chunk is cut to 3000 - 2048 =
      // 952. Cutting before the size checks keeps dropped rows out of the byte count.
      duckdb_data_chunk_set_size(chunk, *max_rows - out.rows);
    }
    out.rows += duckdb_data_chunk_get_size(chunk);
    // Adds the chunk's text to the Arrow bytes of earlier batches without storing the sum; the
    // exact size is added after conversion. Reaching the limit exactly is allowed.
    if (max_bytes && bytes + chunk_text_bytes(chunk) > *max_bytes) {
      duckdb_destroy_data_chunk(&chunk);
      return too_large();
    }
    ArrowArray array{};
    duckdb_error_data cerr = duckdb_data_chunk_to_arrow(options, chunk, &array);
    duckdb_destroy_data_chunk(&chunk);
    if (cerr) {
      std::string msg = duckdb_error_data_message(cerr);
      duckdb_destroy_error_data(&cerr);
      return make_error("Failed to fetch Arrow record batch: " + msg);
    }
    RecordBatch batch(&array);
    if (max_bytes) {
      bytes += arrow_array_bytes(*out.schema, batch.array());
      // Checked before the sink sees the batch, so the batch that passes the limit is never
      // written.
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

Status ArrowStreamSink::add(RecordBatch batch) {
  VMR_TRY(writer_.write_batch(batch.array(), target()));
  flush();
  return Status();
}

Status ArrowStreamSink::finish() {
  writer_.end(target());
  flush();
  // Must follow the flush of the end marker, since base64 padding may stand only at the end of the
  // text.
  if (base64_) b64_.finish();
  return Status();
}

void ArrowStreamSink::flush() {
  // Raw output already went straight to out_, whose size serves as the stream's byte count.
  if (!base64_) return;
  b64_.add(scratch_.view());
  // The size has to be taken before the clear below.
  stream_bytes_ += scratch_.size();
  scratch_.clear();
}

Status JsonRowsSink::begin(const ArrowSchema& schema) {
  out_.append('[');
  return writer_.begin(schema);
}

Status JsonRowsSink::add(RecordBatch batch) {
  scratch_.clear();
  const uint64_t bound = reply_byte_bound();
  // Everything already in out_ uses up the bound, and room stops at 0 instead of wrapping around.
  const uint64_t room = bound > out_.size() ? bound - out_.size() : 0;
  if (Status s = writer_.write_batch(batch.array(), scratch_, room); !s.ok()) {
    // The writer can fail for other reasons too; text longer than room marks the size failure. In
    // either case nothing of this batch reaches out_.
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

// For {"a":1,"c":2} with key b, quoted, the parts are {"a":1,"b":" and ","c":2}. The object must
// not already hold the key, or it would appear twice.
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
    // From here on all text goes to the second part; the two quotes end up on either side of the
    // split.
    part = &out.second;
    if (quoted) *part += '"';
    placed = true;
  };
  for (const auto& [k, value] : object.as_object()) {
    if (!placed && key < std::string_view(k)) place();
    if (!first) *part += ',';
    first = false;
    write_json_string(k, *part);
    *part += ':';
    write_json_value(value, *part);
  }
  // The key sorts after every member, or the object is empty: {} with key x, unquoted, gives {"x":
  // and }.
  if (!placed) place();
  *part += '}';
  return out;
}

}  // namespace vmr::data
