/*
 * Copies one list of light pointers into the localLights of a CSG group and down through the
 * compounds below it, stopping at children that already had lights of their own.
 */
#include "lightgroup.h"

#include "backend/lighting/lightsource.h"
#include "backend/shape/csg.h"

namespace qel
{

void Promote_Local_Lights(CSG* group)
{
    if (group == nullptr)
        return;

    std::vector<LightSource*> lights;
    bool hasMembers = false;
    for (ObjectBase* child : group->children)
    {
        LightSource* light = nullptr;
        // The flag alone does not decide: a flagged child that is no LightSource gives null here
        // and counts as a member.
        if ((child->Type & OBJ_LIGHT_IN_GROUP) != 0)
            light = dynamic_cast<LightSource*>(child);
        if (light != nullptr)
            lights.push_back(light);
        else
            hasMembers = true;
    }

    // Nothing is written before this check, so a group made of lights alone keeps its lists.
    if (lights.empty() || !hasMembers)
        return;
    group->localLights = lights;
    Promote_Local_Lights_Recursive(group, lights);
}

void Promote_Local_Lights_Recursive(CompoundObject* object, std::vector<LightSource*>& lights)
{
    if (object == nullptr)
        return;
    for (ObjectBase* child : object->children)
    {
        if (child->localLights.empty())
        {
            child->localLights = lights;
            if (CompoundObject* compound = dynamic_cast<CompoundObject*>(child))
                Promote_Local_Lights_Recursive(compound, lights);
        }
        else
            child->localLights.insert(child->localLights.end(), lights.begin(), lights.end());
    }
}

bool Check_Photon_Light_Group(const ObjectBase*)
{
    return true;
}

} // namespace qel
