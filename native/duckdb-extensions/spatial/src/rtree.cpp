// The RTREE index type: an R-tree over the bounding boxes of one GEOMETRY
// expression, persisted through DuckDB's index storage (its nodes live in a
// FixedSizeAllocator, so checkpoints and the WAL carry them like ART nodes),
// the optimizer rule that turns ST_Intersects(<indexed column>, <constant or
// parameters>) on a table scan into an index scan, and the index scan itself.
//
// Facts of DuckDB v1.4.4 this relies on:
// - An index read back from storage or replayed from the WAL stays unbound
//   until something binds it; a clean close with it unbound writes back its
//   old form and loses the changes buffered for it. So every RTREE index is
//   bound when the extension loads, and the optimizer binds before it looks.
// - The index holds committed rows only; rows of the running transaction
//   live in its local storage, which the index scan reads as well.
// - Candidates are bounding-box matches: the scan re-applies every filter
//   pushed into it (ST_Intersects included) exactly.
// - A program without this extension that appends to the table and
//   checkpoints writes the index back as it was: the rows it appended are
//   not in it. So a checkpoint stores, beside the tree, how many of the
//   table's first row ids the index is known to have seen (a header node the
//   stored root points at); a table holding more rows than that when it is
//   opened again is checked row by row by the service.
#include "spatial.hpp"

#include "duckdb/catalog/catalog_entry/duck_table_entry.hpp"
#include "duckdb/catalog/catalog_entry/index_catalog_entry.hpp"
#include "duckdb/catalog/catalog_entry/schema_catalog_entry.hpp"
#include "duckdb/execution/expression_executor.hpp"
#include "duckdb/execution/index/bound_index.hpp"
#include "duckdb/execution/index/fixed_size_allocator.hpp"
#include "duckdb/execution/index/index_pointer.hpp"
#include "duckdb/execution/index/index_type.hpp"
#include "duckdb/execution/index/index_type_set.hpp"
#include "duckdb/execution/operator/projection/physical_projection.hpp"
#include "duckdb/main/attached_database.hpp"
#include "duckdb/main/database_manager.hpp"
#include "duckdb/main/extension/extension_loader.hpp"
#include "duckdb/optimizer/optimizer_extension.hpp"
#include "duckdb/parser/parsed_data/create_index_info.hpp"
#include "duckdb/planner/expression/bound_columnref_expression.hpp"
#include "duckdb/planner/expression/bound_conjunction_expression.hpp"
#include "duckdb/planner/expression/bound_function_expression.hpp"
#include "duckdb/planner/expression/bound_reference_expression.hpp"
#include "duckdb/planner/expression_iterator.hpp"
#include "duckdb/planner/filter/expression_filter.hpp"
#include "duckdb/planner/operator/logical_create_index.hpp"
#include "duckdb/planner/operator/logical_filter.hpp"
#include "duckdb/planner/operator/logical_get.hpp"
#include "duckdb/storage/data_table.hpp"
#include "duckdb/storage/partial_block_manager.hpp"
#include "duckdb/storage/table/data_table_info.hpp"
#include "duckdb/storage/table/append_state.hpp"
#include "duckdb/storage/table/scan_state.hpp"
#include "duckdb/storage/table/table_index_list.hpp"
#include "duckdb/storage/table_io_manager.hpp"
#include "duckdb/transaction/duck_transaction.hpp"
#include "duckdb/transaction/local_storage.hpp"

#include <algorithm>
#include <cmath>

namespace vmr_spatial {

using namespace duckdb;

namespace {

constexpr const char *kIndexType = "RTREE";
constexpr idx_t kCapacity = 64;  // entries per node
// The `leaf` field of the header node written at checkpoints (tree nodes hold
// 0 or 1 there): its first entry's ref is the tree's root, its second's the
// row ids the index has seen.
constexpr uint32_t kHeaderMark = 0x48525452;
constexpr uint64_t kUnknownRows = ~uint64_t(0);

struct Entry {
	double min_x, min_y, max_x, max_y;
	uint64_t ref;  // a child node's pointer, or a row id in leaves

	Box Bounds() const {
		Box b;
		b.min_x = min_x;
		b.min_y = min_y;
		b.max_x = max_x;
		b.max_y = max_y;
		return b;
	}
	void SetBounds(const Box &b) {
		min_x = b.min_x;
		min_y = b.min_y;
		max_x = b.max_x;
		max_y = b.max_y;
	}
	double CenterX() const {
		return (min_x + max_x) / 2;
	}
	double CenterY() const {
		return (min_y + max_y) / 2;
	}
};

struct Node {
	uint32_t count;
	uint32_t leaf;
	Entry entries[kCapacity];

	Box Bounds() const {
		Box b;
		for (uint32_t i = 0; i < count; i++) b.Add(entries[i].Bounds());
		return b;
	}
};

double Enlargement(const Box &b, const Box &add) {
	Box u = b;
	u.Add(add);
	return u.Area() - b.Area();
}

Entry MakeEntry(const Box &b, uint64_t ref) {
	Entry e;
	e.SetBounds(b);
	e.ref = ref;
	return e;
}

class RTreeIndex : public BoundIndex {
public:
	RTreeIndex(const string &name, IndexConstraintType constraint_type, const vector<column_t> &column_ids,
	           TableIOManager &io, const vector<unique_ptr<Expression>> &unbound_expressions, AttachedDatabase &db,
	           const IndexStorageInfo &info = IndexStorageInfo())
	    : BoundIndex(name, kIndexType, constraint_type, column_ids, io, unbound_expressions, db) {
		if (logical_types.size() != 1 || logical_types[0].id() != LogicalTypeId::BLOB) {
			throw BinderException("an RTREE index takes exactly one GEOMETRY column");
		}
		allocator_ = make_uniq<FixedSizeAllocator>(sizeof(Node), io.GetIndexBlockManager());
		if (info.IsValid()) {
			if (info.allocator_infos.size() != 1) {
				throw SerializationException("RTREE index %s: stored with %d allocators, expected 1", name,
				                             info.allocator_infos.size());
			}
			allocator_->Init(info.allocator_infos[0]);
			root_.Set(info.root);
			if (root_.HasMetadata() && Get(root_, false).leaf == kHeaderMark) {
				auto &header = Get(root_, false);
				header_ = root_;
				seen_rows_ = header.entries[1].ref;
				root_.Set(header.entries[0].ref);
			}
		}
	}

