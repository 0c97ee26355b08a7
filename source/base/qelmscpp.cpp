// The class layer over the message system.
#include "base/qelmscpp.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>

using qel_base::Exception;

namespace
{

// The state of a record that owns nothing. A record is reset to this whenever its value is freed
// or handed to someone else, so the destructor that later runs FreeValue on it finds nothing to
// release. Each value must have one owner, and this reset is what keeps it so.
constexpr QELMSData kEmptyValue{kQELMSType_Null, 0, nullptr};
// What a record is cleared to when a handler raised while holding it.
constexpr QELMSData kClearedValue{0, 0, nullptr};

// Evaluates the core call exactly once and turns a nonzero code into an exception raised under the
// name fn. The do/while form makes it a single statement, which the unbraced if/else in
// AppendRecord depends on.
#define QELMS_CHECK(call, fn)                                                                                \
    do                                                                                                       \
    {                                                                                                        \
        const int qelms_err_ = (call);                                                                       \
        if (qelms_err_ != 0)                                                                                 \
            QEL_THROW_CODE(fn, qelms_err_);                                                                  \
    } while (0)

// Frees any value with the delete function of its kind; never raises.
void FreeValue(QELMSData& value) noexcept
{
    // The destructors that call this are noexcept, so an exception leaving a delete function would
    // end the program. Both the error codes and any exception are dropped here.
    try
    {
        // The kind stored in the record picks the delete function, not the wrapper class that
        // holds it. This matters because GetNthRecord and GetRecord put whatever the core returned
        // into the caller's wrapper without checking its kind, so a QELMS_Attribute may end up
        // holding a list.
        switch (value.type)
        {
        case kQELMSType_Null:
            break;
        case kQELMSType_Object:
        case kQELMSType_ResultObject:
            (void)QELMSObject_Delete(&value);
            break;
        case kQELMSType_List:
            (void)QELMSAttrList_Delete(&value);
            break;
        default:
            (void)QELMSAttr_Delete(&value);
            break;
        }
    }
    catch (...)
    {
    }
    // Resetting the record makes a second FreeValue on it do nothing, for example when a
    // constructor frees its data and a base destructor then runs over the same record.
    value = kEmptyValue;
}

// A deep copy made by one of the core's copying functions (source, out);
// on failure what was built is freed and the code raised under fn.
template <class CopyFn> QELMSData CopyOf(QELMSData& source, CopyFn copy, const char* fn)
{
    // Starting from the empty value means that FreeValue below sees a valid record even if the
    // copy function fails before writing anything to out.
    QELMSData out = kEmptyValue;
    const int err = copy(&source, &out);
    if (err != 0)
    {
        FreeValue(out);
        QEL_THROW_CODE(fn, err);
    }
    return out;
}

// Takes a record over: the caller's record is left empty.
QELMSData TakeOver(QELMSData& value) noexcept
{
    // Only the record is copied, not the payload it points to, so this cannot fail and the
    // noexcept constructors can use it. The source must be emptied, or both records would free the
    // same payload.
    QELMSData held = value;
    value = kEmptyValue;
    return held;
}

// Byte size of a string of n elements of the given width plus terminator, or
// -1 when it does not fit the size field.
int TerminatedSize(std::size_t n, std::size_t width)
{
    // The limit leaves room for the terminator before anything is multiplied. With width 2 the
    // quotient is 1073741823, so the largest accepted n is 1073741822, giving (1073741822 + 1) * 2
    // = 2147483646 bytes, which still fits an int. One more element returns -1.
    if (n >= std::size_t(INT_MAX) / width)
        return -1;
    return int((n + 1) * width);
}

// Stores the elements as one flat block of bytes, so three 8-byte elements become a value of size
// 24. The element count is not stored separately; GetVectorSize recovers it by dividing the size
// by the element width of the stored type.
template <class E> void SetVectorValue(QELMSData& value, QELMSType type, const std::vector<E>& v)
{
    // Checked by division so that the product passed to the core cannot overflow. For a 4-byte
    // element the largest accepted vector has 536870911 elements, or 2147483644 bytes.
    if (v.size() > std::size_t(INT_MAX) / sizeof(E))
        QEL_THROW_CODE("QELMS_Attribute", qel_base::InvalidDataSize);
    // An empty vector gives a value of size 0; the core wants a payload
    // pointer even then, and an unused vector has none.
    const E none{};
    const void* bytes = v.empty() ? static_cast<const void*>(&none) : static_cast<const void*>(v.data());
    QELMS_CHECK(QELMSAttr_Set(&value, type, bytes, int(v.size() * sizeof(E))), "QELMS_Attribute");
}

// Reads a flat block back into a vector. The count must be worked out from the value's own size
// beforehand, since the result keeps that length: the size the core writes back to maxsize is not
// used to shorten it.
template <class E> std::vector<E> GetVectorValue(QELMSData& value, QELMSType type, int count)
{
    // A negative count is treated as zero, because converting it to size_t would ask for an
    // enormous allocation.
    std::vector<E> v(std::size_t(std::max(count, 0)));
    E none{};
    void* buffer = v.empty() ? static_cast<void*>(&none) : static_cast<void*>(v.data());
    // The capacity may exceed the size field's range when a narrow vector is
    // read as a wide one; the core then reports the type mismatch.
    const long long capacity = (long long)v.size() * (long long)sizeof(E);
    // For example, 536870911 floats read as 8-byte elements would need 4294967288 bytes, which is
    // cut to 2147483647 here. A plain cast to int would have produced a negative capacity.
    int maxsize = int(std::min<long long>(capacity, INT_MAX));
    QELMS_CHECK(QELMSAttr_Get(&value, type, buffer, &maxsize), "Get");
    return v;
}

} // namespace

// ---------------------------------------------------------------------------
// QELMS_Container

void QELMS_Container::DetachData() noexcept
{
    // Forgets the value without freeing it. Call this only after the record has been copied to a
    // new owner, as ReceiveHandler does; otherwise the payload is leaked.
    data = kEmptyValue;
}

// ---------------------------------------------------------------------------
// QELMS_Attribute

QELMS_Attribute::QELMS_Attribute(const char* str)
{
    if (str == nullptr)
        QEL_THROW_CODE("QELMS_Attribute", qel_base::InvalidParameter);
    // The stored size counts the terminator, so "abc" is stored as 4 bytes and an empty string as
    // 1.
    const int size = TerminatedSize(std::strlen(str), 1);
    if (size < 0)
        QEL_THROW_CODE("QELMS_Attribute", qel_base::InvalidDataSize);
    QELMS_CHECK(QELMSAttr_Set(&data, kQELMSType_CString, str, size), "QELMS_Attribute");
}

