// POST /ns/{ns}/collections/{name}/query: the live rows of one collection,
// filtered by `where`, ordered by `order`, windowed by `offset` and `limit`.
// Not SQL: the filter and the order run in memory over the live rows in key
// order, kept between queries while the table is unchanged (row_cache.h). Texts compare by UTF-16 code units; other values through
// a number view (null and false 0, true 1, numeric texts their value).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collections/row_cache.h"
#include "engine/database.h"
#include "pressure/watchdog.h"
#include "vmr/common/json.h"
#include "vmr/common/result.h"

namespace vmr::data {

// The most keys `order` may name and the most bytes `where` may take as
// compact JSON: far beyond what an app asks, small enough that the filter
// and the order stay cheap beside the rows themselves.
inline constexpr size_t kMaxOrderKeys = 32;
inline constexpr size_t kMaxWhereBytes = 32768;

// The whole query runs under the query time limit (TimeLimits::statement): past it
// the row read is interrupted, and the filter, order and window stop, with
// "this query ran longer than 30s and was interrupted".
Result<Json> query_collection(const SharedDatabase& db, std::string_view name, const Json& body);
// The filter, order and window over rows already read (`body` validated),
// stopping when `watchdog` has fired.
Result<Json> query_collection_rows(const CachedCollection& live, const Json& body, const Watchdog& watchdog);

// The pieces, for tests.
std::optional<double> json_as_number(const Json* v);
int compare_text_utf16(std::string_view a, std::string_view b);
std::string lower_text(std::string_view s);
struct OrderKey {
  std::string field;
  bool descending = false;
};
std::vector<OrderKey> parse_order_spec(const Json::Array& order);
void sort_rows(std::vector<Json>& rows, const std::vector<OrderKey>& keys);

}  // namespace vmr::data