	static unique_ptr<BoundIndex> Create(CreateIndexInput &input) {
		return make_uniq<RTreeIndex>(input.name, input.constraint_type, input.column_ids, input.table_io_manager,
		                             input.unbound_expressions, input.db, input.storage_info);
	}

	// --- queries -----------------------------------------------------------------

	vector<row_t> Search(const Box &query) {
		IndexLock lock;
		InitializeLock(lock);
		vector<row_t> out;
		if (!root_.HasMetadata()) return out;
		vector<IndexPointer> stack {root_};
		while (!stack.empty()) {
			auto p = stack.back();
			stack.pop_back();
			auto &n = Get(p, false);
			for (uint32_t i = 0; i < n.count; i++) {
				auto &e = n.entries[i];
				if (!(e.min_x <= query.max_x && query.min_x <= e.max_x && e.min_y <= query.max_y &&
				      query.min_y <= e.max_y)) {
					continue;
				}
				if (n.leaf) {
					out.push_back(static_cast<row_t>(e.ref));
				} else {
					IndexPointer child;
					child.Set(e.ref);
					stack.push_back(child);
				}
			}
		}
		return out;
	}

	// Every row of the table with an id below this was given to the index
	// (kUnknownRows when that is not known).
	uint64_t SeenRows() const {
		return seen_rows_;
	}
	void SetSeenRows(uint64_t rows) {
		seen_rows_ = rows;
	}

	idx_t EntryCount() {
		Box all;
		all.min_x = all.min_y = -INFINITY;
		all.max_x = all.max_y = INFINITY;
		return Search(all).size();
	}

	// --- building -----------------------------------------------------------------

	// Sort-tile-recursive bulk load into an empty tree.
	void BulkLoad(vector<Entry> items) {
		if (items.empty()) return;
		bool leaf = true;
		while (true) {
			idx_t n = items.size();
			idx_t nodes = (n + kCapacity - 1) / kCapacity;
			idx_t slices = static_cast<idx_t>(std::ceil(std::sqrt(static_cast<double>(nodes))));
			idx_t per_slice = slices * kCapacity;
			std::sort(items.begin(), items.end(),
			          [](const Entry &a, const Entry &b) { return a.CenterX() < b.CenterX(); });
			for (idx_t s = 0; s < n; s += per_slice) {
				auto end = items.begin() + static_cast<std::ptrdiff_t>(MinValue(n, s + per_slice));
				std::sort(items.begin() + static_cast<std::ptrdiff_t>(s), end,
				          [](const Entry &a, const Entry &b) { return a.CenterY() < b.CenterY(); });
			}
			vector<Entry> parents;
			for (idx_t s = 0; s < n; s += kCapacity) {
				auto p = NewNode(leaf);
				auto &node = Get(p, true);
				for (idx_t i = s; i < MinValue(n, s + kCapacity); i++) node.entries[node.count++] = items[i];
				parents.push_back(MakeEntry(node.Bounds(), p.Get()));
			}
			leaf = false;
			if (parents.size() == 1) {
				root_.Set(parents[0].ref);
				return;
			}
			items = std::move(parents);
		}
	}

	void InsertEntry(const Entry &e) {
		if (!root_.HasMetadata()) root_ = NewNode(true);
		Entry split;
		if (InsertInto(root_, e, split)) {
			auto old_root = root_;
			Box old_box = Get(old_root, false).Bounds();
			auto fresh = NewNode(false);
			auto &n = Get(fresh, true);
			n.entries[0] = MakeEntry(old_box, old_root.Get());
			n.entries[1] = split;
			n.count = 2;
			root_ = fresh;
		}
	}

	// Evaluates the index expression on table rows: (box, row id) pairs of the
	// rows whose geometry is not NULL and not empty.
	vector<Entry> EntriesOf(DataChunk &table_chunk, Vector &row_ids) {
		DataChunk keys;
		keys.Initialize(Allocator::DefaultAllocator(), logical_types);
		ExecuteExpressions(table_chunk, keys);
		return KeyEntries(keys.data[0], row_ids, keys.size());
	}

	static vector<Entry> KeyEntries(Vector &keys, Vector &row_ids, idx_t count) {
		vector<Entry> out;
		UnifiedVectorFormat kf, rf;
		keys.ToUnifiedFormat(count, kf);
		row_ids.ToUnifiedFormat(count, rf);
		auto k = UnifiedVectorFormat::GetData<string_t>(kf);
		auto r = UnifiedVectorFormat::GetData<row_t>(rf);
		for (idx_t i = 0; i < count; i++) {
			auto ki = kf.sel->get_index(i);
			if (!kf.validity.RowIsValid(ki)) continue;
			auto box = WKBBounds(k[ki].GetData(), k[ki].GetSize());
			if (box.Empty()) continue;
			out.push_back(MakeEntry(box, static_cast<uint64_t>(r[rf.sel->get_index(i)])));
		}
		return out;
	}

	// --- BoundIndex ----------------------------------------------------------------