QELMS_Attribute::QELMS_Attribute(const QELMSUCS2* str)
{
    if (str == nullptr)
        QEL_THROW_CODE("QELMS_Attribute", qel_base::InvalidParameter);
    // The length is in units and the stored size in bytes, terminator included: three units give
    // (3 + 1) * 2 = 8 bytes.
    const int size = TerminatedSize(std::char_traits<QELMSUCS2>::length(str), sizeof(QELMSUCS2));
    if (size < 0)
        QEL_THROW_CODE("QELMS_Attribute", qel_base::InvalidDataSize);
    QELMS_CHECK(QELMSAttr_Set(&data, kQELMSType_UCS2String, str, size), "QELMS_Attribute");
}

QELMS_Attribute::QELMS_Attribute(QELMSInt value)
{
    QELMS_CHECK(QELMSAttr_Set(&data, kQELMSType_Int, &value, int(sizeof(value))), "QELMS_Attribute");
}

QELMS_Attribute::QELMS_Attribute(QELMSLong value)
{
    QELMS_CHECK(QELMSAttr_Set(&data, kQELMSType_Long, &value, int(sizeof(value))), "QELMS_Attribute");
}

QELMS_Attribute::QELMS_Attribute(QELMSFloat value)
{
    QELMS_CHECK(QELMSAttr_Set(&data, kQELMSType_Float, &value, int(sizeof(value))), "QELMS_Attribute");
}

QELMS_Attribute::QELMS_Attribute(bool value)
{
    // The value is passed to the core as exactly one byte holding 0 or 1, whatever the size of
    // bool on the platform. GetBool reads it back with the same one-byte capacity.
    const unsigned char byte = value ? 1 : 0;
    QELMS_CHECK(QELMSAttr_Set(&data, kQELMSType_Bool, &byte, 1), "QELMS_Attribute");
}

QELMS_Attribute::QELMS_Attribute(QELMSType value)
{
    QELMS_CHECK(QELMSAttr_Set(&data, kQELMSType_Type, &value, int(sizeof(value))), "QELMS_Attribute");
}

QELMS_Attribute::QELMS_Attribute(const std::vector<QELMSInt>& value)
{
    SetVectorValue(data, kQELMSType_VectorInt, value);
}

QELMS_Attribute::QELMS_Attribute(const std::vector<QELMSLong>& value)
{
    SetVectorValue(data, kQELMSType_VectorLong, value);
}

QELMS_Attribute::QELMS_Attribute(const std::vector<QELMSFloat>& value)
{
    SetVectorValue(data, kQELMSType_VectorFloat, value);
}

QELMS_Attribute::QELMS_Attribute(const std::vector<QELMSType>& value)
{
    SetVectorValue(data, kQELMSType_VectorType, value);
}

// Takes ownership instead of copying: the caller's record is empty afterwards and the caller must
// not free the payload it used to hold. Use the const QELMS_Attribute& constructor for an
// independent copy.
QELMS_Attribute::QELMS_Attribute(QELMSAttribute& value) noexcept
{
    data = TakeOver(value);
}

QELMS_Attribute::QELMS_Attribute(const QELMS_Attribute& source) : QELMS_Container()
{
    data = CopyOf(source.data, QELMSAttr_Copy, "QELMS_Attribute");
}

QELMS_Attribute::~QELMS_Attribute() noexcept
{
    FreeValue(data);
}

QELMS_Attribute& QELMS_Attribute::operator=(const QELMS_Attribute& source)
{
    // Without this test an attribute assigned to itself would be deep-copied and freed for no
    // gain.
    if (this == &source)
        return *this;
    // Copy first, so a failed copy leaves this attribute as it was.
    QELMSData copy = CopyOf(source.data, QELMSAttr_Copy, "operator=");
    FreeValue(data);
    data = copy;
    return *this;
}

// maxdatasize works in both directions: it carries the buffer's capacity in bytes into the core
// and is handed to the core by address, so the caller must reload it before reusing it for another
// call.
void QELMS_Attribute::Get(QELMSType type, void* buffer, int& maxdatasize) const
{
    QELMS_CHECK(QELMSAttr_Get(&data, type, buffer, &maxdatasize), "Get");
}

void QELMS_Attribute::Set(QELMSType type, const void* bytes, int datasize)
{
    QELMS_CHECK(QELMSAttr_Set(&data, type, bytes, datasize), "Set");
}

// This is the raw byte size of whatever is stored, without a check of the type. For a value built
// from a C string it includes the terminator, so "abc" reports 4.
int QELMS_Attribute::GetStringLength() const
{
    return data.size;
}

int QELMS_Attribute::GetString(char* buffer, int maxlen) const
{
    QELMS_CHECK(QELMSAttr_Get(&data, kQELMSType_CString, buffer, &maxlen), "Get");
    return maxlen;
}

std::string QELMS_Attribute::GetString() const
{
    // At least one byte is allocated, so the core always gets a real buffer even when the value is
    // empty. A stored "abc" has size 4, is read into 4 bytes and is then cut to 3 characters; text
    // after an embedded terminator is dropped too.
    std::string text(std::size_t(std::max(data.size, 1)), '\0');
    int len = int(text.size());
    QELMS_CHECK(QELMSAttr_Get(&data, kQELMSType_CString, text.data(), &len), "Get");
    // Up to the first terminator, never past the bytes copied.
    text.resize(strnlen(text.data(), std::min(std::size_t(std::max(len, 0)), text.size())));
    return text;
}

int QELMS_Attribute::GetUCS2StringLength() const
{
    // Counts 2-byte units, terminator included, so "abc" stored as 8 bytes reports 4. The type is
    // not checked.
    return data.size / 2;
}

// The caller's buffer is measured in units while the core works in bytes, so the capacity is
// doubled on the way in and the result halved on the way out. A negative maxlen is passed on as -1
// instead of being doubled, which could overflow.
int QELMS_Attribute::GetUCS2String(QELMSUCS2* buffer, int maxlen) const
{
    // A capacity the byte count cannot hold is as good as the largest one.
    int bytes = (maxlen < 0) ? -1 : (maxlen > INT_MAX / 2 ? INT_MAX - 1 : maxlen * 2);
    QELMS_CHECK(QELMSAttr_Get(&data, kQELMSType_UCS2String, buffer, &bytes), "Get");
    return bytes / 2;
}

