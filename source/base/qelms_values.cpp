// Message values, objects and lists: the value record, attribute chains,
// element arrays, typed helpers, message helpers and the readable dump.
#include "base/qelms.h"

#include <atomic>
#include <cinttypes>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "base/errors.h"

// Nesting depth of the dump. It goes up after an opening brace and down before the closing one.
// One counter serves the whole process, so dumps have to run one at a time to keep their
// indentation.
int gQELMSDumpLevel = 0;

// ---------------------------------------------------------------------------
// Allocation

namespace qelms_internal
{

namespace
{
// When set, the hook is asked before Allocate and Reallocate go to the heap; if it returns true,
// that call fails as if memory had run out. Null, the start value, switches this off.
std::atomic<bool (*)()> gFailureHook{nullptr};

bool InjectedFailure()
{
    // One load into a local keeps the null test and the call on the same pointer, even if another
    // thread swaps the hook in between.
    bool (*hook)() = gFailureHook.load(std::memory_order_relaxed);
    return hook != nullptr && hook();
}
} // namespace

// Callers here use the result without testing it, so they count on vovAssert not returning after a
// failure. Size 0 asks for 1 byte, because malloc(0) may return null and would then look like a
// failure.
void* Allocate(std::size_t size, const char* failtext, const char* file, int line)
{
    void* p = InjectedFailure() ? nullptr : std::malloc(size != 0 ? size : 1);
    if (p == nullptr)
        vov::vovAssert(failtext, file, line);
    return p;
}

// A null ptr makes this a plain allocation, which is how an empty list gets its first array. Size
// 0 becomes 1, since realloc with 0 may free the block and return null.
void* Reallocate(void* ptr, std::size_t size, const char* failtext, const char* file, int line)
{
    void* p = InjectedFailure() ? nullptr : std::realloc(ptr, size != 0 ? size : 1);
    if (p == nullptr)
        vov::vovAssert(failtext, file, line); // the old block stays valid
    return p;
}

void Release(void* ptr)
{
    std::free(ptr);
}

void SetAllocationFailureHook(bool (*hook)())
{
    gFailureHook.store(hook, std::memory_order_relaxed);
}

} // namespace qelms_internal