	ErrorData Append(IndexLock &, DataChunk &chunk, Vector &row_ids) override {
		NoteRows(row_ids, chunk.size());
		for (auto &e : EntriesOf(chunk, row_ids)) InsertEntry(e);
		return ErrorData();
	}
	ErrorData Insert(IndexLock &l, DataChunk &chunk, Vector &row_ids) override {
		return Append(l, chunk, row_ids);
	}
	void Delete(IndexLock &, DataChunk &chunk, Vector &row_ids) override {
		// The chunk holds the rows as they are stored; look each up by its box
		// first and, should that miss, through the whole tree.
		UnifiedVectorFormat rf;
		row_ids.ToUnifiedFormat(chunk.size(), rf);
		auto r = UnifiedVectorFormat::GetData<row_t>(rf);
		DataChunk keys;
		keys.Initialize(Allocator::DefaultAllocator(), logical_types);
		ExecuteExpressions(chunk, keys);
		UnifiedVectorFormat kf;
		keys.data[0].ToUnifiedFormat(chunk.size(), kf);
		auto k = UnifiedVectorFormat::GetData<string_t>(kf);
		Box all;
		all.min_x = all.min_y = -INFINITY;
		all.max_x = all.max_y = INFINITY;
		for (idx_t i = 0; i < chunk.size(); i++) {
			auto id = static_cast<uint64_t>(r[rf.sel->get_index(i)]);
			auto ki = kf.sel->get_index(i);
			Box box;
			if (kf.validity.RowIsValid(ki)) box = WKBBounds(k[ki].GetData(), k[ki].GetSize());
			if (box.Empty()) continue;  // never indexed
			if (!Remove(box, id)) Remove(all, id);
		}
	}
	void CommitDrop(IndexLock &) override {
		allocator_->Reset();
		root_.Clear();
		header_.Clear();
		seen_rows_ = kUnknownRows;
	}
	bool MergeIndexes(IndexLock &, BoundIndex &other) override {
		auto &o = other.Cast<RTreeIndex>();
		Box all;
		all.min_x = all.min_y = -INFINITY;
		all.max_x = all.max_y = INFINITY;
		vector<Entry> leaves;
		o.CollectLeaves(leaves);
		for (auto &e : leaves) InsertEntry(e);
		seen_rows_ = kUnknownRows;  // the rows without a geometry are not among its leaves
		return true;
	}
	void Vacuum(IndexLock &) override {
	}
	idx_t GetInMemorySize(IndexLock &) override {
		return allocator_->GetInMemorySize();
	}
	string VerifyAndToString(IndexLock &, const bool) override {
		return "RTREE " + name;
	}
	void VerifyAllocations(IndexLock &) override {
	}
	string GetConstraintViolationMessage(VerifyExistenceType, idx_t, DataChunk &) override {
		return "RTREE indexes have no constraints";
	}

	IndexStorageInfo SerializeToDisk(QueryContext context, const case_insensitive_map_t<Value> &options) override {
		IndexLock lock;
		InitializeLock(lock);
		IndexStorageInfo info(name);
		if (!header_.HasMetadata()) {
			header_ = NewNode(false);
		}
		auto &header = Get(header_, true);
		header.leaf = kHeaderMark;
		header.count = 0;
		header.entries[0].ref = root_.HasMetadata() ? root_.Get() : 0;
		header.entries[1].ref = seen_rows_;
		info.root = header_.Get();
		info.options = options;
		allocator_->RemoveEmptyBuffers();
		PartialBlockManager blocks(context, table_io_manager.GetIndexBlockManager(), PartialBlockType::FULL_CHECKPOINT);
		allocator_->SerializeBuffers(blocks);
		blocks.FlushPartialBlocks();
		info.allocator_infos.push_back(allocator_->GetInfo());
		return info;
	}
	IndexStorageInfo SerializeToWAL(const case_insensitive_map_t<Value> &options) override {
		IndexLock lock;
		InitializeLock(lock);
		IndexStorageInfo info(name);
		info.root = root_.Get();
		info.options = options;
		allocator_->RemoveEmptyBuffers();
		info.buffers.push_back(allocator_->InitSerializationToWAL());
		info.allocator_infos.push_back(allocator_->GetInfo());
		return info;
	}

	void CollectLeaves(vector<Entry> &out) {
		VisitLeaves([&](const Entry &e) { out.push_back(e); });
	}

	// Calls `visit` with every leaf entry; touching every node, it also brings
	// every buffer of the index into memory.
	template <class VISIT>
	void VisitLeaves(VISIT &&visit) {
		if (!root_.HasMetadata()) return;
		vector<IndexPointer> stack {root_};
		while (!stack.empty()) {
			auto p = stack.back();
			stack.pop_back();
			auto &n = Get(p, false);
			for (uint32_t i = 0; i < n.count; i++) {
				if (n.leaf) {
					visit(n.entries[i]);
				} else {
					IndexPointer c;
					c.Set(n.entries[i].ref);
					stack.push_back(c);
				}
			}
		}
	}

private:
	Node &Get(IndexPointer p, bool dirty) {
		return *allocator_->Get<Node>(p, dirty);
	}

	IndexPointer NewNode(bool leaf) {
		auto p = allocator_->New();
		p.SetMetadata(1);  // marks a set pointer: offset 0 of buffer 0 is a valid node
		auto &n = Get(p, true);
		n.count = 0;
		n.leaf = leaf ? 1 : 0;
		return p;
	}

	// Splits the full node `p` plus `extra`: the half with the lower centres
	// along the wider axis stays, the other half moves to a new node whose
	// entry comes back in `out`.
	void Split(IndexPointer p, const Entry &extra, Entry &out) {
		vector<Entry> all;
		{
			auto &n = Get(p, false);
			all.assign(n.entries, n.entries + n.count);
		}
		all.push_back(extra);
		Box centres;
		for (auto &e : all) centres.Add(e.CenterX(), e.CenterY());
		bool by_x = centres.max_x - centres.min_x >= centres.max_y - centres.min_y;
		std::sort(all.begin(), all.end(), [by_x](const Entry &a, const Entry &b) {
			return by_x ? a.CenterX() < b.CenterX() : a.CenterY() < b.CenterY();
		});
		bool leaf = Get(p, false).leaf != 0;
		auto q = NewNode(leaf);
		idx_t half = all.size() / 2;
		auto &left = Get(p, true);
		left.count = 0;
		for (idx_t i = 0; i < half; i++) left.entries[left.count++] = all[i];
		auto &right = Get(q, true);
		for (idx_t i = half; i < all.size(); i++) right.entries[right.count++] = all[i];
		out = MakeEntry(right.Bounds(), q.Get());
	}

