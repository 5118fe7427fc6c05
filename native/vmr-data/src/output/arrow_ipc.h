// The Arrow IPC stream format (metadata V5, uncompressed) of Arrow results.
#pragma once

#include <string>
#include <vector>

#include "output/arrow_batches.h"
#include "vmr/common/byte_buffer.h"
#include "vmr/common/result.h"

namespace vmr::data {

// One Arrow IPC stream written message by message: the schema, then for
// each batch its dictionaries (when fields have them) and the batch, then
// the end mark.
class IpcStreamWriter {
 public:
  // `schema` must outlive the writer.
  Status begin(const ArrowSchema& schema, ByteBuffer& out);
  Status write_batch(const ArrowArray& batch, ByteBuffer& out);
  void end(ByteBuffer& out);

 private:
  const ArrowSchema* schema_ = nullptr;
  std::vector<const ArrowSchema*> dict_values_;  // by dictionary id
};

// The bytes of one Arrow IPC stream: schema, dictionaries, batches, end mark.
Result<std::string> batches_to_arrow_ipc(const ArrowSchema& schema,
                                         const std::vector<RecordBatch>& batches);

}  // namespace vmr::data