namespace
{

using qelms_internal::Allocate;
using qelms_internal::Reallocate;
using qelms_internal::Release;

constexpr QELMSData kEmpty = {kQELMSType_Null, 0, nullptr};

bool IsEmpty(const QELMSData& v)
{
    // All three fields count. A Null value that still has a payload is not empty, so QELMSAttr_Set
    // refuses to write over it and lose the memory.
    return v.type == kQELMSType_Null && v.size == 0 && v.ptr == nullptr;
}

bool IsChainType(QELMSType t)
{
    // For these three types ptr is the first node of an attribute chain and size is the number of
    // nodes. Freeing and copying branch on this, since handling ptr as one flat block would miss
    // the rest of the chain.
    return t == kQELMSType_Object || t == kQELMSType_LockedObject || t == kQELMSType_ResultObject;
}

// What the object functions accept: an object, a result object, or an empty
// value (which the storing functions turn into an object). Anything else has
// a payload that is no attribute chain.
bool IsObjectLike(const QELMSData& v)
{
    return v.type == kQELMSType_Object || v.type == kQELMSType_ResultObject || IsEmpty(v);
}

// Whether p points into the element array of a list of count elements.
bool PointsInto(const QELMSData* p, const QELMSData* array, int count)
{
    if (array == nullptr || count <= 0)
        return false;
    // The standard function objects give a total order even for pointers into different arrays,
    // where the built-in operators promise no result. That matters because p usually lies outside
    // the array.
    std::less_equal<const QELMSData*> le;
    std::less<const QELMSData*> lt;
    return le(array, p) && lt(p, array + count);
}

// Marks an object "LOCK" while an object function runs on it and makes it
// an object again when the function ends, also when it ends by an exception.
// A result object stays one; anything else becomes "OBJE".
class ObjectLock
{
public:
    explicit ObjectLock(QELMSData* object)
        : m_Object(object),
          m_Type(object->type == kQELMSType_ResultObject ? kQELMSType_ResultObject : kQELMSType_Object)
    {
        // m_Type was taken in the initializer list, before this write hides the real type. An
        // empty value therefore comes out of the lock as an object, even after a mere lookup. The
        // mark is an ordinary field: it stops nested calls on the same object, while threads
        // sharing an object need their own locking.
        m_Object->type = kQELMSType_LockedObject;
    }
    ~ObjectLock() { m_Object->type = m_Type; }
    ObjectLock(const ObjectLock&) = delete;
    ObjectLock& operator=(const ObjectLock&) = delete;

private:
    QELMSData* m_Object;
    QELMSType m_Type;
};

void FreeValue(QELMSData& v);

void FreeChain(QELMSAttributeNode* node)
{
    while (node != nullptr)
    {
        // Read before the node is released, because its memory may not be touched afterwards.
        // FreeValue comes back here for nested objects, so the recursion goes as deep as the
        // values are nested.
        QELMSAttributeNode* next = node->next;
        FreeValue(node->data);
        Release(node);
        node = next;
    }
}

void FreeElements(QELMSData* array, int count)
{
    // With count 0 no element is touched but the array is still released. CopyList relies on this
    // when its very first element cannot be copied.
    for (int i = count; i > 0; i--)
        FreeValue(array[i - 1]);
    Release(array);
}

// Frees any value with everything it holds and leaves it empty.
void FreeValue(QELMSData& v)
{
    if (IsChainType(v.type))
        FreeChain(static_cast<QELMSAttributeNode*>(v.ptr));
    else if (v.type == kQELMSType_List)
        FreeElements(static_cast<QELMSData*>(v.ptr), v.ptr != nullptr ? v.size : 0);
    else
        Release(v.ptr);
    v = kEmpty;
}

QELMSAttributeNode* FindNode(const QELMSData* object, QELMSType key)
{
    // A linear search that trusts ptr to be a chain, so callers check the type first. An object
    // without attributes has a null ptr and finds nothing.
    for (auto* node = static_cast<QELMSAttributeNode*>(object->ptr); node != nullptr; node = node->next)
        if (node->key == key)
            return node;
    return nullptr;
}

// Takes over the payload of value by copying the record, not the bytes. Callers keep the value in
// a holder until this returns and release the holder afterwards: if the allocation fails the
// holder still frees the payload, and after success the payload has one owner.
QELMSAttributeNode* NewNode(QELMSType key, const QELMSData& value, const char* failtext, int line)
{
    auto* node =
        static_cast<QELMSAttributeNode*>(Allocate(sizeof(QELMSAttributeNode), failtext, __FILE__, line));
    node->prev = nullptr;
    node->next = nullptr;
    node->key = key;
    node->data = value;
    return node;
}

void LinkFront(QELMSData* object, QELMSAttributeNode* node)
{
    // Changes ptr and size together, so the node count matches the chain again on return. The old
    // first node needs its prev link, which QELMSObject_Remove uses to unlink.
    auto* first = static_cast<QELMSAttributeNode*>(object->ptr);
    node->prev = nullptr;
    node->next = first;
    if (first != nullptr)
        first->prev = node;
    object->ptr = node;
    object->size++;
}

// Moves value into the (already locked) object under key.
int StoreInObject(QELMSData* object, QELMSData* value, QELMSType key)
{
    QELMSAttributeNode* node = FindNode(object, key);
    // An existing key keeps its node and its place in the chain; the old value is freed and size
    // stays the same. This is what keeps keys unique within an object.
    if (node != nullptr)
    {
        QELMSData moved = *value;
        FreeValue(node->data);
        node->data = moved;
        return 0;
    }
    // One more node would overflow the int count. The value has not been taken at this point, so
    // it still belongs to the caller.
    if (object->size == INT_MAX)
        return qel_base::InvalidDataSize;
    LinkFront(object, NewNode(key, *value, "QELMSObject_Set failed, out of memory", __LINE__));
    return 0;
}

// Common checks of the object functions: 0 when the object may be used.
int CheckObject(const QELMSData* object)
{
    if (object == nullptr)
        return qel_base::InvalidParameter;
    // Tested before the general type check so that a busy object reports NotNow, which a caller
    // can tell from a value of the wrong type.
    if (object->type == kQELMSType_LockedObject)
        return qel_base::NotNow;
    if (!IsObjectLike(*object))
        return qel_base::DataTypeMismatch;
    return 0;
}

int CopyValue(QELMSData* source, QELMSData* dest);

// Copies the values of the chain from node on into a new chain of the same
// order; the result is held in out (an object of count nodes).
int CopyChainInOrder(QELMSAttributeNode* node, QELMSValueOwner& out)
{
    // The holder is a valid object from here on and after each appended node, so an early return
    // or an exception frees exactly the nodes made so far.
    out.value.type = kQELMSType_Object;
    QELMSAttributeNode* last = nullptr;
    for (; node != nullptr; node = node->next)
    {
        QELMSValueOwner copy;
        if (CopyValue(&node->data, &copy.value) != 0)
            return qel_base::CannotAccessObject;
        QELMSAttributeNode* made =
            NewNode(node->key, copy.value, "QELMSObject_Merge failed, out of memory", __LINE__);
        copy.Release();
        // Appending behind last keeps the source order; LinkFront would turn it round.
        made->prev = last;
        if (last == nullptr)
            out.value.ptr = made;
        else
            last->next = made;
        last = made;
        out.value.size++;
    }
    return 0;
}

bool ReadClass(const QELMSData* object, QELMSType* objclass)
{
    const QELMSAttributeNode* node = FindNode(object, kQELMSObjectClassID);
    // The stored class must be a Type value of exactly the right size. A missing or malformed
    // class makes the copy and merge functions give up with CannotAccessObject.
    if (node == nullptr || node->data.type != kQELMSType_Type || node->data.size != int(sizeof(QELMSType)) ||
        node->data.ptr == nullptr)
        return false;
    std::memcpy(objclass, node->data.ptr, sizeof(QELMSType));
    return true;
}

// Deep copy of an unlocked object of known class into dest. The copy holds
// the source's attributes in reverse order with "OCLA" last.
int CopyObject(QELMSData* source, QELMSData* dest)
{
    // An object without a class cannot be copied, and this holds for nested objects too, because
    // CopyValue leads back here through QELMSObject_Copy.
    QELMSType objclass = 0;
    if (!ReadClass(source, &objclass))
        return qel_base::CannotAccessObject;

    QELMSValueOwner result;
    result.value.type = kQELMSType_Object;
    QELMSAttributeNode* classnode = nullptr;
    {
        QELMSValueOwner cls;
        QELMSAttr_Set(&cls.value, kQELMSType_Type, &objclass, int(sizeof(objclass)));
        classnode =
            NewNode(kQELMSObjectClassID, cls.value, "QELMSObject_Copy failed, out of memory", __LINE__);
        cls.Release();
        // The class node goes in first, and later nodes are put in front of it, which is why it
        // ends up last.
        LinkFront(&result.value, classnode);
    }

    // A source chain A, B, OCLA starts from a result of OCLA, becomes A, OCLA and then B, A, OCLA.
    // When the source's own OCLA is reached, its value replaces the one made above, so the key
    // does not appear twice.
    for (auto* node = static_cast<QELMSAttributeNode*>(source->ptr); node != nullptr; node = node->next)
    {
        QELMSValueOwner copy;
        if (CopyValue(&node->data, &copy.value) != 0)
            return qel_base::CannotAccessObject;
        if (node->key == kQELMSObjectClassID)
        {
            FreeValue(classnode->data);
            classnode->data = copy.Release();
        }
        else
        {
            LinkFront(&result.value,
                      NewNode(node->key, copy.value, "QELMSObject_Copy failed, out of memory", __LINE__));
            copy.Release();
        }
    }
    *dest = result.Release();
    return 0;
}

int CopyList(const QELMSData* source, QELMSData* dest)
{
    const int count = source->size;
    // A negative count, or elements without an array, marks a damaged list and is refused before
    // the count is used as a size.
    if (count < 0 || (count > 0 && source->ptr == nullptr))
        return qel_base::InvalidParameter;
    if (count == 0)
    {
        *dest = {kQELMSType_List, 0, nullptr};
        return 0;
    }
    const auto* from = static_cast<const QELMSData*>(source->ptr);
    QELMSValueOwner result;
    auto* array =
        static_cast<QELMSData*>(Allocate(std::size_t(count) * sizeof(QELMSData),
                                         "QELMSAttrList_Copy failed, out of memory", __FILE__, __LINE__));
    // The count starts at 0 although the array has room for all elements, because the holder frees
    // as many elements as size says and the later slots are still uninitialized.
    result.value = {kQELMSType_List, 0, array};
    for (int i = 0; i < count; i++)
    {
        array[i] = kEmpty;
        // The cast is needed because copying an object marks it locked for the duration, so even a
        // source has to be writable.
        if (CopyValue(const_cast<QELMSData*>(&from[i]), &array[i]) != 0)
            return qel_base::CannotAccessObject; // the holder frees what was copied
        // Raised after the element is complete. If element 3 of 5 fails, size is 2 and the holder
        // frees two elements and the array.
        result.value.size = i + 1;
    }
    *dest = result.Release();
    return 0;
}

// Deep copy of any value; dest is overwritten. Nothing is left in dest on
// failure.
int CopyValue(QELMSData* source, QELMSData* dest)
{
    // Copying onto itself would overwrite the record that is being read. In other cases dest is
    // overwritten without being freed, so it must not hold a payload that is still needed.
    if (source == dest)
        return qel_base::InvalidParameter;
    if (source->size < 0)
        return qel_base::InvalidParameter;
    // Lists and objects are copied element by element, and their parts come back to this function.
    // A failure deep inside reaches the outer caller as CannotAccessObject, whatever the first
    // error was.
    if (source->type == kQELMSType_List)
        return CopyList(source, dest);
    if (IsChainType(source->type))
        return QELMSObject_Copy(source, dest);
    // No payload is valid for size 0 and keeps the type. A size without a payload is inconsistent
    // and refused.
    if (source->ptr == nullptr)
    {
        if (source->size != 0)
            return qel_base::InvalidParameter;
        *dest = {source->type, 0, nullptr};
        return 0;
    }
    void* p = Allocate(std::size_t(source->size), "QELMSAttr_Copy failed, out of memory", __FILE__, __LINE__);
    std::memcpy(p, source->ptr, std::size_t(source->size));
    *dest = {source->type, source->size, p};
    return 0;
}

// List checks: 0 when the list may be used.
int CheckList(const QELMSData* list)
{
    if (list == nullptr)
        return qel_base::InvalidParameter;
    if (list->type != kQELMSType_List)
        return qel_base::DataTypeMismatch;
    // A new list has size 0 and a null ptr, which passes; elements without an array do not.
    if (list->size < 0 || (list->size > 0 && list->ptr == nullptr))
        return qel_base::InvalidParameter;
    return 0;
}

QELMSData* Elements(QELMSData* list)
{
    return static_cast<QELMSData*>(list->ptr);
}

// Grows the element array to count + extra elements; the new slots are empty.
void GrowList(QELMSData* list, int extra, const char* failtext, int line)
{
    // Added as size_t, after the callers have made sure that the new count fits an int. list->size
    // is left alone: the caller raises it once the new slots are filled.
    const std::size_t n = std::size_t(list->size) + std::size_t(extra);
    auto* array =
        static_cast<QELMSData*>(Reallocate(list->ptr, n * sizeof(QELMSData), failtext, __FILE__, line));
    for (std::size_t i = std::size_t(list->size); i < n; i++)
        array[i] = kEmpty;
    list->ptr = array;
}

// Stores a new scalar of the given type and bytes under key.
int StoreNew(QELMSObject* object, QELMSType key, QELMSType type, const void* bytes, int size)
{
    // Done before the value is built, so that a locked or unsuitable object is refused without an
    // allocation.
    const int check = CheckObject(object);
    if (check != 0)
        return check;
    QELMSValueOwner value;
    int err = QELMSAttr_Set(&value.value, type, bytes, size);
    if (err != 0)
        return err;
    // On success the object owns the payload and the holder must let go of it, or it would be
    // freed twice. On an error the holder keeps it and frees it on return.
    err = QELMSObject_Set(object, &value.value, key);
    if (err == 0)
        value.Release();
    return err;
}

// The getter checks: finds the value under key and checks its size against
// width and its type; the node comes back in *found once it is found.
int FindForGet(QELMSObject* object, QELMSType key, const void* out, std::int64_t width, QELMSType type,
               const QELMSAttributeNode** found)
{
    if (object == nullptr || out == nullptr)
        return qel_base::InvalidParameter;
    if (object->type == kQELMSType_LockedObject)
        return qel_base::NotNow;
    if (!IsObjectLike(*object))
        return qel_base::DataTypeMismatch;
    // A missing key gives InvalidParameter, the same code as a null argument, so callers cannot
    // tell the two apart.
    const QELMSAttributeNode* node = FindNode(object, key);
    if (node == nullptr)
        return qel_base::InvalidParameter;
    *found = node;
    // The size is tested before the type. An 8-byte value read with width 4 gives InvalidDataSize
    // even when its type is wrong too. The node has already been handed out here, which lets the
    // string getters report the size they need.
    if (node->data.size < 0 || std::int64_t(node->data.size) > width)
        return qel_base::InvalidDataSize;
    if (node->data.type != type)
        return qel_base::DataTypeMismatch;
    if (node->data.size > 0 && node->data.ptr == nullptr)
        return qel_base::InvalidParameter;
    return 0;
}

// Reads a scalar of at most width bytes: a payload shorter than the output
// fills its first bytes, the rest stays zero.
template <class T> int GetScalar(QELMSObject* object, QELMSType key, QELMSType type, T* out)
{
    const QELMSAttributeNode* node = nullptr;
    const int err = FindForGet(object, key, out, sizeof(T), type, &node);
    if (err != 0)
        return err;
    // A 2-byte payload 34 12 read into a 4-byte integer gives 34 12 00 00, which is 0x1234 on a
    // little-endian machine. On an error out is not written.
    unsigned char bytes[sizeof(T)] = {};
    if (node->data.size > 0)
        std::memcpy(bytes, node->data.ptr, std::size_t(node->data.size));
    std::memcpy(out, bytes, sizeof(T));
    return 0;
}

} // namespace