	// Returns true when `p` split; `split` then holds the new sibling's entry.
	bool InsertInto(IndexPointer p, const Entry &e, Entry &split) {
		auto &n = Get(p, true);
		if (n.leaf) {
			if (n.count < kCapacity) {
				n.entries[n.count++] = e;
				return false;
			}
			Split(p, e, split);
			return true;
		}
		auto box = e.Bounds();
		uint32_t best = 0;
		double best_growth = INFINITY, best_area = INFINITY;
		for (uint32_t i = 0; i < n.count; i++) {
			auto b = n.entries[i].Bounds();
			double growth = Enlargement(b, box);
			double area = b.Area();
			if (growth < best_growth || (growth == best_growth && area < best_area)) {
				best = i;
				best_growth = growth;
				best_area = area;
			}
		}
		IndexPointer child;
		child.Set(n.entries[best].ref);
		Entry child_split;
		bool child_did_split = InsertInto(child, e, child_split);
		auto &again = Get(p, true);
		if (child_did_split) {
			again.entries[best].SetBounds(Get(child, false).Bounds());
		} else {
			auto b = again.entries[best].Bounds();
			b.Add(box);
			again.entries[best].SetBounds(b);
		}
		if (!child_did_split) return false;
		if (again.count < kCapacity) {
			again.entries[again.count++] = child_split;
			return false;
		}
		Split(p, child_split, split);
		return true;
	}

	// Removes the leaf entry of `id` found under boxes meeting `box`.
	bool Remove(const Box &box, uint64_t id) {
		if (!root_.HasMetadata()) return false;
		bool emptied = false;
		if (!RemoveFrom(root_, box, id, emptied)) return false;
		if (emptied) {
			allocator_->Free(root_);
			root_.Clear();
		}
		return true;
	}

	bool RemoveFrom(IndexPointer p, const Box &box, uint64_t id, bool &emptied) {
		auto &n = Get(p, false);
		for (uint32_t i = 0; i < n.count; i++) {
			auto &e = n.entries[i];
			if (!(e.min_x <= box.max_x && box.min_x <= e.max_x && e.min_y <= box.max_y && box.min_y <= e.max_y)) {
				continue;
			}
			if (n.leaf) {
				if (e.ref != id) continue;
				auto &w = Get(p, true);
				w.entries[i] = w.entries[--w.count];
				emptied = w.count == 0;
				return true;
			}
			IndexPointer child;
			child.Set(e.ref);
			bool child_empty = false;
			if (!RemoveFrom(child, box, id, child_empty)) continue;
			auto &w = Get(p, true);
			if (child_empty) {
				allocator_->Free(child);
				w.entries[i] = w.entries[--w.count];
			} else {
				w.entries[i].SetBounds(Get(child, false).Bounds());
			}
			emptied = w.count == 0;
			return true;
		}
		return false;
	}

	// Row ids arrive in increasing runs: the seen rows grow while a run starts
	// where they end; a gap leaves rows the index may never have been given.
	void NoteRows(Vector &row_ids, idx_t count) {
		if (seen_rows_ == kUnknownRows || count == 0) return;
		UnifiedVectorFormat rf;
		row_ids.ToUnifiedFormat(count, rf);
		auto r = UnifiedVectorFormat::GetData<row_t>(rf);
		for (idx_t i = 0; i < count; i++) {
			auto id = static_cast<uint64_t>(r[rf.sel->get_index(i)]);
			if (id == seen_rows_) {
				seen_rows_++;
			} else if (id > seen_rows_) {
				seen_rows_ = kUnknownRows;
				return;
			}
		}
	}

	unique_ptr<FixedSizeAllocator> allocator_;
	IndexPointer root_;
	IndexPointer header_;  // the checkpoint's header node, once written or read
	uint64_t seen_rows_ = kUnknownRows;
};

// --- CREATE INDEX ... USING RTREE --------------------------------------------------

class PhysicalCreateRTree : public PhysicalOperator {
public:
	PhysicalCreateRTree(PhysicalPlan &plan, LogicalOperator &op, TableCatalogEntry &table,
	                    unique_ptr<CreateIndexInfo> info, vector<unique_ptr<Expression>> unbound_expressions,
	                    idx_t estimated_cardinality)
	    : PhysicalOperator(plan, PhysicalOperatorType::EXTENSION, op.types, estimated_cardinality),
	      table_(table.Cast<DuckTableEntry>()), info_(std::move(info)),
	      unbound_expressions_(std::move(unbound_expressions)) {
		for (auto &column_id : info_->column_ids) {
			storage_ids_.push_back(table.GetColumns().LogicalToPhysical(LogicalIndex(column_id)).index);
		}
	}

	struct BuildState : public GlobalSinkState {
		vector<Entry> entries;
		uint64_t rows = 0;  // past the highest row id scanned
	};

