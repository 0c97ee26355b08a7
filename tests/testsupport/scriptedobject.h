// Scene objects for tests of the code around shapes. A scripted object
// reports the hit depths it is given along any ray, answers inside for
// points within a given axis-aligned region, and counts its copies and
// destructions; a plain one has no shape at all.
#ifndef QEL_TESTS_TESTSUPPORT_SCRIPTEDOBJECT_H
#define QEL_TESTS_TESTSUPPORT_SCRIPTEDOBJECT_H

#include <vector>

#include "backend/math/matrices.h"
#include "backend/render/ray.h"
#include "backend/shape/objectbase.h"

namespace qel_test
{

class ScriptedObject : public qel::ObjectBase
{
public:
    // Counters shared by an object and its copies; may be null.
    struct Counters
    {
        int copies = 0;
        int destroyed = 0;
        int translations = 0;
        int intersections = 0;
    };

    explicit ScriptedObject(Counters* c = nullptr, std::vector<double> depths = {})
        : ObjectBase(0), counters(c), hitDepths(std::move(depths))
    {
    }
    ~ScriptedObject() override
    {
        qel::Destroy_Transform(objectTransform);
        if (counters != nullptr)
            ++counters->destroyed;
    }

    qel::ObjectBase* Copy() override
    {
        if (counters != nullptr)
            ++counters->copies;
        ScriptedObject* copy = new ScriptedObject(*this);
        copy->objectTransform = qel::Copy_Transform(objectTransform);
        return copy;
    }
    bool All_Intersections(const qel::Ray& ray, qel::IntersectionStack& stack, qel::SceneThreadData*) override
    {
        if (counters != nullptr)
            ++counters->intersections;
        for (double d : hitDepths)
            stack.push(qel::Intersection(d, ray.Evaluate(d), this, tag));
        return !hitDepths.empty();
    }
    bool Inside(const double p[3], qel::SceneThreadData*) const override
    {
        bool in = true;
        for (int i = 0; i < 3; ++i)
            in = in && p[i] >= insideLow[i] && p[i] <= insideHigh[i];
        return (Flags & qel::FLAG_INVERTED) ? !in : in;
    }
    void Normal(double result[3], qel::Intersection*, qel::SceneThreadData*) const override
    {
        result[0] = 0.0;
        result[1] = 1.0;
        result[2] = 0.0;
    }
    void Translate(const double v[3], const qel::Transform_Struct*) override
    {
        if (counters != nullptr)
            ++counters->translations;
        for (int i = 0; i < 3; ++i)
        {
            insideLow[i] += v[i];
            insideHigh[i] += v[i];
        }
    }
    void Rotate(const double[3], const qel::Transform_Struct* t) override { Transform(t); }
    void Scale(const double[3], const qel::Transform_Struct* t) override { Transform(t); }
    void Transform(const qel::Transform_Struct* t) override
    {
        if (objectTransform == nullptr)
            objectTransform = qel::Create_Transform();
        qel::Compose_Transforms(objectTransform, t);
    }
    void Invert() override { Flags ^= qel::FLAG_INVERTED; }
    void Compute_BBox() override {}

    Counters* counters;
    std::vector<double> hitDepths;
    // Carried in auxInt1 of every hit, to tell hits apart.
    int tag = 0;
    double insideLow[3] = {-1.0, -1.0, -1.0};
    double insideHigh[3] = {1.0, 1.0, 1.0};

protected:
    ScriptedObject(const ScriptedObject&) = default;
};

// An object of no particular shape over any object class: every operation
// of its own does nothing, misses or answers outside, so that a test reaches
// the base's own operations.
template <class Base> class Plain : public Base
{
public:
    using Base::Base;
    qel::ObjectBase* Copy() override { return nullptr; }
    bool All_Intersections(const qel::Ray&, qel::IntersectionStack&, qel::SceneThreadData*) override
    {
        return false;
    }
    bool Inside(const double[3], qel::SceneThreadData*) const override { return false; }
    void Normal(double[3], qel::Intersection*, qel::SceneThreadData*) const override {}
    void Translate(const double[3], const qel::Transform_Struct*) override {}
    void Rotate(const double[3], const qel::Transform_Struct*) override {}
    void Scale(const double[3], const qel::Transform_Struct*) override {}
    void Transform(const qel::Transform_Struct*) override {}
    void Invert() override {}
    void Compute_BBox() override {}
};

// A clipping object that is inside exactly within low .. high, with that
// box; the bounds are exact in single precision.
inline ScriptedObject* BoxClip(const qel::Vector3d& low, const qel::Vector3d& high, bool inverted = false)
{
    ScriptedObject* clip = new ScriptedObject();
    for (int k = 0; k < 3; ++k)
    {
        clip->insideLow[k] = low[k];
        clip->insideHigh[k] = high[k];
    }
    qel::Make_BBox(clip->bbox, low[0], low[1], low[2], high[0] - low[0], high[1] - low[1], high[2] - low[2]);
    if (inverted)
        clip->Flags |= qel::FLAG_INVERTED;
    return clip;
}

} // namespace qel_test

#endif
