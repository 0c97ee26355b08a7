/*
 * Ray-traces text as one extruded glyph per character and lays the characters out. ProcessNewTTF
 * loads the font, makes a TrueType object for each character, places it with metrics, kerning and
 * a running pen, and adds it to the given CSG. For a ray, All_Intersections moves it into object
 * space and GlyphIntersect looks for hits on the two flat caps and then on the side walls. Caps
 * and the Inside test share an even-odd crossing count over the outline, and the walls walk the
 * same line and quadratic segments. Glyph and Depth must be set before the bounding box is
 * computed from them.
 */
#include "backend/shape/textobject.h"

#include <cmath>
#include <cstdint>
#include <memory>

#include "backend/bounding/bbox.h"
#include "backend/math/matrices.h"
#include "backend/scene/objectops.h"
#include "backend/scene/threaddata.h"
#include "backend/shape/csg.h"
#include "backend/shape/shapehelpers.h"
#include "backend/shape/truetype.h"
#include "backend/support/statistics.h"
#include "base/errors.h"
#include "base/fileinputoutput.h"

namespace qel
{

namespace
{

// Direction components below this count as zero.
constexpr double kLevel = 1e-10;
// Hits at ray parameters up to this are dropped.
constexpr double kMinDepth = 1e-6;
// Quadratic coefficients below this count as zero; discriminants below
// kNoRoot give no root.
constexpr double kTinyCoefficient = 1e-20;
constexpr double kNoRoot = 1e-10;
// Curve parameters this close to a segment's ends are at them.
constexpr double kStartParameter = 1e-10;
constexpr double kEndParameter = 0.9999999999;

struct Point2
{
    double x, y;
};

inline Point2 PointOf(const Glyph_Contour& c, int i)
{
    return {c.X[i], c.Y[i]};
}

inline Point2 Midpoint(const Point2& a, const Point2& b)
{
    return {0.5 * (a.x + b.x), 0.5 * (a.y + b.y)};
}

// Bit 0 of a TrueType point flag marks a point on the curve; without it the point is the control
// point of a quadratic.
inline bool OnCurve(const Glyph_Contour& c, int i)
{
    return (c.Point_Flags[i] & 0x1) != 0;
}

// Walks the closed contour as straight segments line(S, Q) and quadratic
// segments quad(S, C, E). The walk starts at an on-curve point: the first
// one, or, when every point is a control point, the midpoint of the last and
// the first, so that a contour whose point 0 is off-curve keeps its shape.
// Straight segments of zero length are left out. Allocates nothing.
template <typename Line, typename Quad> void ForEachSegment(const Glyph_Contour& c, Line line, Quad quad)
{
    const int n = c.Point_Count;
    if (n < 1)
        return;
    int first = -1;
    for (int i = 0; i < n; ++i)
        if (OnCurve(c, i))
        {
            first = i;
            break;
        }

    Point2 S;
    int start;
    if (first >= 0)
    {
        S = PointOf(c, first);
        start = first + 1;
    }
    else
    {
        S = Midpoint(PointOf(c, n - 1), PointOf(c, 0));
        start = 0;
    }
    // n steps close the contour: the last reaches the starting point again.
    for (int step = 0; step < n; ++step)
    {
        const int j = (start + step) % n;
        const Point2 P = PointOf(c, j);
        if (OnCurve(c, j))
        {
            // A quadratic that ends at an on-curve point copies that point into S, and the next
            // step visits it again. The exact comparison then finds equal coordinates, so no empty
            // line is emitted.
            if (P.x != S.x || P.y != S.y)
                line(S, P);
            S = P;
        }
        else
        {
            const int k = (j + 1) % n;
            const Point2 next = PointOf(c, k);
            // Two control points in a row imply an on-curve point halfway between them: (2,0)
            // followed by (6,4) ends the segment at (4,2), which is also where the next one
            // starts.
            const Point2 E = OnCurve(c, k) ? next : Midpoint(P, next);
            quad(S, P, E);
            S = E;
        }
    }
}

// Emits the segments of every contour in turn. The callbacks are passed by value for each contour,
// so anything they accumulate must be captured by reference. A null glyph or contour array emits
// nothing, which makes the glyph empty for the callers.
template <typename Line, typename Quad>
void ForEachGlyphSegment(const GlyphStruct* glyph, Line line, Quad quad)
{
    if (glyph == nullptr || glyph->Contours == nullptr)
        return;
    for (int i = 0; i < glyph->numberOfContours; ++i)
        ForEachSegment(glyph->Contours[i], line, quad);
}

// The crossing of the half-line from (x, y) towards +x with a straight
// segment; a segment through the line's height counts at its lower end only.
inline int LineCrossings(const Point2& S, const Point2& Q, double x, double y)
{
    // An end exactly at height y counts as above it. With y = 1, a segment from height 0 to 1
    // passes on and one from 1 to 2 is dropped, so an outline passing through their shared corner
    // is counted once.
    if (S.y == Q.y || (S.y < y && Q.y < y) || (S.y >= y && Q.y >= y))
        return 0;
    if (x < S.x && x < Q.x)
        return 1;
    // Here x lies left of just one end, so the ends differ in x, and the test above ensured they
    // differ in y. Neither division below can therefore be by zero.
    if (x < S.x || x < Q.x)
    {
        const double k = (Q.y - S.y) / (Q.x - S.x);
        const double X = Q.x + (y - Q.y) / k;
        return x - X < 1e-10 ? 1 : 0;
    }
    return 0;
}

// The crossings of the half-line with a quadratic segment. A parameter at
// an end where the curve only touches the line, or where the neighbouring
// segment counts it, is dropped.
inline int QuadCrossings(const Point2& S, const Point2& C, const Point2& E, double x, double y)
{
    // Bezier curves stay within the hull of their points, so a segment with all three points
    // strictly on one side of the height cannot meet it.
    if ((S.y < y && C.y < y && E.y < y) || (S.y > y && C.y > y && E.y > y))
        return 0;
    const double a = S.y - 2.0 * C.y + E.y;
    const double b = 2.0 * (C.y - S.y);
    double roots[2];
    const int count = TrueType::solve_quad(a, b, S.y - y, roots, 0.0, 1.0);
    int crossings = 0;
    for (int i = 0; i < count; ++i)
    {
        const double s = roots[i];
        // With S.y = 5, C.y = 8 and y = 5 the root at 0 is dropped, while a root at 1 with E.y = 5
        // is kept. Where two such curves join at that height, the crossing is counted on the one
        // that ends there.
        if (s <= kStartParameter && ((S.y >= y && C.y > y) || (S.y <= y && C.y < y)))
            continue;
        if (s >= kEndParameter && ((C.y > y && E.y > y) || (C.y < y && E.y < y)))
            continue;
        const double cx = S.x + 2.0 * s * (C.x - S.x) + s * s * (S.x - 2.0 * C.x + E.x);
        if (cx > x)
            ++crossings;
    }
    return crossings;
}

} // namespace

TrueType::TrueType() : ObjectBase(0), Glyph(nullptr), Depth(1.0)
{
    // The object owns this transform, and the box is the unit cube until a glyph is set and the
    // box recomputed.
    objectTransform = Create_Transform();
    Make_BBox(bbox, 0.0, 0.0, 0.0, 1.0, 1.0, 1.0);
}

TrueType::~TrueType()
{
    // Only the transform is released; the glyph is used by this object but not freed by it.
    Destroy_Transform(objectTransform);
}

ObjectBase* TrueType::Copy()
{
    TrueType* copy = new TrueType(*this);
    // The copy needs a transform of its own, because each destructor destroys the one its object
    // holds.
    copy->objectTransform = Copy_Transform(objectTransform);
    return copy;
}

// Solves a s^2 + b s + c = 0, stores the roots within lower..upper, ends included, and returns
// their count. The roots are not sorted: a = 1, b = -1.5, c = 0.5 gives a discriminant of 0.25 and
// stores 1 and then 0.5. With both a and b near zero it returns 0, whatever c is.
int TrueType::solve_quad(double a, double b, double c, double roots[2], double lower, double upper)
{
    int count = 0;
    if (std::fabs(a) >= kTinyCoefficient)
    {
        const double disc = b * b - 4.0 * a * c;
        // The negated test also rejects a NaN discriminant. A near-tangent line is treated as a
        // miss, so a double root is not reported twice.
        if (!(disc >= kNoRoot))
            return 0;
        const double root = std::sqrt(disc);
        const double s1 = (root - b) / (2.0 * a);
        const double s2 = (-b - root) / (2.0 * a);
        if (s1 >= lower && s1 <= upper)
            roots[count++] = s1;
        if (s2 >= lower && s2 <= upper)
            roots[count++] = s2;
    }
    else if (std::fabs(b) >= kTinyCoefficient)
    {
        const double s = c / -b;
        if (s >= lower && s <= upper)
            roots[count++] = s;
    }
    return count;
}

bool TrueType::Inside_Glyph(double x, double y, const GlyphStruct* glyph)
{
    int crossings = 0;
    ForEachGlyphSegment(
        glyph, [&](const Point2& S, const Point2& Q) { crossings += LineCrossings(S, Q, x, y); },
        [&](const Point2& S, const Point2& C, const Point2& E)
        { crossings += QuadCrossings(S, C, E, x, y); });
    // An odd count means inside, whatever direction the contours run in. In a ring-shaped letter a
    // point in the stroke may see one crossing and a point in the hole two, which leaves the hole
    // empty.
    return (crossings & 1) != 0;
}

void TrueType::GetZeroOneHits(const GlyphStruct* glyph, const Vector3d& P, const Vector3d& D, double depth,
                              double* t0, double* t1)
{
    *t0 = -1.0;
    *t1 = -1.0;
    if (std::fabs(D[2]) < kLevel)
        return;
    const double a = -P[2] / D[2];
    if (Inside_Glyph(P[0] + a * D[0], P[1] + a * D[1], glyph))
        *t0 = a;
    const double b = (depth - P[2]) / D[2];
    if (Inside_Glyph(P[0] + b * D[0], P[1] + b * D[1], glyph))
        *t1 = b;
}

// Pushes every accepted hit, caps first and then walls in outline order, so the hits do not arrive
// sorted by depth. P and D are the ray in object space; t is used unchanged on the world ray, so D
// must keep the length the transform gave it.
bool TrueType::GlyphIntersect(const Vector3d& P, const Vector3d& D, const GlyphStruct* glyph, double depth,
                              const Ray& ray, IntersectionStack& stack, SceneThreadData* thread)
{
    bool found = false;
    // Pushes the hit at ray parameter t with the object-space normal n,
    // unless clipping leaves its point out.
    const auto push = [&](double t, const Vector3d& n)
    {
        const Vector3d point = ray.origin + ray.direction * t;
        if (!clippedBy.empty() && !Point_In_Clip(point.data(), clippedBy, thread))
            return;
        Vector3d normal;
        ToWorldNormal(normal, n, objectTransform);
        normal.normalize();
        stack.push(Intersection(t, point, normal, this));
        found = true;
    };

    double t0, t1;
    GetZeroOneHits(glyph, P, D, depth, &t0, &t1);
    if (t0 > kMinDepth)
        push(t0, Vector3d(0.0, 0.0, -1.0));
    if (t1 > kMinDepth)
        push(t1, Vector3d(0.0, 0.0, 1.0));

    // The wall code divides by D[0] or D[1], and this picks one that is not near zero. If both
    // are, the ray runs along the extrusion and can only meet the caps.
    const bool fromX = std::fabs(D[0]) >= kLevel;
    if (!fromX && std::fabs(D[1]) < kLevel)
        return found;

    // A side hit at ray parameter t counts within the extrusion.
    const auto side = [&](double t, const Vector3d& n)
    {
        const double z = P[2] + t * D[2];
        if (z >= 0.0 && z <= depth && t > kMinDepth)
            push(t, n);
    };

    ForEachGlyphSegment(
        glyph,
        [&](const Point2& S, const Point2& Q)
        {
            const double F = Q.x - S.x;
            const double G = Q.y - S.y;
            // H is the cross product of ray and segment in the x-y plane, near zero when they are
            // parallel. For S = (2,0), Q = (2,4), P = (0,1), D = (1,0), H is 4, s is 0.25 and t is
            // 2.
            const double H = G * D[0] - F * D[1];
            if (std::fabs(H) < kLevel)
                return;
            const double s = ((S.x - P[0]) * D[1] + (P[1] - S.y) * D[0]) / H;
            if (!(s >= 0.0 && s <= 1.0))
                return;
            const double t = fromX ? (S.x + s * F - P[0]) / D[0] : (S.y + s * G - P[1]) / D[1];
            // This is perpendicular to the segment direction (F, G). Its length does not matter,
            // since push normalizes it.
            side(t, Vector3d(G, -F, 0.0));
        },
        [&](const Point2& S, const Point2& C, const Point2& E)
        {
            const double Fp = 2.0 * (C.x - S.x);
            const double Gp = 2.0 * (C.y - S.y);
            const double J = S.x - 2.0 * C.x + E.x;
            const double I = S.y - 2.0 * C.y + E.y;
            // The curve is S + (Fp, Gp) s + (J, I) s^2; requiring its offset from P to be parallel
            // to D leaves K s^2 + L s + M = 0. For S = (0,0), C = (1,2), E = (2,0), P = (-1,0.75),
            // D = (1,0) the coefficients are 4, -4 and 0.75, so s is 0.75 and 0.25, and t is 2.5
            // and 1.5.
            const double K = D[1] * J - D[0] * I;
            const double L = D[1] * Fp - D[0] * Gp;
            const double M = D[1] * (S.x - P[0]) - D[0] * (S.y - P[1]);
            double roots[2];
            const int count = solve_quad(K, L, M, roots, 0.0, 1.0);
            for (int i = 0; i < count; ++i)
            {
                const double s = roots[i];
                const double t = fromX ? (Fp * s + J * s * s + S.x - P[0]) / D[0]
                                       : (Gp * s + I * s * s + S.y - P[1]) / D[1];
                // The curve's tangent at s is (2Js + Fp, 2Is + Gp), turned here by a right angle.
                side(t, Vector3d(2.0 * I * s + Gp, -(2.0 * J * s + Fp), 0.0));
            }
        });
    return found;
}

bool TrueType::All_Intersections(const Ray& ray, IntersectionStack& stack, SceneThreadData* thread)
{
    RenderStatistics& stats = thread->Stats();
    ++stats[TrueType_Tests];
    Vector3d P, D;
    ToObjectPoint(P, ray.origin, objectTransform);
    ToObjectDirection(D, ray.direction, objectTransform);
    if (!GlyphIntersect(P, D, Glyph, Depth, ray, stack, thread))
        return false;
    ++stats[TrueType_Tests_Succeeded];
    return true;
}

bool TrueType::Inside(const double point[3], SceneThreadData*) const
{
    Vector3d Q;
    ToObjectPoint(Q, Vector3d(point[0], point[1], point[2]), objectTransform);
    // Both caps belong to the solid. The outline is compared with object-space x and y without
    // scaling.
    const bool inside = Q[2] >= 0.0 && Q[2] <= Depth && Inside_Glyph(Q[0], Q[1], Glyph);
    return (Flags & FLAG_INVERTED) != 0 ? !inside : inside;
}

void TrueType::Normal(double result[3], Intersection* hit, SceneThreadData*) const
{
    // The world-space unit normal was stored with the hit, when the segment and its parameter were
    // still known.
    result[0] = hit->normal[0];
    result[1] = hit->normal[1];
    result[2] = hit->normal[2];
}

void TrueType::Transform(const Transform_Struct* transform)
{
    if (objectTransform == nullptr)
        objectTransform = Create_Transform();
    // The box is derived from the transform, so it has to be recomputed after composing.
    Compose_Transforms(objectTransform, transform);
    Compute_BBox();
}

void TrueType::Invert()
{
    // Only Inside reads the flag in this code; the hits and their normals stay the same.
    Flags ^= FLAG_INVERTED;
}

void TrueType::Compute_BBox()
{
    if (Glyph == nullptr)
        Make_BBox(bbox, 0.0, 0.0, 0.0, 1.0, 1.0, 1.0);
    else
    {
        // The glyph's extents are in font units, so 1000 units per em turn xMin = 50 and xMax =
        // 550 into a start of 0.05 and a width of 0.5. A zero em size gives a factor of 0 instead
        // of a division by zero.
        const double g = Glyph->Units_Per_Em != 0 ? 1.0 / Glyph->Units_Per_Em : 0.0;
        // The box starts 1e-6 below z = 0 and, being Depth + 2e-6 deep, ends 1e-6 above Depth, so
        // neither cap lies on its boundary.
        Make_BBox(bbox, Glyph->xMin * g, Glyph->yMin * g, -1e-6, (Glyph->xMax - Glyph->xMin) * g,
                  (Glyph->yMax - Glyph->yMin) * g, Depth + 2e-6);
    }
    Recompute_BBox(&bbox, objectTransform);
}

// ---- Layout ----

namespace
{

// The kerning of the glyph pair (previous glyph index, current glyph) in
// 16-bit signed font units along the line (kx) and across it (ky).
void KernPair(const FontFileInfo* font, std::uint16_t previous, std::uint16_t current, std::int16_t& kx,
              std::int16_t& ky)
{
    kx = 0;
    ky = 0;
    // Unless a table of minimum values says otherwise, kerning may move a glyph back by at most
    // one em.
    std::int16_t mx = static_cast<std::int16_t>(-static_cast<int>(font->unitsPerEm));
    std::int16_t my = mx;
    if (font->Kern_Subtables != nullptr)
    {
        for (int i = 0; i < font->Kern_Subtable_Count; ++i)
        {
            const Kern_Subtable& table = font->Kern_Subtables[i];
            // The coverage bits of a kern table are 0x1 horizontal, 0x2 minimum values, 0x4 across
            // the line and 0x8 replace the sum so far. Tables that are not horizontal are skipped.
            if ((table.Coverage & 0x1) == 0 || table.Pair_Count == 0 || table.Pairs == nullptr)
                continue;
            for (int j = 0; j < table.Pair_Count; ++j)
            {
                const Kern_Pair& pair = table.Pairs[j];
                // Stopping here relies on the pairs being sorted by their left glyph.
                if (pair.Left > previous)
                    break;
                if (pair.Left != previous || pair.Right != current)
                    continue;
                const std::int16_t v = pair.Value;
                if ((table.Coverage & 0x2) != 0)
                {
                    if ((table.Coverage & 0x4) != 0)
                        my = v;
                    else
                        mx = v;
                }
                else if ((table.Coverage & 0x4) != 0)
                {
                    // In a table for movement across the line this value resets the shift gathered
                    // so far.
                    if (v == INT16_MIN)
                        ky = 0;
                    else
                        ky = (table.Coverage & 0x8) != 0 ? v : static_cast<std::int16_t>(ky + v);
                }
                else
                    kx = (table.Coverage & 0x8) != 0 ? v : static_cast<std::int16_t>(kx + v);
                break;
            }
        }
    }
    // The minimum applies to the finished sum, wherever its table stood: values of -50 and -30
    // with a minimum of -60 give -60.
    if (kx < mx)
        kx = mx;
    if (ky < my)
        ky = my;
}

// Closes the font's stream when the layout ends, however it ends.
struct CloseFontStream
{
    FontFileInfo* font;
    ~CloseFontStream()
    {
        delete font->Stream;
        // The font record outlives this guard, so the pointer is cleared to keep it from dangling.
        font->Stream = nullptr;
    }
};

[[noreturn]] void DamagedFont()
{
    throw qel_base::Exception("ProcessNewTTF", __FILE__, __LINE__, qel_base::CannotAccessFileData,
                              "Cannot read TrueType font file.");
}

} // namespace

void TrueType::ProcessNewTTF(CSG* csg, const char* fileName, int fontNumber, const qel_base::UCS2* text,
                             double depth, const double offset[3], Parser* parser,
                             const std::shared_ptr<SceneData>& sceneData)
{
    FontFileInfo* font = ProcessFontFile(fileName, fontNumber, parser, sceneData);
    const CloseFontStream closer{font};
    // Glyph coordinates are divided by unitsPerEm: a font without one holds
    // no usable outline.
    if (font->unitsPerEm == 0)
        DamagedFont();
    const double g = 1.0 / font->unitsPerEm;

    double pen[3] = {0.0, 0.0, 0.0};
    std::uint16_t previous = 0;
    for (const qel_base::UCS2* c = text; c != nullptr && *c != 0; ++c)
    {
        // Until the CSG has the object, this pointer owns it, so an exception while reading the
        // glyph or its metrics frees it.
        std::unique_ptr<TrueType> object(new TrueType());
        object->Depth = depth;
        std::uint16_t index = 0;
        const GlyphStruct* glyph = ProcessCharacter(font, *c, &index);
        object->Glyph = glyph;

        // Metrics are read only inside the horizontal metrics table.
        if (font->Hmtx == nullptr || glyph->Metrics_Index >= font->numGlyphs)
            DamagedFont();
        const Hmtx_Entry& metrics = font->Hmtx[glyph->Metrics_Index];
        const double advance = metrics.advanceWidth;
        const double bearing = metrics.lsb;

        double move[3];
        if (c == text)
        {
            // The first character's left edge is put at x = 0, so its bearing is also taken off
            // the pen. With 1000 units per em, xMin and bearing 50 and advance 600, it moves by
            // -0.05 and the pen goes to 0.55.
            move[0] = -glyph->xMin * g;
            move[1] = 0.0;
            move[2] = 0.0;
            pen[0] = (advance - bearing) * g;
        }
        else
        {
            std::int16_t kx, ky;
            KernPair(font, previous, glyph->Metrics_Index, kx, ky);
            // Continuing from a pen of 0.55, a glyph with bearing and xMin 40, advance 500 and
            // kerning -20 moves to 0.53, and the pen goes to 1.03. The shift ky applies to this
            // glyph alone and is not added to the pen.
            move[0] = (bearing + kx - glyph->xMin) * g + pen[0];
            move[1] = ky * g + pen[1];
            move[2] = pen[2];
            pen[0] += (advance + kx) * g;
        }
        for (int k = 0; k < 3; ++k)
            pen[k] += offset[k];

        Transform_Struct translation;
        Compute_Translation_Transform(&translation, Vector3d(move[0], move[1], move[2]));
        object->Translate(move, &translation);

        // The CSG takes on the patch and textured bits of its letters.
        csg->Type |= object->Type & (OBJ_PATCH | OBJ_TEXTURED);
        object->Type |= OBJ_CHILD;
        csg->children.push_back(object.get());
        // Ownership is given up only after push_back has succeeded; if that throws, the object is
        // still freed.
        object.release();
        previous = index;
    }
}

} // namespace qel
