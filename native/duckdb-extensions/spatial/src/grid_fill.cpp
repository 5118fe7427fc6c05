// The even-odd fill of rings on the integer grid: see grid_fill.hpp.
//
// Corners are whole numbers under 2^15 in size, so every test is exact in
// integers: a crossing of two edges is a point with rational coordinates
// whose numerators stay under 2^51 and denominator under 2^34, and products
// of two such numbers fit 128 bits. Every piece of an edge lies on the line
// of the edge it came from, so sides are tested against that edge's whole
// corners.
#include "grid_fill.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numeric>

namespace vmr_spatial {

namespace {

__extension__ typedef __int128 Int128;

constexpr int64_t kLimit = int64_t(1) << 15;

// The point (x / d, y / d), d > 0, in lowest terms, so equal points are equal
// fields.
struct Node {
	int64_t x, y, d;
};

bool operator==(const Node &a, const Node &b) {
	return a.x == b.x && a.y == b.y && a.d == b.d;
}

int Compare(int64_t a, int64_t ad, int64_t b, int64_t bd) {
	if (ad == bd) return a < b ? -1 : a > b ? 1 : 0;  // most nodes are corners, d = 1
	Int128 l = Int128(a) * bd, r = Int128(b) * ad;
	return l < r ? -1 : l > r ? 1 : 0;
}

// By x, then y.
bool Before(const Node &a, const Node &b) {
	int c = Compare(a.x, a.d, b.x, b.d);
	return c != 0 ? c < 0 : Compare(a.y, a.d, b.y, b.d) < 0;
}

Node Reduced(int64_t x, int64_t y, int64_t d) {
	if (d < 0) {
		x = -x;
		y = -y;
		d = -d;
	}
	int64_t g = std::gcd(std::gcd(x < 0 ? -x : x, y < 0 ? -y : y), d);
	return {x / g, y / g, d / g};
}

// An edge of a ring, a to b.
struct Segment {
	int64_t ax, ay, bx, by;
	int64_t dx() const {
		return bx - ax;
	}
	int64_t dy() const {
		return by - ay;
	}
	// The side of the line a-b that the whole point (x, y) is on, as the sign
	// of the cross product.
	int64_t Orient(int64_t x, int64_t y) const {
		return dx() * (y - ay) - dy() * (x - ax);
	}
	// For a point (x, y) on the line: strictly between a and b.
	bool Inside(int64_t x, int64_t y) const {
		int64_t dot = (x - ax) * dx() + (y - ay) * dy();
		return dot > 0 && dot < dx() * dx() + dy() * dy();
	}
	// The sign of the cross product of a-b and a-n for the node n.
	int Side(const Node &n) const {
		Int128 cross = Int128(dx()) * (n.y - Int128(ay) * n.d) - Int128(dy()) * (n.x - Int128(ax) * n.d);
		return cross > 0 ? 1 : cross < 0 ? -1 : 0;
	}
};

int Sign(int64_t v) {
	return v > 0 ? 1 : v < 0 ? -1 : 0;
}

// Adds to `nodes` the points where segments s and t meet other than at
// their own ends: on s first, then on t.
void Meet(const Segment &s, const Segment &t, std::vector<Node> &on_s, std::vector<Node> &on_t) {
	int64_t o1 = s.Orient(t.ax, t.ay), o2 = s.Orient(t.bx, t.by);
	int64_t o3 = t.Orient(s.ax, s.ay), o4 = t.Orient(s.bx, s.by);
	if (o1 == 0 && o2 == 0) {  // on one line: the ends of each inside the other
		if (s.Inside(t.ax, t.ay)) on_s.push_back({t.ax, t.ay, 1});
		if (s.Inside(t.bx, t.by)) on_s.push_back({t.bx, t.by, 1});
		if (t.Inside(s.ax, s.ay)) on_t.push_back({s.ax, s.ay, 1});
		if (t.Inside(s.bx, s.by)) on_t.push_back({s.bx, s.by, 1});
		return;
	}
	if (Sign(o1) * Sign(o2) > 0 || Sign(o3) * Sign(o4) > 0) return;
	if (o1 != 0 && o2 != 0 && o3 != 0 && o4 != 0) {
		// a + (b - a) * num / den.
		int64_t den = s.dx() * t.dy() - s.dy() * t.dx();
		int64_t num = (t.ax - s.ax) * t.dy() - (t.ay - s.ay) * t.dx();
		auto n = Reduced(s.ax * den + num * s.dx(), s.ay * den + num * s.dy(), den);
		on_s.push_back(n);
		on_t.push_back(n);
		return;
	}
	// An end of one lies on the other.
	if (o1 == 0 && s.Inside(t.ax, t.ay)) on_s.push_back({t.ax, t.ay, 1});
	if (o2 == 0 && s.Inside(t.bx, t.by)) on_s.push_back({t.bx, t.by, 1});
	if (o3 == 0 && t.Inside(s.ax, s.ay)) on_t.push_back({s.ax, s.ay, 1});
	if (o4 == 0 && t.Inside(s.bx, s.by)) on_t.push_back({s.bx, s.by, 1});
}

// The edges of the rings, without those of no length; false when a corner
// is off the grid or 2^15 or more from the origin.
bool CollectSegments(const std::vector<std::vector<Point>> &rings, std::vector<Segment> &segments) {
	for (auto &ring : rings) {
		for (idx_t i = 0; i + 1 < ring.size(); i++) {
			auto &a = ring[i];
			auto &b = ring[i + 1];
			for (double v : {a.x, a.y, b.x, b.y}) {
				if (!(std::abs(v) < double(kLimit)) || v != std::floor(v)) return false;
			}
			Segment s {int64_t(a.x), int64_t(a.y), int64_t(b.x), int64_t(b.y)};
			if (s.dx() != 0 || s.dy() != 0) segments.push_back(s);
		}
	}
	return true;
}

// Calls meet(i, j) for every two edges whose bounds meet: a sweep by x, each
// edge against the ones starting within its span.
template <class F>
void ForEachPair(const std::vector<Segment> &segments, F &&meet) {
	idx_t n = segments.size();
	std::vector<idx_t> order(n);
	std::iota(order.begin(), order.end(), 0);
	auto min_x = [&](idx_t i) { return std::min(segments[i].ax, segments[i].bx); };
	std::sort(order.begin(), order.end(), [&](idx_t i, idx_t j) { return min_x(i) < min_x(j); });
	idx_t countdown = 0;
	for (idx_t oi = 0; oi < n; oi++) {
		auto &s = segments[order[oi]];
		int64_t max_x = std::max(s.ax, s.bx);
		int64_t lo_y = std::min(s.ay, s.by), hi_y = std::max(s.ay, s.by);
		for (idx_t oj = oi + 1; oj < n && min_x(order[oj]) <= max_x; oj++) {
			TileWork::CheckNow(countdown);
			auto &t = segments[order[oj]];
			if (std::max(t.ay, t.by) < lo_y || std::min(t.ay, t.by) > hi_y) continue;
			meet(order[oi], order[oj]);
		}
	}
}

// A piece of an edge between two nodes, p before q; `carrier` is the edge it
// lies on, and (dx, dy) its direction from p to q.
struct Piece {
	Node p, q;
	idx_t carrier;
	int64_t dx, dy;
};

// Where point v, which is not one of the loop's nodes, lies against the loop:
// 1 inside, 0 outside (by the ray from v toward +x, pieces counted half-open
// in y), -1 on one of its pieces, which a noded set never gives.
int InsideLoop(const std::vector<idx_t> &loop_pieces, const std::vector<Piece> &pieces,
               const std::vector<Segment> &segments, const Node &v) {
	bool odd = false;
	for (auto k : loop_pieces) {
		auto &e = pieces[k];
		bool p_above = Compare(e.p.y, e.p.d, v.y, v.d) > 0;
		bool q_above = Compare(e.q.y, e.q.d, v.y, v.d) > 0;
		if (p_above == q_above) continue;
		auto &carrier = segments[e.carrier];
		int side = carrier.Side(v);
		if (side == 0) return -1;
		if (e.dx != carrier.dx() || e.dy != carrier.dy()) side = -side;  // against the piece's own direction
		// The crossing is right of v when v is left of the piece going up.
		if ((q_above && side > 0) || (!q_above && side < 0)) odd = !odd;
	}
	return odd ? 1 : 0;
}

// A closed walk along pieces.
struct Loop {
	std::vector<idx_t> nodes;   // in order, not closed
	std::vector<idx_t> pieces;  // pieces[i] joins nodes[i] and nodes[i + 1]
};

// For each loop with a node where no other loop passes (`group[v + 1] -
// group[v]` piece ends meet at node v), the loops around it: those that the
// ray from that node toward +x crosses an odd number of times, found for all
// such loops in one sweep upward over the pieces, each piece active while
// the sweep is within its half-open span in y. Loops of a noded set meet only
// at nodes and never cross, so a loop around one of its nodes is around all
// of it. Marks the loops done in `swept` and appends to their `around` in
// increasing order; false when a node lies on a piece of another loop,
// which a noded set never gives.
bool LoopsAround(const std::vector<Loop> &loops, const std::vector<Piece> &pieces, const std::vector<Segment> &segments,
                 const std::vector<Node> &ids, const std::vector<idx_t> &group, std::vector<bool> &swept,
                 std::vector<std::vector<idx_t>> &around) {
	idx_t m = loops.size();
	struct Probe {
		Node v;
		idx_t loop;
	};
	struct Active {
		idx_t piece, loop;
		const Node *lo, *hi;  // its ends, lower first
	};
	idx_t total = 0;
	for (auto &loop : loops) total += loop.pieces.size();
	WorkBytes held;
	held.Add(m * (sizeof(Probe) + 2 * sizeof(idx_t)) + total * 2 * sizeof(Active));
	std::vector<Probe> probes;
	for (idx_t i = 0; i < m; i++) {
		for (auto v : loops[i].nodes) {
			if (group[v + 1] - group[v] != 2) continue;
			probes.push_back({ids[v], i});
			swept[i] = true;
			break;
		}
	}
	if (probes.empty()) return true;
	std::vector<Active> rising;  // by the low end
	rising.reserve(total);
	for (idx_t j = 0; j < m; j++) {
		for (auto k : loops[j].pieces) {
			auto &e = pieces[k];
			bool p_low = Compare(e.p.y, e.p.d, e.q.y, e.q.d) <= 0;
			rising.push_back({k, j, p_low ? &e.p : &e.q, p_low ? &e.q : &e.p});
		}
	}
	std::sort(rising.begin(), rising.end(),
	          [](const Active &a, const Active &b) { return Compare(a.lo->y, a.lo->d, b.lo->y, b.lo->d) < 0; });
	std::sort(probes.begin(), probes.end(),
	          [](const Probe &a, const Probe &b) { return Compare(a.v.y, a.v.d, b.v.y, b.v.d) < 0; });
	std::vector<Active> active;
	std::vector<char> odd(m, 0), seen(m, 0);
	std::vector<idx_t> crossed;
	idx_t next = 0, countdown = 0;
	for (auto &probe : probes) {
		auto &v = probe.v;
		for (; next < rising.size(); next++) {
			auto &lo = *rising[next].lo;
			if (Compare(lo.y, lo.d, v.y, v.d) > 0) break;
			active.push_back(rising[next]);
		}
		crossed.clear();
		for (idx_t a = 0; a < active.size();) {
			TileWork::CheckNow(countdown);
			auto &e = pieces[active[a].piece];
			auto &hi = *active[a].hi;
			if (Compare(hi.y, hi.d, v.y, v.d) <= 0) {  // below the sweep for good
				active[a] = active.back();
				active.pop_back();
				continue;
			}
			idx_t j = active[a++].loop;
			if (j == probe.loop) continue;
			auto &carrier = segments[e.carrier];
			int side = carrier.Side(v);
			if (side == 0) return false;
			// The crossing is right of v when v is left of the piece going up.
			bool q_above = Compare(e.q.y, e.q.d, v.y, v.d) > 0;
			if (e.dx != carrier.dx() || e.dy != carrier.dy()) side = -side;
			if ((q_above && side > 0) || (!q_above && side < 0)) {
				if (!seen[j]) crossed.push_back(j);
				seen[j] = 1;
				odd[j] ^= 1;
			}
		}
		auto &out = around[probe.loop];
		for (auto j : crossed) {
			if (odd[j]) out.push_back(j);
			odd[j] = seen[j] = 0;
		}
		std::sort(out.begin(), out.end());
	}
	return true;
}

}  // namespace

bool FillEvenOddOnGrid(const std::vector<std::vector<Point>> &rings, std::vector<Geometry> &out) {
	// The edges, each with the nodes found on it.
	std::vector<Segment> segments;
	if (!CollectSegments(rings, segments)) return false;
	idx_t n = segments.size();
	// Every node found becomes a piece of an edge, with its ends and its
	// place in a loop: held at once.
	constexpr idx_t kNodeBytes = 2 * sizeof(Node) + sizeof(Piece) + 2 * sizeof(Node) + 64;
	WorkBytes held;
	held.Add(n * (sizeof(Segment) + sizeof(std::vector<Node>) + 2 * kNodeBytes));
	std::vector<std::vector<Node>> nodes(n);
	idx_t found = 0;
	ForEachPair(segments, [&](idx_t i, idx_t j) {
		auto before = nodes[i].size() + nodes[j].size();
		Meet(segments[i], segments[j], nodes[i], nodes[j]);
		auto more = nodes[i].size() + nodes[j].size() - before;
		if (more == 0) return;
		// Charged in steps, so the check costs nothing per node.
		found += more;
		if (found >= 1024) {
			held.Add(found * kNodeBytes);
			found = 0;
		}
	});
	// Split every edge at its nodes, in order along it.
	std::vector<Piece> pieces;
	for (idx_t i = 0; i < n; i++) {
		TileWork::Check();
		auto &s = segments[i];
		auto &on = nodes[i];
		on.push_back({s.ax, s.ay, 1});
		on.push_back({s.bx, s.by, 1});
		bool by_x = s.dx() != 0;
		bool forward = by_x ? s.dx() > 0 : s.dy() > 0;
		std::sort(on.begin(), on.end(), [&](const Node &u, const Node &v) {
			int c = by_x ? Compare(u.x, u.d, v.x, v.d) : Compare(u.y, u.d, v.y, v.d);
			return forward ? c < 0 : c > 0;
		});
		on.erase(std::unique(on.begin(), on.end()), on.end());
		for (idx_t k = 0; k + 1 < on.size(); k++) {
			Piece e {on[k], on[k + 1], i, s.dx(), s.dy()};
			if (Before(e.q, e.p)) {
				std::swap(e.p, e.q);
				e.dx = -e.dx;
				e.dy = -e.dy;
			}
			pieces.push_back(e);
		}
	}
	// Pieces under an even number of edges cancel.
	std::sort(pieces.begin(), pieces.end(), [](const Piece &e, const Piece &f) {
		if (!(e.p == f.p)) return Before(e.p, f.p);
		return Before(e.q, f.q);
	});
	std::vector<Piece> odd;
	for (idx_t i = 0; i < pieces.size();) {
		idx_t j = i;
		while (j < pieces.size() && pieces[j].p == pieces[i].p && pieces[j].q == pieces[i].q) j++;
		if ((j - i) % 2) odd.push_back(pieces[i]);
		i = j;
	}
	if (odd.empty()) return true;
	// Number the nodes.
	std::vector<Node> ids;
	for (auto &e : odd) {
		ids.push_back(e.p);
		ids.push_back(e.q);
	}
	std::sort(ids.begin(), ids.end(), Before);
	ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
	auto id_of = [&](const Node &v) { return idx_t(std::lower_bound(ids.begin(), ids.end(), v, Before) - ids.begin()); };
	// The piece ends around each node, by angle (counter-clockwise with y
	// up). Loops passing a node turn there between neighbours, so they never
	// cross; where more than two ends meet, the pairs close around the filled
	// wedges, so a part touching the rest at two corners is a polygon of its
	// own rather than a hole.
	struct End {
		idx_t node;
		double angle;
		idx_t piece;
	};
	std::vector<End> ends;
	ends.reserve(odd.size() * 2);
	std::vector<std::array<idx_t, 2>> node_of(odd.size());
	for (idx_t e = 0; e < odd.size(); e++) {
		auto dx = double(odd[e].dx), dy = double(odd[e].dy);
		node_of[e] = {id_of(odd[e].p), id_of(odd[e].q)};
		ends.push_back({node_of[e][0], std::atan2(dy, dx), e});
		ends.push_back({node_of[e][1], std::atan2(-dy, -dx), e});
	}
	std::sort(ends.begin(), ends.end(), [](const End &a, const End &b) {
		return a.node != b.node ? a.node < b.node : a.angle < b.angle;
	});
	std::vector<idx_t> group;  // the first end at each node, then ends.size()
	for (idx_t i = 0; i < ends.size(); i++) {
		if (i == 0 || ends[i].node != ends[i - 1].node) group.push_back(i);
	}
	group.push_back(ends.size());
	std::vector<idx_t> partner(ends.size());
	auto pair_up = [&](idx_t g, bool shifted) {
		idx_t i = group[g], j = group[g + 1];
		for (idx_t k = i; k < j; k += 2) {
			idx_t a = shifted ? k + 1 : k, b = shifted ? (k + 2 < j ? k + 2 : i) : k + 1;
			partner[a] = b;
			partner[b] = a;
		}
	};
	for (idx_t g = 0; g + 1 < group.size(); g++) {
		if ((group[g + 1] - group[g]) % 2) return false;
		pair_up(g, false);
	}
	std::vector<std::array<idx_t, 2>> end_of(odd.size());
	std::vector<int> seen_ends(odd.size(), 0);
	for (idx_t k = 0; k < ends.size(); k++) end_of[ends[k].piece][seen_ends[ends[k].piece]++] = k;

	std::vector<Loop> loops;
	std::vector<std::vector<Point>> shapes;
	std::vector<double> area;
	std::vector<std::vector<idx_t>> around;
	// Walks the loops, splitting one where it comes back to a node it
	// passed: the pieces touch there without crossing. Then each loop's
	// shape in doubles, and the loops around it, tested at a node of its own
	// that is not on the other. False when a loop does not close or cannot be
	// placed exactly.
	auto build = [&]() {
		loops.clear();
		std::vector<bool> used(odd.size(), false);
		std::vector<idx_t> position(ids.size(), idx_t(-1));
		idx_t countdown = 0;
		for (idx_t e = 0; e < odd.size(); e++) {
			if (used[e]) continue;
			Loop path;
			idx_t k = end_of[e][0];
			while (!used[ends[k].piece]) {
				TileWork::CheckNow(countdown);
				auto piece = ends[k].piece;
				used[piece] = true;
				auto at = ends[k].node;
				if (position[at] != idx_t(-1)) {
					auto from = position[at];
					Loop loop;
					loop.nodes.assign(path.nodes.begin() + std::ptrdiff_t(from), path.nodes.end());
					loop.pieces.assign(path.pieces.begin() + std::ptrdiff_t(from), path.pieces.end());
					for (idx_t i = from + 1; i < path.nodes.size(); i++) position[path.nodes[i]] = idx_t(-1);
					path.nodes.resize(from);
					path.pieces.resize(from);
					loops.push_back(std::move(loop));
				}
				position[at] = path.nodes.size();
				path.nodes.push_back(at);
				path.pieces.push_back(piece);
				idx_t arrive = end_of[piece][0] == k ? end_of[piece][1] : end_of[piece][0];
				k = partner[arrive];
			}
			for (auto v : path.nodes) position[v] = idx_t(-1);
			if (!path.nodes.empty()) loops.push_back(std::move(path));
		}
		idx_t m = loops.size();
		shapes.assign(m, {});
		area.assign(m, 0);
		around.assign(m, {});
		std::vector<Box> bounds(m);
		std::vector<std::vector<idx_t>> sorted_nodes(m);
		for (idx_t i = 0; i < m; i++) {
			auto &loop = loops[i];
			if (loop.nodes.size() < 3) return false;
			for (idx_t k = 0; k < loop.nodes.size(); k++) {
				auto &ends_at = node_of[loop.pieces[k]];
				idx_t a = loop.nodes[k], b = loop.nodes[(k + 1) % loop.nodes.size()];
				if (!((ends_at[0] == a && ends_at[1] == b) || (ends_at[0] == b && ends_at[1] == a))) return false;
				auto &node = ids[a];
				Point p {double(node.x) / double(node.d), double(node.y) / double(node.d)};
				shapes[i].push_back(p);
				bounds[i].Add(p.x, p.y);
			}
			shapes[i].push_back(shapes[i].front());
			double sum = 0;
			for (idx_t k = 0; k + 1 < shapes[i].size(); k++) {
				sum += shapes[i][k].x * shapes[i][k + 1].y - shapes[i][k + 1].x * shapes[i][k].y;
			}
			area[i] = sum / 2;
			sorted_nodes[i] = loop.nodes;
			std::sort(sorted_nodes[i].begin(), sorted_nodes[i].end());
		}
		// Most loops have a node no other loop passes: from there one sweep
		// finds the loops around all of them at once. The rest are tested
		// against each loop whose bounds hold theirs.
		std::vector<bool> swept(m, false);
		if (!LoopsAround(loops, odd, segments, ids, group, swept, around)) return false;
		for (idx_t i = 0; i < m; i++) {
			if (swept[i]) continue;
			for (idx_t j = 0; j < m; j++) {
				TileWork::CheckNow(countdown);
				if (i == j || !bounds[j].Contains(bounds[i]) || std::abs(area[j]) < std::abs(area[i])) continue;
				countdown = 0;  // a walk around a loop follows
				Node probe {0, 0, 0};
				for (auto v : loops[i].nodes) {
					if (!std::binary_search(sorted_nodes[j].begin(), sorted_nodes[j].end(), v)) {
						probe = ids[v];
						break;
					}
				}
				if (probe.d == 0) {
					// All its nodes are on the other: a point inside one of its
					// pieces, which the other cannot have.
					auto &e = odd[loops[i].pieces[0]];
					probe = Reduced(e.p.x + e.q.x, e.p.y + e.q.y, e.p.d + e.q.d);
				}
				int inside = InsideLoop(loops[j].pieces, odd, segments, probe);
				if (inside < 0) return false;
				if (inside) around[i].push_back(j);
			}
		}
		return true;
	};
	if (!build()) return false;
	// Where the pairs closed around empty wedges, pair the other way and
	// build again. Just inside a loop lies the fill when an even number of
	// loops are around it.
	std::vector<idx_t> loop_of(odd.size());
	std::vector<bool> forward(odd.size());  // the loop runs from p to q
	for (idx_t i = 0; i < loops.size(); i++) {
		for (idx_t k = 0; k < loops[i].pieces.size(); k++) {
			loop_of[loops[i].pieces[k]] = i;
			forward[loops[i].pieces[k]] = node_of[loops[i].pieces[k]][0] == loops[i].nodes[k];
		}
	}
	bool repaired = false;
	for (idx_t g = 0; g + 1 < group.size(); g++) {
		if (group[g + 1] - group[g] < 4) continue;
		auto &first = ends[group[g]];
		idx_t loop = loop_of[first.piece];
		bool inside_left = area[loop] > 0;             // of the loop's way
		bool filled_inside = around[loop].size() % 2 == 0;
		bool away = forward[first.piece] == (node_of[first.piece][0] == first.node);  // the loop leaves here
		bool filled_left = (inside_left == filled_inside) == away;
		if (!filled_left) {
			pair_up(g, true);
			repaired = true;
		}
	}
	if (repaired && !build()) return false;
	idx_t m = loops.size();
	std::vector<Geometry> polys;
	std::vector<idx_t> poly_of(m, m);
	for (idx_t i = 0; i < m; i++) {
		if (around[i].size() % 2 != 0) continue;
		poly_of[i] = polys.size();
		if (area[i] > 0) std::reverse(shapes[i].begin(), shapes[i].end());
		Geometry poly;
		poly.kind = POLYGON;
		poly.rings.push_back(std::move(shapes[i]));
		polys.push_back(std::move(poly));
	}
	for (idx_t i = 0; i < m; i++) {
		if (around[i].size() % 2 == 0) continue;
		idx_t parent = m;
		for (auto j : around[i]) {
			if (around[j].size() + 1 == around[i].size() && (parent == m || std::abs(area[j]) < std::abs(area[parent])))
				parent = j;
		}
		if (parent == m || poly_of[parent] == m) return false;
		if (area[i] < 0) std::reverse(shapes[i].begin(), shapes[i].end());
		polys[poly_of[parent]].rings.push_back(std::move(shapes[i]));
	}
	for (auto &poly : polys) out.push_back(std::move(poly));
	return true;
}

}  // namespace vmr_spatial

