// The message byte stream: item size, writing and reading of values, the
// object stream functions, primitive readers and writers, the byte-order
// tables, the hexadecimal dump and the default address hooks.
#include "base/qelms.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "base/errors.h"

// The tables are shared by all the ordered reads and writes here and are filled by
// QELMSStream_Init. A function that uses them must run Init first; QELMSStream_Write,
// QELMSStream_Read, PutOrdered and GetOrdered do so, and the inner helpers rely on it.
QELMSStreamOrderTables gQELMSStreamOrderTables;

namespace
{

using qelms_internal::Allocate;

// The "nothing held" value: QELMSStream_Read starts from it and stores it on failure, and ReadList
// puts it in an element slot before that slot is read.
constexpr QELMSData kEmpty = {kQELMSType_Null, 0, nullptr};
constexpr int kHeaderBytes = 8;   // type code and size field
constexpr int kAddressBytes = 10; // 0x01, 0x08 and the pointer
// The smallest attribute is a 4-byte key followed by an 8-byte item header with no payload, 12
// bytes in all. ReadObject uses it to reject impossible counts.
constexpr int kAttributeMin = 12; // key and item header
// Real item lengths are at least 8, so a negative value cannot be mistaken for one, and callers
// just test for less than 0.
constexpr std::int64_t kNotSerialisable = -1;

// Makes the first callers on several threads fill the tables once, with the others waiting until
// they are complete.
std::once_flag gOrderTablesOnce;

// Width of the fixed-size scalar types, 0 for every other type.
int ScalarWidth(QELMSType t)
{
    // Callers also use the result as a test: 0 means "not a fixed-size scalar", and sends Measure,
    // WriteItem and ReadItem on to the vector and switch cases.
    switch (t)
    {
    case kQELMSType_Int:
    case kQELMSType_Float:
    case kQELMSType_Type:
        return 4;
    case kQELMSType_Long:
        return 8;
    case kQELMSType_Bool:
        return 1;
    default:
        return 0;
    }
}

// Element width of the vector types, 0 for every other type.
int VectorWidth(QELMSType t)
{
    switch (t)
    {
    case kQELMSType_VectorInt:
    case kQELMSType_VectorFloat:
    case kQELMSType_VectorType:
        return 4;
    case kQELMSType_VectorLong:
        return 8;
    default:
        return 0;
    }
}

// The table that moves a host value of a scalar or vector type to the
// stream (tostream) or back, or null for single bytes.
const int* OrderTable(QELMSType t, bool tostream)
{
    const QELMSStreamOrderTables& o = gQELMSStreamOrderTables;
    switch (t)
    {
    case kQELMSType_Int:
    case kQELMSType_VectorInt:
        return tostream ? o.IntToStream : o.StreamToInt;
    case kQELMSType_Float:
    case kQELMSType_VectorFloat:
        return tostream ? o.FloatToStream : o.StreamToFloat;
    case kQELMSType_Type:
    case kQELMSType_VectorType:
        return tostream ? o.TypeToStream : o.StreamToType;
    case kQELMSType_Long:
    case kQELMSType_VectorLong:
        return tostream ? o.LongToStream : o.StreamToLong;
    // Of the types in ScalarWidth and VectorWidth only the one-byte Bool ends here.
    // Writer::Ordered and ReadScalar take null as "copy the bytes as they are".
    default:
        return nullptr;
    }
}

// Bytes of a "CSTR" payload before the terminator, never past the payload.
// Copies count elements of width bytes, each ordered as
// QELMSStream_WriteDataOrdered / QELMSStream_ReadDataOrdered order it:
// dest[order[i]] = source[i] within each element. Byte reversal of 4-byte
// elements (little-endian hosts) and the identity take one pass over the
// whole run.
void CopyOrderedElements(const QELMSStream* source, QELMSStream* dest, const int* order, int width, int count)
{
    // An empty vector may come with a null source, so nothing is touched for it.
    if (count <= 0)
        return;
    const std::size_t bytes = std::size_t(count) * std::size_t(width);
    // The width is tested first, so order[2] and order[3] are not read for narrower elements.
    if (width == 4 && order[0] == 3 && order[1] == 2 && order[2] == 1 && order[3] == 0)
    {
        for (std::size_t at = 0; at < bytes; at += 4)
        {
            std::uint32_t v;
            // Going through memcpy lets the run start at any address; a stream position need not
            // be aligned for a 32-bit load.
            std::memcpy(&v, source + at, 4);
            v = __builtin_bswap32(v);
            std::memcpy(dest + at, &v, 4);
        }
        return;
    }
    bool identity = true;
    for (int i = 0; i < width; i++)
        identity = identity && order[i] == i;
    if (identity)
    {
        std::memcpy(dest, source, bytes);
        return;
    }
    // The general case, for instance 8-byte elements on a little-endian host: byte 0 of each
    // element goes to position 7, byte 1 to position 6, and so on.
    for (std::size_t at = 0; at < bytes; at += std::size_t(width))
        for (int i = 0; i < width; i++)
            dest[at + std::size_t(order[i])] = source[at + std::size_t(i)];
}

// Gives the bytes before the first zero, or the whole payload when it holds none. The search stops
// at v.size, so a payload without a terminator is not overrun: "abc" with size 4 or with size 3
// both give 3.
int CStringLength(const QELMSData& v)
{
    if (v.ptr == nullptr || v.size <= 0)
        return 0;
    const void* zero = std::memchr(v.ptr, 0, std::size_t(v.size));
    return (zero != nullptr) ? int(static_cast<const char*>(zero) - static_cast<const char*>(v.ptr)) : v.size;
}

// Units of a "U2ST" payload before the terminator, never past the payload.
int UCS2Units(const QELMSData& v)
{
    if (v.ptr == nullptr || v.size < 2)
        return 0;
    // Halving rounds down, so the odd last byte of a 7-byte payload is ignored and at most 3 units
    // are looked at.
    const int limit = v.size / 2;
    const auto* bytes = static_cast<const unsigned char*>(v.ptr);
    int n = 0;
    while (n < limit)
    {
        QELMSUCS2 u;
        std::memcpy(&u, bytes + 2 * n, sizeof(u));
        if (u == 0)
            break;
        n++;
    }
    return n;
}

// Number of nodes in an object's chain.
int ChainLength(const QELMSData& v)
{
    // Counted in 64 bits so that the count cannot wrap before it is compared. WriteItem does not
    // meet the -1: each node adds at least 12 bytes in Measure, which refuses totals above INT_MAX
    // long before that many nodes.
    std::int64_t n = 0;
    for (auto* node = static_cast<const QELMSAttributeNode*>(v.ptr); node != nullptr; node = node->next)
        n++;
    return n > INT_MAX ? -1 : int(n);
}

// Item length of a value at nesting level depth (containers at the top are
// level 1), or kNotSerialisable. With forwrite, "LOCK" objects and scalars
// whose payload does not have their width are refused as well.
std::int64_t Measure(const QELMSData& v, int depth, bool forwrite)
{
    const int width = ScalarWidth(v.type);
    if (width != 0)
    {
        // WriteItem copies scalar payloads without looking at them, so a missing or wrongly sized
        // one has to be stopped here. When only the size is asked for, the fixed width is reported
        // whatever the payload is.
        if (forwrite && (v.size != width || v.ptr == nullptr))
            return kNotSerialisable;
        return kHeaderBytes + width;
    }
    const int vwidth = VectorWidth(v.type);
    if (vwidth != 0)
    {
        if (v.size < 0 || (v.size > 0 && v.ptr == nullptr))
            return kNotSerialisable;
        // The size of a vector in memory is in bytes; dividing and multiplying drops an incomplete
        // last element. Ten bytes of 4-byte elements count as 2 elements, so 8 + 8 = 16.
        return kHeaderBytes + std::int64_t(v.size / vwidth) * vwidth;
    }
    switch (v.type)
    {
    case kQELMSType_Address:
        if (forwrite && (v.size != int(sizeof(QELMSAddress)) || v.ptr == nullptr))
            return kNotSerialisable;
        return kHeaderBytes + kAddressBytes;
    case kQELMSType_CString:
        // The terminator is not part of the stream form, so "abc" takes 8 + 3 = 11 bytes;
        // ReadCString puts it back.
        return kHeaderBytes + CStringLength(v);
    case kQELMSType_UCS2String:
        return kHeaderBytes + 2 * std::int64_t(UCS2Units(v));
    case kQELMSType_List:
    {
        // The depth limit bounds the recursion. ReadList and ReadObject apply the same limit, so
        // nesting accepted here is not refused when read back.
        if (depth > kQELMSStreamMaxNesting || v.size < 0 || (v.size > 0 && v.ptr == nullptr))
            return kNotSerialisable;
        // A list is its header and the complete items of its elements: an Int and the string "abc"
        // give 8 + 12 + 11 = 31.
        std::int64_t total = kHeaderBytes;
        const auto* elements = static_cast<const QELMSData*>(v.ptr);
        for (int i = 0; i < v.size; i++)
        {
            const std::int64_t n = Measure(elements[i], depth + 1, forwrite);
            if (n < 0)
                return kNotSerialisable;
            total += n;
            // Tested after each element, so the sum stops growing as soon as it cannot be given as
            // an int.
            if (total > INT_MAX)
                return kNotSerialisable;
        }
        return total;
    }
    case kQELMSType_Object:
    case kQELMSType_ResultObject:
    case kQELMSType_LockedObject:
    {
        if (depth > kQELMSStreamMaxNesting || (forwrite && v.type == kQELMSType_LockedObject))
            return kNotSerialisable;
        std::int64_t total = kHeaderBytes;
        for (auto* node = static_cast<const QELMSAttributeNode*>(v.ptr); node != nullptr; node = node->next)
        {
            const std::int64_t n = Measure(node->data, depth + 1, forwrite);
            if (n < 0)
                return kNotSerialisable;
            // The 4 is the attribute's key, which precedes its item. An object with a single Bool
            // takes 8 + 4 + 9 = 21 bytes.
            total += 4 + n;
            if (total > INT_MAX)
                return kNotSerialisable;
        }
        return total;
    }
    default:
        // Types without a case of their own, "NULL" included, are taken as v.size plain bytes. A
        // positive size without a pointer is refused because WriteItem would copy from it.
        if (v.size < 0 || (v.size > 0 && v.ptr == nullptr))
            return kNotSerialisable;
        return kHeaderBytes + std::int64_t(v.size);
    }
}

// A write position: each part is written only when all of it fits.
struct Writer
{
    // The three members move together in Advance: p plus remaining stays the end of the caller's
    // room, and written is what QELMSStream_Write reports.
    QELMSStream* p;
    int remaining;
    int written;