	string GetName() const override {
		return "CREATE_RTREE_INDEX";
	}
	unique_ptr<GlobalSinkState> GetGlobalSinkState(ClientContext &) const override {
		return make_uniq<BuildState>();
	}
	SinkResultType Sink(ExecutionContext &, DataChunk &chunk, OperatorSinkInput &input) const override {
		auto &state = input.global_state.Cast<BuildState>();
		auto got = RTreeIndex::KeyEntries(chunk.data[0], chunk.data[1], chunk.size());
		state.entries.insert(state.entries.end(), got.begin(), got.end());
		UnifiedVectorFormat rf;
		chunk.data[1].ToUnifiedFormat(chunk.size(), rf);
		auto r = UnifiedVectorFormat::GetData<row_t>(rf);
		for (idx_t i = 0; i < chunk.size(); i++) {
			state.rows = MaxValue<uint64_t>(state.rows, static_cast<uint64_t>(r[rf.sel->get_index(i)]) + 1);
		}
		return SinkResultType::NEED_MORE_INPUT;
	}
	SinkFinalizeType Finalize(Pipeline &, Event &, ClientContext &context,
	                          OperatorSinkFinalizeInput &input) const override {
		auto &state = input.global_state.Cast<BuildState>();
		auto &storage = table_.GetStorage();
		auto &schema = table_.schema;
		info_->column_ids = storage_ids_;
		auto existing =
		    schema.GetEntry(schema.GetCatalogTransaction(context), CatalogType::INDEX_ENTRY, info_->index_name);
		if (existing) {
			if (info_->on_conflict != OnCreateConflict::IGNORE_ON_CONFLICT) {
				throw CatalogException("Index with name \"%s\" already exists!", info_->index_name);
			}
			return SinkFinalizeType::READY;
		}
		auto index = make_uniq<RTreeIndex>(info_->index_name, info_->constraint_type, storage_ids_,
		                                   TableIOManager::Get(storage), unbound_expressions_, storage.db);
		index->BulkLoad(std::move(state.entries));
		// The scan gave every row the transaction sees: all below the highest
		// id, unless some were deleted (then the count stays unproven).
		if (state.rows == storage.GetTotalRows()) index->SetSeenRows(state.rows);
		schema.CreateIndex(schema.GetCatalogTransaction(context), *info_, table_);
		storage.AddIndex(std::move(index));
		return SinkFinalizeType::READY;
	}
	bool IsSink() const override {
		return true;
	}
	bool ParallelSink() const override {
		return false;
	}
	SourceResultType GetData(ExecutionContext &, DataChunk &, OperatorSourceInput &) const override {
		return SourceResultType::FINISHED;
	}
	bool IsSource() const override {
		return true;
	}

private:
	DuckTableEntry &table_;
	unique_ptr<CreateIndexInfo> info_;
	vector<unique_ptr<Expression>> unbound_expressions_;
	vector<column_t> storage_ids_;
};

PhysicalOperator &PlanCreateRTree(PlanIndexInput &input) {
	auto &op = input.op;
	if (op.expressions.size() != 1 || op.expressions[0]->return_type.id() != LogicalTypeId::BLOB) {
		throw BinderException("an RTREE index takes exactly one GEOMETRY column");
	}
	if (op.info->constraint_type != IndexConstraintType::NONE) {
		throw BinderException("an RTREE index cannot be UNIQUE or a key");
	}
	vector<LogicalType> types {op.expressions[0]->return_type, LogicalType::ROW_TYPE};
	vector<unique_ptr<Expression>> select;
	select.push_back(std::move(op.expressions[0]));
	select.push_back(make_uniq<BoundReferenceExpression>(LogicalType::ROW_TYPE, op.info->scan_types.size() - 1));
	auto &projection =
	    input.planner.Make<PhysicalProjection>(std::move(types), std::move(select), op.estimated_cardinality);
	projection.children.push_back(input.table_scan);
	auto &create = input.planner.Make<PhysicalCreateRTree>(op, op.table, std::move(op.info),
	                                                        std::move(op.unbound_expressions), op.estimated_cardinality);
	create.children.push_back(projection);
	return create;
}

// --- the index scan -----------------------------------------------------------------

struct IndexScanBind : public TableFunctionData {
	IndexScanBind(DuckTableEntry &table, string index, unique_ptr<Expression> query)
	    : table(table), index(std::move(index)), query(std::move(query)) {
	}
	DuckTableEntry &table;
	// By name: a cached plan may outlive the index object (rebinding after a
	// restart swaps it, DROP INDEX removes it).
	string index;
	unique_ptr<Expression> query;  // column-free: a constant or parameters

