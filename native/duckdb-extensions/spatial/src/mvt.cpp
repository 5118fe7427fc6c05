// Mapbox Vector Tiles in SQL: ST_AsMVTGeom puts a geometry into tile
// coordinates (see mvt_geometry.cpp), ST_AsMVT encodes rows into one
// version-2 tile layer.
//
// ST_AsMVTGeom(geom, bounds BOX_2D, extent, buffer, clip): MVTGeometry on
// each row; NULL when nothing is left.
//
// ST_AsMVT(row, name, extent, geom_column, fid_column): one layer holding a
// feature per row, in id order (see FeatureBefore). The feature id is the
// fid member when it is an integer >= 0; tags are the non-NULL members of
// type VARCHAR, FLOAT, DOUBLE, INTEGER, BIGINT or BOOLEAN. No rows (or no feature with a
// geometry) give an empty blob.
#include "spatial.hpp"

#include "duckdb/function/aggregate_function.hpp"
#include "duckdb/main/extension/extension_loader.hpp"
#include "duckdb/planner/expression.hpp"
#include "duckdb/execution/expression_executor.hpp"
#include "duckdb/storage/buffer_manager.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <unordered_map>

namespace vmr_spatial {

using namespace duckdb;

namespace {

// Works row by row: a NULL argument, a NULL corner in the box, or a geometry of which MVTGeometry
// leaves nothing gives NULL. Any other row is read from WKB, moved into tile units and written
// back as WKB.
void AsMVTGeom(DataChunk &args, ExpressionState &state, Vector &result) {
	auto &context = state.GetContext();
	TileWork work(context.interrupted, BufferManager::GetBufferManager(context).GetMaxMemory());
	idx_t count = args.size();
	UnifiedVectorFormat geom_f, ext_f, buf_f, clip_f, box_f;
	args.data[0].ToUnifiedFormat(count, geom_f);
	args.data[1].ToUnifiedFormat(count, box_f);
	args.data[2].ToUnifiedFormat(count, ext_f);
	args.data[3].ToUnifiedFormat(count, buf_f);
	args.data[4].ToUnifiedFormat(count, clip_f);
	auto &box_members = StructVector::GetEntries(args.data[1]);
	UnifiedVectorFormat member_f[4];
	// The box is a struct, so its four numbers lie in child vectors, each with a selection and
	// validity of its own.
	for (idx_t c = 0; c < 4; c++) box_members[c]->ToUnifiedFormat(count, member_f[c]);
	result.SetVectorType(VectorType::FLAT_VECTOR);
	auto out = FlatVector::GetData<string_t>(result);
	auto geoms = UnifiedVectorFormat::GetData<string_t>(geom_f);
	for (idx_t i = 0; i < count; i++) {
		auto gi = geom_f.sel->get_index(i);
		auto bi = box_f.sel->get_index(i);
		auto ei = ext_f.sel->get_index(i);
		auto ui = buf_f.sel->get_index(i);
		auto ci = clip_f.sel->get_index(i);
		bool valid = geom_f.validity.RowIsValid(gi) && box_f.validity.RowIsValid(bi) && ext_f.validity.RowIsValid(ei) &&
		             buf_f.validity.RowIsValid(ui) && clip_f.validity.RowIsValid(ci);
		double b[4] = {0, 0, 0, 0};
		for (idx_t c = 0; valid && c < 4; c++) {
			// The box's selection has already turned row i into bi, and the child's selection is
			// applied on top of that. The loop stops at the first NULL corner, since valid is part
			// of its condition.
			auto mi = member_f[c].sel->get_index(bi);
			valid = member_f[c].validity.RowIsValid(mi);
			if (valid) b[c] = UnifiedVectorFormat::GetData<double>(member_f[c])[mi];
		}
		if (!valid) {
			FlatVector::SetNull(result, i, true);
			continue;
		}
		auto extent = UnifiedVectorFormat::GetData<int32_t>(ext_f)[ei];
		auto buffer = UnifiedVectorFormat::GetData<int32_t>(buf_f)[ui];
		Box bounds;
		bounds.min_x = b[0];
		bounds.min_y = b[1];
		bounds.max_x = b[2];
		bounds.max_y = b[3];
		auto g = ReadWKB(geoms[gi].GetData(), geoms[gi].GetSize());
		Geometry tiled;
		if (!MVTGeometry(g, bounds, extent, buffer, UnifiedVectorFormat::GetData<bool>(clip_f)[ci], tiled)) {
			FlatVector::SetNull(result, i, true);
			continue;
		}
		out[i] = StringVector::AddStringOrBlob(result, WriteWKB(tiled));
	}
	// With only constant arguments every row has the same answer, so the first entry can stand for
	// the whole vector.
	if (args.AllConstant()) result.SetVectorType(VectorType::CONSTANT_VECTOR);
}

// --- protobuf -------------------------------------------------------------------

inline void PutVarint(std::string &out, uint64_t v) {
	// Values below 128 need one byte. This is the common case for small coordinate steps and tag
	// numbers, so it skips the buffer.
	if (v < 0x80) {
		out.push_back(static_cast<char>(v));
		return;
	}
	// Ten bytes are enough: 64 bits in groups of 7 need at most 10. The lowest group goes first,
	// and the top bit says that more follow. For example 300 becomes 0xAC (its low 7 bits, 0x2C,
	// with the top bit set) and then 0x02.
	char bytes[10];
	size_t n = 0;
	while (v >= 0x80) {
		bytes[n++] = static_cast<char>((v & 0x7F) | 0x80);
		v >>= 7;
	}
	bytes[n++] = static_cast<char>(v);
	out.append(bytes, n);
}

// Packs field number and wire type into one varint: field 3 with wire type 2 gives 3 * 8 + 2 = 26.
// Up to field 15 the result stays below 128 and takes one byte, which the size sums in EncodeLayer
// count on.
void PutTag(std::string &out, uint32_t field, uint32_t wire) {
	PutVarint(out, (static_cast<uint64_t>(field) << 3) | wire);
}

// Wire type 2 means a length followed by that many bytes, the form protobuf uses for strings and
// nested messages alike.
void PutBytes(std::string &out, uint32_t field, const std::string &bytes) {
	PutTag(out, field, 2);
	PutVarint(out, bytes.size());
	out += bytes;
}

// Folds signed steps into small unsigned numbers so that short moves in either direction stay
// short as varints: 0, -1, 1, -2 become 0, 1, 2, 3. The shift by 63 yields all ones for a negative
// value. The result is cut to 32 bits, so v must fit a signed 32-bit number.
uint32_t ZigZag(int64_t v) {
	return static_cast<uint32_t>((static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63));
}

// --- features ---------------------------------------------------------------------

enum class PropKind : uint8_t { STRING, FLOAT, DOUBLE, INT, BOOL };

// One tag value. The kind decides which member counts: text for STRING, number for FLOAT and
// DOUBLE, integer for INT and BOOL (0 or 1); the others keep their defaults.
struct PropValue {
	PropKind kind;
	std::string text;
	double number = 0;
	int64_t integer = 0;

