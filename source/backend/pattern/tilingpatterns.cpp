// The tiling pattern. Every tiling yields (k + f) / n for a tile of class k
// in a tiling of n bands, f being the ramp 1 - K d from the middle of the
// tile (d the distance to its nearest edge) to its border; the large tiles
// get the floors or offsets that keep their values inside their bands.
//
// The tilings with a fixed recipe fold the point into one cell with floor and
// comparisons. The others are laid out as a lattice and the regular polygons
// of one lattice cell (TileSet below); the point is found in the nearest
// translates of those polygons. Tilings 19 and 20 take the triangles of the
// triangular lattice, six of which form each hexagon. The Penrose tilings
// shrink the point towards the origin and subdivide their tiles back down to
// it. All data are constants: nothing here allocates or locks.

#include "backend/pattern/tilingpatterns.h"

#include <cmath>

namespace qel
{

namespace
{

constexpr double kR3 = 1.7320508075688772;
constexpr double kSqrt2 = 1.4142135623730951;
constexpr double kPhi = 1.618033988749895;

// v - p floor(v / p): v reduced into [0, p).
inline double Reduce(double v, double p)
{
    return v - p * std::floor(v / p);
}

inline double Max(double a, double b)
{
    return a > b ? a : b;
}

inline double Min(double a, double b)
{
    return a < b ? a : b;
}

inline double Clamp(double v, double lo, double hi)
{
    return v < lo ? lo : (v > hi ? hi : v);
}

// The ramp of a unit square seen from its corner, (a, b) in [0, 1).
inline double UnitSquareRamp(double a, double b)
{
    return Max(2.0 * std::fabs(a - 0.5), 2.0 * std::fabs(b - 0.5));
}

// The ramp of a 1 x 2 domino from its centre, a along the long axis.
inline double DominoRamp(double a, double b)
{
    return Max(2.0 * Max(std::fabs(a) - 0.5, 0.0), 2.0 * std::fabs(b));
}

// ---------------------------------------------------------------------------
// Tilings with a recipe.

double Squares(double x, double z)
{
    const double a = std::fabs(x), b = std::fabs(z);
    return UnitSquareRamp(a - std::floor(a), b - std::floor(b));
}

double Hexagons(double x, double z)
{
    double X = Reduce(x + 0.5, 3.0), Z = Reduce(z, kR3);
    if (Z > kR3 / 2.0)
        Z = kR3 - Z;
    if (X > 1.5)
    {
        X -= 1.5;
        Z = kR3 / 2.0 - Z;
    }
    if (kR3 * X + Z < kR3 / 2.0)
    {
        X = 0.5 - X;
        Z = kR3 / 2.0 - Z;
    }
    if (X > 1.0)
        X = 2.0 - X;
    const double f = Max(1.0 - 2.0 * Z / kR3, 1.0 - (kR3 * X + Z - kR3 / 2.0) / kR3);
    return Clamp(f, 0.0, 1.0);
}

double Triangles(double x, double z)
{
    double X = Reduce(x, 1.0), Z = Reduce(z, kR3);
    double c = 0.0;
    if (Z > kR3 / 2.0)
    {
        c = 1.0;
        Z = kR3 - Z;
    }
    if (X > 0.5)
        X = 1.0 - X;
    // On X = 0 the point lies in the other triangle as well (Z / X is
    // infinite), so the class switches there too.
    if (X == 0.0 || Z / X > kR3)
    {
        Z = kR3 / 2.0 - Z;
        X = 0.5 - X;
        c = 1.0 - c;
    }
    const double f = Max(1.0 - 2.0 * kR3 * Z, 1.0 + kR3 * (Z - kR3 * X));
    return (f + c) / 2.0;
}

// Tiling 4 from its third fold on, shared with tiling 5.
double RhombusTail(double X, double Z)
{
    if (2.0 * Z > kR3 / 2.0)
    {
        Z = kR3 / 2.0 - Z;
        X = 1.5 - X;
    }
    if (X > 0.75)
        X -= 1.0;
    if (X != 0.0 && Z / X > kR3)
    {
        Z = kR3 / 2.0 - Z;
        X = 0.5 - X;
    }
    return Max(1.0 - 4.0 * Z / kR3, 1.0 - 2.0 * std::fabs(kR3 * X - Z) / kR3);
}

double Rhombi(double x, double z)
{
    double X = Reduce(x, 1.0), Z = Reduce(z, kR3);
    if (Z > kR3 / 2.0)
    {
        Z -= kR3 / 2.0;
        X += 0.5;
    }
    return RhombusTail(X, Z);
}

double RhombiThreeWays(double x, double z)
{
    double X = Reduce(x + 0.5, 3.0), Z = Reduce(z, kR3);
    double c = 0.0;
    if (Z > kR3 / 2.0)
    {
        Z = kR3 - Z;
        c = 2.0;
    }
    if (X > 1.5)
    {
        X -= 1.5;
        Z = kR3 / 2.0 - Z;
        c = 2.0 - c;
    }
    if (X < 0.5)
    {
        X = 1.0 - X;
        c = 2.0 - c;
    }
    X -= 0.5;
    if (X == 0.0 || Z / X > kR3)
    {
        const double nx = kR3 / 2.0 * Z + X / 2.0;
        const double nz = Z / 2.0 - kR3 / 2.0 * X;
        X = nx;
        Z = nz;
        c = 1.0;
    }
    return Clamp((c + RhombusTail(X, Z)) / 3.0, 0.0, 1.0);
}

// A cell of a domino block: the class of the tile over it and the tile's
// centre in block coordinates.
struct DominoCell
{
    unsigned char cls; // 0 horizontal, 1 vertical
    double cx, cz;
};

// Evaluates a 4 x 4 block of dominoes, cells indexed [j][i].
double DominoBlock(const DominoCell (&cells)[4][4], double x, double z)
{
    const double X = Reduce(x, 4.0), Z = Reduce(z, 4.0);
    // Held to the block: far from the origin the reduction loses precision.
    const int i = static_cast<int>(Clamp(X, 0.0, 3.0)), j = static_cast<int>(Clamp(Z, 0.0, 3.0));
    const DominoCell& c = cells[j][i];
    const double f = c.cls == 0 ? DominoRamp(X - c.cx, Z - c.cz) : DominoRamp(Z - c.cz, X - c.cx);
    return (f + c.cls) / 2.0;
}

// Herringbone: dominoes leaving a block take their centre outside it.
constexpr DominoCell kHerringbone[4][4] = {
    {{1, 0.5, 1.0}, {0, 2.0, 0.5}, {0, 2.0, 0.5}, {1, 3.5, 0.0}},
    {{1, 0.5, 1.0}, {1, 1.5, 2.0}, {0, 3.0, 1.5}, {0, 3.0, 1.5}},
    {{0, 0.0, 2.5}, {1, 1.5, 2.0}, {1, 2.5, 3.0}, {0, 4.0, 2.5}},
    {{0, 1.0, 3.5}, {0, 1.0, 3.5}, {1, 2.5, 3.0}, {1, 3.5, 4.0}},
};

constexpr DominoCell kBasketweave[4][4] = {
    {{1, 0.5, 1.0}, {1, 1.5, 1.0}, {0, 3.0, 0.5}, {0, 3.0, 0.5}},
    {{1, 0.5, 1.0}, {1, 1.5, 1.0}, {0, 3.0, 1.5}, {0, 3.0, 1.5}},
    {{0, 1.0, 2.5}, {0, 1.0, 2.5}, {1, 2.5, 3.0}, {1, 3.5, 3.0}},
    {{0, 1.0, 3.5}, {0, 1.0, 3.5}, {1, 2.5, 3.0}, {1, 3.5, 3.0}},
};

double OctagonsAndSquares(double x, double z)
{
    constexpr double p = 1.0 + kSqrt2;
    const double a = std::fabs(Reduce(x, p) - p / 2.0), b = std::fabs(Reduce(z, p) - p / 2.0);
    const double t = a + b;
    if (t < 1.0 / kSqrt2)
        return t / kSqrt2;
    const double v = Max((3.0 / kSqrt2 - t) / kSqrt2, 1.0 - Min(a, b));
    return Max(v, 0.500000000001);
}

double ShiftedSquares(double x, double z)
{
    double Z = Reduce(z, 2.0);
    if (Z > 1.0)
    {
        x += 0.5;
        Z -= 1.0;
    }
    return Max(2.0 * std::fabs(x - std::floor(x) - 0.5), 2.0 * std::fabs(Z - 0.5));
}

// The 3 x 3 block of a square ringed by four dominoes, (X, Z) in [0, 3].
double RingedSquareBlock(double X, double Z)
{
    const int i = static_cast<int>(Clamp(X, 0.0, 2.0)), j = static_cast<int>(Clamp(Z, 0.0, 2.0));
    if (i == 1 && j == 1)
        return UnitSquareRamp(X - 1.0, Z - 1.0) / 3.0;
    if ((j == 0 && i >= 1) || (j == 2 && i <= 1))
    {
        const double cx = j == 0 ? 2.0 : 1.0, cz = j + 0.5;
        return (1.0 + DominoRamp(X - cx, Z - cz)) / 3.0;
    }
    const double cx = i + 0.5, cz = i == 0 ? 1.0 : 2.0;
    return (2.0 + DominoRamp(Z - cz, X - cx)) / 3.0;
}

double SquareAndTrapezoids(double x, double z, bool fiveBands)
{
    const double ap = Reduce(x * kSqrt2, 4.0) - 2.0, bp = Reduce(z * kSqrt2, 4.0) - 2.0;
    const double a = std::fabs(ap), b = std::fabs(bp);
    if (a < 1.0 && b < 1.0)
    {
        const double f = Max(2.0 * Max(a - 0.5, 0.0), 2.0 * Max(b - 0.5, 0.0));
        return fiveBands ? (4.000001 + Max(f, 0.0)) / 5.0 : Max(f, 0.0) / 3.0;
    }
    const bool xSide = a >= 1.0 && b < a;
    const double along = xSide ? a : b, other = xSide ? b : a;
    double f = 2.0 * std::fabs(1.5 - along);
    if (other > 0.5)
        f = Max(f, 1.0 - kSqrt2 * std::fabs(a - b));
    if (!fiveBands)
        return ((xSide ? 2.0 : 1.0) + f) / 3.0;
    const double cls = xSide ? (ap < 0.0 ? 1.0 : 0.0) : (bp < 0.0 ? 2.0 : 3.0);
    return (cls + f) / 5.0;
}

// Unit squares at the cells with i - 2 j = 0 (mod 5), the rest in 2 x 2
// squares whose lower left cell has i - 2 j = 3 (mod 5).
double UnitAndDoubleSquares(double x, double z)
{
    const double i = std::floor(x), j = std::floor(z);
    const int r = static_cast<int>(Clamp(Reduce(i - 2.0 * j, 5.0), 0.0, 4.0));
    if (r == 0)
        return UnitSquareRamp(x - i, z - j) / 2.0;
    // The lower left cell lies (di, dj) below and left of this one.
    static constexpr unsigned char kDi[5] = {0, 0, 1, 0, 1};
    static constexpr unsigned char kDj[5] = {0, 1, 1, 0, 0};
    const double cx = i - kDi[r] + 1.0, cz = j - kDj[r] + 1.0;
    const double a = std::fabs(x - cx), b = std::fabs(z - cz);
    const double f = Max(2.0 * Max(a - 0.5, 0.0), 2.0 * Max(b - 0.5, 0.0));
    return f / 2.0 + 0.50000001;
}

// ---------------------------------------------------------------------------
// Tilings of regular polygons of unit edge on a lattice.

// Unit vectors at multiples of 30 degrees, from +x towards +z.
constexpr double kCos30[12] = {1.0,  kR3 / 2,  0.5,  0.0, -0.5, -kR3 / 2,
                               -1.0, -kR3 / 2, -0.5, 0.0, 0.5,  kR3 / 2};
constexpr double kSin30[12] = {0.0, 0.5,  kR3 / 2,  1.0,  kR3 / 2,  0.5,
                               0.0, -0.5, -kR3 / 2, -1.0, -kR3 / 2, -0.5};

// A regular polygon: centre, number of sides, the first edge normal in steps
// of 30 degrees, and its class.
struct Tile
{
    double cx, cz;
    unsigned char sides, start, band;
};

struct TileSet
{
    double ux, uz, vx, vz; // lattice vectors
    const Tile* tiles;
    int count;
};

inline double Inradius(int sides)
{
    switch (sides)
    {
    case 3:
        return kR3 / 6.0;
    case 4:
        return 0.5;
    case 6:
        return kR3 / 2.0;
    default:
        return (2.0 + kR3) / 2.0;
    }
}

inline double Circumradius(int sides)
{
    switch (sides)
    {
    case 3:
        return kR3 / 3.0;
    case 4:
        return kSqrt2 / 2.0;
    case 6:
        return 1.0;
    default:
        return 1.9318516525781366;
    }
}

// The largest projection of (dx, dz) on the tile's edge normals.
inline double MaxProjection(const Tile& t, double dx, double dz)
{
    const int step = 12 / t.sides;
    double m = -1e300;
    for (int k = t.start; k < 12; k += step)
        m = Max(m, dx * kCos30[k] + dz * kSin30[k]);
    return m;
}

struct Located
{
    const Tile* tile;
    double dx, dz; // the point relative to the tile's centre
};

// The tile holding (x, z): of the nearest translates of each tile, the one
// the point lies deepest in. A point on a border (within 1e-9) goes to the
// tile listed first.
Located Locate(const TileSet& set, double x, double z)
{
    Located best{nullptr, 0.0, 0.0};
    double bestS = 1e300;
    const double inv = 1.0 / (set.ux * set.vz - set.uz * set.vx);
    for (int n = 0; n < set.count; ++n)
    {
        const Tile& t = set.tiles[n];
        const double dx = x - t.cx, dz = z - t.cz;
        const double a = std::round((dx * set.vz - dz * set.vx) * inv);
        const double b = std::round((set.ux * dz - set.uz * dx) * inv);
        const double rho = Inradius(t.sides), reach = Circumradius(t.sides) + 1e-9;
        for (int i = -1; i <= 1; ++i)
            for (int j = -1; j <= 1; ++j)
            {
                const double ox = dx - (a + i) * set.ux - (b + j) * set.vx;
                const double oz = dz - (a + i) * set.uz - (b + j) * set.vz;
                if (ox * ox + oz * oz > reach * reach)
                    continue;
                const double s = MaxProjection(t, ox, oz) - rho;
                if (s < bestS - 1e-9)
                {
                    bestS = s;
                    best = {&t, ox, oz};
                    // Clear of every border: no other tile holds the point.
                    if (s < -1e-9)
                        return best;
                }
            }
    }
    return best;
}

// The ramp 1 - K d of a located tile.
inline double Ramp(const Located& at, double K)
{
    return 1.0 - K * (Inradius(at.tile->sides) - MaxProjection(*at.tile, at.dx, at.dz));
}

// Tiling 8. Rows of unit squares at 0 <= z <= 1 (corners on integer x) and
// at 1 + r3/2 <= z <= 2 + r3/2 (corners on half-integer x), the rows between
// filled by triangles; period 1 by 2 + r3. Classes: 0 triangles apex +z
// (normals 30, 150, 270), 1 apex -z (90, 210, 330), 2 squares. K = 2 r3;
// the squares are wider than 2 / K, so their middle is flat.
constexpr Tile kTiles8[] = {
    {0.5, 0.5, 4, 0, 2},
    {0.0, 2.3660254037844384, 4, 0, 2},
    {0.5, 1.288675134594813, 3, 1, 0},
    {0.0, 1.5773502691896257, 3, 3, 1},
    {0.0, 3.1547005383792515, 3, 1, 0},
    {0.5, 3.4433756729740645, 3, 3, 1},
};
constexpr TileSet kSet8{1.0, 0.0, 0.0, 2.0 + kR3, kTiles8, 6};

// Tiling 9. Hexagons (vertices towards +-x) centred at (1/2, r3/2) +
// i (2, 0) + j (1, r3); between three mutually adjacent hexagons a triangle,
// two per hexagon: apex -z at (3/2, 5 r3/6), apex +z at (1/2, 7 r3/6).
// Classes 0 triangles apex +z, 1 apex -z, 2 hexagons; K = 2 r3; period 2 by
// 2 r3. The hexagon is listed first so that its vertices (the origin among
// them) take its top value 1.
constexpr Tile kTiles9[] = {
    {0.5, 0.8660254037844386, 6, 1, 2},
    {1.5, 1.4433756729740645, 3, 3, 1},
    {0.5, 2.0207259421636903, 3, 1, 0},
};
constexpr TileSet kSet9{2.0, 0.0, 1.0, kR3, kTiles9, 3};

// Tilings 16 and 17. Hexagons centred at H = (-1, 0) + i (0, 1 + r3) +
// j ((3 + r3)/2, (1 + r3)/2); a square across each hexagon edge, centred
// (1 + r3)/2 from H towards 30, 90 and 150 degrees (three per hexagon), and a
// triangle at each hexagon vertex, centred 1 + r3/3 from H towards 0 degrees
// (apex -x) and 60 degrees (apex +x). K = 2 r3; period 3 + r3 by 2 + 2 r3.
// Tiling 16: 0 squares, 1 triangles, 2 hexagons. Tiling 17: 0 the square at
// 90 degrees (edges on the axes), 1 at 30 (normals 30, 120), 2 at 150
// (normals 60, 150), 3 triangles apex +x, 4 apex -x, 5 hexagons. Squares come
// first so that the hexagon vertices (the origin) take a square's value.
constexpr Tile kTiles16[] = {
    {-1.0, 1.3660254037844386, 4, 0, 0},
    {0.1830127018922193, 0.6830127018922193, 4, 1, 0},
    {-2.1830127018922193, 0.6830127018922193, 4, 2, 0},
    {0.5773502691896257, 0.0, 3, 0, 1},
    {-0.2113248654051871, 1.3660254037844386, 3, 2, 1},
    {-1.0, 0.0, 6, 1, 2},
};
constexpr Tile kTiles17[] = {
    {-1.0, 1.3660254037844386, 4, 0, 0},
    {0.1830127018922193, 0.6830127018922193, 4, 1, 1},
    {-2.1830127018922193, 0.6830127018922193, 4, 2, 2},
    {0.5773502691896257, 0.0, 3, 0, 4},
    {-0.2113248654051871, 1.3660254037844386, 3, 2, 3},
    {-1.0, 0.0, 6, 1, 5},
};
constexpr TileSet kSet16{0.0, 1.0 + kR3, (3.0 + kR3) / 2.0, (1.0 + kR3) / 2.0, kTiles16, 6};
constexpr TileSet kSet17{0.0, 1.0 + kR3, (3.0 + kR3) / 2.0, (1.0 + kR3) / 2.0, kTiles17, 6};

// Tiling 21. Squares centred at ((2i + 1) s, (2j + 1) s), s = (1 + r3)/4:
// class 4 (normals 60, 150) where i + j is even, class 5 (normals 30, 120)
// where it is odd. Across each edge of a class 4 square lies a triangle,
// centred 1/2 + r3/6 from the square's centre; every triangle touches one
// class 4 square. Across the square's 240-degree edge: apex +x (class 0, the
// one at (r3/6, 0)); 150: apex -z (1); 60: apex -x (2); 330: apex +z (3).
// K = 2 r3; period 1 + r3 by 1 + r3.
constexpr double kS21 = 0.6830127018922193;
constexpr Tile kTiles21[] = {
    {kS21, kS21, 4, 2, 4},
    {3 * kS21, 3 * kS21, 4, 2, 4},
    {3 * kS21, kS21, 4, 1, 5},
    {kS21, 3 * kS21, 4, 1, 5},
    {kS21 + 0.39433756729740643, kS21 + 0.6830127018922193, 3, 0, 2},
    {kS21 - 0.6830127018922193, kS21 + 0.39433756729740643, 3, 3, 1},
    {kS21 - 0.39433756729740643, kS21 - 0.6830127018922193, 3, 2, 0},
    {kS21 + 0.6830127018922193, kS21 - 0.39433756729740643, 3, 1, 3},
    {3 * kS21 + 0.39433756729740643, 3 * kS21 + 0.6830127018922193, 3, 0, 2},
    {3 * kS21 - 0.6830127018922193, 3 * kS21 + 0.39433756729740643, 3, 3, 1},
    {3 * kS21 - 0.39433756729740643, 3 * kS21 - 0.6830127018922193, 3, 2, 0},
    {3 * kS21 + 0.6830127018922193, 3 * kS21 - 0.39433756729740643, 3, 1, 3},
};
constexpr TileSet kSet21{4 * kS21, 0.0, 0.0, 4 * kS21, kTiles21, 12};

// Tiling 22. Dodecagons (normals at multiples of 30 degrees) centred at
// (c, c) + i (2 + r3, 0) + j (c, (3 + 2 r3)/2), c = (2 + r3)/2, touching
// along an edge; between three of them a triangle, two per dodecagon: apex
// -z at (2c, c + (3 + 2 r3)/6), apex +z at (c, c + (3 + 2 r3)/3). Classes 0
// triangles apex +z, 1 apex -z, 2 dodecagons; K = 2 r3 but 3 on the
// dodecagon edges with normals at 0, 180 and 270 degrees; period 2 + r3 by
// 3 + 2 r3.
constexpr Tile kTiles22[] = {
    {1.8660254037844386, 1.8660254037844386, 12, 0, 2},
    {3.732050807568877, 2.9433756729740643, 3, 3, 1},
    {1.8660254037844386, 4.0207259421636903, 3, 1, 0},
};
constexpr TileSet kSet22{2.0 + kR3, 0.0, 1.8660254037844386, 3.232050807568877, kTiles22, 3};

// Tilings 23 and 24. Dodecagons centred at C = ((3 + r3)/2, 1 + r3) +
// i (3 + r3, 0) + j ((3 + r3)/2, (3 + 3 r3)/2); a unit square across each
// dodecagon edge whose normal is a multiple of 60 degrees, centred c + 1/2
// from C (c = (2 + r3)/2): at 0 degrees (edges on the axes), 60 (normals 60,
// 150) and 120 (normals 30, 120); hexagons (vertices towards +-x) in the
// gaps, centred at C + ((3 + r3)/2, (1 + r3)/2) and C + (0, 1 + r3). K = 2;
// period 3 + r3 by 3 + 3 r3. Tiling 23: 0 hexagons, 1 squares, 2
// dodecagons; tiling 24: 0 hexagons, 1 to 3 the squares in the order above,
// 4 dodecagons.
constexpr Tile kTiles23[] = {
    {2.3660254037844384, 2.732050807568877, 12, 0, 2}, {4.732050807568877, 2.732050807568877, 4, 0, 1},
    {3.5490381056766576, 4.781088913245535, 4, 2, 1},  {1.1830127018922192, 4.781088913245535, 4, 1, 1},
    {4.732050807568877, 4.098076211353316, 6, 1, 0},   {2.3660254037844384, 5.464101615137754, 6, 1, 0},
};
constexpr Tile kTiles24[] = {
    {2.3660254037844384, 2.732050807568877, 12, 0, 4}, {4.732050807568877, 2.732050807568877, 4, 0, 1},
    {3.5490381056766576, 4.781088913245535, 4, 2, 2},  {1.1830127018922192, 4.781088913245535, 4, 1, 3},
    {4.732050807568877, 4.098076211353316, 6, 1, 0},   {2.3660254037844384, 5.464101615137754, 6, 1, 0},
};
constexpr TileSet kSet23{3.0 + kR3, 0.0, (3.0 + kR3) / 2.0, (3.0 + 3.0 * kR3) / 2.0, kTiles23, 6};
constexpr TileSet kSet24{3.0 + kR3, 0.0, (3.0 + kR3) / 2.0, (3.0 + 3.0 * kR3) / 2.0, kTiles24, 6};

double LatticeTiling(int number, double x, double z)
{
    constexpr double K = 2.0 * kR3;
    switch (number)
    {
    case 8:
    {
        const Located at = Locate(kSet8, x, z);
        if (at.tile == nullptr)
            return 0.0;
        const double f = Ramp(at, K);
        return at.tile->band == 2 ? (2.0000001 + Max(f, 0.0)) / 3.0 : (at.tile->band + f) / 3.0;
    }
    case 9:
    {
        const Located at = Locate(kSet9, x, z);
        if (at.tile == nullptr)
            return 0.0;
        const double f = Ramp(at, K);
        return at.tile->band == 2 ? (2.0 + Max(f, 0.0000001)) / 3.0 : (at.tile->band + f) / 3.0;
    }
    case 16:
    {
        const Located at = Locate(kSet16, x, z);
        if (at.tile == nullptr)
            return 0.0;
        const double f = Ramp(at, K);
        if (at.tile->band == 0)
            return Max(f, 0.0) / 3.0;
        if (at.tile->band == 2)
            return Max((2.0 + f) / 3.0, 0.6666667);
        return (1.0 + f) / 3.0;
    }
    case 17:
    {
        const Located at = Locate(kSet17, x, z);
        if (at.tile == nullptr)
            return 0.0;
        const double f = Ramp(at, K);
        switch (at.tile->band)
        {
        case 0:
            return Max(f, 0.0) / 6.0;
        case 1:
            return (1.000001 + Max(f, 0.0)) / 6.0;
        case 2:
            return (2.000001 + Max(f, 0.0)) / 6.0;
        case 5:
            return Max((5.0 + f) / 6.0, 0.8333335);
        default:
            return (at.tile->band + f) / 6.0;
        }
    }
    case 21:
    {
        const Located at = Locate(kSet21, x, z);
        if (at.tile == nullptr)
            return 0.0;
        const double f = Ramp(at, K);
        if (at.tile->band == 4)
            return Clamp((4.0 + Max(f, 0.0)) / 6.0, 0.6666668333333333, 0.8333333333333334);
        if (at.tile->band == 5)
            return Clamp((5.0 + Max(f, 0.0)) / 6.0, 0.8333335, 1.0);
        return (at.tile->band + f) / 6.0;
    }
    case 22:
    {
        const Located at = Locate(kSet22, x, z);
        if (at.tile == nullptr)
            return 0.0;
        if (at.tile->band != 2)
            return (at.tile->band + Ramp(at, K)) / 3.0;
        // The nearest edge by ramp: the edges at 0, 180 and 270 degrees
        // ramp with K = 3.
        const double rho = Inradius(12);
        double f = -1e300;
        for (int k = 0; k < 12; ++k)
        {
            const double d = rho - (at.dx * kCos30[k] + at.dz * kSin30[k]);
            f = Max(f, 1.0 - (k == 0 || k == 6 || k == 9 ? 3.0 : K) * d);
        }
        return (2.0000001 + Max(f, 0.0)) / 3.0;
    }
    case 23:
    {
        const Located at = Locate(kSet23, x, z);
        if (at.tile == nullptr)
            return 0.0;
        const double f = Ramp(at, 2.0);
        if (at.tile->band == 0)
            return Max(f, 0.0) / 3.0;
        if (at.tile->band == 2)
            return (2.000001 + Max(f, 0.0)) / 3.0;
        return (1.0 + f) / 3.0;
    }
    default: // 24
    {
        const Located at = Locate(kSet24, x, z);
        if (at.tile == nullptr)
            return 0.0;
        const double f = Ramp(at, 2.0);
        if (at.tile->band == 0)
            return Max(f, 0.0) / 5.0;
        if (at.tile->band == 4)
            return (4.000001 + Max(f, 0.0)) / 5.0;
        return (at.tile->band + f) / 5.0;
    }
    }
}

// Tiling 19. The triangles of unit edge of the triangular lattice
// (i + j/2, j r3/2), except that the six around each lattice point with
// i + 3 (j - 2) = 0 (mod 7) form a hexagon: centres (1, r3) + i (5/2, -r3/2)
// + j (-1/2, 3 r3/2), vertices towards +-x, eight triangles per hexagon.
// Classes 0 triangles apex +z, 1 apex -z, 2 hexagons; K = 2 r3; period 7 by
// 3 r3/2 with each row shifted by -1/2. Tiling 20 is its mirror in x = 1.
double SnubHexagons(double x, double z)
{
    constexpr double K = 2.0 * kR3;
    const double b = z / (kR3 / 2.0), a = x - b / 2.0;
    const double i = std::floor(a), j = std::floor(b);
    if (!std::isfinite(i) || !std::isfinite(j))
        return 0.0;
    const bool up = (a - i) + (b - j) < 1.0;
    // The triangle's vertices in lattice coordinates.
    const double vi[3] = {up ? i : i + 1.0, i, up ? i + 1.0 : i + 1.0};
    const double vj[3] = {j, j + 1.0, up ? j : j + 1.0};
    for (int k = 0; k < 3; ++k)
        if (Reduce(vi[k] + 3.0 * vj[k] - 6.0, 7.0) == 0.0)
        {
            const double dx = x - (vi[k] + vj[k] / 2.0), dz = z - vj[k] * (kR3 / 2.0);
            double m = -1e300;
            for (int n = 1; n < 12; n += 2)
                m = Max(m, dx * kCos30[n] + dz * kSin30[n]);
            const double f = 1.0 - K * (kR3 / 2.0 - m);
            return (2.0 + Max(f, 0.000001)) / 3.0;
        }
    const double cx = (vi[0] + vi[1] + vi[2]) / 3.0 + (vj[0] + vj[1] + vj[2]) / 6.0;
    const double cz = (vj[0] + vj[1] + vj[2]) / 3.0 * (kR3 / 2.0);
    const double dx = x - cx, dz = z - cz;
    double m = -1e300;
    for (int n = up ? 1 : 3; n < 12; n += 4)
        m = Max(m, dx * kCos30[n] + dz * kSin30[n]);
    const double f = 1.0 - K * (kR3 / 6.0 - m);
    return ((up ? 0.0 : 1.0) + f) / 3.0;
}

// ---------------------------------------------------------------------------
// Penrose tilings.

constexpr double kC36 = 0.8090169943749475, kS36 = 0.5877852522924731;
constexpr double kC72 = 0.30901699437494745, kS72 = 0.9510565162951535;

// Rotates (x, |z|) back into the sector of 0 to 36 degrees.
inline void Fold(double& x, double& z)
{
    z = std::fabs(z);
    const double r = std::sqrt(x * x + z * z);
    if (x < kC36 * r)
    {
        const bool wide = x < -kC72 * r;
        const double c = wide ? -kC36 : kC72, s = wide ? kS36 : kS72;
        const double nx = x * c + z * s;
        z = std::fabs(z * c - x * s);
        x = nx;
    }
}

// The deflation depth for a point at scale `scaled`; -1 when the point is
// beyond any useful depth (not finite or absurdly far).
inline int Depth(double scaled, double factor)
{
    const double n = std::ceil(std::log(scaled) * factor);
    if (!(n < 4000.0))
        return -1;
    return n > 0.0 ? static_cast<int>(n) : 0;
}

// The half-kite and half-dart routines call each other only in tail
// position, so both run as one loop over the routine to continue with.
double KiteDart(double a, double b, int depth, bool variant, bool kite)
{
    b = std::fabs(b);
    while (depth > 0)
    {
        --depth;
        if (kite)
        {
            if (b < -0.7265425280053609 * (a - 0.6180339887498949))
            {
                a *= kPhi;
                b = std::fabs(b * kPhi);
                kite = false;
                continue;
            }
            a -= 0.8090169943749475;
            b -= 0.5877852522924731;
            const double na = kPhi * (-kC72 * a - kS72 * b);
            b = std::fabs(kPhi * (kS72 * a - kC72 * b));
            a = na;
        }
        else
        {
            if (b < -3.0776835371752536 * (a - 0.6180339887498949))
            {
                const double na = kPhi * (kS36 * b + kC36 * a);
                b = std::fabs(kPhi * (kC36 * b - kS36 * a));
                a = na;
                kite = true;
                continue;
            }
            const double na = kPhi * (kS36 * b - kC36 * (a - 1.0));
            b = std::fabs(kPhi * (-kC36 * b - kS36 * (a - 1.0)));
            a = na;
        }
    }
    if (kite)
    {
        const double e = a - 0.6180339887498949, g = kC72 * b;
        const double h = std::fabs(g + kS72 * (a - 1.0));
        if (!variant)
            return Min(Max(Max(0.5 - 2.23 * h, 0.0), 0.5 - 2.23 * std::fabs(kS36 * a - kC36 * b)), 0.499999);
        if (b < 3.0776835371752536 * e)
            return Max(Max(1.0 - 2.775 * h, 0.500001), 1.0 - 2.775 * std::fabs(kS72 * e - g));
        return Min(Max(Max(0.5 - 2.775 * std::fabs(kS72 * e - g), 0.0), 0.5 - 2.775 * b), 0.499999);
    }
    const double g = kC36 * b, h = std::fabs(g + kS36 * (a - 1.0)), e = kS36 * a;
    if (!variant)
        return Max(Max(1.0 - 2.23 * h, 0.500001), 1.0 - 2.23 * b);
    return Min(Max(Max(0.5 - 2.775 * h, 0.0), 0.5 - 2.775 * std::fabs(e - g)), 0.499999);
}

// The three pentagon routines, likewise one loop: `routine` is the one to
// continue with (1 to 3).
double Pentagons(double x, double z, int depth, int routine, bool flag)
{
    constexpr double p = 0.6881909602355868, q = 0.85065080835204, s = 0.42532540417602;
    constexpr double t54 = 1.3763819204711736, w = 3.4300886375619166, e = 0.5716814395936528;
    constexpr double phi2 = kPhi * kPhi;
    for (;;)
    {
        z = std::fabs(z);
        if (routine == 1)
        {
            Fold(x, z);
            if (depth <= 0)
                return Min(Max((1.0 - w * std::fabs(x - p)) / 6.0, 0.0), 0.16666566666666666);
            if (z < t54 * (x - p) + 0.5)
            {
                x = (x - q) * kPhi;
                z *= kPhi;
                depth -= 1;
                routine = 2;
                flag = false;
                continue;
            }
            const double d = kS36 * z + kC36 * x, h = std::fabs(kPhi * (kC36 * z - kS36 * x));
            if (depth <= 1)
                return Min(Max(0.6666666666666666 - e * std::fabs(kS72 * h + 0.5 * d - s), 0.500001),
                           0.6666656666666666);
            depth -= 2;
            if (kPhi * d >= s)
            {
                x = -kPhi * (kPhi * d - q);
                z = kPhi * h;
                routine = 3;
                flag = true;
                continue;
            }
            x = phi2 * d;
            z = kPhi * h;
            continue;
        }
        if (routine == 2)
        {
            if (depth <= 0)
            {
                Fold(x, z);
                return Min(Max((2.0 - w * std::fabs(x - p)) / 6.0, 0.16666766666666666), 0.33333233333333334);
            }
            double u;
            if (!flag)
            {
                if (z >= 0.32491969623290634 * (x + 0.8506508083520399))
                {
                    const double nx = kPhi * (-0.2628655560595668 - (kS36 * z + kC36 * x));
                    z = kPhi * (kC36 * z - kS36 * x - 0.8090169943749473);
                    x = nx;
                    depth -= 1;
                    routine = 3;
                    continue;
                }
                if (depth > 1)
                {
                    x = phi2 * (x + 0.5257311121191335);
                    z *= phi2;
                    depth -= 2;
                    routine = 3;
                    flag = true;
                    continue;
                }
                u = (x + 0.5257311121191335) / 2.0;
            }
            else
            {
                const double wx = x - 0.32491969623290634;
                if (z < t54 * wx)
                {
                    x = (x - 0.8506508083520399) * kPhi;
                    z *= kPhi;
                    depth -= 1;
                    routine = 1;
                    continue;
                }
                if (z >= -0.32491969623290634 * wx)
                {
                    const double nx = kPhi * (-kC72 * x - kS72 * z + 0.5257311121191336);
                    z = kPhi * (kS72 * x - kC72 * z);
                    x = nx;
                    depth -= 1;
                    continue;
                }
                if (depth > 1)
                {
                    x = -phi2 * x;
                    z *= phi2;
                    depth -= 2;
                    routine = 1;
                    continue;
                }
                u = -x / 2.0;
            }
            return Min(
                Max(1.0 - e * std::fabs(u + 0.16245984811645317 - kS72 * kPhi * z), 0.8333343333333334),
                0.999999);
        }
        // routine 3
        if (depth <= 0)
        {
            Fold(x, z);
            return Min(Max((3.0 - w * std::fabs(x - p)) / 6.0, 0.3333343333333333), 0.499999);
        }
        if (flag && x > 0.10040570794311365)
        {
            x = (x - 0.5257311121191337) * -kPhi;
            z *= kPhi;
            depth -= 1;
            routine = 2;
            continue;
        }
        if (!flag && x < -0.2628655560595668)
        {
            const double nx = kPhi * (kS36 * z - kC36 * x - 0.8506508083520399);
            z = kPhi * (-kC36 * z - kS36 * x);
            x = nx;
            depth -= 1;
            routine = 2;
            continue;
        }
        if (!flag && z > -t54 * (x - 0.32491969623290634))
        {
            const double nx = kPhi * (kS36 * z - kC36 * x - 0.2628655560595668);
            z = kPhi * (kC36 * z + kS36 * x - 0.8090169943749473);
            x = nx;
            depth -= 1;
            continue;
        }
        const double A = kPhi * x, m = kPhi * z;
        if (depth <= 1)
        {
            double D = -A, mf = m;
            Fold(D, mf);
            const double E =
                Max(0.8333333333333334 - e * std::fabs(kS72 * mf + kC72 * (D - 1.3763819204711736)),
                    0.6666676666666667);
            const double F = 0.8333333333333334 - e * std::fabs(A - 0.1624598481164532);
            return Min(Max(E, F), 0.8333323333333333);
        }
        depth -= 2;
        if (flag && A > -0.42532540417602005)
        {
            x = -kPhi * A;
            z = kPhi * m;
            routine = 1;
            continue;
        }
        if (flag)
        {
            x = kPhi * (A + 0.8506508083520399);
            z = kPhi * m;
        }
        else
        {
            const double nx = kPhi * (-kS72 * m + 0.5 * x + 0.8506508083520399);
            z = kPhi * (kC72 * m + 1.5388417685876268 * x);
            x = nx;
        }
        flag = true;
    }
}

} // namespace

double tiling_penrose_halfkite(double a, double b, int depth, bool variant)
{
    return KiteDart(a, b, depth, variant, true);
}

double tiling_penrose_halfdart(double a, double b, int depth, bool variant)
{
    return KiteDart(a, b, depth, variant, false);
}

double tiling_penrose(double x, double z, bool variant)
{
    const double r = std::sqrt(x * x + z * z);
    if (r <= 1e-10)
        return 1.0;
    if (!std::isfinite(r))
        return 0.0;
    Fold(x, z);
    if (variant)
    {
        x *= 0.6180339887498949;
        z *= 0.6180339887498949;
    }
    const int n = Depth(1.0514622242382672 * std::fabs(kC72 * z + kS72 * x), 1.0390434606175136);
    if (n < 0)
        return 0.0;
    const double g = std::pow(0.38196601125010515, n);
    if (n % 2 == 1)
    {
        const double nx = g * (kS36 * z + kC36 * x);
        z = std::fabs(g * (kC36 * z - kS36 * x));
        x = nx;
    }
    else
    {
        x *= g;
        z *= g;
    }
    return KiteDart(x, z, 2 * n, variant, true);
}

double tiling_penrose1_pentagon1(double x, double z, int depth)
{
    return Pentagons(x, z, depth, 1, false);
}

double tiling_penrose1_pentagon2(double x, double z, int depth, bool flag)
{
    return Pentagons(x, z, depth, 2, flag);
}

double tiling_penrose1_pentagon3(double x, double z, int depth, bool flag)
{
    return Pentagons(x, z, depth, 3, flag);
}

double tiling_penrose1(double x, double z)
{
    const double r = std::sqrt(x * x + z * z);
    if (r <= 1e-10)
        return 1.0;
    if (!std::isfinite(r))
        return 0.0;
    Fold(x, z);
    const int n = Depth(1.4530850560107218 * x, 0.5195217303087568);
    if (n < 0)
        return 0.0;
    const double g = std::pow(0.14589803375031546, n);
    return Pentagons(g * x, g * z, 4 * n, 1, false);
}

namespace
{

double TilingValue(int number, double x, double z)
{
    if (!std::isfinite(x) || !std::isfinite(z))
        return 0.0;
    switch (number)
    {
    case 2:
        return Hexagons(x, z);
    case 3:
        return Triangles(x, z);
    case 4:
        return Rhombi(x, z);
    case 5:
        return RhombiThreeWays(x, z);
    case 6:
        return DominoBlock(kHerringbone, x, z);
    case 7:
        return OctagonsAndSquares(x, z);
    case 8:
    case 9:
    case 16:
    case 17:
    case 21:
    case 22:
    case 23:
    case 24:
        return LatticeTiling(number, x, z);
    case 10:
        return ShiftedSquares(x, z);
    case 11:
        return RingedSquareBlock(Reduce(x, 3.0), Reduce(z, 3.0));
    case 12:
        return RingedSquareBlock(std::fabs(Reduce(x, 6.0) - 3.0), std::fabs(Reduce(z, 6.0) - 3.0));
    case 13:
        return SquareAndTrapezoids(x, z, false);
    case 14:
        return SquareAndTrapezoids(x, z, true);
    case 15:
        return UnitAndDoubleSquares(x, z);
    case 18:
        return DominoBlock(kBasketweave, x, z);
    case 19:
        return SnubHexagons(x, z);
    case 20:
        return SnubHexagons(2.0 - x, z);
    case 25:
        return tiling_penrose1(x, z);
    case 26:
        return tiling_penrose(x, z, false);
    case 27:
        return tiling_penrose(x, z, true);
    default:
        return Squares(x, z);
    }
}

} // namespace

// The offsets that keep the large tiles inside their top band would lift
// their borders just above 1: the value is held to [0, 1].
double tiling_value(int number, double x, double z)
{
    return Clamp(TilingValue(number, x, z), 0.0, 1.0);
}

} // namespace qel
