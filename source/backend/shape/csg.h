// The base of the CSG objects (union, merge, intersection, difference). Holds
// for now what inversion needs of it: Morph, which builds the De Morgan twin;
// the CSG shapes themselves join it with the CSG code.
#ifndef QEL_BACKEND_SHAPE_CSG_H
#define QEL_BACKEND_SHAPE_CSG_H

#include "backend/shape/objectbase.h"

namespace qel
{

class CSG : public CompoundObject
{
public:
    explicit CSG(int type) : CompoundObject(type | IS_CSG_OBJECT) {}
    CSG(int type, CSG& source, bool transfer) : CompoundObject(type, source, transfer) {}
    ~CSG() override = default;

    // The De Morgan twin of an object whose children are already inverted:
    // a union or merge becomes an intersection and an intersection a merge.
    // Everything moves into the twin and this object is deleted.
    virtual CSG* Morph() = 0;

protected:
    CSG(const CSG&) = default;
};

} // namespace qel

#endif