    // Takes 64 bits so that callers can pass a product such as count times width without it
    // wrapping first.
    bool Fits(std::int64_t n) const { return n <= remaining; }
    void Advance(int n)
    {
        p += n;
        remaining -= n;
        written += n;
    }
    void Ordered(const void* host, const int* order, int width)
    {
        // A part that does not fit leaves the position and the remaining room as they were, so no
        // half value is stored.
        if (!Fits(width))
            return;
        if (order != nullptr)
            QELMSStream_WriteDataOrdered(static_cast<const QELMSStream*>(host), p, order, width);
        else
            std::memcpy(p, host, std::size_t(width));
        Advance(width);
    }
    void Int(QELMSInt i) { Ordered(&i, gQELMSStreamOrderTables.IntToStream, 4); }
    void Type(QELMSType t) { Ordered(&t, gQELMSStreamOrderTables.TypeToStream, 4); }
    void Bytes(const void* bytes, int n)
    {
        if (!Fits(n))
            return;
        // An empty payload may have a null pointer, which memcpy must not be given even for zero
        // bytes.
        if (n > 0)
            std::memcpy(p, bytes, std::size_t(n));
        Advance(n);
    }
};

// Writes a value already accepted by Measure with forwrite.
void WriteItem(const QELMSData& v, Writer& w)
{
    // Every item starts with its type and a size field. What the size counts depends on the type:
    // bytes for scalars, strings and plain data, elements for vectors and lists, attributes for
    // objects.
    w.Type(v.type);
    const auto* bytes = static_cast<const unsigned char*>(v.ptr);

    const int width = ScalarWidth(v.type);
    if (width != 0)
    {
        w.Int(width);
        w.Ordered(bytes, OrderTable(v.type, true), width);
        return;
    }
    const int vwidth = VectorWidth(v.type);
    if (vwidth != 0)
    {
        // The stream holds the element count, not the byte size: a 24-byte VectorLong is written
        // with size 3. ReadVector multiplies it back.
        const int count = v.size / vwidth;
        w.Int(count);
        const int* order = OrderTable(v.type, true);
        // CopyOrderedElements does no bounds check, so it is used only when the whole run fits.
        // Otherwise the elements go one at a time through Ordered, which checks each: with 10
        // bytes left and 4-byte elements, two are stored.
        if (w.Fits(std::int64_t(count) * vwidth))
        {
            CopyOrderedElements(bytes, w.p, order, vwidth, count);
            w.Advance(count * vwidth);
            return;
        }
        for (int i = 0; i < count; i++)
            w.Ordered(bytes + std::size_t(i) * std::size_t(vwidth), order, vwidth);
        return;
    }
    switch (v.type)
    {
    case kQELMSType_Address:
    {
        w.Int(kAddressBytes);
        QELMSAddress addr;
        std::memcpy(&addr, bytes, sizeof(addr));
        // The hook lowers the count it is given, so it gets a copy; Advance then lowers
        // w.remaining once, not twice.
        int left = w.remaining;
        const int n = QELMS_Sys_AddressToStream_Default(addr, w.p, &left);
        if (n > 0)
            w.Advance(n);
        return;
    }
    case kQELMSType_CString:
    {
        const int len = CStringLength(v);
        w.Int(len);
        w.Bytes(bytes, len);
        return;
    }
    case kQELMSType_UCS2String:
    {
        const int units = UCS2Units(v);
        w.Int(2 * units);
        // Checked for the string as a whole, because Ordered on its own would store as many units
        // as happened to fit.
        if (!w.Fits(2 * std::int64_t(units)))
            return;
        for (int i = 0; i < units; i++)
            w.Ordered(bytes + 2 * std::size_t(i), gQELMSStreamOrderTables.UCS2ToStream, 2);
        return;
    }
    case kQELMSType_List:
    {
        // The count goes first and the elements follow with no separators; each carries its own
        // header, so the reader finds the next one where the last ended.
        w.Int(v.size);
        const auto* elements = static_cast<const QELMSData*>(v.ptr);
        for (int i = 0; i < v.size; i++)
            WriteItem(elements[i], w);
        return;
    }
    case kQELMSType_Object:
    case kQELMSType_ResultObject:
    {
        // The count is taken by walking the chain, not from v.size, so it agrees with the
        // attributes written by the loop below.
        w.Int(ChainLength(v));
        for (auto* node = static_cast<const QELMSAttributeNode*>(v.ptr); node != nullptr; node = node->next)
        {
            w.Type(node->key);
            WriteItem(node->data, w);
        }
        return;
    }
    default:
        w.Int(v.size);
        w.Bytes(bytes, v.size);
        return;
    }
}

// A read position over the bytes that remain.
struct Reader
{
    // Nothing in Advance or Field tests the bounds. Whoever uses them must first compare remaining
    // with the bytes wanted, or the pointer runs past the stream.
    const QELMSStream* p;
    int remaining;