	bool operator<(const PropValue &o) const {
		// Kind comes first, so the integer 1, the double 1.0 and true are three different values
		// and never share an entry in the layer's value list.
		if (kind != o.kind) return kind < o.kind;
		switch (kind) {
		case PropKind::STRING:
			return text < o.text;
		case PropKind::FLOAT:
		case PropKind::DOUBLE:
			// Order by bits so NaN compares consistently.
			return memcmp(&number, &o.number, sizeof(double)) < 0;
		default:
			return integer < o.integer;
		}
	}

	// Gives the body of one value message, with exactly one field set. The field number tells a
	// reader the type, so it has to match the kind.
	std::string Encode() const {
		std::string v;
		switch (kind) {
		case PropKind::STRING:
			PutBytes(v, 1, text);
			break;
		case PropKind::FLOAT: {
			PutTag(v, 2, 5);
			// FillFeature widened this number from a float, so narrowing it again brings back the
			// same value.
			float f = static_cast<float>(number);
			char b[4];
			memcpy(b, &f, 4);
			v.append(b, 4);
			break;
		}
		case PropKind::DOUBLE: {
			PutTag(v, 3, 1);
			char b[8];
			memcpy(b, &number, 8);
			v.append(b, 8);
			break;
		}
		case PropKind::INT:
			// Non-negative integers go out as they are, which is shorter than zigzag for some: 100
			// takes one byte, while its zigzag form 200 takes two. Negative ones are zigzagged, so
			// -3 becomes 5 instead of a ten-byte varint.
			if (integer >= 0) {
				PutTag(v, 5, 0);
				PutVarint(v, static_cast<uint64_t>(integer));
			} else {
				PutTag(v, 6, 0);
				PutVarint(v, (static_cast<uint64_t>(integer) << 1) ^ static_cast<uint64_t>(integer >> 63));
			}
			break;
		case PropKind::BOOL:
			PutTag(v, 7, 0);
			PutVarint(v, integer ? 1 : 0);
			break;
		}
		return v;
	}
};

// One row ready for encoding. The geometry is already the final list of commands and steps; the
// props still carry member indexes, in rising order, which EncodeLayer replaces with key
// positions.
struct Feature {
	bool has_id = false;
	uint64_t id = 0;
	// The tile format's geometry type: 1 for points, 2 for lines, 3 for polygons.
	uint32_t type = 0;
	std::vector<uint32_t> geometry;
	std::vector<std::pair<uint32_t, PropValue>> props;  // member index, value
};

// The pen position while a geometry is encoded. Points are stored as steps from the one before, so
// one cursor must serve all parts and rings of a feature, and each feature needs a fresh one
// starting at 0, 0.
struct Cursor {
	int64_t x = 0;
	int64_t y = 0;
	// Coordinates past what a tile holds (only a caller's own geometry can
	// have them) are pulled to its limit.
	void Move(std::vector<uint32_t> &cmds, const Point &p) {
		// A fraction is cut off, not rounded. The step is then taken between the cut positions, so
		// the losses do not add up along a line.
		auto px = static_cast<int64_t>(std::clamp(p.x, kTileMin, kTileMax));
		auto py = static_cast<int64_t>(std::clamp(p.y, kTileMin, kTileMax));
		cmds.push_back(ZigZag(px - x));
		cmds.push_back(ZigZag(py - y));
		x = px;
		y = py;
	}
};

// The low 3 bits hold the command (1 move to, 2 line to, 7 close path) and the rest how often it
// repeats: a line to with 3 points is 2 + 3 * 8 = 26.
uint32_t Command(uint32_t id, uint32_t count) {
	return (id & 7) | (count << 3);
}

// Encodes a geometry in tile units; false when there is nothing to draw.
bool EncodeGeometry(const Geometry &g, Feature &f) {
	// A feature has a single geometry type, so one dimension is settled on here and all that
	// follows is encoded under it.
	int dim = g.Dimension();
	if (dim < 0) return false;
	std::vector<const Geometry *> singles;
	CollectDimension(g, dim, singles);
	if (singles.empty()) return false;
	Cursor c;
	auto &cmds = f.geometry;
	if (dim == 0) {
		f.type = 1;
		// All points share one move command. Points 5, 5 and 7, 4 give 17 (command 1, count 2),
		// then 10, 10 for the first and 4, 1 for the step of 2, -1.
		cmds.push_back(Command(1, static_cast<uint32_t>(singles.size())));
		for (auto s : singles) c.Move(cmds, s->rings[0][0]);
		return true;
	}
	if (dim == 1) {
		f.type = 2;
		for (auto s : singles) {
			auto &pts = s->rings[0];
			// A line needs two points. If every part is skipped, no commands are written and the
			// result is false, so the caller drops the feature.
			if (pts.size() < 2) continue;
			cmds.push_back(Command(1, 1));
			c.Move(cmds, pts[0]);
			// The first point was used up by the move, so the count is one less than the number of
			// points.
			cmds.push_back(Command(2, static_cast<uint32_t>(pts.size() - 1)));
			for (idx_t i = 1; i < pts.size(); i++) c.Move(cmds, pts[i]);
		}
		return !cmds.empty();
	}
	f.type = 3;
	for (auto s : singles) {
		for (auto &ring : s->rings) {
			// A closed ring repeats its first corner at the end, so fewer than four points cannot
			// enclose an area.
			if (ring.size() < 4) continue;
			cmds.push_back(Command(1, 1));
			c.Move(cmds, ring[0]);
			// The move covers the first corner and the close path command replaces the repeated
			// last one, hence the count minus 2: a square stored as 5 points gives one move, 3
			// line points and a close. The cursor stays on the last corner written, since closing
			// a path does not move the pen in this format.
			cmds.push_back(Command(2, static_cast<uint32_t>(ring.size() - 2)));
			for (idx_t i = 1; i + 1 < ring.size(); i++) c.Move(cmds, ring[i]);
			cmds.push_back(Command(7, 1));
		}
	}
	return !cmds.empty();
}

// --- the aggregate -------------------------------------------------------------------

struct MVTBindData : public FunctionData {
	std::string name;
	uint32_t extent = 4096;
	idx_t geom_index = 0;
	// Stays -1 when no id column was asked for; FillFeature then leaves out the id.
	int64_t fid_index = -1;
	std::vector<std::string> member_names;
	// Runs parallel to member_names: true for members that become tags.
	std::vector<bool> taggable;