// ---------------------------------------------------------------------------
// Plain values

int QELMSAttr_New(QELMSAttribute* attr)
{
    // Overwrites the record without freeing it, so it suits fresh memory; a value with a payload
    // goes through QELMSAttr_Delete instead.
    if (attr == nullptr)
        return qel_base::InvalidParameter;
    *attr = kEmpty;
    return 0;
}

int QELMSAttr_Set(QELMSAttribute* attr, QELMSType type, const void* data, int datasize)
{
    // attr must be empty, because an old payload would be lost without being freed. The bytes are
    // copied, so the caller's buffer may go away after the call.
    if (attr == nullptr || !IsEmpty(*attr) || datasize < 0 || (datasize > 0 && data == nullptr))
        return qel_base::InvalidParameter;
    // Objects and lists are built by their own functions; raw bytes are no
    // attribute chain or element array.
    if (datasize > 0 && (IsChainType(type) || type == kQELMSType_List))
        return qel_base::InvalidParameter;
    void* p = nullptr;
    if (datasize > 0)
    {
        p = Allocate(std::size_t(datasize), "QELMSAttr_Set failed, out of memory", __FILE__, __LINE__);
        std::memcpy(p, data, std::size_t(datasize));
    }
    *attr = {type, datasize, p};
    return 0;
}

