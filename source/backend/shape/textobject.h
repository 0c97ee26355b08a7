// Text objects: a string laid out in a TrueType font into a union of glyph
// objects, one per character. A glyph object is a cached glyph outline
// (backend/shape/truetype.h) extruded along z: the outline lies in the xy
// plane in em units and the solid spans z from 0 to its depth. Inside and
// outside follow the even-odd rule of the outline's contours, so inner
// contours make holes.
#ifndef QEL_BACKEND_SHAPE_TEXTOBJECT_H
#define QEL_BACKEND_SHAPE_TEXTOBJECT_H

#include <memory>

#include "backend/math/vector.h"
#include "backend/shape/objectbase.h"
#include "base/types.h"

namespace qel
{

class CSG;
class Parser;
class SceneData;
struct GlyphStruct;

class TrueType : public ObjectBase
{
public:
    // An identity transform of its own, no glyph, depth 1 and the box from
    // (0, 0, 0) with lengths (1, 1, 1).
    TrueType();
    // Destroys the transform; the glyph stays with the font cache.
    ~TrueType() override;

    TrueType& operator=(const TrueType&) = delete;

    // Lays the zero-terminated text out in the font (fileName, or built-in
    // font fontNumber when it is null) and appends one glyph object per
    // character to csg. Each glyph is placed by the advance widths, the left
    // side bearings and the font's kerning; every character after the first
    // moves by offset further than the one before, along x, y and z. The
    // font's stream is closed afterwards. Font errors raise
    // qel_base::Exception; the glyph objects appended so far stay in csg.
    static void ProcessNewTTF(CSG* csg, const char* fileName, int fontNumber, const qel_base::UCS2* text,
                              double depth, const double offset[3], Parser* parser,
                              const std::shared_ptr<SceneData>& sceneData);

    ObjectBase* Copy() override;
    bool All_Intersections(const Ray& ray, IntersectionStack& stack, SceneThreadData* thread) override;
    // Between z = 0 and the depth, and inside the outline; reversed by
    // FLAG_INVERTED.
    bool Inside(const double point[3], SceneThreadData* thread) const override;
    // The normal stored with the hit.
    void Normal(double result[3], Intersection* hit, SceneThreadData* thread) const override;
    // Composes the transform into objectTransform and recomputes the box.
    void Transform(const Transform_Struct* transform) override;
    // Toggles FLAG_INVERTED.
    void Invert() override;
    // The glyph's box extruded to the depth, carried through the transform.
    void Compute_BBox() override;

    // Even-odd crossing count of the half-line from (x, y) towards +x with
    // the glyph's contours; a glyph without contours holds nothing.
    static bool Inside_Glyph(double x, double y, const GlyphStruct* glyph);
    // Pushes the hits of the object-space ray P + t D (D as the inverse
    // transform leaves it, so t is the world ray's depth) with the caps at
    // z = 0 and z = depth and with the sides; true when any was pushed.
    bool GlyphIntersect(const Vector3d& P, const Vector3d& D, const GlyphStruct* glyph, double depth,
                        const Ray& ray, IntersectionStack& stack, SceneThreadData* thread);
    // The real roots of a s^2 + b s + c within [lower, upper] into roots,
    // the larger-signed root of the formula first; their number.
    static int solve_quad(double a, double b, double c, double roots[2], double lower, double upper);
    // The ray parameters of the caps at z = 0 (t0) and z = depth (t1), each
    // -1 when its point lies outside the glyph or the ray runs level.
    static void GetZeroOneHits(const GlyphStruct* glyph, const Vector3d& P, const Vector3d& D, double depth,
                               double* t0, double* t1);

    // Shared with the font cache, which owns it.
    const GlyphStruct* Glyph;
    double Depth;

protected:
    TrueType(const TrueType&) = default;
};

} // namespace qel

#endif
