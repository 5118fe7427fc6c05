// A QueryResult leaves the service as JSON rows with column descriptors or as
// one Arrow IPC stream (metadata V5, uncompressed). The result is taken from
// the engine in Arrow form (the C data interface); the JSON rows
// (json_rows.h) and the IPC stream (arrow_ipc.h) are written from those
// arrays. This file streams the result into a reply and bounds it.
//
// A reply is written while the result streams: each batch the engine hands
// out is converted, written into the reply's text (JSON rows, the IPC
// stream, or that stream's base64) and released before the next is fetched,
// so a reply holds about one batch besides its own text.
#pragma once

#include <duckdb.h>

#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "output/arrow_batches.h"
#include "output/arrow_ipc.h"
#include "output/json_rows.h"
#include "vmr/common/byte_buffer.h"
#include "vmr/common/encoding.h"
#include "vmr/common/json.h"
#include "vmr/common/result.h"

namespace vmr::data {

// The bytes the buffers of one Arrow array hold (its children and
// dictionary included), read from the schema's formats and the offsets.
uint64_t arrow_array_bytes(const ArrowSchema& schema, const ArrowArray& array);

// The most bytes of Arrow data one reply may carry: an eighth of the memory
// budget, so that the reply and its encodings (IPC stream, base64, JSON text)
// stay well inside the budget together. Read once, at first use (start-up
// sets the budget before it; a query should not pay for reading it again).
uint64_t reply_byte_bound();
// "this result is larger than <bound> bytes, the most one reply carries —
// select fewer rows or columns".
Error reply_too_large(uint64_t bound);
// The most bytes the buffers of finished replies keep for the next large
// reply (see ByteBuffer::set_keep_limit): what one reply may carry, and at
// most 128 MiB. They stay resident, so they are a bounded part of the
// budget: an idle service holds no more than one reply's worth besides its
// databases. Start-up sets it once.
uint64_t kept_reply_bytes();

// Receives a result as it streams: its schema once, each batch in order,
// then finish() after the last. An error from any of them ends the result
// with that error.
class ResultSink {
 public:
  virtual ~ResultSink() = default;
  virtual Status begin(const ArrowSchema& schema) = 0;
  virtual Status add(RecordBatch batch) = 0;
  virtual Status finish() { return Status(); }
};

// Keeps every batch.
class CollectingSink : public ResultSink {
 public:
  Status begin(const ArrowSchema&) override { return Status(); }
  Status add(RecordBatch batch) override {
    batches.push_back(std::move(batch));
    return Status();
  }
  std::vector<RecordBatch> batches;
};

struct StreamedResult {
  SharedSchema schema;
  uint64_t rows = 0;
};

// Fetches the chunks of the executed result, converts them with the
// result's Arrow options and hands each batch to `sink`: all of them, or
// with `max_rows` only the first `max_rows` rows (the rest of a streaming
// result is never computed). A result whose batches pass `max_bytes` fails
// as soon as they do, with "this result is larger than <n> bytes, the most
// one reply carries — select fewer rows or columns".
Result<StreamedResult> stream_arrow_batches(duckdb_result* result, ResultSink& sink,
                                            std::optional<uint64_t> max_rows = std::nullopt,
                                            std::optional<uint64_t> max_bytes = std::nullopt);

// The reply bodies written while a result streams (see ResultSink).
//
// The rows' JSON array. The rows' text counts against the reply bound as it
// is written, row by row: text can take several times the bytes of its
// values (a blob twice, an escaped control character six times).
class JsonRowsSink : public ResultSink {
 public:
  explicit JsonRowsSink(ByteBuffer& out) : out_(out) {}
  Status begin(const ArrowSchema& schema) override;
  Status add(RecordBatch batch) override;
  Status finish() override;

 private:
  ByteBuffer& out_;
  JsonRowsWriter writer_;
  std::string scratch_;
};

// The Arrow IPC stream, raw or in base64. A batch is written to the stream
// and then released; in base64 each batch's messages pass through one
// reused buffer on their way into the text.
class ArrowStreamSink : public ResultSink {
 public:
  ArrowStreamSink(ByteBuffer& out, bool base64) : out_(out), base64_(base64), b64_(out) {}
  Status begin(const ArrowSchema& schema) override;
  Status add(RecordBatch batch) override;
  Status finish() override;
  // The bytes of the IPC stream (before base64).
  uint64_t stream_bytes() const { return base64_ ? stream_bytes_ : out_.size(); }

 private:
  ByteBuffer& target() { return base64_ ? scratch_ : out_; }
  void flush();
  ByteBuffer& out_;
  bool base64_;
  Base64Writer b64_;
  ByteBuffer scratch_;
  IpcStreamWriter writer_;
  uint64_t stream_bytes_ = 0;
};

// The compact text of `object` with one more member, `key`, split where that
// member's value goes: writing first + value + second gives the whole object
// (members in key order, the value in double quotes when `quoted`). The
// caller's value must need no escaping.
std::pair<std::string, std::string> object_text_around(const Json& object, std::string_view key, bool quoted);

}  // namespace vmr::data