namespace vmr_spatial {

bool CrossingPixelsOnGrid(const std::vector<std::vector<Point>> &rings, std::vector<Point> &pixels) {
	std::vector<Segment> segments;
	if (!CollectSegments(rings, segments)) return false;
	std::vector<std::pair<int64_t, int64_t>> corners;
	for (auto &s : segments) corners.emplace_back(s.ax, s.ay);
	std::sort(corners.begin(), corners.end());
	// x / d rounded half up: floor((2x + d) / 2d).
	auto round = [](int64_t x, int64_t d) {
		int64_t num = 2 * x + d, den = 2 * d;
		return double(num >= 0 ? num / den : -((-num + den - 1) / den));
	};
	std::vector<std::pair<int64_t, int64_t>> found;
	WorkBytes held;
	ForEachPair(segments, [&](idx_t i, idx_t j) {
		auto &s = segments[i];
		auto &t = segments[j];
		int64_t o1 = s.Orient(t.ax, t.ay), o2 = s.Orient(t.bx, t.by);
		int64_t o3 = t.Orient(s.ax, s.ay), o4 = t.Orient(s.bx, s.by);
		if (o1 == 0 || o2 == 0 || o3 == 0 || o4 == 0 || Sign(o1) == Sign(o2) || Sign(o3) == Sign(o4)) return;
		int64_t den = s.dx() * t.dy() - s.dy() * t.dx();
		int64_t num = (t.ax - s.ax) * t.dy() - (t.ay - s.ay) * t.dx();
		auto n = Reduced(s.ax * den + num * s.dx(), s.ay * den + num * s.dy(), den);
		if (n.d == 1 && std::binary_search(corners.begin(), corners.end(), std::make_pair(n.x, n.y))) return;
		if (found.size() == found.capacity()) held.AddItems<std::pair<int64_t, int64_t>>(found.size() + 1024);
		found.emplace_back(int64_t(round(n.x, n.d)), int64_t(round(n.y, n.d)));
	});
	std::sort(found.begin(), found.end());
	found.erase(std::unique(found.begin(), found.end()), found.end());
	for (auto &f : found) pixels.push_back({double(f.first), double(f.second)});
	return true;
}

}  // namespace vmr_spatial
