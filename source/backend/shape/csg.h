// Constructive solid geometry: a union reports the surfaces of all its
// children, a merge only the outer surface of their combined volume, an
// intersection only the surfaces inside all children; a difference is an
// intersection whose children after the first are inverted. The union also
// serves for light groups and text objects.
#ifndef QEL_BACKEND_SHAPE_CSG_H
#define QEL_BACKEND_SHAPE_CSG_H

#include "backend/shape/objectbase.h"

namespace qel
{

class CSG : public CompoundObject
{
public:
    explicit CSG(int type) : CompoundObject(type | IS_CSG_OBJECT) {}
    // The base of an object that takes over everything of the source (with
    // transfer), as Morph does; the kind bits are type plus those of CSG.
    CSG(int type, CompoundObject& source, bool transfer)
        : CompoundObject(type | IS_CSG_OBJECT | OBJ_COMPOUND, source, transfer)
    {
    }
    ~CSG() override = default;

    // Hits always name the leaf that produced them, so a CSG object's own
    // normal is never asked for: nothing is written.
    void Normal(double result[3], Intersection* hit, SceneThreadData* thread) const override;
    // Each moves every child, then carries the box through the transform.
    void Translate(const double vector[3], const Transform_Struct* transform) override;
    void Rotate(const double angles[3], const Transform_Struct* transform) override;
    void Scale(const double factors[3], const Transform_Struct* transform) override;
    void Transform(const Transform_Struct* transform) override;
    // Inverts every child (CSG children become their twins) and toggles
    // FLAG_INVERTED; Invert_CSG_Object then calls Morph.
    void Invert() override;
    // Unions: the box of the children's boxes. Intersections: the overlap of
    // the boxes of the children that constrain it. The box only shrinks.
    void Compute_BBox() override;
    // The textures of the children that contain the hit point, blended
    // equally (cutaway textures); a difference asks its first child only.
    void Determine_Textures(Intersection* hit, bool hitFromInside, WeightedTextureVector& textures,
                            SceneThreadData* thread) override;

    // The De Morgan twin of an object whose children are already inverted:
    // a union or merge becomes an intersection and an intersection a merge.
    // Everything moves into the twin and this object is deleted.
    virtual CSG* Morph() = 0;

    // Whether the object may be dissolved into its children when it is
    // placed in the scene (read for unions only).
    int splitUnion = 1;

protected:
    CSG(const CSG&) = default;

    // Completes a copy made by the copy constructor: its own copies of the
    // children, and the lights of light groups inside it remapped onto the
    // copied lights.
    void CopyChildrenInto(CSG* copy) const;
};

class CSGUnion : public CSG
{
public:
    CSGUnion() : CSG(0) {}
    ~CSGUnion() override = default;

    ObjectBase* Copy() override;
    bool All_Intersections(const Ray& ray, IntersectionStack& stack, SceneThreadData* thread) override;
    // Inside some child; childless light sources are passed over.
    bool Inside(const double point[3], SceneThreadData* thread) const override;
    CSG* Morph() override;

    // Whether a union leaves the child out for this kind of ray.
    static bool SkipsChild(const Ray& ray, const ObjectBase* child);

protected:
    CSGUnion(CompoundObject& source, bool transfer) : CSG(0, source, transfer) {}
    CSGUnion(const CSGUnion&) = default;
};

class CSGMerge : public CSGUnion
{
public:
    CSGMerge() = default;
    // The twin of an intersection (Morph).
    CSGMerge(CompoundObject& source, bool transfer) : CSGUnion(source, transfer) {}
    ~CSGMerge() override = default;

    ObjectBase* Copy() override;
    bool All_Intersections(const Ray& ray, IntersectionStack& stack, SceneThreadData* thread) override;

    // Whether a merge leaves the child out for this kind of ray.
    static bool SkipsChild(const Ray& ray, const ObjectBase* child);

protected:
    CSGMerge(const CSGMerge&) = default;
};

class CSGIntersection : public CSG
{
public:
    explicit CSGIntersection(bool difference) : CSG(0), isDifference(difference) { splitUnion = 0; }
    // The twin of a union or merge (Morph).
    CSGIntersection(bool difference, CompoundObject& source, bool transfer)
        : CSG(0, source, transfer), isDifference(difference)
    {
        splitUnion = 0;
    }
    ~CSGIntersection() override = default;

    ObjectBase* Copy() override;
    bool All_Intersections(const Ray& ray, IntersectionStack& stack, SceneThreadData* thread) override;
    // Inside every child; childless light sources are passed over.
    bool Inside(const double point[3], SceneThreadData* thread) const override;
    CSG* Morph() override;

    bool isDifference;

protected:
    CSGIntersection(const CSGIntersection&) = default;
};

} // namespace qel

#endif