qel_base::UCS2String QELMS_Attribute::GetUCS2String() const
{
    // Room for every unit, an odd trailing byte included.
    const int units = std::max(int((std::max(data.size, 0) + 1LL) / 2), 1);
    qel_base::UCS2String text(std::size_t(units), u'\0');
    int bytes = units * 2;
    QELMS_CHECK(QELMSAttr_Get(&data, kQELMSType_UCS2String, text.data(), &bytes), "Get");
    // The byte count from the core is halved and capped at the buffer's length, so the search for
    // the terminator below stays within the string. A trailing half unit is not counted.
    const std::size_t copied = std::min(std::size_t(std::max(bytes, 0) / 2), text.size());
    text.resize(std::size_t(std::find(text.begin(), text.begin() + copied, u'\0') - text.begin()));
    return text;
}

// The scalar getters all work the same way: they name the type they expect and offer a buffer of
// exactly that size, and a nonzero code from the core becomes an exception. The initial value is
// therefore never returned in place of an error.
QELMSInt QELMS_Attribute::GetInt() const
{
    QELMSInt value = 0;
    int len = int(sizeof(value));
    QELMS_CHECK(QELMSAttr_Get(&data, kQELMSType_Int, &value, &len), "Get");
    return value;
}

QELMSLong QELMS_Attribute::GetLong() const
{
    QELMSLong value = 0;
    int len = int(sizeof(value));
    QELMS_CHECK(QELMSAttr_Get(&data, kQELMSType_Long, &value, &len), "Get");
    return value;
}

QELMSFloat QELMS_Attribute::GetFloat() const
{
    QELMSFloat value = 0.0f;
    int len = int(sizeof(value));
    QELMS_CHECK(QELMSAttr_Get(&data, kQELMSType_Float, &value, &len), "Get");
    return value;
}

bool QELMS_Attribute::GetBool() const
{
    unsigned char value = 0;
    int len = 1;
    QELMS_CHECK(QELMSAttr_Get(&data, kQELMSType_Bool, &value, &len), "Get");
    return value != 0;
}

QELMSType QELMS_Attribute::GetType() const
{
    QELMSType value = 0;
    int len = int(sizeof(value));
    QELMS_CHECK(QELMSAttr_Get(&data, kQELMSType_Type, &value, &len), "Get");
    return value;
}

// Derives the element count from the byte size and the width of the stored type: 24 bytes are 6
// elements of a VectorInt but 3 of a VectorLong. A value that is not a vector raises
// UnhandledDataType, and the vector getters inherit this since they call it before reading.
int QELMS_Attribute::GetVectorSize() const
{
    switch (data.type)
    {
    case kQELMSType_VectorInt:
    case kQELMSType_VectorFloat:
    case kQELMSType_VectorType:
        return data.size / 4;
    case kQELMSType_VectorLong:
        return data.size / 8;
    default:
        QEL_THROW_CODE("GetVectorSize", qel_base::UnhandledDataType);
    }
}

std::vector<QELMSInt> QELMS_Attribute::GetIntVector() const
{
    return GetVectorValue<QELMSInt>(data, kQELMSType_VectorInt, GetVectorSize());
}

std::vector<QELMSLong> QELMS_Attribute::GetLongVector() const
{
    return GetVectorValue<QELMSLong>(data, kQELMSType_VectorLong, GetVectorSize());
}

std::vector<QELMSFloat> QELMS_Attribute::GetFloatVector() const
{
    return GetVectorValue<QELMSFloat>(data, kQELMSType_VectorFloat, GetVectorSize());
}

std::vector<QELMSType> QELMS_Attribute::GetTypeVector() const
{
    return GetVectorValue<QELMSType>(data, kQELMSType_VectorType, GetVectorSize());
}

// ---------------------------------------------------------------------------
// QELMS_List

QELMS_List::QELMS_List()
{
    QELMS_CHECK(QELMSAttrList_New(&data), "QELMS_List");
}

// Takes over the caller's list record without copying any items and leaves that record empty.
QELMS_List::QELMS_List(QELMSAttributeList& value) noexcept
{
    data = TakeOver(value);
}

QELMS_List::QELMS_List(const QELMS_List& source) : QELMS_Container()
{
    data = CopyOf(source.data, QELMSAttrList_Copy, "QELMS_List");
}

QELMS_List::~QELMS_List() noexcept
{
    FreeValue(data);
}

QELMS_List& QELMS_List::operator=(const QELMS_List& source)
{
    if (this == &source)
        return *this;
    // As in QELMS_Attribute, the copy comes before the free, so a failure leaves the current list
    // untouched.
    QELMSData copy = CopyOf(source.data, QELMSAttrList_Copy, "operator=");
    FreeValue(data);
    data = copy;
    return *this;
}

// Moves a value into the list, on behalf of every Append and AppendN overload. On success the
// caller's wrapper is emptied because the list now owns the value; to keep using it, the caller
// must copy it first.
void QELMS_List::AppendRecord(int n, QELMSData& item)
{
    // Appending fewer than one time does nothing, and the caller keeps its value.
    if (n < 1)
        return;
    // A list cannot take ownership of its own record; emptying item afterwards would wipe out the
    // list itself.
    if (&item == &data)
        QEL_THROW_CODE("Append", qel_base::InvalidParameter);
    // On failure the core has stored nothing (a value that cannot be copied
    // n - 1 times included), so the caller keeps its value.
    if (n == 1)
        QELMS_CHECK(QELMSAttrList_Append(&data, &item), "Append");
    else
        QELMS_CHECK(QELMSAttrList_AppendN(&data, n, &item), "Append");
    item = kEmptyValue;
}

void QELMS_List::Append(QELMS_Attribute& item)
{
    AppendRecord(1, item.data);
}

void QELMS_List::Append(QELMS_List& item)
{
    AppendRecord(1, item.data);
}

void QELMS_List::Append(QELMS_Object& item)
{
    AppendRecord(1, item.data);
}

void QELMS_List::AppendN(int n, QELMS_Attribute& item)
{
    AppendRecord(n, item.data);
}

void QELMS_List::AppendN(int n, QELMS_List& item)
{
    AppendRecord(n, item.data);
}

void QELMS_List::AppendN(int n, QELMS_Object& item)
{
    AppendRecord(n, item.data);
}

