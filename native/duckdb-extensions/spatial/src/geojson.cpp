// See geojson.hpp. The file is mapped read-only; the reader walks it once.
#include "geojson.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace vmr_spatial {

namespace {

constexpr int kMaxDepth = 64;

// These are the WKB type codes, written as they stand into the output. Each MULTI code is its
// part's code plus 3, which Coordinates() relies on.
enum : uint32_t { POINT = 1, LINESTRING = 2, POLYGON = 3, MULTIPOINT = 4, MULTILINESTRING = 5, MULTIPOLYGON = 6, COLLECTION = 7 };

// Names match exactly, case included; 0 means unknown, and Geometry() also uses 0 for a type not
// yet seen.
uint32_t GeometryKind(const std::string &t) {
	if (t == "Point") return POINT;
	if (t == "LineString") return LINESTRING;
	if (t == "Polygon") return POLYGON;
	if (t == "MultiPoint") return MULTIPOINT;
	if (t == "MultiLineString") return MULTILINESTRING;
	if (t == "MultiPolygon") return MULTIPOLYGON;
	if (t == "GeometryCollection") return COLLECTION;
	return 0;
}

// Appends one code point as one to four UTF-8 bytes: U+00E9 gives C3 A9, since 0xE9 >> 6 is 3 and
// its low six bits are 0x29. The caller keeps surrogates out.
void PutUtf8(std::string &out, uint32_t cp) {
	if (cp < 0x80) {
		out += static_cast<char>(cp);
	} else if (cp < 0x800) {
		out += static_cast<char>(0xC0 | (cp >> 6));
		out += static_cast<char>(0x80 | (cp & 0x3F));
	} else if (cp < 0x10000) {
		out += static_cast<char>(0xE0 | (cp >> 12));
		out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
		out += static_cast<char>(0x80 | (cp & 0x3F));
	} else {
		out += static_cast<char>(0xF0 | (cp >> 18));
		out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
		out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
		out += static_cast<char>(0x80 | (cp & 0x3F));
	}
}

// Reads four hex digits of either case, first digit highest, so "20AC" gives 0x20AC. It does not
// move the caller's position; `v` is of use only on true.
bool Hex4(const char *p, const char *end, uint32_t &v) {
	if (end - p < 4) return false;
	v = 0;
	for (int i = 0; i < 4; i++) {
		char c = p[i];
		v <<= 4;
		if (c >= '0' && c <= '9') v |= static_cast<uint32_t>(c - '0');
		else if (c >= 'a' && c <= 'f') v |= static_cast<uint32_t>(c - 'a' + 10);
		else if (c >= 'A' && c <= 'F') v |= static_cast<uint32_t>(c - 'A' + 10);
		else return false;
	}
	return true;
}

}  // namespace

GeoJsonFeatures::~GeoJsonFeatures() {
	// `base_` is set only once mmap has succeeded, so a failed Open() leaves nothing wrong to
	// unmap.
	if (base_) munmap(const_cast<char *>(base_), size_);
}

// On true, p_ stands just inside the "features" array, ready for Next(). False covers both a file
// that cannot be mapped and a layout this reader does not take. The field tables are added to, not
// reset, so one object serves one call.
bool GeoJsonFeatures::Open(const std::string &path, const std::vector<std::pair<std::string, JsonFieldKind>> &fields) {
	int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0) return false;
	struct stat st;
	// An empty file is refused here because mmap does not accept a length of zero.
	if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
		::close(fd);
		return false;
	}
	size_ = static_cast<size_t>(st.st_size);
	// The mapping outlives the descriptor, which can be closed whether or not mmap succeeded.
	void *m = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
	::close(fd);
	if (m == MAP_FAILED) return false;
	base_ = static_cast<const char *>(m);
	madvise(m, size_, MADV_SEQUENTIAL);
	p_ = base_;
	end_ = base_ + size_;

	for (size_t i = 0; i < fields.size(); i++) {
		// An empty or repeated field name is refused, as each property name must lead to one slot.
		// The index i is shared by `kinds_`, `values` and `seen_`.
		if (fields[i].first.empty() || !by_name_.emplace(fields[i].first, i).second) return false;
		kinds_.push_back(fields[i].second);
		if (fields[i].first == "id") id_field_ = static_cast<int>(i);
	}
	values.resize(fields.size());
	seen_.assign(fields.size(), 0);

	// The top-level object's members up to "features"; a "type" before it
	// must name a FeatureCollection.
	if (!Eat('{')) return false;
	for (bool first = true;; first = false) {
		if (!first && !Eat(',')) return false;
		Ws();
		if (!Str(key_) || !Eat(':')) return false;
		if (key_ == "features") {
			if (!Eat('[')) return false;
			return true;
		}
		if (key_ == "type") {
			Ws();
			if (!Str(text_) || text_ != "FeatureCollection") return false;
		} else if (!Skip(0)) {
			return false;
		}
	}
}

