// SQLite connections, statement cache, error mapping and value conversion.
#include "sqlite_scanner.hpp"

#include "duckdb/common/operator/cast_operators.hpp"
#include "duckdb/common/types/date.hpp"
#include "duckdb/common/types/time.hpp"
#include "duckdb/common/types/timestamp.hpp"

#include <bit>
#include <cstring>
#include <thread>

namespace vmr_sqlite {

void ThrowSqliteError(int rc, const string &message) {
	switch (rc & 0xff) {
	case SQLITE_CONSTRAINT:
		throw ConstraintException("%s", message);
	case SQLITE_INTERRUPT:
		throw InterruptException();
	case SQLITE_READONLY:
		throw PermissionException("%s", message);
	case SQLITE_BUSY:
	case SQLITE_LOCKED:
		throw TransactionException("%s", message);
	case SQLITE_ERROR:
		// Statement-level errors: unknown table or column, syntax.
		throw BinderException("%s", message);
	default:
		throw IOException("%s", message);
	}
}

string QuoteIdent(const string &name) {
	string out = "\"";
	for (char c : name) {
		if (c == '"') {
			out += '"';
		}
		out += c;
	}
	out += '"';
	return out;
}

//===--------------------------------------------------------------------===//
// SqliteConn
//===--------------------------------------------------------------------===//
static constexpr size_t MAX_CACHED_STATEMENTS = 64;

SqliteConn::SqliteConn(const OpenOptions &options) : busy_timeout_ms(options.busy_timeout_ms) {
	// Our own mutex guards the connection (see the class comment).
	int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
	flags |= options.read_only ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
	int rc = sqlite3_open_v2(options.path.c_str(), &db, flags, nullptr);
	if (rc != SQLITE_OK) {
		string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
		sqlite3_close_v2(db);
		db = nullptr;
		throw IOException("cannot open SQLite file \"%s\": %s", options.path, message);
	}
	sqlite3_extended_result_codes(db, 1);
	sqlite3_busy_handler(db, BusyHandler, this);
	sqlite3_progress_handler(db, 1000, ProgressHandler, this);
}

SqliteConn::~SqliteConn() {
	// The last owner: no other thread can reach the connection any more.
	for (auto &entry : cache) {
		sqlite3_finalize(entry.second);
	}
	sqlite3_close_v2(db);
}

int SqliteConn::ProgressHandler(void *self) {
	return static_cast<SqliteConn *>(self)->Interrupted() ? 1 : 0;
}

//! Waits for another connection's lock with short sleeps, up to the busy
//! timeout, and gives up early when the query is interrupted.
int SqliteConn::BusyHandler(void *self_p, int count) {
	auto &self = *static_cast<SqliteConn *>(self_p);
	auto now = std::chrono::steady_clock::now();
	if (count == 0) {
		self.busy_since = now;
	}
	if (self.Interrupted()) {
		return 0;
	}
	auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - self.busy_since).count();
	if (waited >= self.busy_timeout_ms) {
		return 0;
	}
	int64_t pause = count < 10 ? 1 : (count < 40 ? 2 : 5);
	pause = std::min<int64_t>(pause, self.busy_timeout_ms - waited);
	std::this_thread::sleep_for(std::chrono::milliseconds(pause));
	return 1;
}

void SqliteConn::Fail(int rc) {
	auto guard = Lock();
	if ((rc & 0xff) == SQLITE_INTERRUPT || ((rc & 0xff) == SQLITE_BUSY && Interrupted())) {
		throw InterruptException();
	}
	ThrowSqliteError(rc, sqlite3_errmsg(db));
}

void SqliteConn::Exec(const string &sql) {
	char *error = nullptr;
	int rc;
	{
		auto guard = Lock();
		rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
	}
	if (rc != SQLITE_OK) {
		string message = error ? error : sqlite3_errstr(rc);
		sqlite3_free(error);
		if ((rc & 0xff) == SQLITE_INTERRUPT) {
			throw InterruptException();
		}
		ThrowSqliteError(rc, message);
	}
}

void SqliteConn::ExecQuietly(const char *sql) {
	auto guard = Lock();
	sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
}

bool SqliteConn::InAutocommit() {
	auto guard = Lock();
	return sqlite3_get_autocommit(db) != 0;
}

void SqliteConn::Checkpoint() {
	auto guard = Lock();
	sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
}