	unique_ptr<FunctionData> Copy() const override {
		return make_uniq<MVTBindData>(*this);
	}
	bool Equals(const FunctionData &other) const override {
		auto &o = other.Cast<MVTBindData>();
		return name == o.name && extent == o.extent && geom_index == o.geom_index && fid_index == o.fid_index &&
		       member_names == o.member_names;
	}
};

// The engine allocates this as raw bytes and runs no constructor, so it holds only a pointer. The
// state owns the list: it is null until the first feature arrives and is freed in MVTDestroy.
struct MVTState {
	std::vector<Feature> *features;
};

// These arguments describe the whole layer, so they are evaluated once at bind time and an
// expression that varies by row is refused.
Value ConstantArgument(ClientContext &context, Expression &expr, const char *what) {
	if (!expr.IsFoldable()) throw BinderException("ST_AsMVT: %s must be a constant", what);
	return ExpressionExecutor::EvaluateScalar(context, expr);
}

// The members' names, which one is the geometry and the id, and which are
// tagged.
void DescribeMembers(MVTBindData &data, const std::vector<std::string> &names, const std::vector<LogicalType> &types,
                     const std::string &geom_name, const std::string &fid_name) {
	bool found_geom = false;
	for (idx_t i = 0; i < names.size(); i++) {
		auto &type = types[i];
		data.member_names.push_back(names[i]);
		// Names are compared exactly, upper and lower case included.
		bool is_geom = names[i] == geom_name;
		bool is_fid = !fid_name.empty() && names[i] == fid_name;
		if (is_geom) {
			if (type.id() != LogicalTypeId::BLOB) throw BinderException("ST_AsMVT: %s is not a geometry", geom_name);
			data.geom_index = i;
			found_geom = true;
		}
		if (is_fid) {
			if (!type.IsIntegral()) throw BinderException("ST_AsMVT: the id column %s is not an integer", fid_name);
			data.fid_index = static_cast<int64_t>(i);
		}
		auto id = type.id();
		// A type with an alias is stored like its base type but means something else (JSON is
		// stored as VARCHAR), so it is not taken for a plain value.
		bool plain = !type.HasAlias();
		data.taggable.push_back(!is_geom && !is_fid && plain &&
		                        (id == LogicalTypeId::VARCHAR || id == LogicalTypeId::FLOAT ||
		                         id == LogicalTypeId::DOUBLE || id == LogicalTypeId::INTEGER ||
		                         id == LogicalTypeId::BIGINT || id == LogicalTypeId::BOOLEAN));
	}
	if (!found_geom) throw BinderException("ST_AsMVT: the row has no column %s", geom_name);
	// An empty id name means no id is wanted; a name that matches no member is an error, not a
	// silent loss of ids.
	if (!fid_name.empty() && data.fid_index < 0) throw BinderException("ST_AsMVT: the row has no column %s", fid_name);
}

unique_ptr<FunctionData> MVTBind(ClientContext &context, AggregateFunction &function,
                                 vector<unique_ptr<Expression>> &arguments) {
	auto &row_type = arguments[0]->return_type;
	if (row_type.id() != LogicalTypeId::STRUCT) throw BinderException("ST_AsMVT needs a row as its first argument");
	auto data = make_uniq<MVTBindData>();
	auto name = ConstantArgument(context, *arguments[1], "the layer name");
	auto extent = ConstantArgument(context, *arguments[2], "the extent");
	auto geom = ConstantArgument(context, *arguments[3], "the geometry column");
	auto fid = ConstantArgument(context, *arguments[4], "the id column");
	if (name.IsNull() || extent.IsNull() || geom.IsNull()) throw BinderException("ST_AsMVT: arguments must not be NULL");
	data->name = name.ToString();
	auto e = extent.GetValue<int64_t>();
	// Read as 64 bits, so that zero and negative extents are caught before the value is narrowed
	// to unsigned, where -1 would turn into a huge extent.
	if (e <= 0 || e > UINT32_MAX) throw BinderException("ST_AsMVT: extent must be greater than 0");
	data->extent = static_cast<uint32_t>(e);
	auto &members = StructType::GetChildTypes(row_type);
	std::vector<std::string> names;
	std::vector<LogicalType> types;
	for (auto &m : members) {
		names.push_back(m.first);
		types.push_back(m.second);
	}
	DescribeMembers(*data, names, types, geom.ToString(), fid.IsNull() ? "" : fid.ToString());
	// The function is registered with ANY in this place; the actual struct type is put in once it
	// is known.
	function.arguments[0] = row_type;
	return data;
}

idx_t MVTStateSize(const AggregateFunction &) {
	return sizeof(MVTState);
}

void MVTInit(const AggregateFunction &, data_ptr_t state) {
	// Needed before any update: AddRow, MVTCombine, MVTFinalize and MVTDestroy all tell an empty
	// state by this null.
	reinterpret_cast<MVTState *>(state)->features = nullptr;
}

// Prepares the row vector and all its members once per chunk, so that AddRow only does lookups. It
// refers to the input's data and must not outlive it.
struct RowReader {
	UnifiedVectorFormat row;
	std::vector<UnifiedVectorFormat> members;
	std::vector<LogicalType> types;