    void Advance(int n)
    {
        p += n;
        remaining -= n;
    }
    // Reads a 4-byte big-endian field into host order.
    template <class T> void Field(T* out, const int* order)
    {
        QELMSStream_ReadDataOrdered(p, reinterpret_cast<QELMSStream*>(out), order, 4);
        Advance(4);
    }
};

constexpr int kRefused = qel_base::CorruptedData;

// The readers of one item's payload, by type. Each is given the item's type
// and size (at least 0), with r at the payload, and fills made; a refusal
// leaves the rest to made's owner. Every count and size is checked against
// what remains before any allocation is made for it.

// Fixed-size scalars: the writer always gives these types their own width.
int ReadScalar(QELMSType type, int size, Reader& r, QELMSValueOwner& made)
{
    const int width = ScalarWidth(type);
    // The size field must be exactly the type's width: an Int that claims 8 bytes is refused even
    // when 8 bytes are there.
    if (size != width || r.remaining < width)
        return kRefused;
    void* p = Allocate(std::size_t(width), "QELMSStream_Read failed, out of memory", __FILE__, __LINE__);
    // The buffer is handed to made as soon as it exists, before it is filled, so it has an owner
    // from then on.
    made.value = {type, width, p};
    const int* order = OrderTable(type, false);
    if (order != nullptr)
        QELMSStream_ReadDataOrdered(r.p, static_cast<QELMSStream*>(p), order, width);
    else
        std::memcpy(p, r.p, std::size_t(width));
    r.Advance(width);
    return 0;
}

// Vectors: size counts elements.
int ReadVector(QELMSType type, int size, Reader& r, QELMSValueOwner& made)
{
    const int vwidth = VectorWidth(type);
    // Multiplied in 64 bits, since size comes from the stream. Passing this test also proves that
    // the product fits an int, because remaining is one, so the int multiplication that follows
    // cannot overflow.
    if (std::int64_t(size) * vwidth > r.remaining)
        return kRefused;
    const int bytes = size * vwidth;
    made.value.type = type;
    if (bytes == 0)
        return 0;
    auto* p = static_cast<QELMSStream*>(
        Allocate(std::size_t(bytes), "QELMSStream_Read failed, out of memory", __FILE__, __LINE__));
    // The size becomes bytes again, as in memory: 3 elements of a VectorLong give 24.
    made.value = {type, bytes, p};
    CopyOrderedElements(r.p, p, OrderTable(type, false), vwidth, size);
    r.Advance(bytes);
    return 0;
}

// A "CSTR": the bytes before the terminator, which the reader adds.
int ReadCString(QELMSType type, int size, Reader& r, QELMSValueOwner& made)
{
    if (size > r.remaining)
        return kRefused;
    auto* p = static_cast<char*>(
        Allocate(std::size_t(size) + 1, "QELMSStream_Read failed, out of memory", __FILE__, __LINE__));
    // The size in memory includes the terminator: a stream size of 5 allocates and records 6
    // bytes. CStringLength stops at the zero, so writing the value again gives at most the same 5
    // bytes.
    made.value = {type, size + 1, p};
    if (size > 0)
        std::memcpy(p, r.p, std::size_t(size));
    p[size] = 0;
    r.Advance(size);
    return 0;
}

// A "U2ST": the writer gives the bytes of whole units, without terminator.
int ReadUCS2String(QELMSType type, int size, Reader& r, QELMSValueOwner& made)
{
    // An odd size cannot be whole units. Without this test the last byte would be overwritten by
    // half the terminator and left unread in the stream.
    if (size > r.remaining || size % 2 != 0)
        return kRefused;
    auto* p = static_cast<QELMSStream*>(
        Allocate(std::size_t(size) + 2, "QELMSStream_Read failed, out of memory", __FILE__, __LINE__));
    // Two more bytes hold the zero unit: a stream size of 6 gives 3 units and a value of 8 bytes.
    made.value = {type, size + 2, p};
    for (int i = 0; i < size / 2; i++)
    {
        QELMSStream_ReadDataOrdered(r.p, p + 2 * std::size_t(i), gQELMSStreamOrderTables.StreamToUCS2, 2);
        r.Advance(2);
    }
    p[size] = 0;
    p[size + 1] = 0;
    return 0;
}

// An address, in the form of the address hooks.
int ReadAddress(QELMSType type, int size, Reader& r, QELMSValueOwner& made)
{
    if (size > r.remaining)
        return kRefused;
    auto* p = Allocate(sizeof(QELMSAddress), "QELMSStream_Read failed, out of memory", __FILE__, __LINE__);
    made.value = {type, int(sizeof(QELMSAddress)), p};
    // The hook gets a local variable that starts as the invalid address, so a payload that is too
    // short or lacks the two marker bytes yields QELMSInvalidAddress and is not refused.
    QELMSAddress addr = QELMSInvalidAddress;
    QELMS_Sys_AddressFromStream_Default(&addr, r.p, size);
    std::memcpy(p, &addr, sizeof(addr));
    // Moves over the size given by the header, not kAddressBytes, so the next item is found even
    // after an address of another length.
    r.Advance(size);
    return 0;
}

// Declared ahead because ReadList and ReadObject call it for their contents and it calls them for
// containers. Each turn adds 1 to depth, which ends the recursion at the nesting limit.
int ReadItem(QELMSData* out, Reader& r, int depth);

// A list of size elements, each an item of the next level.
int ReadList(int size, Reader& r, QELMSValueOwner& made, int depth)
{
    // Every element needs at least its header.
    if (depth > kQELMSStreamMaxNesting || std::int64_t(size) * kHeaderBytes > r.remaining)
        return kRefused;
    made.value.type = kQELMSType_List;
    if (size == 0)
        return 0;
    // The count test above keeps this allocation in proportion to the input: a list claiming 1000
    // elements needs at least 8000 bytes still to come before an array is made for it.
    auto* elements = static_cast<QELMSData*>(Allocate(
        std::size_t(size) * sizeof(QELMSData), "QELMSStream_Read failed, out of memory", __FILE__, __LINE__));
    // The size stays at its earlier value for now and rises with each finished element, so that
    // after a refusal it counts only elements that were read completely.
    made.value.ptr = elements;
    for (int i = 0; i < size; i++)
    {
        elements[i] = kEmpty;
        const int err = ReadItem(&elements[i], r, depth + 1);
        if (err != 0)
            return err;
        made.value.size = i + 1;
    }
    return 0;
}

// An object of size attributes, each a key and an item of the next level.
int ReadObject(QELMSType type, int size, Reader& r, QELMSValueOwner& made, int depth)
{
    // Every attribute needs at least its key and an item header.
    if (depth > kQELMSStreamMaxNesting || std::int64_t(size) * kAttributeMin > r.remaining)
        return kRefused;
    made.value.type = type;
    for (int i = 0; i < size; i++)
    {
        // The first test covers only the smallest possible attributes. Earlier ones may have used
        // more than 12 bytes, so the room for this key has to be checked again before Field reads
        // it.
        if (r.remaining < 4)
            return kRefused;
        QELMSType key = 0;
        r.Field(&key, gQELMSStreamOrderTables.StreamToType);
        // Holds the attribute's value until the node exists; Release then passes it to the node,
        // so it has one owner at a time.
        QELMSValueOwner item;
        const int err = ReadItem(&item.value, r, depth + 1);
        if (err != 0)
            return err;
        // Each attribute read goes to the front of the chain.
        auto* node = static_cast<QELMSAttributeNode*>(Allocate(
            sizeof(QELMSAttributeNode), "QELMSStream_Read failed, out of memory", __FILE__, __LINE__));
        auto* first = static_cast<QELMSAttributeNode*>(made.value.ptr);
        node->prev = nullptr;
        // Adding at the front needs no search for the end, but turns the order round: attributes
        // A, B, C in the stream become the chain C, B, A.
        node->next = first;
        node->key = key;
        node->data = item.Release();
        if (first != nullptr)
            first->prev = node;
        made.value.ptr = node;
        made.value.size = i + 1;
    }
    return 0;
}

// Any other type: size bytes, kept as they are.
int ReadBytes(QELMSType type, int size, Reader& r, QELMSValueOwner& made)
{
    if (size > r.remaining)
        return kRefused;
    // The type is set before the empty case returns, so an item without payload still keeps its
    // type code, with size 0 and no buffer.
    made.value.type = type;
    if (size == 0)
        return 0;
    void* p = Allocate(std::size_t(size), "QELMSStream_Read failed, out of memory", __FILE__, __LINE__);
    made.value = {type, size, p};
    std::memcpy(p, r.p, std::size_t(size));
    r.Advance(size);
    return 0;
}

// Reads one item at nesting level depth into out (which is left untouched on
// failure).
int ReadItem(QELMSData* out, Reader& r, int depth)
{
    // Covers both fields of the header at once, since Field does not check for itself.
    if (r.remaining < kHeaderBytes)
        return kRefused;
    QELMSType type = 0;
    QELMSInt size = 0;
    r.Field(&type, gQELMSStreamOrderTables.StreamToType);
    r.Field(&size, gQELMSStreamOrderTables.StreamToInt);
    // Rejected here for all types, so that the readers below can compare sizes and convert them to
    // size_t without a sign test.
    if (size < 0)
        return kRefused;
    // Collects the partial result. The caller's out is assigned only after the last check, when
    // Release gives the value up.
    QELMSValueOwner made;

    int err;
    if (ScalarWidth(type) != 0)
        err = ReadScalar(type, size, r, made);
    else if (VectorWidth(type) != 0)
        err = ReadVector(type, size, r, made);
    else
    {
        switch (type)
        {
        case kQELMSType_CString:
            err = ReadCString(type, size, r, made);
            break;
        case kQELMSType_UCS2String:
            err = ReadUCS2String(type, size, r, made);
            break;
        case kQELMSType_Address:
            err = ReadAddress(type, size, r, made);
            break;
        case kQELMSType_List:
            err = ReadList(size, r, made, depth);
            break;
        case kQELMSType_Object:
        case kQELMSType_ResultObject:
        // The writer refuses "LOCK" objects, but an item with that type code is accepted here and
        // read like the other objects.
        case kQELMSType_LockedObject:
            err = ReadObject(type, size, r, made, depth);
            break;
        case kQELMSType_Null:
            // An empty value has no payload, and the writer gives it none;
            // one with a payload would break the rule that "NULL" owns
            // nothing.
            err = (size != 0) ? kRefused : 0;
            break;
        default:
            err = ReadBytes(type, size, r, made);
            break;
        }
    }
    if (err != 0)
        return err;
    *out = made.Release();
    return 0;
}

// Shared body of the primitive writers. It returns the bytes stored, or 0 with the stream and the
// count untouched if a pointer is null or the value does not fit whole.
int PutOrdered(const void* host, const int* order, int width, QELMSStream* stream, int* maxstreamsize)
{
    if (stream == nullptr || maxstreamsize == nullptr || *maxstreamsize < width)
        return 0;
    // The caller has already passed a pointer into the tables. That is fine before Init, as the
    // arrays do not move and are read only on the next line.
    QELMSStream_Init();
    QELMSStream_WriteDataOrdered(static_cast<const QELMSStream*>(host), stream, order, width);
    *maxstreamsize -= width;
    return width;
}

// The counterpart of PutOrdered: when it returns 0, host keeps its old contents, so a caller has
// to look at the result before using the value.
int GetOrdered(void* host, const int* order, int width, const QELMSStream* stream, int* maxstreamsize)
{
    if (host == nullptr || stream == nullptr || maxstreamsize == nullptr || *maxstreamsize < width)
        return 0;
    QELMSStream_Init();
    QELMSStream_ReadDataOrdered(stream, static_cast<QELMSStream*>(host), order, width);
    *maxstreamsize -= width;
    return width;
}

} // namespace

