// ST_Read(path): the first layer of a local GeoJSON, GeoJSONSeq, GeoPackage,
// FlatGeobuf or Shapefile through GDAL. Columns: the layer's fields in order,
// then `geom` (GEOMETRY, 2D). Other drivers (VRT and every format that names
// further files inside itself), GDAL's virtual file systems, URLs,
// connection strings, paths the database's file-access settings deny and
// paths that leave the allowed directories through symbolic links are
// refused before GDAL opens anything.
#include "spatial.hpp"

#include "geojson.hpp"

#include "duckdb/common/types/time.hpp"
#include "duckdb/common/types/timestamp.hpp"
#include "duckdb/main/config.hpp"
#include "duckdb/execution/partition_info.hpp"
#include "duckdb/main/extension/extension_loader.hpp"
#include "duckdb/parallel/task_scheduler.hpp"

#include <gdal/cpl_conv.h>
#include <gdal/cpl_error.h>
#include <gdal/gdal.h>
#include <gdal/ogr_api.h>
#include <gdal/ogr_srs_api.h>

#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>

#include <cstring>
#include <mutex>
#include <utility>

namespace vmr_spatial {

using namespace duckdb;

namespace {

const char *const kDrivers[] = {"GeoJSON", "GeoJSONSeq", "GPKG", "FlatGeobuf", "ESRI Shapefile", nullptr};

std::once_flag g_gdal_once;

void InitGdal() {
	std::call_once(g_gdal_once, [] {
		GDALAllRegister();
		// Never reach out: no network access for any driver.
		CPLSetConfigOption("GDAL_HTTP_TIMEOUT", "1");
		CPLSetConfigOption("CPL_VSIL_CURL_ALLOWED_EXTENSIONS", "none");
	});
}

// Whether GDAL refused a feature as too large on this thread since the last
// QuietGdal began (its last message is then a generic one).
thread_local bool t_feature_too_large = false;

void CPL_STDCALL NoteGdalError(CPLErr, CPLErrorNum, const char *msg) {
	if (msg && std::strstr(msg, "too complex/large")) t_feature_too_large = true;
}

// Collects GDAL's messages on this thread while it lives.
struct QuietGdal {
	QuietGdal() {
		CPLPushErrorHandler(NoteGdalError);
		CPLErrorReset();
		t_feature_too_large = false;
	}
	~QuietGdal() {
		CPLPopErrorHandler();
	}
	static std::string Last() {
		const char *m = CPLGetLastErrorMsg();
		return m && *m ? m : "unknown GDAL error";
	}
};

bool StartsWithCI(const std::string &s, const char *prefix) {
	return StringUtil::StartsWith(StringUtil::Lower(s), prefix);
}

void CheckPath(ClientContext &context, const std::string &path) {
	if (path.empty()) throw InvalidInputException("ST_Read needs a file path");
	if (StartsWithCI(path, "/vsi")) {
		throw PermissionException("ST_Read reads local files only: %s", path);
	}
	if (path.find("://") != std::string::npos) throw PermissionException("ST_Read reads local files only: %s", path);
	// Connection strings and driver prefixes ("PG:", "GPKG:x.gpkg:layer").
	auto colon = path.find(':');
	if (colon != std::string::npos) {
		bool prefix_word = colon > 0;
		for (idx_t i = 0; i < colon; i++) {
			char c = path[i];
			if (!(isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ' ' || c == '-')) prefix_word = false;
		}
		if (prefix_word) throw PermissionException("ST_Read reads local files only: %s", path);
	}
	auto &config = DBConfig::GetConfig(context);
	if (!config.CanAccessFile(path, FileType::FILE_TYPE_REGULAR)) {
		throw PermissionException("Cannot access file \"%s\" - file system operations are disabled by configuration",
		                          path);
	}
}

std::string RealPath(const std::string &path) {
	char *real = realpath(path.c_str(), nullptr);
	if (!real) return std::string();
	std::string out(real);
	free(real);
	return out;
}

// The path GDAL opens. The database's file-access settings judge a path by
// its text, while GDAL follows symbolic links, and opens files beside the
// one named (a shapefile's .dbf and .shx, a GeoPackage's -wal) on its own.
// With external access off, the file and every link beside it that shares
// its stem must resolve inside an allowed directory (or to an allowed
// file); GDAL then opens the resolved path, which holds no link.
std::string PathToOpen(ClientContext &context, const std::string &path) {
	auto &config = DBConfig::GetConfig(context);
	if (config.options.enable_external_access) return path;
	const std::string real = RealPath(path);
	if (real.empty()) return path;  // GDAL reports what is missing
	std::vector<std::string> dirs, files;
	for (auto &d : config.options.allowed_directories) {
		auto r = RealPath(d);
		dirs.push_back((r.empty() ? d : r) + "/");
	}
	for (auto &f : config.options.allowed_paths) {
		auto r = RealPath(f);
		files.push_back(r.empty() ? f : r);
	}
	auto allowed = [&](const std::string &r) {
		for (auto &f : files) {
			if (r == f) return true;
		}
		for (auto &d : dirs) {
			if (StringUtil::StartsWith(r, d)) return true;
		}
		return false;
	};
	if (!allowed(real)) {
		throw PermissionException("%s leads out of the allowed directories through a symbolic link", path);
	}
	const auto slash = real.rfind('/');
	const std::string dir = slash == 0 ? "/" : real.substr(0, slash);
	const std::string name = real.substr(slash + 1);
	const std::string stem = name.substr(0, name.find('.'));
	DIR *listing = opendir(dir.c_str());
	if (!listing) return real;
	std::string escaping;
	while (struct dirent *e = readdir(listing)) {
		std::string n = e->d_name;
		if (n == name || !StringUtil::StartsWith(n, stem)) continue;
		std::string beside = dir + "/" + n;
		struct stat st;
		if (lstat(beside.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
		auto r = RealPath(beside);
		if (!r.empty() && !allowed(r)) {
			escaping = n;
			break;
		}
	}
	closedir(listing);
	if (!escaping.empty()) {
		throw PermissionException("%s has %s beside it, which leads out of the allowed directories through a symbolic link",
		                          path, escaping);
	}
	return real;
}

struct Dataset {
	GDALDatasetH handle = nullptr;
	std::string key;
	bool reusable = false;  // read from the start only, never failed
	~Dataset();
};

// Opened datasets handed from one step to the next: binding a query opens
// the file to learn its columns and the scan reads it, and some drivers
// (GeoJSON) parse the whole file at open. A dataset left here after a bind
// is taken by the next bind or scan of the same unchanged file.
class DatasetPool {
public:
	static DatasetPool &Get() {
		static DatasetPool pool;
		return pool;
	}
	GDALDatasetH Take(const std::string &key) {
		std::lock_guard<std::mutex> g(mu_);
		for (auto it = idle_.begin(); it != idle_.end(); ++it) {
			if (it->first == key) {
				auto h = it->second;
				idle_.erase(it);
				return h;
			}
		}
		return nullptr;
	}
	void Give(const std::string &key, GDALDatasetH h) {
		GDALDatasetH evicted = nullptr;
		{
			std::lock_guard<std::mutex> g(mu_);
			idle_.emplace_back(key, h);
			if (idle_.size() > 2) {
				evicted = idle_.front().second;
				idle_.erase(idle_.begin());
			}
		}
		if (evicted) GDALClose(evicted);
	}

private:
	std::mutex mu_;
	std::vector<std::pair<std::string, GDALDatasetH>> idle_;
};

// The file's identity for the pool: path, size and modification time.
std::string PoolKey(const std::string &path) {
	struct stat st;
	if (stat(path.c_str(), &st) != 0) return std::string();
	return path + "|" + std::to_string(st.st_size) + "|" + std::to_string(st.st_mtim.tv_sec) + "." +
	       std::to_string(st.st_mtim.tv_nsec);
}

// GDAL's GeoJSON driver builds each feature as a tree of JSON objects, at
// several times the feature's size in the file (a feature of 80 MB took
// 1.9 GB). It refuses a feature whose tree it estimates above the limit set
// here: a quarter of the database's memory limit, in MB (GDAL counts about a
// third of what the tree really takes, so the tree stays under the limit).
idx_t FeatureMemoryLimitMb(ClientContext &context) {
	idx_t bytes = BufferManager::GetBufferManager(context).GetMaxMemory() / 4;
	return MaxValue<idx_t>(bytes >> 20, 1);
}

// `path` is opened, `shown` named in messages.
void Open(Dataset &ds, const std::string &path, const std::string &shown, idx_t feature_limit_mb) {
	InitGdal();
	// Read when GDAL starts a pass over a file, on the thread that starts it.
	CPLSetConfigOption("OGR_GEOJSON_MAX_OBJ_SIZE", std::to_string(feature_limit_mb).c_str());
	ds.key = PoolKey(path);
	if (!ds.key.empty()) ds.handle = DatasetPool::Get().Take(ds.key);
	if (ds.handle) {
		OGR_L_ResetReading(GDALDatasetGetLayer(ds.handle, 0));
		OGR_L_SetIgnoredFields(GDALDatasetGetLayer(ds.handle, 0), nullptr);
		return;
	}
	QuietGdal quiet;
	// GDAL reads a FeatureCollection feature by feature, but any other
	// GeoJSON (one feature or geometry) whole, as one tree of about 25 times
	// the file's size, with no limit of its own.
	auto driver = GDALIdentifyDriverEx(path.c_str(), GDAL_OF_VECTOR, kDrivers, nullptr);
	struct stat st;
	if (driver && std::string(GDALGetDriverShortName(driver)) == "GeoJSON" && stat(path.c_str(), &st) == 0 &&
	    static_cast<uint64_t>(st.st_size) > (feature_limit_mb << 20) / 8) {
		GeoJsonFeatures collection;
		if (!collection.Open(path, {})) {
			throw IOException("ST_Read could not open %s: GeoJSON other than a FeatureCollection is read whole, and "
			                  "this file (%llu bytes) is too large to read so within %llu MB, a quarter of the "
			                  "database's memory limit — store its features as a FeatureCollection",
			                  shown, static_cast<uint64_t>(st.st_size), feature_limit_mb);
		}
	}
	ds.handle = GDALOpenEx(path.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY, kDrivers, nullptr, nullptr);
	if (!ds.handle) {
		if (t_feature_too_large) {
			throw IOException("ST_Read could not open %s: it holds a feature too large to read within %llu MB, a "
			                  "quarter of the database's memory limit",
			                  shown, feature_limit_mb);
		}
		throw IOException("ST_Read could not open %s: %s", shown, QuietGdal::Last());
	}
	if (GDALDatasetGetLayerCount(ds.handle) < 1) throw IOException("ST_Read: %s holds no layer", shown);
}

Dataset::~Dataset() {
	if (!handle) return;
	if (reusable && !key.empty()) {
		DatasetPool::Get().Give(key, handle);
	} else {
		GDALClose(handle);
	}
}

struct Field {
	int index;
	OGRFieldType type;
	OGRFieldSubType sub;
	LogicalType logical;
};

LogicalType MapField(OGRFieldDefnH defn) {
	auto sub = OGR_Fld_GetSubType(defn);
	switch (OGR_Fld_GetType(defn)) {
	case OFTInteger:
		if (sub == OFSTBoolean) return LogicalType::BOOLEAN;
		if (sub == OFSTInt16) return LogicalType::SMALLINT;
		return LogicalType::INTEGER;
	case OFTInteger64:
		return LogicalType::BIGINT;
	case OFTReal:
		return sub == OFSTFloat32 ? LogicalType::FLOAT : LogicalType::DOUBLE;
	case OFTDate:
		return LogicalType::DATE;
	case OFTTime:
		return LogicalType::TIME;
	case OFTDateTime:
		return LogicalType::TIMESTAMP;
	case OFTBinary:
		return LogicalType::BLOB;
	default:
		return LogicalType::VARCHAR;
	}
}

struct ReadBindData : public TableFunctionData {
	std::string path;       // as given, for messages
	std::string open_path;  // what GDAL opens
	std::vector<Field> fields;  // then the geometry column
	bool geojson = false;       // opened by GDAL's GeoJSON driver
};

// The fields as the fast GeoJSON reader takes them; false when a field has a
// type only GDAL reads.
bool JsonFields(const ReadBindData &bind, std::vector<std::pair<std::string, JsonFieldKind>> &out,
                OGRFeatureDefnH defn) {
	for (auto &f : bind.fields) {
		JsonFieldKind kind;
		if (f.type == OFTString && f.sub == OFSTNone) kind = JsonFieldKind::STRING;
		else if (f.type == OFTInteger && f.sub == OFSTNone) kind = JsonFieldKind::INT32;
		else if (f.type == OFTInteger && f.sub == OFSTBoolean) kind = JsonFieldKind::BOOLEAN;
		else if (f.type == OFTInteger64 && f.sub == OFSTNone) kind = JsonFieldKind::INT64;
		else if (f.type == OFTReal && f.sub == OFSTNone) kind = JsonFieldKind::REAL;
		else return false;
		out.emplace_back(OGR_Fld_GetNameRef(OGR_FD_GetFieldDefn(defn, f.index)), kind);
	}
	return true;
}

unique_ptr<FunctionData> ReadBind(ClientContext &context, TableFunctionBindInput &input,
                                  vector<LogicalType> &return_types, vector<string> &names) {
	auto data = make_uniq<ReadBindData>();
	if (input.inputs[0].IsNull()) throw InvalidInputException("ST_Read needs a file path");
	data->path = StringValue::Get(input.inputs[0]);
	CheckPath(context, data->path);
	data->open_path = PathToOpen(context, data->path);
	Dataset ds;
	Open(ds, data->open_path, data->path, FeatureMemoryLimitMb(context));
	auto layer = GDALDatasetGetLayer(ds.handle, 0);
	auto defn = OGR_L_GetLayerDefn(layer);
	int n = OGR_FD_GetFieldCount(defn);
	for (int i = 0; i < n; i++) {
		auto fd = OGR_FD_GetFieldDefn(defn, i);
		Field f {i, OGR_Fld_GetType(fd), OGR_Fld_GetSubType(fd), MapField(fd)};
		names.push_back(OGR_Fld_GetNameRef(fd));
		return_types.push_back(f.logical);
		data->fields.push_back(f);
	}
	names.push_back("geom");
	return_types.push_back(GeometryType());
	auto driver = GDALGetDatasetDriver(ds.handle);
	data->geojson = driver && std::string(GDALGetDriverShortName(driver)) == "GeoJSON";
	ds.reusable = true;
	return data;
}

struct ReadState : public GlobalTableFunctionState {
	Dataset ds;
	OGRLayerH layer = nullptr;
	vector<column_t> columns;
	bool done = false;
	// GeoJSON features are read by our own reader until it meets one it
	// leaves to GDAL; GDAL then reads from that feature on.
	unique_ptr<GeoJsonFeatures> fast;
	// Threads take turns filling chunks, in file order, under this lock; what
	// follows the scan in the plan runs on all of them. Each chunk's number
	// keeps the order for an insert.
	std::mutex lock;
	idx_t next_batch = 0;
	idx_t threads = 1;
	idx_t feature_limit_mb = 1;  // FeatureMemoryLimitMb of the scan's database
	idx_t MaxThreads() const override {
		return threads;
	}
};

struct ReadLocal : public LocalTableFunctionState {
	idx_t batch = 0;
};

// Opens the file through GDAL for the scan, decoding only the fields asked for.
void StartGdal(ReadState &state, const ReadBindData &bind, idx_t feature_limit_mb) {
	Open(state.ds, bind.open_path, bind.path, feature_limit_mb);
	state.layer = GDALDatasetGetLayer(state.ds.handle, 0);
	OGR_L_ResetReading(state.layer);
	std::vector<const char *> ignored;
	std::vector<bool> wanted(bind.fields.size() + 1, false);
	for (auto c : state.columns) {
		if (c < wanted.size()) wanted[c] = true;
	}
	auto defn = OGR_L_GetLayerDefn(state.layer);
	std::vector<std::string> keep;
	for (idx_t i = 0; i < bind.fields.size(); i++) {
		if (!wanted[i]) keep.push_back(OGR_Fld_GetNameRef(OGR_FD_GetFieldDefn(defn, bind.fields[i].index)));
	}
	if (!wanted[bind.fields.size()]) keep.push_back("OGR_GEOMETRY");
	for (auto &k : keep) ignored.push_back(k.c_str());
	ignored.push_back(nullptr);
	if (ignored.size() > 1) OGR_L_SetIgnoredFields(state.layer, ignored.data());
}

unique_ptr<GlobalTableFunctionState> ReadInit(ClientContext &context, TableFunctionInitInput &input) {
	auto &bind = input.bind_data->Cast<ReadBindData>();
	auto state = make_uniq<ReadState>();
	state->columns = input.column_ids;
	state->feature_limit_mb = FeatureMemoryLimitMb(context);
	if (bind.geojson) {
		// The field names come from the dataset the bind left for the scan.
		Dataset ds;
		Open(ds, bind.open_path, bind.path, state->feature_limit_mb);
		std::vector<std::pair<std::string, JsonFieldKind>> fields;
		if (JsonFields(bind, fields, OGR_L_GetLayerDefn(GDALDatasetGetLayer(ds.handle, 0)))) {
			auto fast = make_uniq<GeoJsonFeatures>();
			if (fast->Open(bind.open_path, fields)) state->fast = std::move(fast);
		}
		ds.reusable = true;
	}
	if (!state->fast) StartGdal(*state, bind, state->feature_limit_mb);
	if (state->fast) state->threads = TaskScheduler::GetScheduler(context).NumberOfThreads();
	return state;
}

unique_ptr<LocalTableFunctionState> ReadInitLocal(ExecutionContext &, TableFunctionInitInput &,
                                                  GlobalTableFunctionState *) {
	return make_uniq<ReadLocal>();
}

OperatorPartitionData ReadPartition(ClientContext &, TableFunctionGetPartitionInput &input) {
	if (input.partition_info.RequiresPartitionColumns()) {
		throw InternalException("ST_Read: partition columns are not supported");
	}
	return OperatorPartitionData(input.local_state->Cast<ReadLocal>().batch);
}

void PutGeometry(OGRGeometryH geom, Vector &out, idx_t row) {
	if (!geom || OGR_G_IsEmpty(geom)) {
		FlatVector::SetNull(out, row, true);
		return;
	}
	OGRGeometryH linear = nullptr;
	if (OGR_GT_IsNonLinear(OGR_G_GetGeometryType(geom))) {
		linear = OGR_G_GetLinearGeometry(geom, 0, nullptr);
		geom = linear;
	}
	OGR_G_FlattenTo2D(geom);
	auto size = OGR_G_WkbSize(geom);
	std::string wkb(static_cast<size_t>(size), '\0');
	auto err = OGR_G_ExportToIsoWkb(geom, wkbNDR, reinterpret_cast<unsigned char *>(&wkb[0]));
	if (linear) OGR_G_DestroyGeometry(linear);
	if (err != OGRERR_NONE) throw IOException("ST_Read could not encode a geometry");
	// Re-encoding drops what GDAL may still carry and checks the coordinates.
	auto normal = WriteWKB(ReadWKB(wkb.data(), wkb.size()));
	FlatVector::GetData<string_t>(out)[row] = StringVector::AddStringOrBlob(out, normal);
}

void PutField(OGRFeatureH feature, const Field &f, Vector &out, idx_t row) {
	if (!OGR_F_IsFieldSetAndNotNull(feature, f.index)) {
		FlatVector::SetNull(out, row, true);
		return;
	}
	switch (f.logical.id()) {
	case LogicalTypeId::BOOLEAN:
		FlatVector::GetData<bool>(out)[row] = OGR_F_GetFieldAsInteger(feature, f.index) != 0;
		break;
	case LogicalTypeId::SMALLINT:
		FlatVector::GetData<int16_t>(out)[row] = static_cast<int16_t>(OGR_F_GetFieldAsInteger(feature, f.index));
		break;
	case LogicalTypeId::INTEGER:
		FlatVector::GetData<int32_t>(out)[row] = OGR_F_GetFieldAsInteger(feature, f.index);
		break;
	case LogicalTypeId::BIGINT:
		FlatVector::GetData<int64_t>(out)[row] = OGR_F_GetFieldAsInteger64(feature, f.index);
		break;
	case LogicalTypeId::FLOAT:
		FlatVector::GetData<float>(out)[row] = static_cast<float>(OGR_F_GetFieldAsDouble(feature, f.index));
		break;
	case LogicalTypeId::DOUBLE:
		FlatVector::GetData<double>(out)[row] = OGR_F_GetFieldAsDouble(feature, f.index);
		break;
	case LogicalTypeId::DATE:
	case LogicalTypeId::TIME:
	case LogicalTypeId::TIMESTAMP: {
		int y = 0, mo = 0, d = 0, h = 0, mi = 0, tz = 0;
		float s = 0;
		if (!OGR_F_GetFieldAsDateTimeEx(feature, f.index, &y, &mo, &d, &h, &mi, &s, &tz)) {
			FlatVector::SetNull(out, row, true);
			break;
		}
		int whole = static_cast<int>(s);
		int micros = static_cast<int>((s - static_cast<float>(whole)) * 1000000.0f);
		if (f.logical.id() == LogicalTypeId::DATE) {
			FlatVector::GetData<date_t>(out)[row] = Date::FromDate(y, mo, d);
		} else if (f.logical.id() == LogicalTypeId::TIME) {
			FlatVector::GetData<dtime_t>(out)[row] = Time::FromTime(h, mi, whole, micros);
		} else {
			FlatVector::GetData<timestamp_t>(out)[row] =
			    Timestamp::FromDatetime(Date::FromDate(y, mo, d), Time::FromTime(h, mi, whole, micros));
		}
		break;
	}
	case LogicalTypeId::BLOB: {
		int n = 0;
		auto bytes = OGR_F_GetFieldAsBinary(feature, f.index, &n);
		FlatVector::GetData<string_t>(out)[row] =
		    StringVector::AddStringOrBlob(out, reinterpret_cast<const char *>(bytes), static_cast<idx_t>(n));
		break;
	}
	default: {
		auto text = OGR_F_GetFieldAsString(feature, f.index);
		FlatVector::GetData<string_t>(out)[row] = StringVector::AddString(out, text ? text : "");
		break;
	}
	}
}

struct Feature {
	OGRFeatureH h;
	~Feature() {
		if (h) OGR_F_Destroy(h);
	}
};

void FillChunk(const ReadBindData &bind, ReadState &state, DataChunk &output) {
	if (state.done) {
		output.SetCardinality(0);
		return;
	}
	idx_t row = 0;
	while (state.fast && row < STANDARD_VECTOR_SIZE) {
		auto step = state.fast->Next();
		if (step == GeoJsonFeatures::Step::END) {
			state.done = true;
			output.SetCardinality(row);
			return;
		}
		if (step == GeoJsonFeatures::Step::UNUSUAL) {
			// GDAL reads this feature and the rest.
			auto from = state.fast->index;
			state.fast.reset();
			StartGdal(state, bind, state.feature_limit_mb);
			QuietGdal quiet;
			if (from > 0 && OGR_L_SetNextByIndex(state.layer, static_cast<GIntBig>(from)) != OGRERR_NONE) {
				throw IOException("ST_Read could not read %s: %s", bind.path, QuietGdal::Last());
			}
			break;
		}
		auto &f = *state.fast;
		for (idx_t c = 0; c < state.columns.size(); c++) {
			auto col = state.columns[c];
			if (col == COLUMN_IDENTIFIER_ROW_ID) continue;
			auto &out = output.data[c];
			if (col == bind.fields.size()) {
				if (f.wkb.empty()) FlatVector::SetNull(out, row, true);
				else FlatVector::GetData<string_t>(out)[row] = StringVector::AddStringOrBlob(out, f.wkb);
				continue;
			}
			auto &v = f.values[col];
			if (!v.set) {
				FlatVector::SetNull(out, row, true);
				continue;
			}
			switch (bind.fields[col].logical.id()) {
			case LogicalTypeId::VARCHAR:
				FlatVector::GetData<string_t>(out)[row] = StringVector::AddString(out, v.s);
				break;
			case LogicalTypeId::INTEGER:
				FlatVector::GetData<int32_t>(out)[row] = static_cast<int32_t>(v.i);
				break;
			case LogicalTypeId::BIGINT:
				FlatVector::GetData<int64_t>(out)[row] = v.i;
				break;
			case LogicalTypeId::DOUBLE:
				FlatVector::GetData<double>(out)[row] = v.d;
				break;
			case LogicalTypeId::BOOLEAN:
				FlatVector::GetData<bool>(out)[row] = v.i != 0;
				break;
			default:
				throw InternalException("ST_Read: no fast read for %s", bind.fields[col].logical.ToString());
			}
		}
		row++;
	}
	if (state.fast) {
		output.SetCardinality(row);
		return;
	}
	QuietGdal quiet;
	while (row < STANDARD_VECTOR_SIZE) {
		Feature feature {OGR_L_GetNextFeature(state.layer)};
		if (!feature.h) {
			if (CPLGetLastErrorType() >= CE_Failure) {
				throw IOException("ST_Read could not read %s: %s", bind.path, QuietGdal::Last());
			}
			state.done = true;
			state.ds.reusable = true;
			break;
		}
		for (idx_t c = 0; c < state.columns.size(); c++) {
			auto col = state.columns[c];
			if (col == COLUMN_IDENTIFIER_ROW_ID) continue;
			if (col == bind.fields.size()) {
				PutGeometry(OGR_F_GetGeometryRef(feature.h), output.data[c], row);
			} else {
				PutField(feature.h, bind.fields[col], output.data[c], row);
			}
		}
		row++;
	}
	output.SetCardinality(row);
}

void ReadFunction(ClientContext &, TableFunctionInput &input, DataChunk &output) {
	auto &bind = input.bind_data->Cast<ReadBindData>();
	auto &state = input.global_state->Cast<ReadState>();
	std::lock_guard<std::mutex> guard(state.lock);
	FillChunk(bind, state, output);
	input.local_state->Cast<ReadLocal>().batch = state.next_batch++;
}

}  // namespace

void RegisterRead(ExtensionLoader &loader) {
	TableFunction read("ST_Read", {LogicalType::VARCHAR}, ReadFunction, ReadBind, ReadInit, ReadInitLocal);
	read.get_partition_data = ReadPartition;
	read.projection_pushdown = true;
	loader.RegisterFunction(read);
}

}  // namespace vmr_spatial