// FEATURE means `values` and `wkb` hold one whole feature until the next call overwrites them.
// After UNUSUAL, p_ may be in the middle of a feature and the values half filled, so reading
// cannot go on from there. `index` moves only for a feature read in full.
GeoJsonFeatures::Step GeoJsonFeatures::Next() {
	if (done_) return Step::END;
	if (first_) {
		first_ = false;
		if (Eat(']')) {
			done_ = true;
			return Step::END;
		}
	} else {
		if (Eat(']')) {
			done_ = true;
			return Step::END;
		}
		// A comma must be followed by another feature: in `[{...},]` Feature() finds no opening
		// brace and the step is UNUSUAL.
		if (!Eat(',')) return Step::UNUSUAL;
	}
	if (!Feature()) return Step::UNUSUAL;
	index++;
	return Step::FEATURE;
}

bool GeoJsonFeatures::Feature() {
	// `seen_` holds, per field, the stamp of the last feature that named it, so raising the stamp
	// forgets them all without a pass over the array. Stamp 0 means never seen; when the counter
	// wraps, the array is cleared and counting restarts at 1, or old stamps could match again.
	if (++stamp_ == 0) {
		seen_.assign(seen_.size(), 0);
		stamp_ = 1;
	}
	// Only the flags are cleared; old text and numbers stay behind, so a value may be read only
	// when `set` is true.
	for (auto &v : values) v.set = false;
	wkb.clear();
	bool type_seen = false, props_seen = false, geom_seen = false;
	bool has_id = false, id_is_text = false;
	std::string id_text;
	if (!Eat('{')) return false;
	if (Eat('}')) return false;
	do {
		Ws();
		if (!Str(key_) || !Eat(':')) return false;
		Ws();
		if (key_ == "type") {
			if (type_seen || !Str(text_) || text_ != "Feature") return false;
			type_seen = true;
		} else if (key_ == "properties") {
			if (props_seen) return false;
			props_seen = true;
			// Only null can start with n, and Skip() checks the whole word. `continue` jumps to
			// the loop's comma test, so the next member is still found.
			if (p_ < end_ && *p_ == 'n') {
				if (!Skip(0)) return false;
				continue;
			}
			if (!Eat('{')) return false;
			if (Eat('}')) continue;
			do {
				Ws();
				if (!Str(key_) || !Eat(':')) return false;
				auto it = by_name_.find(key_);
				// A property outside the given fields, or one named twice in this feature, makes
				// the whole feature unusual rather than being dropped.
				if (it == by_name_.end() || seen_[it->second] == stamp_) return false;
				seen_[it->second] = stamp_;
				Ws();
				if (!Property(kinds_[it->second], values[it->second])) return false;
			} while (Eat(','));
			if (!Eat('}')) return false;
		} else if (key_ == "geometry") {
			if (geom_seen) return false;
			geom_seen = true;
			if (p_ < end_ && *p_ == 'n') {
				if (!Skip(0)) return false;
				continue;
			}
			if (!Geometry(0)) return false;
		} else if (key_ == "id") {
			if (has_id) return false;
			has_id = true;
			if (p_ < end_ && *p_ == '"') {
				if (!Str(id_text)) return false;
				id_is_text = true;
			} else {
				const char *a, *b;
				bool integral;
				// A numeric id must be a whole number without a minus sign; 7 passes, while -7,
				// 7.0 and null do not.
				if (!Number(a, b, integral) || !integral || *a == '-') return false;
			}
		} else if (!Skip(0)) {
			return false;
		}
	} while (Eat(','));
	if (!Eat('}') || !type_seen) return false;
	if (has_id) {
		// A text id fills an "id" field the properties leave unset; a numeric
		// one is the feature number GDAL keeps apart. Any other mix is GDAL's.
		if (id_is_text) {
			// The stamp is tested, not `set`: an "id" property given as null was still seen, so a
			// text id beside it is refused too.
			if (id_field_ < 0 || kinds_[id_field_] != JsonFieldKind::STRING || seen_[id_field_] == stamp_) return false;
			auto &v = values[id_field_];
			v.set = true;
			v.s = std::move(id_text);
		} else if (id_field_ >= 0) {
			return false;
		}
	}
	return true;
}