// Hands out a deep copy, so changes to item do not reach the list; write them back with SetNth.
// Whatever item held before is freed.
void QELMS_List::GetNthRecord(int index, QELMSData& item) const
{
    QELMSData copy = CopyOf(
        data, [index](QELMSData* list, QELMSData* out) { return QELMSAttrList_GetNth(list, index, out); },
        "GetNth");
    // The order matters twice: a failed lookup leaves item as it was, and item may even be this
    // same list, since the element has been copied out before the list is freed.
    FreeValue(item);
    item = copy;
}

void QELMS_List::GetNth(int index, QELMS_Attribute& item) const
{
    GetNthRecord(index, item.data);
}

void QELMS_List::GetNth(int index, QELMS_List& item) const
{
    GetNthRecord(index, item.data);
}

void QELMS_List::GetNth(int index, QELMS_Object& item) const
{
    GetNthRecord(index, item.data);
}

// Replaces the element at index and takes ownership of item in the same way as AppendRecord:
// emptied on success, left with the caller when the core reports an error. The list itself is
// refused as its own element.
void QELMS_List::SetNthRecord(int index, QELMSData& item)
{
    if (&item == &data)
        QEL_THROW_CODE("SetNth", qel_base::InvalidParameter);
    QELMS_CHECK(QELMSAttrList_SetNth(&data, index, &item), "SetNth");
    item = kEmptyValue;
}

void QELMS_List::SetNth(int index, QELMS_Attribute& item)
{
    SetNthRecord(index, item.data);
}

void QELMS_List::SetNth(int index, QELMS_List& item)
{
    SetNthRecord(index, item.data);
}

void QELMS_List::SetNth(int index, QELMS_Object& item)
{
    SetNthRecord(index, item.data);
}

void QELMS_List::RemoveNth(int index)
{
    QELMS_CHECK(QELMSAttrList_RemoveNth(&data, index), "RemoveNth");
}

void QELMS_List::Clear()
{
    QELMS_CHECK(QELMSAttrList_Clear(&data), "Clear");
}

int QELMS_List::GetListSize() const
{
    int count = 0;
    QELMS_CHECK(QELMSAttrList_Count(&data, &count), "GetListSize");
    return count;
}

// ---------------------------------------------------------------------------
// QELMS_Object

QELMS_Object::QELMS_Object(QELMSType objclass)
{
    const int err = QELMSObject_New(&data, objclass);
    if (err != 0)
    {
        // A destructor does not run for an object whose constructor raised, so anything the core
        // had already built must be freed here before throwing.
        FreeValue(data);
        QEL_THROW_CODE("QELMS_Object", err);
    }
}

QELMS_Object::QELMS_Object(QELMSObject& value) noexcept
{
    data = TakeOver(value);
}

// A null pointer is allowed and leaves the object in the state its base constructor gave it.
// ReceiveHandler relies on this kind of null when the sender wants no result.
QELMS_Object::QELMS_Object(QELMSObjectPtr value) noexcept
{
    if (value != nullptr)
        data = TakeOver(*value);
}

QELMS_Object::QELMS_Object(const QELMS_Object& source) : QELMS_Container()
{
    // A null source is not passed to the copy function; the new object simply stays as the base
    // constructor left it. Assignment from a null source differs, as it sets the type to Object
    // explicitly.
    if (source.IsNull())
        return;
    data = CopyOf(source.data, QELMSObject_Copy, "QELMS_Object");
}

QELMS_Object::~QELMS_Object() noexcept
{
    FreeValue(data);
}

QELMS_Object& QELMS_Object::operator=(const QELMS_Object& source)
{
    if (this == &source)
        return *this;
    if (source.IsNull())
    {
        // What freeing an object leaves: an object value without attributes.
        FreeValue(data);
        data = QELMSData{kQELMSType_Object, 0, nullptr};
        return *this;
    }
    QELMSData copy = CopyOf(source.data, QELMSObject_Copy, "operator=");
    FreeValue(data);
    data = copy;
    return *this;
}

// Copies the value under key into attr, with the same order of steps as QELMS_List::GetNthRecord:
// attr keeps its old value if the key cannot be read, and it may be this same object.
void QELMS_Object::GetRecord(QELMSType key, QELMSData& attr) const
{
    QELMSData copy = CopyOf(
        data, [key](QELMSData* object, QELMSData* out) { return QELMSObject_Get(object, out, key); }, "Get");
    FreeValue(attr);
    attr = copy;
}

// Moves attr into the object under key and empties the caller's wrapper on success. If the core
// fails, the exception is raised before the reset, so attr still holds its value and its
// destructor will free it.
void QELMS_Object::SetRecord(QELMSType key, QELMSData& attr)
{
    if (&attr == &data)
        QEL_THROW_CODE("Set", qel_base::InvalidParameter);
    QELMS_CHECK(QELMSObject_Set(&data, &attr, key), "Set");
    attr = kEmptyValue;
}

void QELMS_Object::Get(QELMSType key, QELMS_Attribute& attr) const
{
    GetRecord(key, attr.data);
}

void QELMS_Object::Get(QELMSType key, QELMS_List& attr) const
{
    GetRecord(key, attr.data);
}

void QELMS_Object::Get(QELMSType key, QELMS_Object& attr) const
{
    GetRecord(key, attr.data);
}

void QELMS_Object::Set(QELMSType key, QELMS_Attribute& attr)
{
    SetRecord(key, attr.data);
}

void QELMS_Object::Set(QELMSType key, QELMS_List& attr)
{
    SetRecord(key, attr.data);
}

void QELMS_Object::Set(QELMSType key, QELMS_Object& attr)
{
    SetRecord(key, attr.data);
}

void QELMS_Object::Remove(QELMSType key)
{
    QELMS_CHECK(QELMSObject_Remove(&data, key), "Remove");
}

// Every nonzero code counts as "not there", not just a missing key. This never raises for a core
// error code, so the TryGet functions return their alternative in those cases as well.
bool QELMS_Object::Exist(QELMSType key) const
{
    return QELMSObject_Exist(&data, key) == 0;
}

void QELMS_Object::Merge(const QELMS_Object& source)
{
    // Merging an object into itself changes nothing.
    if (this == &source)
        return;
    // The direction is from source into this object: the first argument is the one read, the
    // second the one changed.
    QELMS_CHECK(QELMSObject_Merge(&source.data, &data), "Merge");
}

