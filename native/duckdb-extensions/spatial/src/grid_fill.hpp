// The even-odd fill of rings on the integer grid, in exact arithmetic: used
// by ST_AsMVTGeom (mvt_geometry.cpp) for polygons whose rings cross.
#pragma once

#include "spatial.hpp"

#include <vector>

namespace vmr_spatial {

// The area covered by an odd number of `rings` (closed, every corner a whole
// unit), as polygons: all edges are split where they cross, touch or overlap
// (crossings at their exact rational points, stored as the nearest doubles),
// the pieces lying under an even number of edges cancel, the rest are joined
// into loops that never cross and meet only at corners, and the loops nest:
// those inside an even number of others are exteriors (clockwise with y up),
// the rest holes (counter-clockwise) of the loop just around them. Every
// corner where edges meet is kept, on straight runs too. Appends one POLYGON
// per exterior to `out`; false, with `out` unchanged, for input it does not
// handle exactly (a corner off the grid or beyond 2^15 units).
bool FillEvenOddOnGrid(const std::vector<std::vector<Point>> &rings, std::vector<Geometry> &out);

// The grid points nearest (halves up) to where edges of `rings` (closed,
// every corner a whole unit) cross other than at a corner of any ring,
// sorted by x, then y, each once, appended to `pixels`; false, with `pixels`
// unchanged, for a corner off the grid or beyond 2^15 units.
bool CrossingPixelsOnGrid(const std::vector<std::vector<Point>> &rings, std::vector<Point> &pixels);

}  // namespace vmr_spatial
