// Light sources. Holds for now the colour, position and group membership
// and a deep copy; the lighting code completes them.
#ifndef QEL_BACKEND_LIGHTING_LIGHTSOURCE_H
#define QEL_BACKEND_LIGHTING_LIGHTSOURCE_H

#include "backend/colour/colour.h"
#include "backend/math/vector.h"
#include "backend/shape/objectbase.h"

namespace qel
{

class LightSource : public ObjectBase
{
public:
    LightSource() = default;

    ObjectBase* Copy() override
    {
        LightSource* copy = new LightSource;
        copy->colour = colour;
        copy->Center = Center;
        copy->lightGroupLight = lightGroupLight;
        return copy;
    }

    RGBColour colour;
    Vector3d Center;
    bool lightGroupLight = false;
};

} // namespace qel

#endif