	unique_ptr<FunctionData> Copy() const override {
		return make_uniq<IndexScanBind>(table, index, query->Copy());
	}
	bool Equals(const FunctionData &) const override {
		return false;
	}
};

optional_ptr<RTreeIndex> FindBound(ClientContext &context, DuckTableEntry &table, const std::function<bool(RTreeIndex &)> &match) {
	auto info = table.GetStorage().GetDataTableInfo();
	info->BindIndexes(context, kIndexType);
	optional_ptr<RTreeIndex> found;
	info->GetIndexes().Scan([&](Index &index) {
		if (index.GetIndexType() != kIndexType || !index.IsBound()) return false;
		auto &rtree = index.Cast<RTreeIndex>();
		if (!match(rtree)) return false;
		found = &rtree;
		return true;
	});
	return found;
}

struct IndexScanState : public GlobalTableFunctionState {
	vector<row_t> rows;
	idx_t next = 0;
	bool nothing = false;
	vector<StorageIndex> columns;
	vector<column_t> projection;
	DataChunk fetched;
	ColumnFetchState fetch_state;
	unique_ptr<Expression> filter;
	unique_ptr<ExpressionExecutor> executor;
	TableScanState local;
	bool local_started = false;
};

unique_ptr<GlobalTableFunctionState> IndexScanInit(ClientContext &context, TableFunctionInitInput &input) {
	auto &bind = input.bind_data->Cast<IndexScanBind>();
	auto state = make_uniq<IndexScanState>();
	Value query = ExpressionExecutor::EvaluateScalar(context, *bind.query, true);
	Box box;
	if (!query.IsNull()) {
		auto &blob = StringValue::Get(query);
		box = WKBBounds(blob.data(), blob.size());
	}
	if (box.Empty()) {
		state->nothing = true;  // NULL and empty geometries intersect nothing
	} else {
		auto index = FindBound(context, bind.table, [&](RTreeIndex &i) { return i.GetIndexName() == bind.index; });
		if (!index) throw InvalidInputException("the RTREE index %s is gone; run the statement again", bind.index);
		state->rows = index->Search(box);
		std::sort(state->rows.begin(), state->rows.end());
	}
	vector<LogicalType> types;
	for (auto &col : input.column_indexes) {
		if (col.IsRowIdColumn()) {
			state->columns.emplace_back();
			types.push_back(LogicalType::ROW_TYPE);
		} else {
			auto &def = bind.table.GetColumn(col.ToLogical());
			state->columns.emplace_back(def.StorageOid());
			types.push_back(def.Type());
		}
	}
	state->fetched.Initialize(context, types);
	if (input.projection_ids.empty()) {
		for (idx_t i = 0; i < types.size(); i++) state->projection.push_back(i);
	} else {
		state->projection.assign(input.projection_ids.begin(), input.projection_ids.end());
	}
	if (input.filters) {
		auto all = make_uniq<BoundConjunctionExpression>(ExpressionType::CONJUNCTION_AND);
		for (auto &f : input.filters->filters) {
			if (f.second->filter_type == TableFilterType::OPTIONAL_FILTER) continue;
			BoundReferenceExpression column(types[f.first], f.first);
			all->children.push_back(f.second->ToExpression(column));
		}
		if (!all->children.empty()) {
			state->filter = std::move(all);
			state->executor = make_uniq<ExpressionExecutor>(context, *state->filter);
		}
	}
	return state;
}

void IndexScan(ClientContext &context, TableFunctionInput &data, DataChunk &output) {
	auto &bind = data.bind_data->Cast<IndexScanBind>();
	auto &state = data.global_state->Cast<IndexScanState>();
	auto &storage = bind.table.GetStorage();
	auto &transaction = DuckTransaction::Get(context, bind.table.catalog);
	auto &local_storage = LocalStorage::Get(transaction);
	while (true) {
		state.fetched.Reset();
		if (state.next < state.rows.size()) {
			// Committed rows; Fetch skips those this transaction cannot see.
			auto n = MinValue<idx_t>(STANDARD_VECTOR_SIZE, state.rows.size() - state.next);
			Vector ids(LogicalType::ROW_TYPE, reinterpret_cast<data_ptr_t>(state.rows.data() + state.next));
			state.next += n;
			storage.Fetch(transaction, state.fetched, state.columns, ids, n, state.fetch_state);
		} else {
			if (state.nothing) {
				output.SetCardinality(0);
				return;
			}
			// Rows this transaction added are not in the index yet.
			if (!state.local_started) {
				state.local_started = true;
				state.local.Initialize(state.columns, context, nullptr);
				local_storage.InitializeScan(storage, state.local.local_state, nullptr);
			}
			local_storage.Scan(state.local.local_state, state.columns, state.fetched);
			if (state.fetched.size() == 0) {
				output.SetCardinality(0);
				return;
			}
		}
		if (state.executor && state.fetched.size() > 0) {
			SelectionVector sel(STANDARD_VECTOR_SIZE);
			auto kept = state.executor->SelectExpression(state.fetched, sel);
			if (kept != state.fetched.size()) state.fetched.Slice(sel, kept);
		}
		if (state.fetched.size() > 0) {
			output.ReferenceColumns(state.fetched, state.projection);
			return;
		}
	}
}

TableFunction IndexScanFunction() {
	TableFunction f("rtree_index_scan", {}, IndexScan);
	f.init_global = IndexScanInit;
	f.projection_pushdown = true;
	f.filter_prune = true;
	f.to_string = [](TableFunctionToStringInput &input) {
		InsertionOrderPreservingMap<string> out;
		auto &b = input.bind_data->Cast<IndexScanBind>();
		out["Table"] = b.table.name;
		out["Index"] = b.index;
		return out;
	};
	return f;
}

// --- the optimizer rule -------------------------------------------------------------------

bool ColumnFree(const Expression &expr) {
	if (expr.IsVolatile()) return false;
	bool column = false;
	ExpressionIterator::VisitExpression<BoundColumnRefExpression>(expr, [&](const BoundColumnRefExpression &) { column = true; });
	ExpressionIterator::VisitExpression<BoundReferenceExpression>(expr, [&](const BoundReferenceExpression &) { column = true; });
	return !column;
}

// ST_Intersects(<column of class `column_class`>, <column-free expression>),
// in either order: the column side goes to `column`, the other comes back.
optional_ptr<const Expression> MatchIntersects(const Expression &expr, ExpressionClass column_class,
                                               optional_ptr<const Expression> &column) {
	if (expr.GetExpressionClass() != ExpressionClass::BOUND_FUNCTION) return nullptr;
	auto &fn = expr.Cast<BoundFunctionExpression>();
	if (!StringUtil::CIEquals(fn.function.name, "ST_Intersects") || fn.children.size() != 2) return nullptr;
	for (idx_t side = 0; side < 2; side++) {
		auto &c = *fn.children[side];
		auto &other = *fn.children[1 - side];
		if (c.GetExpressionClass() == column_class && ColumnFree(other)) {
			column = &c;
			return &other;
		}
	}
	return nullptr;
}

bool UseIndex(ClientContext &context, LogicalGet &get, DuckTableEntry &table, const ColumnIndex &column,
              const Expression &query) {
	if (column.IsRowIdColumn()) return false;
	auto storage_column = table.GetColumn(column.ToLogical()).StorageOid();
	auto index = FindBound(context, table, [&](RTreeIndex &i) {
		auto &ids = i.GetColumnIds();
		return ids.size() == 1 && ids[0] == storage_column && i.unbound_expressions.size() == 1 &&
		       i.unbound_expressions[0]->GetExpressionClass() == ExpressionClass::BOUND_COLUMN_REF;
	});
	if (!index) return false;
	get.function = IndexScanFunction();
	get.bind_data = make_uniq<IndexScanBind>(table, index->GetIndexName(), query.Copy());
	return true;
}

void TryIndexScan(ClientContext &context, LogicalGet &get, optional_ptr<LogicalFilter> filter) {
	if (get.function.name != "seq_scan") return;
	auto table = get.GetTable();
	if (!table || !table->IsDuckTable()) return;
	auto &duck = table->Cast<DuckTableEntry>();
	// Constant arguments: the predicate sits in the scan as an expression filter.
	for (auto &f : get.table_filters.filters) {
		if (f.second->filter_type != TableFilterType::EXPRESSION_FILTER) continue;
		optional_ptr<const Expression> column;
		auto query = MatchIntersects(*f.second->Cast<ExpressionFilter>().expr, ExpressionClass::BOUND_REF, column);
		if (query && UseIndex(context, get, duck, ColumnIndex(f.first), *query)) return;
	}
	// Parameters: the predicate stays in a filter right above the scan.
	if (!filter) return;
	for (auto &expr : filter->expressions) {
		optional_ptr<const Expression> column;
		auto query = MatchIntersects(*expr, ExpressionClass::BOUND_COLUMN_REF, column);
		if (!query) continue;
		auto &ref = column->Cast<BoundColumnRefExpression>();
		if (ref.binding.table_index != get.table_index) continue;
		if (UseIndex(context, get, duck, get.GetColumnIds()[ref.binding.column_index], *query)) return;
	}
}

void Optimize(OptimizerExtensionInput &input, unique_ptr<LogicalOperator> &plan) {
	if (plan->type == LogicalOperatorType::LOGICAL_FILTER && plan->children.size() == 1 &&
	    plan->children[0]->type == LogicalOperatorType::LOGICAL_GET) {
		TryIndexScan(input.context, plan->children[0]->Cast<LogicalGet>(), &plan->Cast<LogicalFilter>());
	} else if (plan->type == LogicalOperatorType::LOGICAL_GET) {
		TryIndexScan(input.context, plan->Cast<LogicalGet>(), nullptr);
	}
	for (auto &child : plan->children) Optimize(input, child);
}

// --- helpers for the service ------------------------------------------------------------

vector<reference<DuckTableEntry>> AllTables(ClientContext &context) {
	vector<reference<DuckTableEntry>> tables;
	for (auto &db : DatabaseManager::Get(context).GetDatabases(context)) {
		if (db->IsSystem() || db->IsTemporary() || !db->GetCatalog().IsDuckCatalog()) continue;
		for (auto &schema : db->GetCatalog().GetSchemas(context)) {
			schema.get().Scan(context, CatalogType::TABLE_ENTRY, [&](CatalogEntry &entry) {
				if (entry.type == CatalogType::TABLE_ENTRY && entry.Cast<TableCatalogEntry>().IsDuckTable()) {
					tables.push_back(entry.Cast<DuckTableEntry>());
				}
			});
		}
	}
	return tables;
}

idx_t BindAll(ClientContext &context) {
	idx_t bound = 0;
	for (auto &t : AllTables(context)) {
		auto info = t.get().GetStorage().GetDataTableInfo();
		bool unbound = false;
		info->GetIndexes().Scan([&](Index &index) {
			unbound = unbound || (!index.IsBound() && index.GetIndexType() == kIndexType);
			return false;
		});
		if (unbound) {
			info->BindIndexes(context, kIndexType);
			bound++;
		}
	}
	return bound;
}

// rtree_index_row_ids(table, index): the row ids one RTREE index holds, so
// the service can check an index against its table. Reading them brings the
// whole index into memory.
struct RowIdsBind : public TableFunctionData {
	string table;
	string index;
};

struct RowIdsState : public GlobalTableFunctionState {
	vector<row_t> rows;
	idx_t next = 0;
};

unique_ptr<FunctionData> RowIdsBindFn(ClientContext &, TableFunctionBindInput &input, vector<LogicalType> &types,
                                      vector<string> &names) {
	auto data = make_uniq<RowIdsBind>();
	data->table = StringValue::Get(input.inputs[0]);
	data->index = StringValue::Get(input.inputs[1]);
	names = {"row_id"};
	types = {LogicalType::BIGINT};
	return data;
}

unique_ptr<GlobalTableFunctionState> RowIdsInit(ClientContext &context, TableFunctionInitInput &input) {
	auto &bind = input.bind_data->Cast<RowIdsBind>();
	auto state = make_uniq<RowIdsState>();
	auto &entry = Catalog::GetEntry<TableCatalogEntry>(context, INVALID_CATALOG, DEFAULT_SCHEMA, bind.table);
	if (!entry.IsDuckTable()) throw BinderException("%s is not a table of this database", bind.table);
	auto index =
	    FindBound(context, entry.Cast<DuckTableEntry>(), [&](RTreeIndex &i) { return i.GetIndexName() == bind.index; });
	if (!index) throw BinderException("no RTREE index %s on %s", bind.index, bind.table);
	index->VisitLeaves([&](const Entry &e) { state->rows.push_back(static_cast<row_t>(e.ref)); });
	return state;
}

void RowIdsFn(ClientContext &, TableFunctionInput &data, DataChunk &output) {
	auto &state = data.global_state->Cast<RowIdsState>();
	auto out = FlatVector::GetData<int64_t>(output.data[0]);
	idx_t n = 0;
	for (; state.next < state.rows.size() && n < STANDARD_VECTOR_SIZE; state.next++) out[n++] = state.rows[state.next];
	output.SetCardinality(n);
}

// rtree_index_covers_table(table, index): whether the index is known to have
// been given every row the table holds (see the header node above), so that
// the service's row-by-row check at open can be left out.
struct CoversState : public GlobalTableFunctionState {
	bool covers = false;
	bool done = false;
};

unique_ptr<FunctionData> CoversBindFn(ClientContext &, TableFunctionBindInput &input, vector<LogicalType> &types,
                                      vector<string> &names) {
	auto data = make_uniq<RowIdsBind>();
	data->table = StringValue::Get(input.inputs[0]);
	data->index = StringValue::Get(input.inputs[1]);
	names = {"covers"};
	types = {LogicalType::BOOLEAN};
	return data;
}

unique_ptr<GlobalTableFunctionState> CoversInit(ClientContext &context, TableFunctionInitInput &input) {
	auto &bind = input.bind_data->Cast<RowIdsBind>();
	auto state = make_uniq<CoversState>();
	auto &entry = Catalog::GetEntry<TableCatalogEntry>(context, INVALID_CATALOG, DEFAULT_SCHEMA, bind.table);
	if (!entry.IsDuckTable()) throw BinderException("%s is not a table of this database", bind.table);
	auto &table = entry.Cast<DuckTableEntry>();
	auto index = FindBound(context, table, [&](RTreeIndex &i) { return i.GetIndexName() == bind.index; });
	if (!index) throw BinderException("no RTREE index %s on %s", bind.index, bind.table);
	state->covers = index->SeenRows() == table.GetStorage().GetTotalRows();
	return state;
}

void CoversFn(ClientContext &, TableFunctionInput &data, DataChunk &output) {
	auto &state = data.global_state->Cast<CoversState>();
	if (state.done) {
		output.SetCardinality(0);
		return;
	}
	state.done = true;
	FlatVector::GetData<bool>(output.data[0])[0] = state.covers;
	output.SetCardinality(1);
}

// rtree_indexes_to_check(): the RTREE indexes of the current database (their
// CREATE statement says USING RTREE) that are not known to cover their
// table, by index name, with what duckdb_indexes() gives for them: table
// name, index name, expressions and CREATE statement. The service walks
// these at open for rows they miss.
struct ToCheckState : public GlobalTableFunctionState {
	vector<vector<string>> rows;
	idx_t next = 0;
};

unique_ptr<FunctionData> ToCheckBindFn(ClientContext &, TableFunctionBindInput &, vector<LogicalType> &types,
                                       vector<string> &names) {
	names = {"table_name", "index_name", "expressions", "sql"};
	types = {LogicalType::VARCHAR, LogicalType::VARCHAR, LogicalType::VARCHAR, LogicalType::VARCHAR};
	return make_uniq<TableFunctionData>();
}

unique_ptr<GlobalTableFunctionState> ToCheckInit(ClientContext &context, TableFunctionInitInput &) {
	auto state = make_uniq<ToCheckState>();
	auto &catalog = Catalog::GetCatalog(context, DatabaseManager::GetDefaultDatabase(context));
	vector<reference<IndexCatalogEntry>> indexes;
	for (auto &schema : catalog.GetSchemas(context)) {
		schema.get().Scan(context, CatalogType::INDEX_ENTRY,
		                  [&](CatalogEntry &entry) { indexes.push_back(entry.Cast<IndexCatalogEntry>()); });
	}
	for (auto &ref : indexes) {
		auto &index = ref.get();
		auto sql = index.ToSQL();
		if (StringUtil::Lower(sql).find("using rtree") == string::npos) continue;
		auto &table = catalog.GetEntry<TableCatalogEntry>(context, index.GetSchemaName(), index.GetTableName());
		if (table.IsDuckTable()) {
			auto &duck = table.Cast<DuckTableEntry>();
			auto bound = FindBound(context, duck, [&](RTreeIndex &i) { return i.GetIndexName() == index.name; });
			if (bound && bound->SeenRows() == duck.GetStorage().GetTotalRows()) continue;
		}
		auto info = index.GetInfo();
		vector<Value> expressions;
		for (auto &e : info->Cast<CreateIndexInfo>().ExpressionsToList()) expressions.push_back(Value(e));
		state->rows.push_back({table.name, index.name,
		                       Value::LIST(LogicalType::VARCHAR, std::move(expressions)).ToString(), sql});
	}
	std::sort(state->rows.begin(), state->rows.end(),
	          [](const vector<string> &a, const vector<string> &b) { return a[1] < b[1]; });
	return state;
}

void ToCheckFn(ClientContext &, TableFunctionInput &data, DataChunk &output) {
	auto &state = data.global_state->Cast<ToCheckState>();
	idx_t n = 0;
	for (; state.next < state.rows.size() && n < STANDARD_VECTOR_SIZE; state.next++, n++) {
		for (idx_t c = 0; c < 4; c++) output.SetValue(c, n, Value(state.rows[state.next][c]));
	}
	output.SetCardinality(n);
}

}  // namespace

bool SearchRTree(ClientContext &context, DuckTableEntry &table, const string &column, const Box &box,
                 vector<row_t> &rows) {
	if (!table.ColumnExists(column)) return false;
	auto &def = table.GetColumn(column);
	if (def.Generated()) return false;
	auto storage_column = def.StorageOid();
	// The index the optimizer rule would pick for this column.
	auto index = FindBound(context, table, [&](RTreeIndex &i) {
		auto &ids = i.GetColumnIds();
		return ids.size() == 1 && ids[0] == storage_column && i.unbound_expressions.size() == 1 &&
		       i.unbound_expressions[0]->GetExpressionClass() == ExpressionClass::BOUND_COLUMN_REF;
	});
	if (!index) return false;
	rows.clear();
	if (!box.Empty()) rows = index->Search(box);
	std::sort(rows.begin(), rows.end());
	return true;
}

void BindAllRTrees(DatabaseInstance &db) {
	Connection con(db);
	con.BeginTransaction();
	BindAll(*con.context);
	con.Commit();
}

void RegisterRTree(ExtensionLoader &loader) {
	auto &config = DBConfig::GetConfig(loader.GetDatabaseInstance());
	IndexType type;
	type.name = kIndexType;
	type.create_instance = RTreeIndex::Create;
	type.create_plan = PlanCreateRTree;
	config.GetIndexTypes().RegisterIndexType(type);

	OptimizerExtension rule;
	rule.optimize_function = Optimize;
	config.optimizer_extensions.push_back(rule);

	loader.RegisterFunction(TableFunction("rtree_index_row_ids", {LogicalType::VARCHAR, LogicalType::VARCHAR},
	                                      RowIdsFn, RowIdsBindFn, RowIdsInit));
	loader.RegisterFunction(TableFunction("rtree_index_covers_table", {LogicalType::VARCHAR, LogicalType::VARCHAR},
	                                      CoversFn, CoversBindFn, CoversInit));
	loader.RegisterFunction(TableFunction("rtree_indexes_to_check", {}, ToCheckFn, ToCheckBindFn, ToCheckInit));
}

}  // namespace vmr_spatial