// Returns a bare record holding a deep copy, which the caller owns and must free or hand over, for
// instance to the constructor that takes a QELMSObject&. A null object yields the empty value
// instead of an exception.
QELMSObject QELMS_Object::operator()() const
{
    if (IsNull())
        return kEmptyValue;
    return CopyOf(data, QELMSObject_Copy, "QELMS_Object");
}

void QELMS_Object::SetString(QELMSType key, const char* str)
{
    if (str == nullptr)
        QEL_THROW_CODE("SetString", qel_base::InvalidParameter);
    QELMS_CHECK(QELMSUtil_SetString(&data, key, str), "SetString");
}

// Passing c_str() means that the text ends at its first zero character, even if the std::string
// goes on after it.
void QELMS_Object::SetString(QELMSType key, const std::string& str)
{
    SetString(key, str.c_str());
}

void QELMS_Object::SetUCS2String(QELMSType key, const QELMSUCS2* str)
{
    if (str == nullptr)
        QEL_THROW_CODE("SetUCS2String", qel_base::InvalidParameter);
    QELMS_CHECK(QELMSUtil_SetUCS2String(&data, key, str), "SetUCS2String");
}

void QELMS_Object::SetUCS2String(QELMSType key, const qel_base::UCS2String& str)
{
    SetUCS2String(key, str.c_str());
}

void QELMS_Object::SetInt(QELMSType key, QELMSInt value)
{
    QELMS_CHECK(QELMSUtil_SetInt(&data, key, value), "SetInt");
}

void QELMS_Object::SetLong(QELMSType key, QELMSLong value)
{
    QELMS_CHECK(QELMSUtil_SetLong(&data, key, value), "SetLong");
}

void QELMS_Object::SetFloat(QELMSType key, QELMSFloat value)
{
    QELMS_CHECK(QELMSUtil_SetFloat(&data, key, value), "SetFloat");
}

void QELMS_Object::SetBool(QELMSType key, bool value)
{
    QELMS_CHECK(QELMSUtil_SetBool(&data, key, value), "SetBool");
}

void QELMS_Object::SetType(QELMSType key, QELMSType value)
{
    QELMS_CHECK(QELMSUtil_SetType(&data, key, value), "SetType");
}

// The vector setters wrap the data in a temporary attribute and move it in with Set. After success
// the temporary is empty and its destructor frees nothing; if Set raises, the temporary still owns
// the value and releases it.
void QELMS_Object::SetIntVector(QELMSType key, const std::vector<QELMSInt>& value)
{
    QELMS_Attribute attr(value);
    Set(key, attr);
}

void QELMS_Object::SetLongVector(QELMSType key, const std::vector<QELMSLong>& value)
{
    QELMS_Attribute attr(value);
    Set(key, attr);
}

void QELMS_Object::SetFloatVector(QELMSType key, const std::vector<QELMSFloat>& value)
{
    QELMS_Attribute attr(value);
    Set(key, attr);
}

void QELMS_Object::SetTypeVector(QELMSType key, const std::vector<QELMSType>& value)
{
    QELMS_Attribute attr(value);
    Set(key, attr);
}

int QELMS_Object::GetStringLength(QELMSType key) const
{
    int len = 0;
    QELMS_CHECK(QELMSUtil_GetStringLength(&data, key, &len), "GetStringLength");
    return len;
}

// Returns the core's figure unchanged, and GetUCS2String(key) below treats that figure as bytes.
// QELMS_Attribute::GetUCS2StringLength, by contrast, divides by 2 and returns units.
int QELMS_Object::GetUCS2StringLength(QELMSType key) const
{
    int len = 0;
    QELMS_CHECK(QELMSUtil_GetUCS2StringLength(&data, key, &len), "GetUCS2StringLength");
    return len;
}

int QELMS_Object::GetString(QELMSType key, char* buffer, int maxlen) const
{
    QELMS_CHECK(QELMSUtil_GetString(&data, key, buffer, &maxlen), "GetString");
    return maxlen;
}

// Asks for the length first, then reads into a buffer of that size and cuts it at the first
// terminator. A length of 4 for "abc" gives a 4-byte buffer and a 3-character result; a length of
// 0 still gets one byte.
std::string QELMS_Object::GetString(QELMSType key) const
{
    int len = 0;
    QELMS_CHECK(QELMSUtil_GetStringLength(&data, key, &len), "GetString");
    std::string text(std::size_t(std::max(len, 1)), '\0');
    len = int(text.size());
    QELMS_CHECK(QELMSUtil_GetString(&data, key, text.data(), &len), "GetString");
    text.resize(strnlen(text.data(), std::min(std::size_t(std::max(len, 0)), text.size())));
    return text;
}

int QELMS_Object::GetUCS2String(QELMSType key, QELMSUCS2* buffer, int maxlen) const
{
    QELMS_CHECK(QELMSUtil_GetUCS2String(&data, key, buffer, &maxlen), "GetUCS2String");
    return maxlen;
}

qel_base::UCS2String QELMS_Object::GetUCS2String(QELMSType key) const
{
    int bytes = 0;
    QELMS_CHECK(QELMSUtil_GetUCS2StringLength(&data, key, &bytes), "GetUCS2String");
    // Room for every unit, an odd trailing byte included.
    const int units = std::max(int((std::max(bytes, 0) + 1LL) / 2), 1);
    qel_base::UCS2String text(std::size_t(units), u'\0');
    // Unlike the attribute version, the capacity passed here is in units, not bytes: a reported
    // length of 8 bytes gives units = 4 and len = 4. The count written back is used as units too,
    // so it is not halved.
    int len = units;
    QELMS_CHECK(QELMSUtil_GetUCS2String(&data, key, text.data(), &len), "GetUCS2String");
    const std::size_t copied = std::min(std::size_t(std::max(len, 0)), text.size());
    text.resize(std::size_t(std::find(text.begin(), text.begin() + copied, u'\0') - text.begin()));
    return text;
}

QELMSInt QELMS_Object::GetInt(QELMSType key) const
{
    QELMSInt value = 0;
    QELMS_CHECK(QELMSUtil_GetInt(&data, key, &value), "GetInt");
    return value;
}

QELMSLong QELMS_Object::GetLong(QELMSType key) const
{
    QELMSLong value = 0;
    QELMS_CHECK(QELMSUtil_GetLong(&data, key, &value), "GetLong");
    return value;
}

