// A fast reader of the features of a GeoJSON FeatureCollection file, used by
// ST_Read once GDAL has opened the file and typed its fields: it reads each
// feature's properties into those fields and its geometry straight into 2D
// ISO WKB, without building JSON objects.
//
// Contract: for every feature it returns FEATURE for, the values and the WKB
// are exactly what GDAL's GeoJSON driver gives for that feature under the same
// field types (then flattened to 2D). Anything it is not sure of (a property
// of another JSON type than its field's, an id that GDAL may treat otherwise,
// a geometry with foreign members, empty parts, NaN, nesting, escapes it
// does not decode) gives UNUSUAL before anything of that feature is returned,
// and the caller reads that feature and the rest through GDAL, which it
// positions with `index` (the number of features returned so far).
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vmr_spatial {

enum class JsonFieldKind : uint8_t { STRING, INT32, INT64, REAL, BOOLEAN };

struct JsonFieldValue {
	bool set = false;  // false: absent or null
	int64_t i = 0;     // INT32, INT64, BOOLEAN (0 or 1)
	double d = 0;      // REAL
	std::string s;     // STRING
};

class GeoJsonFeatures {
public:
	GeoJsonFeatures() = default;
	GeoJsonFeatures(const GeoJsonFeatures &) = delete;
	GeoJsonFeatures &operator=(const GeoJsonFeatures &) = delete;
	~GeoJsonFeatures();

	// Maps the file and finds its "features" array. False when the file is
	// not an object holding one, or the fields cannot be read this way.
	bool Open(const std::string &path, const std::vector<std::pair<std::string, JsonFieldKind>> &fields);

	enum class Step { FEATURE, END, UNUSUAL };
	Step Next();

	std::vector<JsonFieldValue> values;  // one per field, after FEATURE
	std::string wkb;                     // empty: no geometry
	uint64_t index = 0;                  // features returned so far

private:
	bool Feature();
	bool Property(JsonFieldKind kind, JsonFieldValue &out);
	bool Geometry(int depth);
	bool Coordinates(uint32_t type);
	bool Position();
	bool Positions(uint32_t &count);
	bool Rings(uint32_t &count);
	bool Str(std::string &out);
	bool Skip(int depth);
	bool Number(const char *&start, const char *&stop, bool &integral);
	void Ws() {
		while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) p_++;
	}
	bool Eat(char c) {
		Ws();
		if (p_ < end_ && *p_ == c) {
			p_++;
			return true;
		}
		return false;
	}
	void PutU32(uint32_t v);
	void Header(uint32_t type);

	const char *base_ = nullptr;
	size_t size_ = 0;
	const char *p_ = nullptr;
	const char *end_ = nullptr;
	bool first_ = true;
	bool done_ = false;
	std::vector<JsonFieldKind> kinds_;
	std::unordered_map<std::string, size_t> by_name_;
	int id_field_ = -1;
	std::vector<uint32_t> seen_;  // per field: the feature number that set it
	uint32_t stamp_ = 0;
	std::string key_;
	std::string text_;
};

}  // namespace vmr_spatial