int QELMSAttr_Get(QELMSAttribute* attr, QELMSType type, void* data, int* maxdatasize)
{
    if (attr == nullptr || maxdatasize == nullptr || *maxdatasize < 0)
        return qel_base::InvalidParameter;
    // Comes before the type check and doubles as a size query: with *maxdatasize 0 and a payload
    // of 16 bytes, it becomes 16 and the call returns InvalidDataSize without touching data.
    if (*maxdatasize < attr->size)
    {
        *maxdatasize = attr->size;
        return qel_base::InvalidDataSize;
    }
    if (attr->type != type)
        return qel_base::DataTypeMismatch;
    // Objects and lists have no payload bytes to hand out.
    if (IsChainType(attr->type) || attr->type == kQELMSType_List)
        return qel_base::UnhandledDataType;
    // data may be null for an empty payload, since nothing is copied then.
    if (attr->size < 0 || (attr->size > 0 && (attr->ptr == nullptr || data == nullptr)))
        return qel_base::InvalidParameter;
    if (attr->size > 0)
        std::memcpy(data, attr->ptr, std::size_t(attr->size));
    *maxdatasize = attr->size;
    return 0;
}

int QELMSAttr_Size(QELMSAttribute* attr, int* size)
{
    if (attr == nullptr || size == nullptr)
        return qel_base::InvalidParameter;
    *size = attr->size;
    return 0;
}

int QELMSAttr_Type(QELMSAttribute* attr, QELMSType* type)
{
    if (attr == nullptr || type == nullptr)
        return qel_base::InvalidParameter;
    *type = attr->type;
    return 0;
}

int QELMSAttr_Copy(QELMSAttribute* sourceattr, QELMSAttribute* destattr)
{
    if (sourceattr == nullptr || destattr == nullptr)
        return qel_base::InvalidParameter;
    return CopyValue(sourceattr, destattr);
}

int QELMSAttr_Delete(QELMSAttribute* attr)
{
    if (attr == nullptr)
        return qel_base::InvalidParameter;
    // Works for scalars, lists and objects alike and leaves an empty value, so a second call finds
    // nothing to free.
    FreeValue(*attr);
    return 0;
}

// ---------------------------------------------------------------------------
// Objects

int QELMSObject_New(QELMSObject* object, QELMSType objclass)
{
    if (object == nullptr)
        return qel_base::InvalidParameter;
    if (object->type == kQELMSType_LockedObject)
        return qel_base::NotNow;
    // The object is built in a holder and handed over when complete, so a failed allocation leaves
    // *object unchanged. What *object held before is not freed. The result has one attribute, its
    // class, and therefore a count of 1.
    QELMSValueOwner made;
    made.value.type = kQELMSType_Object;
    QELMSValueOwner cls;
    QELMSAttr_Set(&cls.value, kQELMSType_Type, &objclass, int(sizeof(objclass)));
    LinkFront(&made.value,
              NewNode(kQELMSObjectClassID, cls.value, "QELMSObject_Set failed, out of memory", __LINE__));
    cls.Release();
    *object = made.Release();
    return 0;
}

int QELMSObject_Delete(QELMSObject* object)
{
    const int check = CheckObject(object);
    if (check != 0)
        return check;
    // Leaves an object without attributes, not an empty value as QELMSAttr_Delete does. The class
    // is gone as well, so the object cannot be copied until it has one again.
    FreeChain(static_cast<QELMSAttributeNode*>(object->ptr));
    *object = {kQELMSType_Object, 0, nullptr};
    return 0;
}

int QELMSObject_Copy(QELMSObject* sourceobject, QELMSObject* destobject)
{
    if (sourceobject == nullptr || destobject == nullptr || sourceobject == destobject)
        return qel_base::InvalidParameter;
    const int check = CheckObject(sourceobject);
    if (check != 0)
        return check;
    // Read before the lock overwrites the type. CopyObject builds a plain object, and the saved
    // kind turns the copy of a result object back into a result object.
    const QELMSType kind = sourceobject->type;
    ObjectLock lock(sourceobject);
    const int err = CopyObject(sourceobject, destobject);
    if (err == 0 && kind == kQELMSType_ResultObject)
        destobject->type = kQELMSType_ResultObject;
    return err;
}

int QELMSObject_Merge(QELMSObject* sourceobject, QELMSObject* destobject)
{
    if (sourceobject == nullptr || destobject == nullptr || sourceobject == destobject)
        return qel_base::InvalidParameter;
    int check = CheckObject(sourceobject);
    if (check == 0)
        check = CheckObject(destobject);
    if (check != 0)
        return check;
    // Both objects need a readable class and the classes must be equal, so attributes are not
    // mixed between objects of different classes.
    QELMSType sourceclass = 0, destclass = 0;
    if (!ReadClass(sourceobject, &sourceclass) || !ReadClass(destobject, &destclass))
        return qel_base::CannotAccessObject;
    if (sourceclass != destclass)
        return qel_base::DataTypeMismatch;

    // Both stay marked until the function ends. If the destination lies inside the source, the
    // copy meets a locked object and the merge stops with CannotAccessObject.
    ObjectLock sourcelock(sourceobject);
    ObjectLock destlock(destobject);
    // Every attribute is copied before anything is stored, so a failure
    // leaves the destination as it was.
    QELMSValueOwner copies;
    const int err = CopyChainInOrder(static_cast<QELMSAttributeNode*>(sourceobject->ptr), copies);
    if (err != 0)
        return err;
    // Storing only relinks the copied nodes and so cannot fail.
    auto* node = static_cast<QELMSAttributeNode*>(copies.value.ptr);
    // The nodes are relinked one by one below, so the holder must forget the chain or it would
    // free nodes that now belong to the destination.
    copies.value = kEmpty;
    while (node != nullptr)
    {
        // Saved first, because LinkFront overwrites node->next and Release frees the node.
        QELMSAttributeNode* next = node->next;
        QELMSAttributeNode* existing = FindNode(destobject, node->key);
        // Shared keys get the source's value and keep their place; new keys go to the front.
        // Merging a source X, Y into a destination Y, Z gives X, Y, Z with the source's Y. Keys
        // found just in the destination stay.
        if (existing != nullptr)
        {
            FreeValue(existing->data);
            existing->data = node->data;
            Release(node);
        }
        else
            LinkFront(destobject, node);
        node = next;
    }
    return 0;
}

int QELMSObject_Get(QELMSObject* object, QELMSAttribute* attr, QELMSType key)
{
    // attr receives a deep copy that the caller has to free. It is overwritten without being
    // freed, so it should be empty on entry.
    if (attr == nullptr || attr == object)
        return qel_base::InvalidParameter;
    const int check = CheckObject(object);
    if (check != 0)
        return check;
    ObjectLock lock(object);
    QELMSAttributeNode* node = FindNode(object, key);
    if (node == nullptr)
        return qel_base::InvalidParameter;
    return CopyValue(&node->data, attr);
}

