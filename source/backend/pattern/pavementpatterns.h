// The pavement pattern: polyform tiles of one to six triangles or squares, or
// one to five hexagons, laid in fixed periodic arrangements of the x-z plane.
// The value is 0 inside a tile and rises to 1 along the tile borders.
#ifndef QEL_BACKEND_PATTERN_PAVEMENTPATTERNS_H
#define QEL_BACKEND_PATTERN_PAVEMENTPATTERNS_H

namespace qel
{

// The parameters of one pavement, as the parser leaves them.
struct PavementParams
{
    int sides;    // 3, 4 or 6
    int tiles;    // cells per tile
    int number;   // arrangement, from 1
    int exterior; // 0 sharp, 1 cut, 2 rounded
    int interior; // 0 square, 1 cut, 2 rounded
    int form;     // special-corner treatment
};

// The raw value in [0, 1] of the pavement at (x, z).
double pavement_value(const PavementParams& params, double x, double z);

// The edge code of the cell (u, v), exposed for tests of the tables.
unsigned triangle_pavement_code(int tiles, int number, int u, int v);
unsigned hexagon_pavement_code(int tiles, int number, int u, int v);
unsigned square_pavement_code(int tiles, int number, int u, int v);

// Locates (x, z) in the triangle grid: the cell (u, v) and the in-cell point
// (px, pz) in the reference triangle (0, 0), (1, 0), (1/2, sqrt(3)/2).
void locate_triangle_cell(double x, double z, int& u, int& v, double& px, double& pz);

} // namespace qel

#endif