// ---------------------------------------------------------------------------
// Byte-order tables

void QELMSStream_BuildOrderTable(const unsigned char* hostbytes, int* tostream, int* fromstream, int width)
{
    // Host byte i holds the value's byte of significance hostbytes[i] (1 the
    // most significant), which the stream keeps at position hostbytes[i] - 1.
    for (int i = 0; i < width; i++)
    {
        // On a little-endian host the bytes of 0x01020304 lie as 4, 3, 2, 1, which gives the
        // positions 3, 2, 1, 0. The second table is the inverse of the first, so applying both
        // restores the original order.
        int pos = int(hostbytes[i]) - 1;
        // A byte outside 1 to width falls back to its own position, which keeps both indexes
        // inside the tables.
        if (pos < 0 || pos >= width)
            pos = i;
        tostream[i] = pos;
        fromstream[pos] = i;
    }
}

void QELMSStream_Init()
{
    std::call_once(gOrderTablesOnce,
                   []
                   {
                       QELMSStreamOrderTables& o = gQELMSStreamOrderTables;
                       // Each byte of these constants equals its rank from the most significant,
                       // so copying them to memory shows how this host lays out a value of that
                       // width.
                       const std::uint64_t c8 = 0x0102030405060708ull;
                       const std::uint32_t c4 = 0x01020304u;
                       const std::uint16_t c2 = 0x0102u;
                       unsigned char b8[8], b4[4], b2[2];
                       std::memcpy(b8, &c8, 8);
                       std::memcpy(b4, &c4, 4);
                       std::memcpy(b2, &c2, 2);
                       QELMSStream_BuildOrderTable(b8, o.LongToStream, o.StreamToLong, 8);
                       QELMSStream_BuildOrderTable(b4, o.IntToStream, o.StreamToInt, 4);
                       // Floats and type codes use the tables of the 4-byte integer; this supposes
                       // that the host stores floats in the same byte order.
                       QELMSStream_BuildOrderTable(b4, o.FloatToStream, o.StreamToFloat, 4);
                       QELMSStream_BuildOrderTable(b4, o.TypeToStream, o.StreamToType, 4);
                       QELMSStream_BuildOrderTable(b2, o.UCS2ToStream, o.StreamToUCS2, 2);
                   });
}

