// The tiling pattern: 27 fixed tilings of the x-z plane, periodic and
// Penrose, whose value is lowest in the middle of a tile and rises to the top
// of the tile's class band on its border.
#ifndef QEL_BACKEND_PATTERN_TILINGPATTERNS_H
#define QEL_BACKEND_PATTERN_TILINGPATTERNS_H

namespace qel
{

// The raw value in [0, 1] of tiling `number` at (x, z); numbers outside 2 to
// 27 give tiling 1.
double tiling_value(int number, double x, double z);

// The Penrose routines, exposed for tests: kite and dart (variant off:
// tiling 26, on: tiling 27), and their half-tile subdivisions.
double tiling_penrose(double x, double z, bool variant);
double tiling_penrose_halfkite(double a, double b, int depth, bool variant);
double tiling_penrose_halfdart(double a, double b, int depth, bool variant);

// The pentagon Penrose tiling (25) and its three routines.
double tiling_penrose1(double x, double z);
double tiling_penrose1_pentagon1(double x, double z, int depth);
double tiling_penrose1_pentagon2(double x, double z, int depth, bool flag);
double tiling_penrose1_pentagon3(double x, double z, int depth, bool flag);

} // namespace qel

#endif