// Accepts a value only when its JSON form fits the field's kind, with no conversion: 12.0 is
// refused for an integer field and 12 for a text field. Null is good for any kind and leaves `set`
// false.
bool GeoJsonFeatures::Property(JsonFieldKind kind, JsonFieldValue &out) {
	if (p_ >= end_) return false;
	char c = *p_;
	if (c == 'n') return Skip(0);  // null: unset
	if (c == '"') {
		if (kind != JsonFieldKind::STRING) return false;
		out.s.clear();
		if (!Str(out.s)) return false;
		out.set = true;
		return true;
	}
	if (c == 't' || c == 'f') {
		if (kind != JsonFieldKind::BOOLEAN) return false;
		bool v = c == 't';
		const char *word = v ? "true" : "false";
		size_t n = v ? 4 : 5;
		if (static_cast<size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) return false;
		p_ += n;
		out.set = true;
		out.i = v ? 1 : 0;
		return true;
	}
	const char *a, *b;
	bool integral;
	if (!Number(a, b, integral)) return false;
	switch (kind) {
	case JsonFieldKind::INT32:
	case JsonFieldKind::INT64: {
		if (!integral) return false;
		int64_t v;
		auto r = std::from_chars(a, b, v);
		if (r.ec != std::errc() || r.ptr != b) return false;
		// Parsed as 64 bits first, then checked: 2147483648 fits int64_t but is one past the INT32
		// range, so it is refused instead of being cut.
		if (kind == JsonFieldKind::INT32 && (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())) {
			return false;
		}
		out.i = v;
		break;
	}
	case JsonFieldKind::REAL: {
		if (integral) {
			// Whole numbers beyond 64 bits are GDAL's to convert.
			int64_t v;
			// This parse only tests the range and its result is dropped: 9223372036854775808 is
			// refused here, while 1e30 is not `integral` and goes straight to the double.
			auto r = std::from_chars(a, b, v);
			if (r.ec != std::errc() || r.ptr != b) return false;
		}
		double v;
		auto r = std::from_chars(a, b, v);
		if (r.ec != std::errc() || r.ptr != b || !std::isfinite(v)) return false;
		out.d = v;
		break;
	}
	default:
		return false;
	}
	out.set = true;
	return true;
}

// Copies the host's byte order, while Header() marks the data as little-endian with 01; the two
// agree only on a little-endian host.
void GeoJsonFeatures::PutU32(uint32_t v) {
	char b[4];
	std::memcpy(b, &v, 4);
	wkb.append(b, 4);
}

void GeoJsonFeatures::Header(uint32_t type) {
	wkb += '\x01';
	PutU32(type);
}

// A geometry object at p_: its WKB is appended. Only "type", "coordinates"
// (or "geometries") and "bbox" may appear.
bool GeoJsonFeatures::Geometry(int depth) {
	if (depth > 8 || !Eat('{')) return false;
	uint32_t type = 0;
	// JSON members come in any order. When the coordinates precede "type", their place is kept
	// here and they are passed over, then read once the closing brace is reached.
	const char *deferred = nullptr;
	bool has_coords = false, collection = false, empty = false;
	do {
		Ws();
		if (!Str(key_) || !Eat(':')) return false;
		Ws();
		if (key_ == "type") {
			if (type || !Str(text_)) return false;
			type = GeometryKind(text_);
			if (!type) return false;
		} else if (key_ == "coordinates" || key_ == "geometries") {
			if (has_coords) return false;
			has_coords = true;
			// Taken now because the members of a nested geometry are read into the same key_.
			collection = key_ == "geometries";
			const char *at = p_;
			if (Eat('[') && Eat(']')) {
				empty = true;
			} else if (type) {
				// The test for `[]` may have consumed the opening bracket, so p_ goes back before
				// the value is read in earnest.
				p_ = at;
				if ((type == COLLECTION) != collection || !Coordinates(type)) return false;
			} else {
				p_ = at;
				deferred = p_;  // read once the type is known
				if (!Skip(0)) return false;
			}
		} else if (key_ == "bbox") {
			if (!Skip(0)) return false;
		} else {
			return false;
		}
	} while (Eat(','));
	if (!Eat('}') || !type || !has_coords) return false;
	if (empty) {
		// GDAL reads an empty geometry, which ST_Read gives as NULL.
		if (depth > 0 || type == POINT || (type == COLLECTION) != collection) return false;
		// Empty `wkb` is also what a null or absent geometry leaves, so the caller sees all three
		// alike.
		wkb.clear();
		return true;
	}
	if (deferred) {
		if ((type == COLLECTION) != collection) return false;
		// p_ is already past the closing brace; it is put back after the detour so that the
		// feature goes on from there.
		auto resume = p_;
		p_ = deferred;
		bool ok = Coordinates(type);
		p_ = resume;
		if (!ok) return false;
	}
	return true;
}

