// Arrow record batches as the engine hands them out (the Arrow C data
// interface), owned with RAII.
//
// A `RecordBatch` owns one top-level struct ArrowArray whose children are the
// columns; its release callback runs once, when the batch is destroyed. The
// schema is shared by reference: every batch of one result uses it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#ifndef ARROW_C_DATA_INTERFACE
#define ARROW_C_DATA_INTERFACE
#define ARROW_FLAG_DICTIONARY_ORDERED 1
#define ARROW_FLAG_NULLABLE 2
#define ARROW_FLAG_MAP_KEYS_SORTED 4

struct ArrowSchema {
  const char* format;
  const char* name;
  const char* metadata;
  int64_t flags;
  int64_t n_children;
  struct ArrowSchema** children;
  struct ArrowSchema* dictionary;
  void (*release)(struct ArrowSchema*);
  void* private_data;
};

struct ArrowArray {
  int64_t length;
  int64_t null_count;
  int64_t offset;
  int64_t n_buffers;
  int64_t n_children;
  const void** buffers;
  struct ArrowArray** children;
  struct ArrowArray* dictionary;
  void (*release)(struct ArrowArray*);
  void* private_data;
};
#endif

namespace vmr::data {

class RecordBatch {
 public:
  RecordBatch() { array_.release = nullptr; }
  // Takes ownership of `array` (moved out: the source is marked released).
  explicit RecordBatch(ArrowArray* array);
  ~RecordBatch();
  RecordBatch(RecordBatch&& other) noexcept;
  RecordBatch& operator=(RecordBatch&& other) noexcept;
  RecordBatch(const RecordBatch&) = delete;
  RecordBatch& operator=(const RecordBatch&) = delete;

  const ArrowArray& array() const { return array_; }
  int64_t num_rows() const { return array_.release ? array_.length : 0; }

 private:
  ArrowArray array_{};
};

// An owned ArrowSchema (released when the last reference goes).
using SharedSchema = std::shared_ptr<const ArrowSchema>;
// Takes ownership of `schema` (moved out: the source is marked released).
SharedSchema adopt_schema(ArrowSchema* schema);

}  // namespace vmr::data
