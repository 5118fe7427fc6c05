// The engine's working memory outside its buffer pools, bounded.
//
// DuckDB keeps the strings of the vectors it computes (and a few other
// working structures) in memory taken from its process-wide default
// allocator, which the databases' memory limits do not count. One vector
// holds up to 2048 rows, so a statement whose values are large (a few
// hundred values of megabytes each) could take gigabytes there before any
// reply limit sees a single row. Start-up puts a counting allocator in the
// default one's place: it keeps the bytes live through it, and refuses an
// allocation of a megabyte or more that would take them past the limit. The
// statement that asked then fails with
// "Out of Memory Error: the engine's working memory is at its limit of <n>
// bytes — select fewer rows or smaller values". Smaller allocations are
// never refused, so the engine's bookkeeping (commits, the write-ahead log)
// never fails on a small request while a large statement fills the limit.
#pragma once

#include <cstdint>

namespace vmr::data {

// Installs the counting allocator (once per process, before any database
// opens) and sets the limit; later calls change only the limit. 0: no limit.
void limit_engine_working_memory(uint64_t limit_bytes);
// The bytes live through the default allocator since the install.
int64_t engine_working_memory_bytes();

}  // namespace vmr::data