// ---------------------------------------------------------------------------
// Items

int QELMSStream_Size(QELMSData* data)
{
    if (data == nullptr)
        return 0;
    const std::int64_t n = Measure(*data, 1, false);
    // A single large payload can pass Measure and still exceed an int: INT_MAX bytes and the
    // header make 2147483655. It is reported as 0, like a value that cannot be written.
    return (n < 0 || n > INT_MAX) ? 0 : int(n);
}

// Measures the value first and writes only when all of it is acceptable, so a refused value deep
// inside a list leaves the stream untouched. Returns the bytes written and lowers *maxstreamsize
// by the same number.
int QELMSStream_Write(QELMSData* data, QELMSStream* stream, int* maxstreamsize)
{
    if (data == nullptr || stream == nullptr || maxstreamsize == nullptr)
        return 0;
    const std::int64_t n = Measure(*data, 1, true);
    if (n < 0 || n > INT_MAX)
        return 0;
    QELMSStream_Init();
    // A negative room counts as none, so every Fits test for a part with content fails.
    Writer w{stream, *maxstreamsize > 0 ? *maxstreamsize : 0, 0};
    WriteItem(*data, w);
    *maxstreamsize -= w.written;
    return w.written;
}

// Reads one item and returns the bytes it took, which is at least the 8 of the header. On an error
// data becomes the empty value and *maxstreamsize keeps its value, so the count moves only past
// complete items.
int QELMSStream_Read(QELMSData* data, const QELMSStream* stream, int* maxstreamsize)
{
    if (data == nullptr)
        return 0;
    if (stream == nullptr || maxstreamsize == nullptr)
        return qel_base::InvalidParameter;
    QELMSStream_Init();
    Reader r{stream, *maxstreamsize > 0 ? *maxstreamsize : 0};
    const int start = r.remaining;
    QELMSData value = kEmpty;
    const int err = ReadItem(&value, r, 1);
    if (err != 0)
    {
        *data = kEmpty;
        return err;
    }
    *data = value;
    // The reader only lowers remaining, so the difference is the item's full length, nested items
    // included.
    const int consumed = start - r.remaining;
    *maxstreamsize -= consumed;
    return consumed;
}