	RowReader(Vector &input, idx_t count) {
		input.ToUnifiedFormat(count, row);
		auto &entries = StructVector::GetEntries(input);
		members.resize(entries.size());
		for (idx_t m = 0; m < entries.size(); m++) {
			entries[m]->ToUnifiedFormat(count, members[m]);
			types.push_back(entries[m]->GetType());
		}
	}
};

// The id and tags of row `i` of the members into `f`.
void FillFeature(const MVTBindData &bind, const std::vector<UnifiedVectorFormat> &members,
                 const std::vector<LogicalType> &types, idx_t i, Feature &f) {
	if (bind.fid_index >= 0) {
		auto &ff = members[static_cast<idx_t>(bind.fid_index)];
		auto fi = ff.sel->get_index(i);
		// A NULL id leaves the feature without one; the feature itself is kept.
		if (ff.validity.RowIsValid(fi)) {
			int64_t id = 0;
			switch (types[static_cast<idx_t>(bind.fid_index)].InternalType()) {
			case PhysicalType::INT8:
				id = UnifiedVectorFormat::GetData<int8_t>(ff)[fi];
				break;
			case PhysicalType::INT16:
				id = UnifiedVectorFormat::GetData<int16_t>(ff)[fi];
				break;
			case PhysicalType::INT32:
				id = UnifiedVectorFormat::GetData<int32_t>(ff)[fi];
				break;
			case PhysicalType::INT64:
				id = UnifiedVectorFormat::GetData<int64_t>(ff)[fi];
				break;
			case PhysicalType::UINT8:
				id = UnifiedVectorFormat::GetData<uint8_t>(ff)[fi];
				break;
			case PhysicalType::UINT16:
				id = UnifiedVectorFormat::GetData<uint16_t>(ff)[fi];
				break;
			case PhysicalType::UINT32:
				id = UnifiedVectorFormat::GetData<uint32_t>(ff)[fi];
				break;
			case PhysicalType::UINT64:
				// Ids past the signed range are held at its maximum; a plain cast would make them
				// negative, and the check below would then drop them.
				id = static_cast<int64_t>(
				    std::min<uint64_t>(UnifiedVectorFormat::GetData<uint64_t>(ff)[fi], uint64_t(INT64_MAX)));
				break;
			default:
				// DescribeMembers also lets through integer types wider than 64 bits. They end up
				// here and the feature gets no id.
				id = -1;
			}
			if (id >= 0) {
				f.has_id = true;
				f.id = static_cast<uint64_t>(id);
			}
		}
	}
	// Counted first so that the list is allocated once, with room for the case that no tag is
	// NULL.
	idx_t taggable = 0;
	for (idx_t m = 0; m < members.size(); m++) taggable += bind.taggable[m] ? 1 : 0;
	f.props.reserve(taggable);
	for (idx_t m = 0; m < members.size(); m++) {
		if (!bind.taggable[m]) continue;
		auto &mf = members[m];
		auto mi = mf.sel->get_index(i);
		// The tile format has no null value, so a NULL member is simply left out of this feature's
		// tags.
		if (!mf.validity.RowIsValid(mi)) continue;
		PropValue v;
		switch (types[m].id()) {
		case LogicalTypeId::VARCHAR: {
			v.kind = PropKind::STRING;
			auto s = UnifiedVectorFormat::GetData<string_t>(mf)[mi];
			v.text.assign(s.GetData(), s.GetSize());
			break;
		}
		case LogicalTypeId::FLOAT:
			v.kind = PropKind::FLOAT;
			v.number = UnifiedVectorFormat::GetData<float>(mf)[mi];
			break;
		case LogicalTypeId::DOUBLE:
			v.kind = PropKind::DOUBLE;
			v.number = UnifiedVectorFormat::GetData<double>(mf)[mi];
			break;
		case LogicalTypeId::INTEGER:
			v.kind = PropKind::INT;
			v.integer = UnifiedVectorFormat::GetData<int32_t>(mf)[mi];
			break;
		case LogicalTypeId::BIGINT:
			v.kind = PropKind::INT;
			v.integer = UnifiedVectorFormat::GetData<int64_t>(mf)[mi];
			break;
		// Only BOOLEAN is left here, because the taggable flags admit no types but the five above
		// and this one.
		default:
			v.kind = PropKind::BOOL;
			v.integer = UnifiedVectorFormat::GetData<bool>(mf)[mi] ? 1 : 0;
		}
		f.props.emplace_back(static_cast<uint32_t>(m), std::move(v));
	}
}

// The geometry is encoded before the id and tags are read, so rows with a NULL or undrawable
// geometry cost little and leave no trace. A group of nothing but such rows never allocates a
// list.
void AddRow(const MVTBindData &bind, RowReader &r, idx_t i, MVTState &state) {
	auto ri = r.row.sel->get_index(i);
	if (!r.row.validity.RowIsValid(ri)) return;
	auto &gf = r.members[bind.geom_index];
	auto gi = gf.sel->get_index(i);
	if (!gf.validity.RowIsValid(gi)) return;
	auto wkb = UnifiedVectorFormat::GetData<string_t>(gf)[gi];
	Feature f;
	if (!EncodeGeometry(ReadWKB(wkb.GetData(), wkb.GetSize()), f)) return;
	FillFeature(bind, r.members, r.types, i, f);
	if (!state.features) state.features = new std::vector<Feature>();
	state.features->push_back(std::move(f));
}

// The grouped form: neighbouring rows may belong to different groups, so each one looks up its own
// state. MVTSimpleUpdate is the form in which all rows go into one state.
void MVTUpdate(Vector inputs[], AggregateInputData &input, idx_t, Vector &states, idx_t count) {
	auto &bind = input.bind_data->Cast<MVTBindData>();
	RowReader rows(inputs[0], count);
	UnifiedVectorFormat sf;
	states.ToUnifiedFormat(count, sf);
	auto ptrs = UnifiedVectorFormat::GetData<MVTState *>(sf);
	for (idx_t i = 0; i < count; i++) AddRow(bind, rows, i, *ptrs[sf.sel->get_index(i)]);
}

void MVTSimpleUpdate(Vector inputs[], AggregateInputData &input, idx_t, data_ptr_t state, idx_t count) {
	auto &bind = input.bind_data->Cast<MVTBindData>();
	RowReader rows(inputs[0], count);
	auto &st = *reinterpret_cast<MVTState *>(state);
	for (idx_t i = 0; i < count; i++) AddRow(bind, rows, i, st);
}

void MVTCombine(Vector &source, Vector &target, AggregateInputData &, idx_t count) {
	auto src = FlatVector::GetData<MVTState *>(source);
	auto dst = FlatVector::GetData<MVTState *>(target);
	for (idx_t i = 0; i < count; i++) {
		if (!src[i]->features) continue;
		if (!dst[i]->features) dst[i]->features = new std::vector<Feature>();
		// The features are copied, so the source keeps its own list and its own MVTDestroy call
		// still has it to free.
		for (auto &f : *src[i]->features) dst[i]->features->push_back(f);
	}
}

// The engine hands rows to the aggregate from several threads and combines
// their states in no fixed order, so features are put in one order before
// encoding: by id (those without one last), then by geometry and tags. The
// same rows give the same bytes however the scan was split.
bool FeatureBefore(const Feature &a, const Feature &b) {
	if (a.has_id != b.has_id) return a.has_id;
	if (a.id != b.id) return a.id < b.id;
	if (a.type != b.type) return a.type < b.type;
	if (a.geometry != b.geometry) return a.geometry < b.geometry;
	// Features that tie even here agree in id, type, geometry and tags. They encode to the same
	// bytes, so their order among themselves does not show.
	return std::lexicographical_compare(a.props.begin(), a.props.end(), b.props.begin(), b.props.end(),
	                                    [](const std::pair<uint32_t, PropValue> &x, const std::pair<uint32_t, PropValue> &y) {
		                                    if (x.first != y.first) return x.first < y.first;
		                                    return x.second < y.second;
	                                    });
}

// Must agree with PutVarint byte for byte, since EncodeLayer writes lengths from it ahead of the
// data: 127 gives 1, 128 gives 2.
size_t VarintSize(uint64_t v) {
	size_t n = 1;
	while (v >= 0x80) {
		v >>= 7;
		n++;
	}
	return n;
}

// Tag values by content, for numbering them in order of first use.
struct PropValueHash {
	// Has to match PropValueSame: values that count as the same must hash alike. Doubles are
	// therefore hashed by their bits, just as they are compared, and 0.0 and -0.0 count as two
	// values.
	size_t operator()(const PropValue &v) const {
		size_t h = static_cast<size_t>(v.kind) * 0x9E3779B97F4A7C15ull;
		switch (v.kind) {
		case PropKind::STRING:
			return h ^ std::hash<std::string>()(v.text);
		case PropKind::FLOAT:
		case PropKind::DOUBLE: {
			uint64_t bits;
			memcpy(&bits, &v.number, sizeof(bits));
			return h ^ std::hash<uint64_t>()(bits);
		}
		default:
			return h ^ std::hash<int64_t>()(v.integer);
		}
	}
};

struct PropValueSame {
	// Two values are the same when neither sorts before the other. Comparing doubles with == would
	// never find a NaN again and would add it anew for each feature.
	bool operator()(const PropValue &a, const PropValue &b) const {
		return !(a < b) && !(b < a);
	}
};

// Features are written first and the key and value lists after them, because the lists are
// complete only once every feature's tags are numbered; protobuf allows fields in any order. The
// features are sorted in place, so the caller's list may change order.
std::string EncodeLayer(const MVTBindData &bind, std::vector<Feature> &features) {
	// Features most often come in order already (the tile renderer adds them
	// by row, ids rising): then sorting would leave them as they are.
	if (!std::is_sorted(features.begin(), features.end(), FeatureBefore)) {
		std::stable_sort(features.begin(), features.end(), FeatureBefore);
	}
	std::map<uint32_t, uint32_t> key_index;  // member -> key position
	std::vector<uint32_t> keys;
	std::unordered_map<PropValue, uint32_t, PropValueHash, PropValueSame> value_index;
	// These point at the keys inside value_index. An unordered_map keeps its elements in place
	// when it grows, so the pointers stay good as long as nothing is erased.
	std::vector<const PropValue *> values;
	// The layer is written after room for the tag and length of the tile's
	// field that holds it (11 bytes at most), which go in front of it at the
	// end: the tile is this buffer, not a copy of it.
	constexpr size_t kRoom = 11;
	std::string layer;
	// Only a guess that saves regrowing the buffer; a layer that turns out larger is still written
	// correctly.
	size_t estimate = 64 + bind.name.size();
	for (auto &f : features) estimate += 16 + f.geometry.size() * 2 + f.props.size() * 4;
	layer.reserve(kRoom + estimate);
	layer.assign(kRoom, '\0');
	PutTag(layer, 15, 0);
	PutVarint(layer, 2);
	PutBytes(layer, 1, bind.name);
	// Each feature message is written in place, its length worked out first.
	std::vector<uint32_t> tags;
	for (auto &f : features) {
		TileWork::Check();
		tags.clear();
		for (auto &p : f.props) {
			// The current length of keys is the position the member will get if it is new; for a
			// known member emplace changes nothing and returns the earlier position.
			auto k = key_index.emplace(p.first, static_cast<uint32_t>(keys.size()));
			if (k.second) keys.push_back(p.first);
			// Looked up before it is added: values repeat (a kind, a class).
			auto v = value_index.find(p.second);
			if (v == value_index.end()) {
				v = value_index.emplace(p.second, static_cast<uint32_t>(values.size())).first;
				values.push_back(&v->first);
			}
			// Tags alternate key position and value position. If two features both have the value
			// road for their first tag, both refer to the same two numbers and the text is stored
			// once.
			tags.push_back(k.first->second);
			tags.push_back(v->second);
		}
		size_t tags_size = 0;
		for (auto t : tags) tags_size += VarintSize(t);
		size_t geom_size = 0;
		for (auto c : f.geometry) geom_size += VarintSize(c);
		// Each bare 1 is the one-byte tag of a field. A feature with id 5, no tags and the point
		// commands 9, 10, 10 takes 2 for the id, 2 for the type, 2 for the geometry's tag and
		// length, and 3 for the commands: 9 bytes. The writes below must follow the same
		// conditions, or a reader loses its place.
		size_t msg_size = (f.has_id ? 1 + VarintSize(f.id) : 0) +
		                  (tags.empty() ? 0 : 1 + VarintSize(tags_size) + tags_size) + 1 + VarintSize(f.type) + 1 +
		                  VarintSize(geom_size) + geom_size;
		PutTag(layer, 2, 2);
		PutVarint(layer, msg_size);
		if (f.has_id) {
			PutTag(layer, 1, 0);
			PutVarint(layer, f.id);
		}
		if (!tags.empty()) {
			PutTag(layer, 2, 2);
			PutVarint(layer, tags_size);
			for (auto t : tags) PutVarint(layer, t);
		}
		PutTag(layer, 3, 0);
		PutVarint(layer, f.type);
		PutTag(layer, 4, 2);
		PutVarint(layer, geom_size);
		for (auto c : f.geometry) PutVarint(layer, c);
	}
	// Written in the order of numbering, since tags refer to keys and values by position alone.
	for (auto k : keys) PutBytes(layer, 3, bind.member_names[k]);
	for (auto v : values) PutBytes(layer, 4, v->Encode());
	PutTag(layer, 5, 0);
	PutVarint(layer, bind.extent);
	std::string head;
	PutTag(head, 3, 2);
	PutVarint(head, layer.size() - kRoom);
	// The head is set flush against the layer and the unused room before it is removed. For a
	// layer of 200 bytes the head takes 3 (one for the tag, two for the length), so it starts at 8
	// and the first 8 bytes are erased.
	size_t start = kRoom - head.size();
	memcpy(&layer[start], head.data(), head.size());
	layer.erase(0, start);
	return layer;
}

void MVTFinalize(Vector &states, AggregateInputData &input, Vector &result, idx_t count, idx_t offset) {
	auto &bind = input.bind_data->Cast<MVTBindData>();
	UnifiedVectorFormat sf;
	states.ToUnifiedFormat(count, sf);
	auto ptrs = UnifiedVectorFormat::GetData<MVTState *>(sf);
	auto out = FlatVector::GetData<string_t>(result);
	for (idx_t i = 0; i < count; i++) {
		auto &st = *ptrs[sf.sel->get_index(i)];
		// Having no features is a valid outcome and gives an empty blob, not NULL.
		if (!st.features || st.features->empty()) {
			out[offset + i] = StringVector::AddStringOrBlob(result, "");
			continue;
		}
		out[offset + i] = StringVector::AddStringOrBlob(result, EncodeLayer(bind, *st.features));
	}
}

void MVTDestroy(Vector &states, AggregateInputData &, idx_t count) {
	auto ptrs = FlatVector::GetData<MVTState *>(states);
	for (idx_t i = 0; i < count; i++) {
		// Deleting null does nothing, so states that never got a feature need no test.
		delete ptrs[i]->features;
		ptrs[i]->features = nullptr;
	}
}

}  // namespace

// Holds the same bind data and features as the aggregate, so both ways of building a layer share
// FillFeature and EncodeLayer and differ only in who supplies the rows.
struct MVTLayerBuilder::Impl {
	MVTBindData bind;
	std::vector<LogicalType> types;
	std::vector<Feature> features;
	WorkBytes held;  // the features' bytes