int QELMSObject_Set(QELMSObject* object, QELMSAttribute* attr, QELMSType key)
{
    const int check = CheckObject(object);
    if (check != 0)
        return check;
    if (attr == nullptr || attr == object)
        return qel_base::InvalidParameter;
    ObjectLock lock(object);
    // The value is moved, not copied. After 0 the object owns the payload and the caller must not
    // free it through attr, whose record is left unchanged; after an error it is still the
    // caller's.
    return StoreInObject(object, attr, key);
}

int QELMSObject_Remove(QELMSObject* object, QELMSType key)
{
    const int check = CheckObject(object);
    if (check != 0)
        return check;
    ObjectLock lock(object);
    QELMSAttributeNode* node = FindNode(object, key);
    if (node == nullptr)
        return qel_base::InvalidParameter;
    // A node without a predecessor is the first one, so the object's own pointer has to move on
    // instead. Removing the last remaining attribute leaves ptr null.
    if (node->prev != nullptr)
        node->prev->next = node->next;
    else
        object->ptr = node->next;
    if (node->next != nullptr)
        node->next->prev = node->prev;
    object->size--;
    FreeValue(node->data);
    Release(node);
    return 0;
}

int QELMSObject_Exist(QELMSObject* object, QELMSType key)
{
    const int check = CheckObject(object);
    if (check != 0)
        return check;
    ObjectLock lock(object);
    // Zero means the key is there. Error codes from the check above are nonzero too, so a caller
    // testing for nonzero treats an unusable object like a missing key.
    return FindNode(object, key) != nullptr ? 0 : int(qel_base::ResultFalse);
}

int QELMSObject_Count(QELMSObject* object, int* count)
{
    if (count == nullptr)
        return qel_base::InvalidParameter;
    const int check = CheckObject(object);
    if (check != 0)
        return check;
    // The class attribute is counted with the others.
    ObjectLock lock(object);
    *count = object->size;
    return 0;
}

QELMSAttributeNode* QELMSObject_Find(QELMSObject* object, QELMSType key)
{
    // Unlike the other object functions this also accepts a locked object. The node returned still
    // belongs to the object: it stays valid when its value is replaced through QELMSObject_Set,
    // but not once the key is removed or the object is freed.
    if (object == nullptr || !(IsChainType(object->type) || IsEmpty(*object)))
        return nullptr;
    return FindNode(object, key);
}

// ---------------------------------------------------------------------------
// Dump

int QELMSObject_DumpSpace(FILE* file)
{
    if (file == nullptr)
        return qel_base::InvalidParameter;
    // Two spaces per level, so depth 3 gives six.
    for (int i = 0; i < gQELMSDumpLevel; i++)
        std::fputs("  ", file);
    return 0;
}

int QELMSObject_Dump(FILE* file, QELMSObject* object)
{
    if (file == nullptr || object == nullptr)
        return qel_base::InvalidParameter;
    if (!(IsChainType(object->type) || IsEmpty(*object)))
        return qel_base::DataTypeMismatch;
    const QELMSType t = object->type;
    QELMSObject_DumpSpace(file);
    // Type codes hold four characters with the first in the highest byte: 0x4F424A45 prints as
    // OBJE. The type is printed as it stands, so an object dumped during one of its own functions
    // shows the locked code.
    std::fprintf(file, "Object %c%c%c%c\n", char(t >> 24), char(t >> 16), char(t >> 8), char(t));
    QELMSObject_DumpSpace(file);
    std::fputs("{\n", file);
    gQELMSDumpLevel++;
    for (auto* node = static_cast<QELMSAttributeNode*>(object->ptr); node != nullptr; node = node->next)
    {
        if (node->data.type == kQELMSType_Object || node->data.type == kQELMSType_LockedObject)
            QELMSObject_Dump(file, &node->data);
        else
        {
            const QELMSType k = node->key;
            QELMSObject_DumpSpace(file);
            std::fprintf(file, "%c%c%c%c = ", char(k >> 24), char(k >> 16), char(k >> 8), char(k));
            QELMSObject_DumpAttr(file, &node->data);
        }
    }
    gQELMSDumpLevel--;
    QELMSObject_DumpSpace(file);
    std::fputs("}\n", file);
    return 0;
}

int QELMSObject_DumpAttr(FILE* file, QELMSAttribute* attr)
{
    if (file == nullptr || attr == nullptr)
        return qel_base::InvalidParameter;
    const QELMSType t = attr->type;
    // Writes no indentation, because the caller has already started the line with it or with the
    // key.
    std::fprintf(file, "(%c%c%c%c) ", char(t >> 24), char(t >> 16), char(t >> 8), char(t));
    const auto* bytes = static_cast<const unsigned char*>(attr->ptr);
    // Without a payload the size counts as 0, so the length tests below also keep bytes from being
    // read through a null pointer. For a list this number is elements, not bytes.
    const int size = (bytes != nullptr) ? attr->size : 0;
    switch (t)
    {
    case kQELMSType_Bool:
        if (size >= 1)
        {
            std::fputs(bytes[0] != 0 ? "true\n" : "false\n", file);
            return 0;
        }
        break;
    case kQELMSType_CString:
    {
        const char* text = (size > 0) ? reinterpret_cast<const char*>(bytes) : "";
        // The stored string need not end with a zero byte, so strnlen stops at the payload size
        // and the precision limits fprintf to the same length.
        const int n = (size > 0) ? int(strnlen(text, std::size_t(size))) : 0;
        std::fprintf(file, "\"%.*s\"\n", n, text);
        return 0;
    }
    case kQELMSType_Float:
        if (size >= 4)
        {
            float f;
            std::memcpy(&f, bytes, sizeof(f));
            std::fprintf(file, "%f\n", double(f));
            return 0;
        }
        break;
    case kQELMSType_Int:
        if (size >= 4)
        {
            std::int32_t i;
            std::memcpy(&i, bytes, sizeof(i));
            std::fprintf(file, "%d\n", int(i));
            return 0;
        }
        break;
    case kQELMSType_Long:
        if (size >= 8)
        {
            std::uint64_t l;
            std::memcpy(&l, bytes, sizeof(l));
            // Printed as two halves of eight hex digits, high half first: 0x100000002 appears as
            // 0000000100000002.
            std::fprintf(file, "%.8x%.8x\n", unsigned(l >> 32), unsigned(l & 0xFFFFFFFFu));
            return 0;
        }
        break;
    case kQELMSType_Type:
        if (size >= 4)
        {
            std::uint32_t c;
            std::memcpy(&c, bytes, sizeof(c));
            std::fprintf(file, "'%c%c%c%c'\n", char(c >> 24), char(c >> 16), char(c >> 8), char(c));
            return 0;
        }
        break;
    case kQELMSType_List:
    {
        std::fputs("List\n", file);
        QELMSObject_DumpSpace(file);
        std::fputs("{\n", file);
        gQELMSDumpLevel++;
        auto* elements = static_cast<QELMSData*>(attr->ptr);
        // Elements that are lists come back to this function and objects go to QELMSObject_Dump;
        // both use the raised level, so nested braces line up.
        for (int i = 0; i < size; i++)
        {
            if (IsChainType(elements[i].type))
                QELMSObject_Dump(file, &elements[i]);
            else
            {
                QELMSObject_DumpSpace(file);
                QELMSObject_DumpAttr(file, &elements[i]);
            }
        }
        gQELMSDumpLevel--;
        QELMSObject_DumpSpace(file);
        std::fputs("}\n", file);
        return 0;
    }
    default:
        break;
    }
    // Reached by types without a case and by scalars whose payload is too short to read. The
    // result is still 0, so one such value does not stop a dump.
    std::fputs("[cannot dump data]\n", file);
    return 0;
}

