// The interface of every scene object. Holds for now the least the scene and
// per-thread data need: ownership (destruction) and a deep copy; the
// intersection, inside, normal, transform and bounding operations join it
// with the shapes.
#ifndef QEL_BACKEND_SHAPE_OBJECTBASE_H
#define QEL_BACKEND_SHAPE_OBJECTBASE_H

#include <vector>

namespace qel
{

class MessageFactory;

class ObjectBase
{
public:
    ObjectBase() = default;
    virtual ~ObjectBase() = default;

    ObjectBase(const ObjectBase&) = delete;
    ObjectBase& operator=(const ObjectBase&) = delete;

    // A new deep copy owned by the caller.
    virtual ObjectBase* Copy() = 0;

    // Reports what the object gathered during the render (for example
    // warnings about its evaluation) once the render has ended.
    virtual void DispatchShutdownMessages(MessageFactory&) {}
};

// A new deep copy of one object, or null for null.
ObjectBase* Copy_Object(ObjectBase* object);
// Destroys one object (null allowed).
void Destroy_Object(ObjectBase* object);
// Destroys every object of the list and leaves it empty.
void Destroy_Object(std::vector<ObjectBase*>& objects);

} // namespace qel

#endif