int64_t SqliteConn::QueryInt(const string &sql) {
	auto guard = Lock();
	StmtHandle stmt(*this, sql);
	if (!stmt.Step()) {
		return 0;
	}
	return sqlite3_column_int64(stmt.get(), 0);
}

sqlite3_stmt *SqliteConn::Acquire(const string &sql) {
	auto guard = Lock();
	auto entry = cache.find(sql);
	if (entry != cache.end()) {
		auto stmt = entry->second;
		cache.erase(entry);
		return stmt;
	}
	sqlite3_stmt *stmt = nullptr;
	int rc = sqlite3_prepare_v3(db, sql.c_str(), int(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
	if (rc != SQLITE_OK) {
		Fail(rc);
	}
	if (!stmt) {
		throw InternalException("SQLite statement is empty: %s", sql);
	}
	return stmt;
}

void SqliteConn::Release(const string &sql, sqlite3_stmt *stmt) {
	auto guard = Lock();
	sqlite3_reset(stmt);
	sqlite3_clear_bindings(stmt);
	if (cache.size() < MAX_CACHED_STATEMENTS && cache.emplace(sql, stmt).second) {
		return;
	}
	sqlite3_finalize(stmt);
}

void SqliteConn::ResetBusyStatements() {
	auto guard = Lock();
	for (auto stmt = sqlite3_next_stmt(db, nullptr); stmt; stmt = sqlite3_next_stmt(db, stmt)) {
		if (sqlite3_stmt_busy(stmt)) {
			sqlite3_reset(stmt);
		}
	}
}

bool SqliteConn::Step(sqlite3_stmt *stmt) {
	auto guard = Lock();
	int rc = sqlite3_step(stmt);
	if (rc == SQLITE_ROW) {
		return true;
	}
	if (rc == SQLITE_DONE) {
		return false;
	}
	// sqlite3_reset returns the same error; reset first so the statement can be reused.
	sqlite3_reset(stmt);
	Fail(rc);
}

//===--------------------------------------------------------------------===//
// Types
//===--------------------------------------------------------------------===//
LogicalType TypeFromDeclared(const string &declared_p) {
	auto declared = StringUtil::Upper(declared_p);
	StringUtil::Trim(declared);
	if (declared == "BOOLEAN" || declared == "BOOL") {
		return LogicalType::BOOLEAN;
	}
	if (declared == "DATE") {
		return LogicalType::DATE;
	}
	if (declared == "TIME") {
		return LogicalType::TIME;
	}
	if (declared == "DATETIME" || declared == "TIMESTAMP") {
		return LogicalType::TIMESTAMP;
	}
	// SQLite's own affinity rules, in SQLite's order.
	if (declared.find("INT") != string::npos) {
		return LogicalType::BIGINT;
	}
	if (declared.find("CHAR") != string::npos || declared.find("CLOB") != string::npos ||
	    declared.find("TEXT") != string::npos) {
		return LogicalType::VARCHAR;
	}
	if (declared.find("BLOB") != string::npos) {
		return LogicalType::BLOB;
	}
	if (declared.find("REAL") != string::npos || declared.find("FLOA") != string::npos ||
	    declared.find("DOUB") != string::npos || StringUtil::StartsWith(declared, "DECIMAL") ||
	    StringUtil::StartsWith(declared, "NUMERIC")) {
		return LogicalType::DOUBLE;
	}
	// No declared type, or one of SQLite's free-form names: any storage class
	// may turn up, and text is the reading that loses nothing.
	return LogicalType::VARCHAR;
}

Pushdown PushdownFromDeclared(const string &declared_p) {
	auto type = TypeFromDeclared(declared_p);
	auto declared = StringUtil::Upper(declared_p);
	switch (type.id()) {
	case LogicalTypeId::VARCHAR:
		if (declared.find("INT") == string::npos &&
		    (declared.find("CHAR") != string::npos || declared.find("CLOB") != string::npos ||
		     declared.find("TEXT") != string::npos)) {
			return Pushdown::TEXT;
		}
		return Pushdown::NONE;
	case LogicalTypeId::BIGINT:
	case LogicalTypeId::DOUBLE:
		return Pushdown::NUMERIC;
	default:
		return Pushdown::NONE;
	}
}

string DeclaredFromType(const LogicalType &type) {
	if (type.IsNested()) {
		throw NotImplementedException("a SQLite table cannot hold a column of type %s", type.ToString());
	}
	switch (type.id()) {
	case LogicalTypeId::TIMESTAMP_TZ:
	case LogicalTypeId::TIMESTAMP_SEC:
	case LogicalTypeId::TIMESTAMP_MS:
	case LogicalTypeId::TIMESTAMP_NS:
		return "TIMESTAMP";
	default:
		return type.ToString();
	}
}

//===--------------------------------------------------------------------===//
// DuckDB -> SQLite
//===--------------------------------------------------------------------===//
static void Check(sqlite3_stmt *stmt, int rc) {
	if (rc != SQLITE_OK) {
		ThrowSqliteError(rc, sqlite3_errmsg(sqlite3_db_handle(stmt)));
	}
}

void BindValue(sqlite3_stmt *stmt, int index, const Value &value) {
	if (value.IsNull()) {
		Check(stmt, sqlite3_bind_null(stmt, index));
		return;
	}
	switch (value.type().id()) {
	case LogicalTypeId::BOOLEAN:
	case LogicalTypeId::TINYINT:
	case LogicalTypeId::SMALLINT:
	case LogicalTypeId::INTEGER:
	case LogicalTypeId::BIGINT:
	case LogicalTypeId::UTINYINT:
	case LogicalTypeId::USMALLINT:
	case LogicalTypeId::UINTEGER:
		Check(stmt, sqlite3_bind_int64(stmt, index, value.GetValue<int64_t>()));
		return;
	case LogicalTypeId::FLOAT:
	case LogicalTypeId::DOUBLE:
	case LogicalTypeId::DECIMAL:
		Check(stmt, sqlite3_bind_double(stmt, index, value.GetValue<double>()));
		return;
	case LogicalTypeId::BLOB: {
		auto &data = StringValue::Get(value);
		Check(stmt, sqlite3_bind_blob64(stmt, index, data.data(), data.size(), SQLITE_TRANSIENT));
		return;
	}
	default: {
		auto text = value.ToString();
		Check(stmt, sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
		return;
	}
	}
}

void BindParameter(sqlite3_stmt *stmt, int index, Vector &vector, UnifiedVectorFormat &format, idx_t row) {
	auto &type = vector.GetType();
	auto idx = format.sel->get_index(row);
	if (!format.validity.RowIsValid(idx)) {
		Check(stmt, sqlite3_bind_null(stmt, index));
		return;
	}
	switch (type.id()) {
	case LogicalTypeId::VARCHAR: {
		// The chunk outlives the step, so SQLite need not copy the text.
		auto &str = UnifiedVectorFormat::GetData<string_t>(format)[idx];
		Check(stmt, sqlite3_bind_text64(stmt, index, str.GetData(), str.GetSize(), SQLITE_STATIC, SQLITE_UTF8));
		return;
	}
	case LogicalTypeId::BLOB: {
		auto &str = UnifiedVectorFormat::GetData<string_t>(format)[idx];
		Check(stmt, sqlite3_bind_blob64(stmt, index, str.GetData(), str.GetSize(), SQLITE_STATIC));
		return;
	}
	case LogicalTypeId::BIGINT:
		Check(stmt, sqlite3_bind_int64(stmt, index, UnifiedVectorFormat::GetData<int64_t>(format)[idx]));
		return;
	case LogicalTypeId::INTEGER:
		Check(stmt, sqlite3_bind_int64(stmt, index, UnifiedVectorFormat::GetData<int32_t>(format)[idx]));
		return;
	case LogicalTypeId::DOUBLE:
		Check(stmt, sqlite3_bind_double(stmt, index, UnifiedVectorFormat::GetData<double>(format)[idx]));
		return;
	case LogicalTypeId::BOOLEAN:
		Check(stmt, sqlite3_bind_int64(stmt, index, UnifiedVectorFormat::GetData<bool>(format)[idx] ? 1 : 0));
		return;
	default:
		break;
	}
	// Rare types go through a Value.
	BindValue(stmt, index, vector.GetValue(row));
}

//===--------------------------------------------------------------------===//
// SQLite -> DuckDB
//===--------------------------------------------------------------------===//

//! Returns true when [data, data + size) is well-formed UTF-8.
static bool IsValidUtf8(const unsigned char *data, idx_t size) {
	idx_t i = 0;
	// Most text is ASCII: eight bytes at a time while it is.
	while (i + 8 <= size) {
		uint64_t word;
		memcpy(&word, data + i, sizeof word);
		if (word & 0x8080808080808080ULL) {
			break;
		}
		i += 8;
	}
	while (i < size) {
		unsigned char c = data[i];
		if (c < 0x80) {
			i++;
			continue;
		}
		idx_t len;
		uint32_t cp;
		if ((c & 0xE0) == 0xC0) {
			len = 2;
			cp = c & 0x1F;
		} else if ((c & 0xF0) == 0xE0) {
			len = 3;
			cp = c & 0x0F;
		} else if ((c & 0xF8) == 0xF0) {
			len = 4;
			cp = c & 0x07;
		} else {
			return false;
		}
		if (i + len > size) {
			return false;
		}
		for (idx_t k = 1; k < len; k++) {
			if ((data[i + k] & 0xC0) != 0x80) {
				return false;
			}
			cp = (cp << 6) | (data[i + k] & 0x3F);
		}
		if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
		    (cp >= 0xD800 && cp <= 0xDFFF)) {
			return false;
		}
		i += len;
	}
	return true;
}

//! Text that is not valid UTF-8 (SQLite does not check) is kept readable:
//! each byte outside ASCII becomes U+FFFD.
static string MakeValidUtf8(const unsigned char *data, idx_t size) {
	string out;
	out.reserve(size);
	for (idx_t i = 0; i < size; i++) {
		if (data[i] < 0x80) {
			out += char(data[i]);
		} else {
			out += "\xEF\xBF\xBD";
		}
	}
	return out;
}

//! Writes valid UTF-8 text straight into its place: short text inside the
//! string_t, longer text into the vector's string heap (`strings`, looked up
//! on first use).
static inline void StoreText(Vector &out, VectorStringBuffer *&strings, string_t &target, const char *data,
                             uint32_t size) {
	if (size <= string_t::INLINE_LENGTH) {
		// Built in place: a string_t assembled elsewhere and copied costs a
		// stalled 16-byte load per value.
		target = string_t(size);
		auto prefix = target.GetPrefixWriteable();
		memset(prefix, 0, string_t::INLINE_BYTES);
		memcpy(prefix, data, size);
		return;
	}
	if (!strings) {
		strings = &StringVector::GetStringBuffer(out);
	}
	target = strings->EmptyString(size);
	memcpy(target.GetDataWriteable(), data, size);
	target.Finalize();
}

static void SetText(Vector &out, VectorStringBuffer *&strings, idx_t row, const unsigned char *data, idx_t size) {
	auto &target = FlatVector::GetData<string_t>(out)[row];
	if (IsValidUtf8(data, size)) {
		StoreText(out, strings, target, reinterpret_cast<const char *>(data), uint32_t(size));
	} else {
		target = StringVector::AddString(out, MakeValidUtf8(data, size));
	}
}

//! The number SQLite itself sees in a text value (its numeric affinity), so
//! that what DuckDB reads agrees with the comparisons SQLite makes for
//! pushed-down filters: text SQLite keeps as text is never a number here.
//! Returns SQLITE_INTEGER or SQLITE_FLOAT with the value set, else 0.
static int TextAsSqliteNumber(sqlite3_value *column, int64_t &integer, double &real) {
	auto value = sqlite3_value_dup(column);
	if (!value) {
		throw std::bad_alloc();
	}
	int type = sqlite3_value_numeric_type(value);
	if (type == SQLITE_INTEGER) {
		integer = sqlite3_value_int64(value);
	} else if (type == SQLITE_FLOAT) {
		real = sqlite3_value_double(value);
	} else {
		type = 0;
	}
	sqlite3_value_free(value);
	return type;
}

static bool IntegralDouble(double v, int64_t &result) {
	if (v >= -9223372036854775808.0 && v < 9223372036854775808.0 && double(int64_t(v)) == v) {
		result = int64_t(v);
		return true;
	}
	return false;
}

template <class T>
static bool ParseText(sqlite3_value *value, T &result) {
	auto data = reinterpret_cast<const char *>(sqlite3_value_text(value));
	auto size = sqlite3_value_bytes(value);
	if (!data) {
		return false;
	}
	return TryCast::Operation<string_t, T>(string_t(data, uint32_t(size)), result, true);
}

void ReadValue(sqlite3_value *value, Vector &out, idx_t row) {
	int storage = sqlite3_value_type(value);
	if (storage == SQLITE_NULL) {
		FlatVector::SetNull(out, row, true);
		return;
	}
	// A value whose storage class does not fit the column's type is converted
	// when that loses nothing, and read as NULL otherwise: SQLite does not
	// enforce declared types, and one odd value must not make a table unreadable.
	switch (out.GetType().id()) {
	case LogicalTypeId::BIGINT: {
		auto target = FlatVector::GetData<int64_t>(out);
		if (storage == SQLITE_INTEGER) {
			target[row] = sqlite3_value_int64(value);
			return;
		}
		if (storage == SQLITE_FLOAT && IntegralDouble(sqlite3_value_double(value), target[row])) {
			return;
		}
		if (storage == SQLITE_TEXT) {
			int64_t integer = 0;
			double real = 0;
			auto type = TextAsSqliteNumber(value, integer, real);
			if (type == SQLITE_INTEGER) {
				target[row] = integer;
				return;
			}
			if (type == SQLITE_FLOAT && IntegralDouble(real, target[row])) {
				return;
			}
		}
		break;
	}
	case LogicalTypeId::DOUBLE: {
		auto target = FlatVector::GetData<double>(out);
		if (storage == SQLITE_FLOAT || storage == SQLITE_INTEGER) {
			target[row] = sqlite3_value_double(value);
			return;
		}
		if (storage == SQLITE_TEXT) {
			int64_t integer = 0;
			double real = 0;
			auto type = TextAsSqliteNumber(value, integer, real);
			if (type != 0) {
				target[row] = type == SQLITE_INTEGER ? double(integer) : real;
				return;
			}
		}
		break;
	}
	case LogicalTypeId::VARCHAR: {
		// sqlite3_value_text renders numbers as SQLite prints them.
		auto data = sqlite3_value_text(value);
		auto size = sqlite3_value_bytes(value);
		VectorStringBuffer *strings = nullptr;
		SetText(out, strings, row, data, idx_t(size));
		return;
	}
	case LogicalTypeId::BLOB: {
		auto data = storage == SQLITE_BLOB ? sqlite3_value_blob(value) : sqlite3_value_text(value);
		auto size = sqlite3_value_bytes(value);
		FlatVector::GetData<string_t>(out)[row] =
		    StringVector::AddStringOrBlob(out, reinterpret_cast<const char *>(data), idx_t(size));
		return;
	}
	case LogicalTypeId::BOOLEAN: {
		auto target = FlatVector::GetData<bool>(out);
		if (storage == SQLITE_INTEGER || storage == SQLITE_FLOAT) {
			target[row] = sqlite3_value_double(value) != 0;
			return;
		}
		if (storage == SQLITE_TEXT && ParseText<bool>(value, target[row])) {
			return;
		}
		break;
	}
	case LogicalTypeId::DATE:
		if (storage == SQLITE_TEXT && ParseText<date_t>(value, FlatVector::GetData<date_t>(out)[row])) {
			return;
		}
		break;
	case LogicalTypeId::TIME:
		if (storage == SQLITE_TEXT && ParseText<dtime_t>(value, FlatVector::GetData<dtime_t>(out)[row])) {
			return;
		}
		break;
	case LogicalTypeId::TIMESTAMP:
		if (storage == SQLITE_TEXT &&
		    ParseText<timestamp_t>(value, FlatVector::GetData<timestamp_t>(out)[row])) {
			return;
		}
		break;
	default:
		throw InternalException("SQLite scan: unexpected column type %s", out.GetType().ToString());
	}
	FlatVector::SetNull(out, row, true);
}

//===--------------------------------------------------------------------===//
// Whole rows
//===--------------------------------------------------------------------===//
static_assert(std::endian::native == std::endian::little, "text is assembled in little-endian words");
static_assert(sizeof(string_t) == 16 && string_t::INLINE_LENGTH == 12, "string_t layout");

static constexpr uint64_t HIGH_BITS = 0x8080808080808080ULL;

static inline uint64_t Load64(const unsigned char *p) {
	uint64_t v;
	memcpy(&v, p, sizeof v);
	return v;
}

static inline uint64_t Load32(const unsigned char *p) {
	uint32_t v;
	memcpy(&v, p, sizeof v);
	return v;
}

//! Writes text of at most 12 bytes into `target` as an inlined string_t when
//! it is all ASCII (so valid UTF-8), with two overlapping loads instead of a
//! byte copy. Returns false, writing nothing, when a byte is not ASCII.
static inline bool StoreShortAscii(string_t &target, const unsigned char *data, uint32_t size) {
	// string_t inlined: the length, then 12 bytes of text padded with zeros;
	// `head` holds text bytes 0-3, `tail` bytes 4-11.
	uint64_t head, tail, seen;
	if (size >= 8) {
		uint64_t first = Load64(data), last = Load64(data + size - 8);
		head = first & 0xFFFFFFFFULL;
		tail = last >> (8 * (12 - size));
		seen = first | last;
	} else if (size >= 4) {
		uint64_t first = Load32(data), last = Load32(data + size - 4);
		head = first;
		tail = last >> (8 * (8 - size));
		seen = first | last;
	} else {
		head = 0;
		if (size > 0) {
			head = uint64_t(data[0]) | uint64_t(data[size >> 1]) << (8 * (size >> 1)) |
			       uint64_t(data[size - 1]) << (8 * (size - 1));
		}
		tail = 0;
		seen = head;
	}
	if (seen & HIGH_BITS) {
		return false;
	}
	uint64_t words[2] = {uint64_t(size) | head << 32, tail};
	memcpy(static_cast<void *>(&target), words, sizeof words);
	return true;
}

//! True when every byte of [data, data + size) is ASCII; size is at least 8.
static inline bool IsAscii(const unsigned char *data, idx_t size) {
	uint64_t seen = Load64(data + size - 8);
	for (idx_t i = 0; i + 8 <= size; i += 8) {
		seen |= Load64(data + i);
	}
	return !(seen & HIGH_BITS);
}

char *RowReader::TextRoom(Slot &slot, idx_t size) {
	static constexpr idx_t TEXT_BLOCK = 8192;
	if (idx_t(slot.text_end - slot.text_pos) < size) {
		if (!slot.strings) {
			slot.strings = &StringVector::GetStringBuffer(*slot.vector);
		}
		auto block = MaxValue(size, TEXT_BLOCK);
		// Longer than the inline length, so the string_t points into the heap.
		auto space = slot.strings->EmptyString(block);
		slot.text_pos = space.GetDataWriteable();
		slot.text_end = slot.text_pos + block;
	}
	auto room = slot.text_pos;
	slot.text_pos += size;
	return room;
}

RowReader::RowReader(DataChunk &chunk) : vectors(chunk.ColumnCount()) {
	for (idx_t col = 0; col < vectors.size(); col++) {
		auto &vector = chunk.data[col];
		auto &slot = vectors[col];
		slot.vector = &vector;
		slot.data = FlatVector::GetData(vector);
		slot.validity = &FlatVector::Validity(vector);
		slot.strings = nullptr;
		slot.text_pos = slot.text_end = nullptr;
		switch (vector.GetType().id()) {
		case LogicalTypeId::BIGINT:
			slot.fast = SQLITE_INTEGER;
			break;
		case LogicalTypeId::DOUBLE:
			slot.fast = SQLITE_FLOAT;
			break;
		case LogicalTypeId::VARCHAR:
			slot.fast = SQLITE_TEXT;
			break;
		default:
			slot.fast = 0;
			break;
		}
	}
}

void RowReader::Read(sqlite3_stmt *stmt, idx_t row) {
	for (idx_t col = 0; col < vectors.size(); col++) {
		auto &slot = vectors[col];
		auto value = sqlite3_column_value(stmt, int(col));
		int type = sqlite3_value_type(value);
		// The common cases: the stored class is the column's own, or NULL.
		if (type == slot.fast) {
			switch (type) {
			case SQLITE_INTEGER:
				reinterpret_cast<int64_t *>(slot.data)[row] = sqlite3_value_int64(value);
				continue;
			case SQLITE_FLOAT:
				reinterpret_cast<double *>(slot.data)[row] = sqlite3_value_double(value);
				continue;
			default: {
				auto text = sqlite3_value_text(value);
				auto size = uint32_t(sqlite3_value_bytes(value));
				auto &target = reinterpret_cast<string_t *>(slot.data)[row];
				if (size <= string_t::INLINE_LENGTH) {
					if (StoreShortAscii(target, text, size)) {
						continue;
					}
				} else if (IsAscii(text, size)) {
					auto room = TextRoom(slot, size);
					memcpy(room, text, size);
					target = string_t(room, size);
					continue;
				}
				// Text outside ASCII is checked in full.
				SetText(*slot.vector, slot.strings, row, text, size);
				continue;
			}
			}
		}
		if (type == SQLITE_NULL) {
			slot.validity->SetInvalid(row);
			continue;
		}
		ReadValue(value, *slot.vector, row);
	}
}

} // namespace vmr_sqlite