// ---------------------------------------------------------------------------
// Lists

int QELMSAttrList_New(QELMSAttributeList* attr)
{
    if (attr == nullptr)
        return qel_base::InvalidParameter;
    *attr = {kQELMSType_List, 0, nullptr};
    return 0;
}

int QELMSAttrList_Copy(QELMSAttributeList* sourcelist, QELMSAttributeList* destlist)
{
    if (sourcelist == nullptr || destlist == nullptr || sourcelist == destlist)
        return qel_base::InvalidParameter;
    if (sourcelist->type != kQELMSType_List)
        return qel_base::DataTypeMismatch;
    return CopyList(sourcelist, destlist);
}

int QELMSAttrList_Delete(QELMSAttributeList* attr)
{
    if (attr == nullptr)
        return qel_base::InvalidParameter;
    if (attr->type != kQELMSType_List)
        return qel_base::DataTypeMismatch;
    int err = 0;
    if (attr->ptr != nullptr)
    {
        // An array with no element count cannot be freed element by element. The array itself is
        // released and InvalidParameter reported, but the value still ends up empty.
        if (attr->size <= 0)
        {
            Release(attr->ptr);
            err = qel_base::InvalidParameter;
        }
        else
            FreeElements(Elements(attr), attr->size);
    }
    *attr = kEmpty;
    return err;
}

int QELMSAttrList_Append(QELMSAttributeList* attr, QELMSAttribute* item)
{
    const int check = CheckList(attr);
    if (check != 0)
        return check;
    // No item counts as nothing to do, not as an error. AppendN behaves the same way, and both
    // test the list first.
    if (item == nullptr)
        return 0;
    // An item from the list's own array would give one payload two owners, and growing may move
    // the array it points into.
    if (item == attr || PointsInto(item, Elements(attr), attr->size))
        return qel_base::InvalidParameter;
    if (attr->size == INT_MAX)
        return qel_base::InvalidDataSize;
    // The payload moves into the list. After success the caller's record still shows the old
    // pointer but no longer owns it; after an error nothing has been taken.
    const QELMSData moved = *item;
    GrowList(attr, 1, "QELMSAttrList_Append failed, out of memory", __LINE__);
    Elements(attr)[attr->size] = moved;
    attr->size++;
    return 0;
}

int QELMSAttrList_AppendN(QELMSAttributeList* attr, int cnt, QELMSAttribute* item)
{
    const int check = CheckList(attr);
    if (check != 0)
        return check;
    if (item == nullptr)
        return 0;
    if (cnt < 1 || item == attr || PointsInto(item, Elements(attr), attr->size))
        return qel_base::InvalidParameter;
    // Written as a subtraction because size + cnt could overflow an int before the comparison.
    if (cnt > INT_MAX - attr->size)
        return qel_base::InvalidDataSize;
    // The copies are made first, so that a failed copy leaves the list and
    // the caller's value as they were.
    QELMSValueOwner copies;
    copies.value.type = kQELMSType_List;
    // The caller's value itself fills one of the new slots, so one copy fewer than cnt is needed:
    // cnt 4 makes 3 copies, and cnt 1 makes none and leaves ptr null.
    if (cnt > 1)
    {
        copies.value.ptr = Allocate(std::size_t(cnt - 1) * sizeof(QELMSData),
                                    "QELMSAttrList_Append failed, out of memory", __FILE__, __LINE__);
        auto* array = Elements(&copies.value);
        for (int i = 0; i < cnt - 1; i++)
        {
            array[i] = kEmpty;
            if (CopyValue(item, &array[i]) != 0)
                return qel_base::CannotAccessObject;
            // The count follows the finished copies, so the holder frees just those if a later
            // copy or the growing of the list fails.
            copies.value.size = i + 1;
        }
    }
    const QELMSData moved = *item;
    GrowList(attr, cnt, "QELMSAttrList_Append failed, out of memory", __LINE__);
    QELMSData* elements = Elements(attr);
    // The original goes into the first new slot and the copies follow. With 2 elements and cnt 4,
    // the original lands at array index 2 and the copies at 3 to 5.
    elements[attr->size] = moved;
    if (cnt > 1)
        std::memcpy(static_cast<void*>(&elements[attr->size + 1]), copies.value.ptr,
                    std::size_t(cnt - 1) * sizeof(QELMSData));
    attr->size += cnt;
    // Frees the temporary array alone. Its elements were moved by record and now belong to the
    // list, so the holder is emptied before it could free them again.
    Release(copies.value.ptr);
    copies.value = kEmpty;
    return 0;
}

int QELMSAttrList_Remove(QELMSAttributeList* attr)
{
    const int check = CheckList(attr);
    if (check != 0)
        return check;
    if (attr->size == 0)
        return qel_base::InvalidParameter;
    // Positions count from 1, so the size is also the position of the last element.
    return QELMSAttrList_RemoveNth(attr, attr->size);
}

int QELMSAttrList_GetNth(QELMSAttributeList* attr, int index, QELMSAttribute* item)
{
    const int check = CheckList(attr);
    if (check != 0)
        return check;
    // Valid positions run from 1 to size. The element stays in the list and item receives a deep
    // copy, written over without freeing what item held.
    if (item == nullptr || item == attr || index < 1 || index > attr->size)
        return qel_base::InvalidParameter;
    return CopyValue(&Elements(attr)[index - 1], item);
}

int QELMSAttrList_SetNth(QELMSAttributeList* attr, int index, QELMSAttribute* item)
{
    const int check = CheckList(attr);
    if (check != 0)
        return check;
    if (item == nullptr || item == attr || index < 1 || index > attr->size ||
        PointsInto(item, Elements(attr), attr->size))
        return qel_base::InvalidParameter;
    const QELMSData moved = *item;
    QELMSData& slot = Elements(attr)[index - 1];
    // The old element is freed and the new one moved into its slot, so the caller no longer owns
    // the payload of item. Size and array stay as they are.
    FreeValue(slot);
    slot = moved;
    return 0;
}

