#include "backend/shape/objectbase.h"

namespace qel
{

ObjectBase* Copy_Object(ObjectBase* object)
{
    return object == nullptr ? nullptr : object->Copy();
}

void Destroy_Object(ObjectBase* object)
{
    delete object;
}

void Destroy_Object(std::vector<ObjectBase*>& objects)
{
    for (ObjectBase* object : objects)
        Destroy_Object(object);
    objects.clear();
}

} // namespace qel