	void Keep(Feature f) {
		// Counted while f still has its contents, because the move below empties it.
		idx_t bytes = sizeof(Feature) + f.geometry.size() * sizeof(uint32_t);
		for (auto &p : f.props) bytes += sizeof(p) + p.second.text.size();
		held.Add(bytes);
		features.push_back(std::move(f));
	}
};

MVTLayerBuilder::MVTLayerBuilder(std::string name, uint32_t extent, const std::vector<std::string> &member_names,
                                 const std::vector<LogicalType> &member_types, const std::string &geom_member,
                                 const std::string &fid_member)
    : impl_(std::make_unique<Impl>()) {
	impl_->bind.name = std::move(name);
	impl_->bind.extent = extent;
	// Kept because the member vectors passed to Add come without their types, which FillFeature
	// needs to read them.
	impl_->types = member_types;
	DescribeMembers(impl_->bind, member_names, member_types, geom_member, fid_member);
}

// Defined here because unique_ptr can destroy Impl only where its full definition is known.
MVTLayerBuilder::~MVTLayerBuilder() = default;

// The geometry must already be in tile units, and the members must come in the order of the names
// given to the constructor. A geometry with nothing to draw adds no feature.
void MVTLayerBuilder::Add(const Geometry &tiled, const std::vector<UnifiedVectorFormat> &members, idx_t i) {
	Feature f;
	if (!EncodeGeometry(tiled, f)) return;
	FillFeature(impl_->bind, members, impl_->types, i, f);
	impl_->Keep(std::move(f));
}

// Gives what EncodeGeometry would for a single point, without building a Geometry for it; the
// three numbers are one move command and two steps.
void MVTLayerBuilder::AddPoint(const Point &tiled, const std::vector<UnifiedVectorFormat> &members, idx_t i) {
	Feature f;
	f.type = 1;
	Cursor c;
	f.geometry.reserve(3);
	f.geometry.push_back(Command(1, 1));
	c.Move(f.geometry, tiled);
	FillFeature(impl_->bind, members, impl_->types, i, f);
	impl_->Keep(std::move(f));
}

std::string MVTLayerBuilder::Finish() {
	if (impl_->features.empty()) return std::string();
	return EncodeLayer(impl_->bind, impl_->features);
}

void RegisterMvt(ExtensionLoader &loader) {
	auto geometry = GeometryType();
	ScalarFunction mvt_geom("ST_AsMVTGeom",
	                        {geometry, Box2DType(), LogicalType::INTEGER, LogicalType::INTEGER, LogicalType::BOOLEAN},
	                        geometry, AsMVTGeom);
	// Marked volatile so that a filter on its result (the tile statement's
	// "WHERE t.geom IS NOT NULL") stays above the projection instead of
	// being pushed below it as a second call: clipping runs once a row.
	mvt_geom.stability = FunctionStability::VOLATILE;
	mvt_geom.errors = FunctionErrors::CAN_THROW_RUNTIME_ERROR;
	loader.RegisterFunction(mvt_geom);
	// The row is declared as ANY because its struct type differs from query to query; MVTBind
	// checks it. Special null handling passes NULL inputs on to the functions here, and AddRow
	// skips rows that are NULL.
	AggregateFunction mvt("ST_AsMVT",
	                      {LogicalType::ANY, LogicalType::VARCHAR, LogicalType::INTEGER, LogicalType::VARCHAR,
	                       LogicalType::VARCHAR},
	                      LogicalType::BLOB, MVTStateSize, MVTInit, MVTUpdate, MVTCombine, MVTFinalize,
	                      FunctionNullHandling::SPECIAL_HANDLING, MVTSimpleUpdate, MVTBind, MVTDestroy);
	mvt.order_dependent = AggregateOrderDependent::ORDER_DEPENDENT;
	loader.RegisterFunction(mvt);
}

}  // namespace vmr_spatial