QELMSFloat QELMS_Object::GetFloat(QELMSType key) const
{
    QELMSFloat value = 0.0f;
    QELMS_CHECK(QELMSUtil_GetFloat(&data, key, &value), "GetFloat");
    return value;
}

bool QELMS_Object::GetBool(QELMSType key) const
{
    QELMSBool value = false;
    QELMS_CHECK(QELMSUtil_GetBool(&data, key, &value), "GetBool");
    return value;
}

QELMSType QELMS_Object::GetType(QELMSType key) const
{
    QELMSType value = 0;
    QELMS_CHECK(QELMSUtil_GetType(&data, key, &value), "GetType");
    return value;
}

// The vector getters copy the stored value into a temporary attribute and let that check the type
// and convert it. The result is independent of the object, at the price of copying the data twice.
std::vector<QELMSInt> QELMS_Object::GetIntVector(QELMSType key) const
{
    QELMS_Attribute attr;
    Get(key, attr);
    return attr.GetIntVector();
}

std::vector<QELMSLong> QELMS_Object::GetLongVector(QELMSType key) const
{
    QELMS_Attribute attr;
    Get(key, attr);
    return attr.GetLongVector();
}

std::vector<QELMSFloat> QELMS_Object::GetFloatVector(QELMSType key) const
{
    QELMS_Attribute attr;
    Get(key, attr);
    return attr.GetFloatVector();
}

std::vector<QELMSType> QELMS_Object::GetTypeVector(QELMSType key) const
{
    QELMS_Attribute attr;
    Get(key, attr);
    return attr.GetTypeVector();
}

std::string QELMS_Object::TryGetString(QELMSType key, const char* alt) const
{
    // A null alternative becomes an empty string, because constructing a std::string from a null
    // pointer is undefined.
    if (!Exist(key))
        return alt != nullptr ? std::string(alt) : std::string();
    return GetString(key);
}

std::string QELMS_Object::TryGetString(QELMSType key, const std::string& alt) const
{
    if (!Exist(key))
        return alt;
    return GetString(key);
}

qel_base::UCS2String QELMS_Object::TryGetUCS2String(QELMSType key, const char* alt) const
{
    // The alternative is widened byte by byte only when it is needed; a null one gives an empty
    // string.
    if (!Exist(key))
        return QELMS_ASCIItoUCS2String(alt);
    return GetUCS2String(key);
}

qel_base::UCS2String QELMS_Object::TryGetUCS2String(QELMSType key, const std::string& alt) const
{
    if (!Exist(key))
        return QELMS_ASCIItoUCS2String(alt);
    return GetUCS2String(key);
}

qel_base::UCS2String QELMS_Object::TryGetUCS2String(QELMSType key, const qel_base::UCS2String& alt) const
{
    if (!Exist(key))
        return alt;
    return GetUCS2String(key);
}

// The alternative covers only a failed Exist. If the key exists but GetInt fails, for example
// because the core rejects the stored type, the exception reaches the caller. The other TryGet
// functions behave alike.
QELMSInt QELMS_Object::TryGetInt(QELMSType key, QELMSInt alt) const
{
    return Exist(key) ? GetInt(key) : alt;
}

QELMSLong QELMS_Object::TryGetLong(QELMSType key, QELMSLong alt) const
{
    return Exist(key) ? GetLong(key) : alt;
}

QELMSFloat QELMS_Object::TryGetFloat(QELMSType key, QELMSFloat alt) const
{
    return Exist(key) ? GetFloat(key) : alt;
}

bool QELMS_Object::TryGetBool(QELMSType key, bool alt) const
{
    return Exist(key) ? GetBool(key) : alt;
}

QELMSType QELMS_Object::TryGetType(QELMSType key, QELMSType alt) const
{
    return Exist(key) ? GetType(key) : alt;
}

// ---------------------------------------------------------------------------
// QELMS_Message

QELMS_Message::QELMS_Message(QELMSType objclass, QELMSType msgclass, QELMSType msgid)
{
    int err = QELMSObject_New(&data, objclass);
    if (err != 0)
    {
        // The two failure paths raise under different names: "QELMS_Object" when the object could
        // not be created or copied, "QELMS_Message" when the message setup failed.
        FreeValue(data);
        QEL_THROW_CODE("QELMS_Object", err);
    }
    err = QELMSMsg_SetupMessage(&data, msgclass, msgid);
    if (err != 0)
    {
        // The object was already created at this point, so it has to be released before raising.
        // FreeValue also empties the record, so nothing is left for another cleanup to free.
        FreeValue(data);
        QEL_THROW_CODE("QELMS_Message", err);
    }
}

// Builds a message around a deep copy of source, which stays unchanged and independent. A null
// source skips the copy, and the message setup starts from the record as the base constructor left
// it.
QELMS_Message::QELMS_Message(const QELMS_Object& source, QELMSType msgclass, QELMSType msgid)
{
    int err = 0;
    if (!source.IsNull())
    {
        data = CopyOf(source.data, QELMSObject_Copy, "QELMS_Object");
    }
    err = QELMSMsg_SetupMessage(&data, msgclass, msgid);
    if (err != 0)
    {
        FreeValue(data);
        QEL_THROW_CODE("QELMS_Message", err);
    }
}

QELMSType QELMS_Message::GetClass() const
{
    QELMSType value = 0;
    QELMS_CHECK(QELMSMsg_GetMessageClass(&data, &value), "GetClass");
    return value;
}

QELMSType QELMS_Message::GetIdentifier() const
{
    QELMSType value = 0;
    QELMS_CHECK(QELMSMsg_GetMessageIdentifier(&data, &value), "GetIdentifier");
    return value;
}

void QELMS_Message::SetIdentifier(QELMSType msgid)
{
    QELMS_CHECK(QELMSMsg_SetMessageIdentifier(&data, msgid), "SetIdentifier");
}

QELMSAddress QELMS_Message::GetSourceAddress() const
{
    QELMSAddress addr = QELMSInvalidAddress;
    QELMS_CHECK(QELMSMsg_GetSourceAddress(&data, &addr), "GetSourceAddress");
    return addr;
}

QELMSAddress QELMS_Message::GetDestinationAddress() const
{
    QELMSAddress addr = QELMSInvalidAddress;
    QELMS_CHECK(QELMSMsg_GetDestinationAddress(&data, &addr), "GetDestinationAddress");
    return addr;
}

void QELMS_Message::SetSourceAddress(QELMSAddress addr)
{
    QELMS_CHECK(QELMSMsg_SetSourceAddress(&data, addr), "SetSourceAddress");
}