int QELMSAttrList_RemoveNth(QELMSAttributeList* attr, int index)
{
    const int check = CheckList(attr);
    if (check != 0)
        return check;
    if (index < 1 || index > attr->size)
        return qel_base::InvalidParameter;
    QELMSData* elements = Elements(attr);
    FreeValue(elements[index - 1]);
    // Closes the gap by moving the records behind the removed one. With size 5 and index 2, later
    // is 3 and array entries 2 to 4 move to 1 to 3. memmove is required because the ranges
    // overlap.
    const int later = attr->size - index;
    if (later > 0)
        std::memmove(static_cast<void*>(&elements[index - 1]), &elements[index],
                     std::size_t(later) * sizeof(QELMSData));
    attr->size--;
    if (attr->size == 0)
    {
        // An emptied list holds no array.
        Release(attr->ptr);
        attr->ptr = nullptr;
        return 0;
    }
    // The count is already right, so the list stays valid if shrinking fails.
    attr->ptr = Reallocate(attr->ptr, std::size_t(attr->size) * sizeof(QELMSData),
                           "QELMSAttrList_RemoveNth failed, out of memory", __FILE__, __LINE__);
    return 0;
}

int QELMSAttrList_Clear(QELMSAttributeList* attr)
{
    const int check = CheckList(attr);
    if (check != 0)
        return check;
    // A list that is already empty reports InvalidParameter and keeps its type.
    if (attr->ptr == nullptr || attr->size == 0)
        return qel_base::InvalidParameter;
    // Afterwards the value is empty and no longer of type List, so the list functions refuse it
    // until QELMSAttrList_New is called. Removing the elements one by one keeps the list type
    // instead.
    FreeElements(Elements(attr), attr->size);
    *attr = kEmpty;
    return 0;
}

int QELMSAttrList_Count(QELMSAttributeList* attr, int* cnt)
{
    if (attr == nullptr || cnt == nullptr || attr->type != kQELMSType_List)
        return qel_base::InvalidParameter;
    *cnt = attr->size;
    return 0;
}

// ---------------------------------------------------------------------------
// Typed helpers

int QELMSUtil_SetString(QELMSObject* object, QELMSType key, const char* str)
{
    if (object == nullptr || str == nullptr)
        return qel_base::InvalidParameter;
    const std::size_t len = std::strlen(str);
    // The terminating zero is stored as well, so len + 1 has to fit an int.
    if (len >= std::size_t(INT_MAX))
        return qel_base::InvalidDataSize;
    return StoreNew(object, key, kQELMSType_CString, str, int(len + 1));
}

int QELMSUtil_SetUCS2String(QELMSObject* object, QELMSType key, const QELMSUCS2* str)
{
    if (object == nullptr || str == nullptr)
        return qel_base::InvalidParameter;
    std::size_t units = 0;
    while (str[units] != 0)
        units++;
    // The largest accepted length is 1073741822 units; with the terminator that is 2 * 1073741823
    // = 2147483646 bytes, which still fits a 32-bit int.
    if (units >= std::size_t(INT_MAX / 2))
        return qel_base::InvalidDataSize;
    return StoreNew(object, key, kQELMSType_UCS2String, str, int(2 * (units + 1)));
}

int QELMSUtil_SetInt(QELMSObject* object, QELMSType key, QELMSInt value)
{
    // The value's bytes are copied in the machine's own byte order. The other scalar setters store
    // theirs the same way.
    return StoreNew(object, key, kQELMSType_Int, &value, int(sizeof(value)));
}

int QELMSUtil_SetLong(QELMSObject* object, QELMSType key, QELMSLong value)
{
    return StoreNew(object, key, kQELMSType_Long, &value, int(sizeof(value)));
}

int QELMSUtil_SetFloat(QELMSObject* object, QELMSType key, QELMSFloat value)
{
    return StoreNew(object, key, kQELMSType_Float, &value, int(sizeof(value)));
}

int QELMSUtil_SetBool(QELMSObject* object, QELMSType key, QELMSBool boolvalue)
{
    // True is stored as 0xFF, while QELMSUtil_GetBool takes any nonzero byte as true.
    const unsigned char byte = boolvalue ? 0xFF : 0x00;
    return StoreNew(object, key, kQELMSType_Bool, &byte, 1);
}

int QELMSUtil_SetType(QELMSObject* object, QELMSType key, QELMSType typevalue)
{
    return StoreNew(object, key, kQELMSType_Type, &typevalue, int(sizeof(typevalue)));
}

int QELMSUtil_GetStringLength(QELMSObject* object, QELMSType key, int* len)
{
    const QELMSAttributeNode* node = nullptr;
    // The result is the payload size in bytes. A string stored by QELMSUtil_SetString includes its
    // terminator, so "abc" gives 4, which is the buffer size QELMSUtil_GetString needs.
    const int err = FindForGet(object, key, len, INT_MAX, kQELMSType_CString, &node);
    if (err != 0)
        return err;
    *len = node->data.size;
    return 0;
}

int QELMSUtil_GetString(QELMSObject* object, QELMSType key, char* str, int* maxlen)
{
    if (maxlen == nullptr || str == nullptr || *maxlen < 0)
        return qel_base::InvalidParameter;
    const QELMSAttributeNode* node = nullptr;
    const int err = FindForGet(object, key, str, *maxlen, kQELMSType_CString, &node);
    // InvalidDataSize comes back only after the node was found, so node is not null here. A
    // negative stored size gives the same code, and the second test keeps it from being reported
    // as a size.
    if (err == qel_base::InvalidDataSize && node->data.size > *maxlen)
        *maxlen = node->data.size; // the size needed
    if (err != 0)
        return err;
    // The payload is copied as it is and no terminator is added, so the text ends with a zero just
    // when the stored bytes do.
    if (node->data.size > 0)
        std::memcpy(str, node->data.ptr, std::size_t(node->data.size));
    *maxlen = node->data.size;
    return 0;
}

int QELMSUtil_GetUCS2StringLength(QELMSObject* object, QELMSType key, int* len)
{
    const QELMSAttributeNode* node = nullptr;
    // The length is in bytes with the terminator: two characters give 6. QELMSUtil_GetUCS2String
    // counts its maxlen in 2-byte units, so the same string needs 3 there.
    const int err = FindForGet(object, key, len, INT_MAX, kQELMSType_UCS2String, &node);
    if (err != 0)
        return err;
    *len = node->data.size;
    return 0;
}