// The "coordinates" (or "geometries") value of a geometry of `type`.
bool GeoJsonFeatures::Coordinates(uint32_t type) {
	if (type == COLLECTION) {
		Header(COLLECTION);
		// The count is known only at the end, so four bytes are held and filled in later. An
		// offset is kept, not a pointer, because appending may move the string's storage.
		size_t count_at = wkb.size();
		PutU32(0);
		uint32_t n = 0;
		if (!Eat('[') || Eat(']')) return false;
		do {
			Ws();
			if (!Geometry(1)) return false;
			n++;
		} while (Eat(','));
		if (!Eat(']')) return false;
		std::memcpy(&wkb[count_at], &n, 4);
		return true;
	}
	Header(type);
	// A WKB point has no count: its coordinates follow the header directly.
	if (type == POINT) return Position();
	size_t count_at = wkb.size();
	PutU32(0);
	uint32_t n = 0;
	bool ok = false;
	switch (type) {
	case LINESTRING:
		ok = Positions(n);
		break;
	case POLYGON:
		ok = Rings(n);
		break;
	case MULTIPOINT:
	case MULTILINESTRING:
	case MULTIPOLYGON: {
		if (!Eat('[') || Eat(']')) return false;
		do {
			Ws();
			// Each part of a MULTI geometry is a WKB geometry with its own header, typed by code
			// minus 3: MULTIPOLYGON 6 gives POLYGON 3. Rings inside a polygon carry only a count.
			Header(type - 3);
			if (type == MULTIPOINT) {
				if (!Position()) return false;
			} else {
				size_t part_at = wkb.size();
				PutU32(0);
				uint32_t m = 0;
				if (!(type == MULTILINESTRING ? Positions(m) : Rings(m))) return false;
				std::memcpy(&wkb[part_at], &m, 4);
			}
			n++;
		} while (Eat(','));
		ok = Eat(']');
		break;
	}
	default:
		return false;
	}
	if (!ok) return false;
	std::memcpy(&wkb[count_at], &n, 4);
	return true;
}

// [x, y] or [x, y, z]: x and y appended.
bool GeoJsonFeatures::Position() {
	if (!Eat('[')) return false;
	double xy[2];
	const char *a, *b;
	bool integral;
	for (int i = 0; i < 2; i++) {
		if (i == 1 && !Eat(',')) return false;
		if (!Number(a, b, integral)) return false;
		auto r = std::from_chars(a, b, xy[i]);
		if (r.ec != std::errc() || r.ptr != b || !std::isfinite(xy[i])) return false;
	}
	// A third number must be valid but is dropped: [1, 2, 3] gives 1 and 2. A fourth fails at the
	// closing bracket.
	if (Eat(',') && !Number(a, b, integral)) return false;
	if (!Eat(']')) return false;
	char buf[16];
	std::memcpy(buf, xy, 16);
	wkb.append(buf, 16);
	return true;
}

// Adds to `count`, which the caller starts at zero. An empty list is refused, so a polygon given
// as [[]] fails here.
bool GeoJsonFeatures::Positions(uint32_t &count) {
	if (!Eat('[') || Eat(']')) return false;
	do {
		if (!Position()) return false;
		count++;
	} while (Eat(','));
	return Eat(']');
}

bool GeoJsonFeatures::Rings(uint32_t &count) {
	if (!Eat('[') || Eat(']')) return false;
	do {
		size_t at = wkb.size();
		PutU32(0);
		uint32_t n = 0;
		if (!Positions(n)) return false;
		std::memcpy(&wkb[at], &n, 4);
		count++;
	} while (Eat(','));
	return Eat(']');
}