// Gives the length through streamsize and a status as the result, 0 for success. A locked object
// is turned away here, although QELMSStream_Size itself would measure it.
int QELMSObjectStream_Size(QELMSObject* object, int* streamsize)
{
    if (object == nullptr || streamsize == nullptr)
        return qel_base::InvalidParameter;
    if (object->type == kQELMSType_LockedObject)
        return qel_base::NotNow;
    const int n = QELMSStream_Size(object);
    // A measured item has at least its header, so 0 can only mean that the object could not be
    // measured.
    if (n <= 0)
        return qel_base::InvalidDataSize;
    *streamsize = n;
    return 0;
}

int QELMSObjectStream_Write(QELMSObject* object, QELMSStream* stream, int* maxstreamsize)
{
    if (object == nullptr || stream == nullptr || maxstreamsize == nullptr)
        return qel_base::InvalidParameter;
    if (object->type == kQELMSType_LockedObject)
        return qel_base::NotNow;
    return QELMSStream_Write(object, stream, maxstreamsize) > 0 ? 0 : int(qel_base::InvalidParameter);
}

// Turns the byte count of QELMSStream_Read into a status: a negative error goes through unchanged
// and a positive count becomes 0. The lock is tested on the object as it was before reading, since
// reading replaces its type.
int QELMSObjectStream_Read(QELMSObject* object, const QELMSStream* stream, int* maxstreamsize)
{
    if (object == nullptr || stream == nullptr || maxstreamsize == nullptr)
        return qel_base::InvalidParameter;
    if (object->type == kQELMSType_LockedObject)
        return qel_base::NotNow;
    const int n = QELMSStream_Read(object, stream, maxstreamsize);
    if (n < 0)
        return n;
    return n > 0 ? 0 : int(qel_base::InvalidParameter);
}