void QELMS_Message::SetDestinationAddress(QELMSAddress addr)
{
    QELMS_CHECK(QELMSMsg_SetDestinationAddress(&data, addr), "SetDestinationAddress");
}

// ---------------------------------------------------------------------------
// QELMS_MessageReceiver

// Counts the walks over a receiver's list; nodes removed meanwhile are freed
// when the outermost walk ends, so no walk steps onto a freed node.
struct QELMS_MessageReceiver::DispatchGuard
{
    // Depth is a counter and not a flag because a handler may send a message that comes back to
    // the same receiver. An inner walk ending at depth 1 must not free nodes that the outer walk
    // is still standing on.
    explicit DispatchGuard(QELMS_MessageReceiver& r) noexcept : receiver(r) { ++receiver.dispatchdepth; }
    // Being a destructor, this also runs when a handler raises or ReceiveHandler returns early, so
    // the depth is always restored.
    ~DispatchGuard()
    {
        if (--receiver.dispatchdepth == 0)
            receiver.FreeRemovedNodes();
    }
    DispatchGuard(const DispatchGuard&) = delete;
    DispatchGuard& operator=(const DispatchGuard&) = delete;

    // The guard refers back to the receiver when the walk ends, so the receiver must stay alive
    // until ReceiveHandler has returned; a handler must not delete it.
    QELMS_MessageReceiver& receiver;
};

namespace
{

// The node owns both handler objects. ReceiveHandler uses whichever is set, and deleting the null
// one is harmless. The node must already be out of the list.
void FreeHandlerNode(QELMS_MessageReceiver::HandlerNode* node) noexcept
{
    delete node->handleroo;
    delete node->handler;
    delete node;
}

} // namespace

QELMS_MessageReceiver::QELMS_MessageReceiver(QELMSContext contextref) noexcept
    : context(contextref), receivers(nullptr), dispatchdepth(0)
{
}

QELMS_MessageReceiver::~QELMS_MessageReceiver() noexcept
{
    while (receivers != nullptr)
    {
        HandlerNode* node = receivers;
        receivers = node->next;
        // A node marked as removed had its context entry taken out by DropNode, so only the others
        // are deregistered here. Once this loop is done the context should no longer call back
        // with this receiver's address.
        if (!node->removed)
        {
            try
            {
                (void)QELMS_RemoveReceiver(context, node->hclass, node->hid, this);
            }
            catch (...)
            {
            }
        }
        FreeHandlerNode(node);
    }
    context = nullptr;
}

// Creates a node and registers the receiver for the class and id, but leaves linking the node to
// the caller. It takes ownership of both handler pointers at once, so the caller must not delete
// them even if this raises.
QELMS_MessageReceiver::HandlerNode* QELMS_MessageReceiver::NewNode(QELMSType hclass, QELMSType hid,
                                                                   HandlerOO* hooptr, Handler* hptr,
                                                                   const char* fn)
{
    // Owned from here on, also when installing fails.
    std::unique_ptr<HandlerOO> handleroo(hooptr);
    std::unique_ptr<Handler> handler(hptr);
    std::unique_ptr<HandlerNode> node(
        new HandlerNode{nullptr, nullptr, hclass, hid, nullptr, nullptr, false});

    // The receiver's own address is registered as the private data that ReceiveHandler gets back,
    // so the receiver must stay at the same address while anything is installed.
    const int err = QELMS_InstallReceiver(context, &QELMS_MessageReceiver::ReceiveHandler, hclass, hid, this);
    if (err != 0)
        QEL_THROW_CODE(fn, err);

    // Ownership moves to the node only after installing succeeded. Nothing from here on can raise,
    // so a registered entry cannot be left without its node.
    node->handleroo = handleroo.release();
    node->handler = handler.release();
    return node.release();
}

// List order is the order in which handlers are called, so this one runs before those already
// present. If it is added from inside a handler, the walk in progress has passed the front and
// does not see it.
void QELMS_MessageReceiver::AddNodeFront(QELMSType hclass, QELMSType hid, HandlerOO* hooptr, Handler* hptr)
{
    HandlerNode* node = NewNode(hclass, hid, hooptr, hptr, "AddNodeFront");
    node->next = receivers;
    if (receivers != nullptr)
        receivers->prev = node;
    receivers = node;
}

// Appends after the last node, so this handler runs after the existing ones. A walk in progress
// will still reach a node added here, if it matches the message.
void QELMS_MessageReceiver::AddNodeBack(QELMSType hclass, QELMSType hid, HandlerOO* hooptr, Handler* hptr)
{
    HandlerNode* node = NewNode(hclass, hid, hooptr, hptr, "AddNodeBack");
    if (receivers == nullptr)
    {
        receivers = node;
        return;
    }
    HandlerNode* tail = receivers;
    while (tail->next != nullptr)
        tail = tail->next;
    tail->next = node;
    node->prev = tail;
}

void QELMS_MessageReceiver::Unlink(HandlerNode* node) noexcept
{
    // A node without a predecessor is the head, so the list start moves instead. Taking B out of
    // A-B-C joins A and C; taking A out makes B the head with a null prev.
    if (node->prev != nullptr)
        node->prev->next = node->next;
    else
        receivers = node->next;
    if (node->next != nullptr)
        node->next->prev = node->prev;
    node->prev = nullptr;
    node->next = nullptr;
}

// Takes the node out of the context at once but frees it only when no walk is running. The mark
// set in the meantime keeps ReceiveHandler from calling it again, and a second drop returns early
// so the context entry is not removed twice.
void QELMS_MessageReceiver::DropNode(HandlerNode* node) noexcept
{
    if (node->removed)
        return;
    // Only this receiver's own context entry goes, never another's.
    try
    {
        (void)QELMS_RemoveReceiver(context, node->hclass, node->hid, this);
    }
    catch (...)
    {
    }
    if (dispatchdepth > 0)
    {
        // The node stays linked with its next pointer intact, because a walk may be standing on
        // it, as happens when a handler removes itself. DispatchGuard frees it later.
        node->removed = true;
        return;
    }
    Unlink(node);
    FreeHandlerNode(node);
}