// A JSON number at p_ (after white space); [start, stop) is its text.
bool GeoJsonFeatures::Number(const char *&start, const char *&stop, bool &integral) {
	// Checks the JSON grammar before any conversion, since from_chars alone would also take words
	// such as "inf". `integral` tells of the spelling, not the value: 1e3 and 5.0 are not
	// integral. On failure p_ has moved past white space only.
	Ws();
	const char *q = p_;
	start = q;
	if (q < end_ && *q == '-') q++;
	if (q >= end_) return false;
	if (*q == '0') {
		// No digit may follow a leading zero: 012 ends after the 0, and the caller then fails on
		// the 1.
		q++;
	} else if (*q >= '1' && *q <= '9') {
		while (q < end_ && *q >= '0' && *q <= '9') q++;
	} else {
		return false;
	}
	integral = true;
	if (q < end_ && *q == '.') {
		integral = false;
		q++;
		if (q >= end_ || !(*q >= '0' && *q <= '9')) return false;
		while (q < end_ && *q >= '0' && *q <= '9') q++;
	}
	if (q < end_ && (*q == 'e' || *q == 'E')) {
		integral = false;
		q++;
		if (q < end_ && (*q == '+' || *q == '-')) q++;
		if (q >= end_ || !(*q >= '0' && *q <= '9')) return false;
		while (q < end_ && *q >= '0' && *q <= '9') q++;
	}
	stop = q;
	p_ = q;
	return true;
}

// A JSON string at p_, decoded into `out`. Control characters, \u0000 and
// lone surrogates are left to GDAL.
bool GeoJsonFeatures::Str(std::string &out) {
	out.clear();
	if (p_ >= end_ || *p_ != '"') return false;
	p_++;
	while (true) {
		// Plain runs are copied in one piece up to a quote, backslash or control character; bytes
		// from 0x80 up pass through unchanged.
		const char *q = p_;
		while (q < end_ && *q != '"' && *q != '\\' && static_cast<unsigned char>(*q) >= 0x20) q++;
		out.append(p_, static_cast<size_t>(q - p_));
		p_ = q;
		if (p_ >= end_ || static_cast<unsigned char>(*p_) < 0x20) return false;
		if (*p_ == '"') {
			p_++;
			return true;
		}
		// An escape.
		if (end_ - p_ < 2) return false;
		char e = p_[1];
		p_ += 2;
		switch (e) {
		case '"': out += '"'; break;
		case '\\': out += '\\'; break;
		case '/': out += '/'; break;
		case 'b': out += '\b'; break;
		case 'f': out += '\f'; break;
		case 'n': out += '\n'; break;
		case 'r': out += '\r'; break;
		case 't': out += '\t'; break;
		case 'u': {
			uint32_t cp;
			if (!Hex4(p_, end_, cp)) return false;
			p_ += 4;
			if (cp == 0 || (cp >= 0xDC00 && cp <= 0xDFFF)) return false;
			if (cp >= 0xD800 && cp <= 0xDBFF) {
				uint32_t lo;
				if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u' || !Hex4(p_ + 2, end_, lo) || lo < 0xDC00 ||
				    lo > 0xDFFF) {
					return false;
				}
				p_ += 6;
				// Joins a surrogate pair: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
				// 0x1F600.
				cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
			}
			PutUtf8(out, cp);
			break;
		}
		default:
			return false;
		}
	}
}

// Passes over one JSON value of standard syntax.
bool GeoJsonFeatures::Skip(int depth) {
	// Bounds the recursion over nested arrays and objects. Strings go through `text_`, so the
	// caller's key_ survives but its `text_` does not.
	if (depth > kMaxDepth) return false;
	Ws();
	if (p_ >= end_) return false;
	char c = *p_;
	if (c == '"') return Str(text_);
	if (c == '{' || c == '[') {
		char close = c == '{' ? '}' : ']';
		p_++;
		if (Eat(close)) return true;
		do {
			if (c == '{') {
				Ws();
				if (!Str(text_) || !Eat(':')) return false;
			}
			if (!Skip(depth + 1)) return false;
		} while (Eat(','));
		return Eat(close);
	}
	for (const char *word : {"null", "true", "false"}) {
		size_t n = std::strlen(word);
		// Only the word's own length is compared; in "nullx" the x is left for the caller's next
		// token to fail on.
		if (static_cast<size_t>(end_ - p_) >= n && std::memcmp(p_, word, n) == 0) {
			p_ += n;
			return true;
		}
	}
	const char *a, *b;
	bool integral;
	return Number(a, b, integral);
}

}  // namespace vmr_spatial