// ---------------------------------------------------------------------------
// Dump

int QELMSStream_Dump(FILE* file, const QELMSStream* stream, int datasize)
{
    if (file == nullptr || (stream == nullptr && datasize > 0))
        return qel_base::InvalidParameter;
    // Each turn prints 16 bytes as hexadecimal in four groups of four, then as text. A datasize of
    // 0 or less prints nothing.
    for (int line = 0; line < datasize; line += 16)
    {
        for (int i = 0; i < 16; i++)
        {
            if (line + i < datasize)
                std::fprintf(file, "%02x", unsigned(stream[line + i]));
            else
                std::fputs("  ", file);
            // The gaps are printed for missing bytes as well. With the padding for each absent
            // byte, this keeps the text column of a short last line under those above.
            if (i == 3 || i == 7 || i == 11)
                std::fputc(' ', file);
        }
        std::fputs("  ", file);
        for (int i = 0; i < 16; i++)
        {
            if (line + i < datasize)
            {
                const unsigned char c = stream[line + i];
                // Control codes and bytes from 0x80 up are shown as a dot, so that a line feed in
                // the data, for example, does not break the layout.
                std::fputc((c < 0x20 || c >= 0x80) ? '.' : int(c), file);
            }
            else
                std::fputc(' ', file);
        }
        std::fputc('\n', file);
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Primitive readers and writers

int QELMSStream_WriteInt(QELMSInt data, QELMSStream* stream, int* maxstreamsize)
{
    return PutOrdered(&data, gQELMSStreamOrderTables.IntToStream, 4, stream, maxstreamsize);
}

int QELMSStream_ReadInt(QELMSInt* data, const QELMSStream* stream, int* maxstreamsize)
{
    return GetOrdered(data, gQELMSStreamOrderTables.StreamToInt, 4, stream, maxstreamsize);
}

int QELMSStream_WriteLong(QELMSLong data, QELMSStream* stream, int* maxstreamsize)
{
    return PutOrdered(&data, gQELMSStreamOrderTables.LongToStream, 8, stream, maxstreamsize);
}

int QELMSStream_ReadLong(QELMSLong* data, const QELMSStream* stream, int* maxstreamsize)
{
    return GetOrdered(data, gQELMSStreamOrderTables.StreamToLong, 8, stream, maxstreamsize);
}

int QELMSStream_WriteFloat(QELMSFloat data, QELMSStream* stream, int* maxstreamsize)
{
    return PutOrdered(&data, gQELMSStreamOrderTables.FloatToStream, 4, stream, maxstreamsize);
}

int QELMSStream_ReadFloat(QELMSFloat* data, const QELMSStream* stream, int* maxstreamsize)
{
    return GetOrdered(data, gQELMSStreamOrderTables.StreamToFloat, 4, stream, maxstreamsize);
}

int QELMSStream_WriteType(QELMSType data, QELMSStream* stream, int* maxstreamsize)
{
    return PutOrdered(&data, gQELMSStreamOrderTables.TypeToStream, 4, stream, maxstreamsize);
}

int QELMSStream_ReadType(QELMSType* data, const QELMSStream* stream, int* maxstreamsize)
{
    return GetOrdered(data, gQELMSStreamOrderTables.StreamToType, 4, stream, maxstreamsize);
}

// Stores the characters alone, with neither a length nor a terminator, so the reader must learn
// the length some other way. An empty string returns 0, the same as a refusal.
int QELMSStream_WriteString(const char* data, QELMSStream* stream, int* maxstreamsize)
{
    if (data == nullptr || stream == nullptr || maxstreamsize == nullptr)
        return 0;
    const std::size_t len = std::strlen(data);
    // The sign is tested first because a negative room converted to size_t would become a huge
    // number and let any length pass.
    if (*maxstreamsize < 0 || len > std::size_t(*maxstreamsize))
        return 0;
    std::memcpy(stream, data, len);
    *maxstreamsize -= int(len);
    return int(len);
}

// Copies exactly datasize bytes and adds no terminator; a caller that wants a C string must have
// room for the zero and set it.
int QELMSStream_ReadString(char* data, const QELMSStream* stream, int datasize, int* maxstreamsize)
{
    if (data == nullptr || stream == nullptr || maxstreamsize == nullptr || datasize < 0 ||
        datasize > *maxstreamsize)
        return 0;
    std::memcpy(data, stream, std::size_t(datasize));
    *maxstreamsize -= datasize;
    return datasize;
}

// Like QELMSStream_WriteString, but each unit is put in stream order and the result counts bytes:
// three units return 6, and the closing zero unit is not stored.
int QELMSStream_WriteUCS2String(const QELMSUCS2* data, QELMSStream* stream, int* maxstreamsize)
{
    if (data == nullptr || stream == nullptr || maxstreamsize == nullptr)
        return 0;
    const std::int64_t bytes = 2 * std::int64_t(QELMS_Sys_UCS2Strlen_Default(data));
    if (bytes > *maxstreamsize)
        return 0;
    QELMSStream_Init();
    for (std::int64_t i = 0; i < bytes; i += 2)
        QELMSStream_WriteDataOrdered(reinterpret_cast<const QELMSStream*>(data) + i, stream + i,
                                     gQELMSStreamOrderTables.UCS2ToStream, 2);
    *maxstreamsize -= int(bytes);
    return int(bytes);
}

// Takes a count of units but returns bytes and lowers *maxstreamsize by bytes. No zero unit is
// added after the data.
int QELMSStream_ReadUCS2String(QELMSUCS2* data, const QELMSStream* stream, int units, int* maxstreamsize)
{
    if (data == nullptr || stream == nullptr || maxstreamsize == nullptr || units < 0)
        return 0;
    const std::int64_t bytes = 2 * std::int64_t(units);
    if (bytes > *maxstreamsize)
        return 0;
    QELMSStream_Init();
    for (std::int64_t i = 0; i < bytes; i += 2)
        QELMSStream_ReadDataOrdered(stream + i, reinterpret_cast<QELMSStream*>(data) + i,
                                    gQELMSStreamOrderTables.StreamToUCS2, 2);
    *maxstreamsize -= int(bytes);
    return int(bytes);
}

// Source and dest must not overlap: with the order 3, 2, 1, 0, writing the first byte would
// destroy the last one before it is read. The host bytes 04 03 02 01 come out as 01 02 03 04.
void QELMSStream_WriteDataOrdered(const QELMSStream* source, QELMSStream* dest, const int* order,
                                  int datasize)
{
    for (int i = 0; i < datasize; i++)
        dest[order[i]] = source[i];
}

// The same loop as for writing; the direction lies in the table alone, so it must be given a
// StreamTo table.
void QELMSStream_ReadDataOrdered(const QELMSStream* source, QELMSStream* dest, const int* order, int datasize)
{
    for (int i = 0; i < datasize; i++)
        dest[order[i]] = source[i];
}

void QELMSStream_WriteDataUnordered(const QELMSStream* source, QELMSStream* dest, int datasize)
{
    // Also lets an empty block come with null pointers, which memcpy does not allow.
    if (datasize > 0)
        std::memcpy(dest, source, std::size_t(datasize));
}

void QELMSStream_ReadDataUnordered(const QELMSStream* source, QELMSStream* dest, int datasize)
{
    if (datasize > 0)
        std::memcpy(dest, source, std::size_t(datasize));
}

// ---------------------------------------------------------------------------
// Default address hooks

int QELMS_Sys_AddressToStreamSize_Default(QELMSAddress)
{
    return kAddressBytes;
}

// Stores all 10 bytes or none: two marker bytes, then the address. The pointer must be 8 bytes
// wide for the returned length to match what is stored.
int QELMS_Sys_AddressToStream_Default(QELMSAddress addr, QELMSStream* stream, int* maxstreamsize)
{
    if (stream == nullptr || maxstreamsize == nullptr || *maxstreamsize < kAddressBytes)
        return 0;
    stream[0] = 0x01;
    stream[1] = 0x08;
    std::memcpy(stream + 2, &addr, sizeof(addr)); // host order: only this process reads it
    *maxstreamsize -= kAddressBytes;
    return kAddressBytes;
}

// Returns datasize even when the payload is not in the expected form; the address is then
// QELMSInvalidAddress. A caller who needs to know has to compare the address, not the result.
int QELMS_Sys_AddressFromStream_Default(QELMSAddress* addr, const QELMSStream* stream, int datasize)
{
    if (addr == nullptr)
        return 0;
    *addr = QELMSInvalidAddress;
    if (stream == nullptr || datasize < 0)
        return 0;
    if (datasize >= kAddressBytes && stream[0] == 0x01 && stream[1] == 0x08)
        std::memcpy(addr, stream + 2, sizeof(*addr));
    return datasize;
}

// Counts units, not bytes, up to but without the zero unit, and treats null as empty. The limit on
// n keeps the count from overflowing.
int QELMS_Sys_UCS2Strlen_Default(const QELMSUCS2* s)
{
    if (s == nullptr)
        return 0;
    int n = 0;
    while (s[n] != 0 && n < INT_MAX)
        n++;
    return n;
}