// The pointer is compared with the list's own nodes and not followed until it is found, so a null
// pointer or a node of another receiver is ignored.
void QELMS_MessageReceiver::RemoveNode(HandlerNode* nodeptr) noexcept
{
    if (nodeptr == nullptr)
        return;
    // Only a node of this receiver's list.
    for (HandlerNode* node = receivers; node != nullptr; node = node->next)
    {
        if (node == nodeptr)
        {
            DropNode(node);
            return;
        }
    }
}

// Drops every node of the class with this id, or all nodes of the class if hid is the wildcard. A
// specific id does not match a node that was itself installed with the wildcard, so such a node
// stays.
void QELMS_MessageReceiver::Remove(QELMSType hclass, QELMSType hid) noexcept
{
    HandlerNode* node = receivers;
    while (node != nullptr)
    {
        // Read before DropNode, which may free the node right away.
        HandlerNode* next = node->next;
        if (node->hclass == hclass && (hid == kQELMSType_WildCard || node->hid == hid))
            DropNode(node);
        node = next;
    }
}

// Runs from DispatchGuard once the depth is back to 0. Calling it during a walk would free nodes
// that the walk still needs.
void QELMS_MessageReceiver::FreeRemovedNodes() noexcept
{
    HandlerNode* node = receivers;
    while (node != nullptr)
    {
        HandlerNode* next = node->next;
        if (node->removed)
        {
            Unlink(node);
            FreeHandlerNode(node);
        }
        node = next;
    }
}

// The callback registered with the context for each node. It calls every matching handler in list
// order with the same message and result, so a later handler sees what an earlier one changed.
// Having no match is not an error and returns 0.
int QELMS_MessageReceiver::ReceiveHandler(QELMSObject* msg, QELMSObject* result, int mode, void* privatedata)
{
    QELMS_MessageReceiver* receiver = static_cast<QELMS_MessageReceiver*>(privatedata);
    if (receiver == nullptr)
        return qel_base::InvalidParameter;

    // Class and id are read once, before the first handler runs. Matching therefore goes by the
    // message as it arrived, even if a handler changes its identifier or consumes it.
    QELMSType msgclass = 0;
    QELMSType msgid = 0;
    int err = QELMSMsg_GetMessageClass(msg, &msgclass);
    if (err != 0)
        return err;
    err = QELMSUtil_GetType(msg, kQELMSMessageIdentID, &msgid);
    if (err != 0)
        return err;

    DispatchGuard guard(*receiver);
    for (HandlerNode* node = receiver->receivers; node != nullptr; node = node->next)
    {
        if (node->removed || node->hclass != msgclass ||
            (node->hid != msgid && node->hid != kQELMSType_WildCard))
            continue;

        if (node->handleroo != nullptr)
        {
            // The wrappers hold the records during the call; the records
            // get back whatever the handler left in them. On a raise the
            // wrappers free both values and the records are cleared, so
            // nothing is freed twice.
            QELMS_Message message(*msg);
            // With a null result the handler still gets a reply object to write to. Its contents
            // are not passed on; they are freed along with the wrapper.
            QELMS_Message reply(result);
            try
            {
                node->handleroo->Call(message, reply, mode);
            }
            catch (...)
            {
                *msg = kClearedValue;
                if (result != nullptr)
                    *result = kClearedValue;
                throw;
            }
            *msg = message.data;
            // The record in msg now owns the value again. Without detaching, the wrapper's
            // destructor would free it at the end of this block and leave msg pointing to freed
            // memory.
            message.DetachData();
            if (result != nullptr)
            {
                *result = reply.data;
                reply.DetachData();
            }
        }
        else if (node->handler != nullptr)
        {
            // This handler works on the records directly, with no wrapper to clean up after it. On
            // a raise the values must be freed here, and before the records are cleared, since
            // clearing loses the payload pointer.
            try
            {
                node->handler->Call(msg, result, mode);
            }
            catch (...)
            {
                FreeValue(*msg);
                *msg = kClearedValue;
                if (result != nullptr)
                {
                    FreeValue(*result);
                    *result = kClearedValue;
                }
                throw;
            }
        }
        else
        {
            return qel_base::NullPointer;
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Sending

void QELMS_SendMessage(QELMS_Message& msg)
{
    // The core takes over the message, so the wrapper must give it up before a possible throw;
    // otherwise its destructor would free the value a second time. This overload passes a null
    // context and asks for no reply.
    const int err = QELMS_Send(nullptr, &msg.data, nullptr, kQELMSSendMode_NoReply);
    // Sending consumes the message, also when it fails.
    msg.data = kEmptyValue;
    if (err != 0)
        QEL_THROW_CODE("QELMS_SendMessage", err);
}

void QELMS_SendMessage(QELMSContext contextref, QELMS_Message& msg, QELMS_Message* result, int mode)
{
    // One record cannot be both consumed as the message and filled as the result. The message is
    // freed before raising so that this failure also leaves msg empty, like every error code from
    // the core.
    if (result == &msg)
    {
        FreeValue(msg.data);
        QEL_THROW_CODE("QELMS_SendMessage", qel_base::InvalidParameter);
    }
    const int err = QELMS_Send(contextref, &msg.data, result != nullptr ? &result->data : nullptr, mode);
    msg.data = kEmptyValue;
    if (err != 0)
        QEL_THROW_CODE("QELMS_SendMessage", err);
}

// ---------------------------------------------------------------------------
// Conversions

qel_base::UCS2String QELMS_ASCIItoUCS2String(const char* str)
{
    if (str == nullptr)
        return qel_base::UCS2String();
    return QELMS_ASCIItoUCS2String(std::string(str));
}

// Widens each byte to one unit, embedded zeros included, so the length stays the same. The cast to
// unsigned char matters where char is signed: byte 0xE9 becomes 0x00E9, while sign extension would
// give 0xFFE9.
qel_base::UCS2String QELMS_ASCIItoUCS2String(const std::string& str)
{
    qel_base::UCS2String result(str.size(), u'\0');
    for (std::size_t i = 0; i < str.size(); ++i)
        result[i] = QELMSUCS2(static_cast<unsigned char>(str[i]));
    return result;
}

// The reverse of the widening above, one byte for each unit. Units below 256 keep their value, so
// widened text comes back unchanged; anything higher, such as 0x20AC, is left as the space the
// result was filled with.
std::string QELMS_UCS2toASCIIString(const qel_base::UCS2String& str)
{
    std::string result(str.size(), ' ');
    for (std::size_t i = 0; i < str.size(); ++i)
    {
        if (str[i] < 256)
            result[i] = char(static_cast<unsigned char>(str[i]));
    }
    return result;
}