int QELMSUtil_GetUCS2String(QELMSObject* object, QELMSType key, QELMSUCS2* str, int* maxlen)
{
    if (maxlen == nullptr || str == nullptr || *maxlen < 0)
        return qel_base::InvalidParameter;
    // Converted from units to bytes in 64 bits, because doubling a large int could overflow.
    const std::int64_t capacity = std::int64_t(*maxlen) * 2;
    const QELMSAttributeNode* node = nullptr;
    const int err = FindForGet(object, key, str, capacity, kQELMSType_UCS2String, &node);
    // Rounded up so that an odd payload still fits: 5 bytes need 3 units.
    if (err == qel_base::InvalidDataSize && node->data.size > capacity)
        *maxlen = int((std::int64_t(node->data.size) + 1) / 2); // the units needed
    if (err != 0)
        return err;
    if (node->data.size > 0)
        std::memcpy(str, node->data.ptr, std::size_t(node->data.size));
    *maxlen = int((std::int64_t(node->data.size) + 1) / 2);
    return 0;
}

int QELMSUtil_GetInt(QELMSObject* object, QELMSType key, QELMSInt* value)
{
    return GetScalar(object, key, kQELMSType_Int, value);
}

int QELMSUtil_GetLong(QELMSObject* object, QELMSType key, QELMSLong* value)
{
    return GetScalar(object, key, kQELMSType_Long, value);
}

int QELMSUtil_GetType(QELMSObject* object, QELMSType key, QELMSType* typevalue)
{
    return GetScalar(object, key, kQELMSType_Type, typevalue);
}

int QELMSUtil_GetFloat(QELMSObject* object, QELMSType key, QELMSFloat* value)
{
    // An "INT4" is accepted too and converted. A value that is neither, or
    // too large for either, leaves 0.
    int err = GetScalar(object, key, kQELMSType_Float, value);
    // The type is compared after the size, so a mismatch here means the payload fits and is worth
    // trying as an integer. Integers beyond 24 bits are rounded by the conversion: 16777217
    // becomes 16777216.
    if (err == qel_base::DataTypeMismatch)
    {
        QELMSInt i = 0;
        err = GetScalar(object, key, kQELMSType_Int, &i);
        if (err == 0)
            *value = QELMSFloat(i);
    }
    // Both codes arise only after the pointer was checked, so value is not null here. A missing
    // key or a locked object leaves *value unchanged.
    if (err == qel_base::DataTypeMismatch || err == qel_base::InvalidDataSize)
        *value = 0.0f;
    return err;
}

int QELMSUtil_GetBool(QELMSObject* object, QELMSType key, QELMSBool* boolvalue)
{
    if (boolvalue == nullptr)
        return qel_base::InvalidParameter;
    *boolvalue = false;
    const QELMSAttributeNode* node = nullptr;
    int err = FindForGet(object, key, boolvalue, 1, kQELMSType_Bool, &node);
    // FindForGet has refused more than one byte; this refuses an empty payload, whose ptr may be
    // null. After an error the result stays false.
    if (err == 0 && node->data.size != 1)
        err = qel_base::InvalidDataSize;
    if (err == 0)
        *boolvalue = static_cast<const unsigned char*>(node->data.ptr)[0] != 0;
    return err;
}

int QELMSUtil_TempAlloc(void** ptr, int datasize)
{
    // Uses malloc directly, so running out of memory is returned as a code instead of going
    // through vovAssert, and the failure hook has no effect. Size 0 still gives a block that must
    // be freed with QELMSUtil_TempFree.
    if (ptr == nullptr || datasize < 0)
        return qel_base::InvalidParameter;
    *ptr = std::malloc(datasize != 0 ? std::size_t(datasize) : 1);
    return (*ptr != nullptr) ? 0 : int(qel_base::OutOfMemory);
}

int QELMSUtil_TempFree(void* ptr)
{
    if (ptr == nullptr)
        return qel_base::InvalidParameter;
    std::free(ptr);
    return 0;
}

// ---------------------------------------------------------------------------
// Message helpers

int QELMSMsg_SetupMessage(QELMSObject* object, QELMSType msgclass, QELMSType msgid)
{
    // The steps stop at the first error, and what was stored before it stays in the object.
    int err = QELMSMsg_SetMessageClass(object, msgclass);
    if (err == 0)
        err = QELMSMsg_SetMessageIdentifier(object, msgid);
    // The invalid address is a placeholder for a missing attribute, so addresses set earlier
    // survive a second setup. The class and identifier above are replaced each time.
    if (err == 0 && QELMSObject_Exist(object, kQELMSSourceAddressID) != 0)
        err = QELMSMsg_SetSourceAddress(object, QELMSInvalidAddress);
    if (err == 0 && QELMSObject_Exist(object, kQELMSDestinationAddressID) != 0)
        err = QELMSMsg_SetDestinationAddress(object, QELMSInvalidAddress);
    return err;
}

int QELMSMsg_SetMessageClass(QELMSObject* object, QELMSType msgclass)
{
    return QELMSUtil_SetType(object, kQELMSMessageClassID, msgclass);
}

int QELMSMsg_GetMessageClass(QELMSObject* object, QELMSType* msgclass)
{
    return QELMSUtil_GetType(object, kQELMSMessageClassID, msgclass);
}

int QELMSMsg_SetMessageIdentifier(QELMSObject* object, QELMSType msgid)
{
    return QELMSUtil_SetType(object, kQELMSMessageIdentID, msgid);
}

int QELMSMsg_GetMessageIdentifier(QELMSObject* object, QELMSType* msgid)
{
    return QELMSUtil_GetType(object, kQELMSMessageIdentID, msgid);
}

int QELMSMsg_SetSourceAddress(QELMSObject* object, QELMSAddress addr)
{
    // Stores the bytes of the address value itself, not what it may refer to. Setting it again
    // replaces the earlier address.
    return StoreNew(object, kQELMSSourceAddressID, kQELMSType_Address, &addr, int(sizeof(addr)));
}

int QELMSMsg_GetSourceAddress(QELMSObject* object, QELMSAddress* addr)
{
    // Expects the Address type; if the attribute is missing or does not match, an error is
    // returned and addr keeps its old value.
    return GetScalar(object, kQELMSSourceAddressID, kQELMSType_Address, addr);
}

int QELMSMsg_SetDestinationAddress(QELMSObject* object, QELMSAddress addr)
{
    return StoreNew(object, kQELMSDestinationAddressID, kQELMSType_Address, &addr, int(sizeof(addr)));
}

int QELMSMsg_GetDestinationAddress(QELMSObject* object, QELMSAddress* addr)
{
    return GetScalar(object, kQELMSDestinationAddressID, kQELMSType_Address, addr);
}
