// Light groups: a CSG union whose light sources light only its own members.
// The group's lights are handed to every member as its local lights.
#ifndef QEL_LIGHTGROUP_H
#define QEL_LIGHTGROUP_H

#include <vector>

#include "backend/shape/objectbase.h"

namespace qel
{

class CSG;
class LightSource;

// Gives the group's lights (its children marked OBJ_LIGHT_IN_GROUP) to the
// group and to every member, when it has at least one light and one other
// child; otherwise the group is left untouched. Null is ignored.
void Promote_Local_Lights(CSG* group);

// Gives the lights to every child of the object, the lights included: a child
// without local lights gets them, and so do its children; a child that has
// local lights already (a member of an inner group) has them appended and its
// children are left alone.
void Promote_Local_Lights_Recursive(CompoundObject* object, std::vector<LightSource*>& lights);

// Whether photons may be deposited on the object: always.
bool Check_Photon_Light_Group(const ObjectBase* object);

} // namespace qel

#endif
