// The JSON form of Arrow results: each row one JSON object, and the column
// descriptors ({"name","type"} with Arrow's display text of the type).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "output/arrow_batches.h"
#include "vmr/common/json.h"
#include "vmr/common/result.h"

namespace vmr::data {

// The display text of one Arrow field's type ("Int64", "Utf8", "List(Int32)").
std::string arrow_type_display(const ArrowSchema& field);
// [{"name","type"}...] in column order.
Json column_descriptors(const ArrowSchema& schema);
// One JSON object per row, row order kept across batches; NULLs leave their
// key out.
Result<std::vector<Json>> batches_to_json_rows(const ArrowSchema& schema,
                                               const std::vector<RecordBatch>& batches);
// The same rows written straight to one compact JSON array text, byte for
// byte what write_json_value writes for batches_to_json_rows' values, without
// a value tree per row.
Result<std::string> batches_to_json_rows_text(const ArrowSchema& schema,
                                              const std::vector<RecordBatch>& batches);
// The rows of successive batches as the members of one JSON array: the
// caller writes the brackets.
class JsonRowsWriter {
 public:
  JsonRowsWriter();
  ~JsonRowsWriter();
  // `schema` must outlive the writer.
  Status begin(const ArrowSchema& schema);
  // Fails with reply_too_large(max_bytes) as soon as `out` holds more than
  // `max_bytes` after a row.
  Status write_batch(const ArrowArray& batch, std::string& out, std::optional<uint64_t> max_bytes = std::nullopt);

 private:
  struct Fields;
  const ArrowSchema* schema_ = nullptr;
  std::unique_ptr<Fields> fields_;
  uint64_t rows_ = 0;
};

}  // namespace vmr::data
