#include "base/qelms.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "testsupport/failingallocation.h"
#include "testsupport/qelmsvalue.h"

using qel_base::FourCC;
using Bytes = std::vector<unsigned char>;

namespace
{

constexpr QELMSType kA = FourCC("KeyA");
constexpr QELMSType kB = FourCC("KeyB");
constexpr QELMSType kClass = FourCC("Clas");

using qel_test::Empty;
using qel_test::FailAllocation;
using qel_test::Value;

std::vector<QELMSType> Keys(const QELMSData& object)
{
    std::vector<QELMSType> keys;
    for (auto* node = static_cast<const QELMSAttributeNode*>(object.ptr); node != nullptr; node = node->next)
        keys.push_back(node->key);
    return keys;
}

void Set(QELMSData* v, QELMSType type, const void* bytes, int size)
{
    ASSERT_EQ(QELMSAttr_Set(v, type, bytes, size), 0);
}

Bytes Be(std::initializer_list<int> bytes)
{
    Bytes b;
    for (int x : bytes)
        b.push_back(static_cast<unsigned char>(x));
    return b;
}

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes Header(const char (&type)[5], int size)
{
    return Be({type[0], type[1], type[2], type[3], (size >> 24) & 0xFF, (size >> 16) & 0xFF,
               (size >> 8) & 0xFF, size & 0xFF});
}

Bytes Code(const char (&code)[5])
{
    return Be({code[0], code[1], code[2], code[3]});
}

Bytes Serialised(QELMSData& v)
{
    const int size = QELMSStream_Size(&v);
    Bytes out(std::size_t(size) + 4, 0xEE);
    int remaining = size;
    EXPECT_EQ(QELMSStream_Write(&v, out.data(), &remaining), size);
    EXPECT_EQ(remaining, 0);
    EXPECT_EQ(out[std::size_t(size)], 0xEE); // nothing past the item
    out.resize(std::size_t(size));
    return out;
}

// Decodes one item; checks that it consumed all of the bytes.
void Decode(const Bytes& bytes, QELMSData* out)
{
    int remaining = int(bytes.size());
    ASSERT_EQ(QELMSStream_Read(out, bytes.data(), &remaining), int(bytes.size()));
    EXPECT_EQ(remaining, 0);
}

QELMSAddress SomeAddress()
{
    return reinterpret_cast<QELMSAddress>(std::uintptr_t(0x1122334455667788ull));
}

// n lists inside each other, the innermost empty.
Bytes NestedLists(int n)
{
    Bytes out;
    for (int i = 0; i < n; i++)
    {
        const Bytes h = Header("LIST", i + 1 < n ? 1 : 0);
        out.insert(out.end(), h.begin(), h.end());
    }
    return out;
}

} // namespace

class QELMSStreamTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { QELMSStream_Init(); }
};

TEST_F(QELMSStreamTest, ItemLayoutOfEveryType)
{
    struct Row
    {
        const char* name;
        std::function<void(QELMSData*)> make;
        Bytes bytes;
        bool reordered = false; // reading reverses its attributes
    };
    const QELMSAddress addr = SomeAddress();
    Bytes addrbytes = Be({0x01, 0x08});
    addrbytes.resize(10);
    std::memcpy(addrbytes.data() + 2, &addr, 8); // the pointer travels in host order

    const std::vector<Row> rows = {
        {"NULL", [](QELMSData*) {}, Header("NULL", 0)},
        {"raw", [](QELMSData* v) { Set(v, FourCC("Raw!"), "xyz", 3); },
         Cat({Header("Raw!", 3), Be({'x', 'y', 'z'})})},
        {"INT4",
         [](QELMSData* v)
         {
             QELMSInt i = 1;
             Set(v, kQELMSType_Int, &i, 4);
         },
         Cat({Header("INT4", 4), Be({0, 0, 0, 1})})},
        {"INT4 negative",
         [](QELMSData* v)
         {
             QELMSInt i = -2;
             Set(v, kQELMSType_Int, &i, 4);
         },
         Cat({Header("INT4", 4), Be({0xFF, 0xFF, 0xFF, 0xFE})})},
        {"INT8",
         [](QELMSData* v)
         {
             QELMSLong l = 0x0102030405060708LL;
             Set(v, kQELMSType_Long, &l, 8);
         },
         Cat({Header("INT8", 8), Be({1, 2, 3, 4, 5, 6, 7, 8})})},
        {"FLT4",
         [](QELMSData* v)
         {
             QELMSFloat f = 1.0f;
             Set(v, kQELMSType_Float, &f, 4);
         },
         Cat({Header("FLT4", 4), Be({0x3F, 0x80, 0, 0})})},
        {"TYPE",
         [](QELMSData* v)
         {
             QELMSType t = FourCC("abcd");
             Set(v, kQELMSType_Type, &t, 4);
         },
         Cat({Header("TYPE", 4), Code("abcd")})},
        {"BOOL",
         [](QELMSData* v)
         {
             unsigned char b = 0xFF;
             Set(v, kQELMSType_Bool, &b, 1);
         },
         Cat({Header("BOOL", 1), Be({0xFF})})},
        {"CSTR", [](QELMSData* v) { Set(v, kQELMSType_CString, "abc", 4); },
         Cat({Header("CSTR", 3), Be({'a', 'b', 'c'})})},
        {"CSTR empty", [](QELMSData* v) { Set(v, kQELMSType_CString, "", 1); }, Header("CSTR", 0)},
        {"U2ST",
         [](QELMSData* v)
         {
             const QELMSUCS2 s[] = {u'a', 0x20AC, u'c', 0};
             Set(v, kQELMSType_UCS2String, s, 8);
         },
         Cat({Header("U2ST", 6), Be({0, 'a', 0x20, 0xAC, 0, 'c'})})},
        {"ADDR", [addr](QELMSData* v) { Set(v, kQELMSType_Address, &addr, 8); },
         Cat({Header("ADDR", 10), addrbytes})},
        {"VIN4",
         [](QELMSData* v)
         {
             const QELMSInt a[] = {1, -1, 3};
             Set(v, kQELMSType_VectorInt, a, 12);
         },
         Cat({Header("VIN4", 3), Be({0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 3})})},
        {"VIN8",
         [](QELMSData* v)
         {
             const QELMSLong a[] = {2};
             Set(v, kQELMSType_VectorLong, a, 8);
         },
         Cat({Header("VIN8", 1), Be({0, 0, 0, 0, 0, 0, 0, 2})})},
        {"VFL4",
         [](QELMSData* v)
         {
             const QELMSFloat a[] = {-2.0f, 0.5f};
             Set(v, kQELMSType_VectorFloat, a, 8);
         },
         Cat({Header("VFL4", 2), Be({0xC0, 0, 0, 0, 0x3F, 0, 0, 0})})},
        {"VTYP",
         [](QELMSData* v)
         {
             const QELMSType a[] = {FourCC("wxyz")};
             Set(v, kQELMSType_VectorType, a, 4);
         },
         Cat({Header("VTYP", 1), Code("wxyz")})},
        {"LIST empty", [](QELMSData* v) { QELMSAttrList_New(v); }, Header("LIST", 0)},
        {"LIST",
         [](QELMSData* v)
         {
             QELMSAttrList_New(v);
             QELMSData e = Empty();
             QELMSInt i = 5;
             Set(&e, kQELMSType_Int, &i, 4);
             QELMSAttrList_Append(v, &e);
             e = Empty();
             Set(&e, kQELMSType_CString, "q", 2);
             QELMSAttrList_Append(v, &e);
         },
         Cat({Header("LIST", 2), Header("INT4", 4), Be({0, 0, 0, 5}), Header("CSTR", 1), Be({'q'})})},
        {"OBJE empty", [](QELMSData* v) { QELMSObject_Delete(v); }, Header("OBJE", 0)},
        {"OBJE",
         [](QELMSData* v)
         {
             QELMSObject_New(v, kClass);
             QELMSUtil_SetInt(v, kA, 9);
         },
         Cat({Header("OBJE", 2), Code("KeyA"), Header("INT4", 4), Be({0, 0, 0, 9}), Code("OCLA"),
              Header("TYPE", 4), Code("Clas")}),
         true},
        {"RESU",
         [](QELMSData* v)
         {
             QELMSUtil_SetInt(v, kA, 9);
             v->type = kQELMSType_ResultObject;
         },
         Cat({Header("RESU", 1), Code("KeyA"), Header("INT4", 4), Be({0, 0, 0, 9})})},
    };

    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        Value v;
        row.make(&v.value);
        EXPECT_EQ(QELMSStream_Size(&v.value), int(row.bytes.size()));
        EXPECT_EQ(Serialised(v.value), row.bytes);

        // What was read writes the same bytes again.
        Value back;
        Decode(row.bytes, &back.value);
        EXPECT_EQ(back.value.type, v.value.type);
        EXPECT_EQ(back.value.size, v.value.size);
        if (!row.reordered)
        {
            EXPECT_EQ(Serialised(back.value), row.bytes);
        }
    }
}

TEST_F(QELMSStreamTest, ReaderRestoresTerminatorsAndByteSizes)
{
    struct Row
    {
        Bytes bytes;
        QELMSType type;
        int size;
    };
    const std::vector<Row> rows = {
        {Cat({Header("CSTR", 3), Be({'a', 'b', 'c'})}), kQELMSType_CString, 4},
        {Cat({Header("U2ST", 6), Be({0, 'a', 0, 'b', 0, 'c'})}), kQELMSType_UCS2String, 8},
        {Cat({Header("VIN4", 3), Bytes(12, 0)}), kQELMSType_VectorInt, 12},
        {Cat({Header("VIN8", 2), Bytes(16, 0)}), kQELMSType_VectorLong, 16},
        {Cat({Header("ADDR", 10), Be({1, 8}), Bytes(8, 0)}), kQELMSType_Address, 8},
        {Cat({Header("BOOL", 1), Be({0x01})}), kQELMSType_Bool, 1},
    };
    for (const Row& row : rows)
    {
        Value v;
        Decode(row.bytes, &v.value);
        EXPECT_EQ(v.value.type, row.type);
        EXPECT_EQ(v.value.size, row.size);
    }
    Value s;
    Decode(rows[0].bytes, &s.value);
    EXPECT_STREQ(static_cast<const char*>(s.value.ptr), "abc");
    Value u;
    Decode(rows[1].bytes, &u.value);
    EXPECT_EQ(std::u16string(static_cast<const char16_t*>(u.value.ptr)), u"abc");
}

TEST_F(QELMSStreamTest, RoundTripReversesAttributesAndKeepsListOrder)
{
    Value object;
    ASSERT_EQ(QELMSObject_New(&object.value, kClass), 0);
    ASSERT_EQ(QELMSUtil_SetInt(&object.value, kA, 1), 0);
    ASSERT_EQ(QELMSUtil_SetString(&object.value, kB, "two"), 0);
    QELMSData list = Empty();
    ASSERT_EQ(QELMSAttrList_New(&list), 0);
    for (int i = 1; i <= 3; i++)
    {
        QELMSData e = Empty();
        Set(&e, kQELMSType_Int, &i, 4);
        ASSERT_EQ(QELMSAttrList_Append(&list, &e), 0);
    }
    ASSERT_EQ(QELMSObject_Set(&object.value, &list, FourCC("List")), 0);
    const std::vector<QELMSType> order = {FourCC("List"), kB, kA, kQELMSObjectClassID};
    ASSERT_EQ(Keys(object.value), order);

    const Bytes first = Serialised(object.value);
    Value once;
    Decode(first, &once.value);
    EXPECT_EQ(Keys(once.value), std::vector<QELMSType>(order.rbegin(), order.rend()));
    Value twice;
    Decode(Serialised(once.value), &twice.value);
    EXPECT_EQ(Keys(twice.value), order);
    EXPECT_EQ(Serialised(twice.value), first);

    const QELMSAttributeNode* node = QELMSObject_Find(&twice.value, FourCC("List"));
    ASSERT_NE(node, nullptr);
    ASSERT_EQ(node->data.size, 3);
    for (int i = 0; i < 3; i++)
    {
        QELMSInt x = 0;
        std::memcpy(&x, static_cast<const QELMSData*>(node->data.ptr)[i].ptr, 4);
        EXPECT_EQ(x, i + 1);
    }
    char text[8];
    int len = sizeof(text);
    ASSERT_EQ(QELMSUtil_GetString(&twice.value, kB, text, &len), 0);
    EXPECT_STREQ(text, "two");

    QELMSAddress addr = nullptr;
    Value msg, msgback;
    ASSERT_EQ(QELMSObject_New(&msg.value, kClass), 0);
    ASSERT_EQ(QELMSMsg_SetSourceAddress(&msg.value, SomeAddress()), 0);
    Decode(Serialised(msg.value), &msgback.value);
    ASSERT_EQ(QELMSMsg_GetSourceAddress(&msgback.value, &addr), 0);
    EXPECT_EQ(addr, SomeAddress());
}

TEST_F(QELMSStreamTest, OddSizeFieldsOfWellFormedKinds)
{
    // An address in another form is the null address; its bytes are consumed.
    Value a;
    const Bytes shortaddr = Cat({Header("ADDR", 4), Be({1, 8, 9, 9})});
    Decode(shortaddr, &a.value);
    ASSERT_EQ(a.value.type, kQELMSType_Address);
    QELMSAddress addr = SomeAddress();
    std::memcpy(&addr, a.value.ptr, sizeof(addr));
    EXPECT_EQ(addr, QELMSInvalidAddress);

    // Trailing bytes are left for the caller.
    const Bytes item = Cat({Header("INT4", 4), Be({0, 0, 0, 1}), Be({0xAB, 0xCD})});
    Value b;
    int remaining = int(item.size());
    EXPECT_EQ(QELMSStream_Read(&b.value, item.data(), &remaining), 12);
    EXPECT_EQ(remaining, 2);
}

TEST_F(QELMSStreamTest, DamagedStreamsAreRefusedCleanly)
{
    struct Row
    {
        const char* name;
        Bytes bytes;
    };
    const Bytes attr = Cat({Code("KeyA"), Header("INT4", 4), Be({0, 0, 0, 1})});
    const std::vector<Row> rows = {
        {"empty", {}},
        {"header cut", Be({'I', 'N', 'T', '4', 0, 0})},
        {"INT4 payload cut", Cat({Header("INT4", 4), Be({0, 0})})},
        {"INT4 size 7", Cat({Header("INT4", 7), Be({0, 0, 0, 1, 0, 0, 0})})},
        {"INT4 size 0", Header("INT4", 0)},
        {"INT8 size 4", Cat({Header("INT8", 4), Bytes(8, 0)})},
        {"BOOL size 2", Cat({Header("BOOL", 2), Be({1, 1})})},
        {"BOOL without byte", Header("BOOL", 1)},
        {"CSTR negative", Cat({Header("CSTR", -1), Bytes(4, 'a')})},
        {"CSTR past end", Cat({Header("CSTR", 5), Be({'a', 'b'})})},
        {"U2ST odd", Cat({Header("U2ST", 3), Be({0, 'a', 0})})},
        {"U2ST past end", Cat({Header("U2ST", 4), Be({0, 'a'})})},
        {"VIN4 huge count", Cat({Header("VIN4", 0x40000001), Bytes(4, 0)})},
        {"VIN8 count past end", Cat({Header("VIN8", 2), Bytes(8, 0)})},
        {"VFL4 negative count", Header("VFL4", -3)},
        {"ADDR past end", Cat({Header("ADDR", 10), Be({1, 8})})},
        {"raw past end", Cat({Header("Raw!", 100), Bytes(10, 0)})},
        {"raw negative", Header("Raw!", INT_MIN)},
        // An empty value owns nothing: a payload would be lost when it is freed.
        {"NULL with payload", Cat({Header("NULL", 4), Be({1, 2, 3, 4})})},
        {"NULL element with payload", Cat({Header("LIST", 1), Header("NULL", 2), Be({1, 2})})},
        {"LIST negative count", Header("LIST", -1)},
        {"LIST huge count", Cat({Header("LIST", INT_MAX), Header("NULL", 0)})},
        {"LIST count past end", Cat({Header("LIST", 3), Header("NULL", 0), Header("NULL", 0)})},
        {"LIST element damaged", Cat({Header("LIST", 2), Header("NULL", 0), Header("CSTR", 9), Be({'x'})})},
        {"OBJE negative count", Header("OBJE", -5)},
        {"OBJE huge count", Cat({Header("OBJE", 0x7FFFFFF0), attr})},
        {"OBJE count past end", Cat({Header("OBJE", 3), attr, Code("KeyB"), Header("NULL", 0)})},
        {"OBJE attribute cut", Cat({Header("OBJE", 2), attr, Code("KeyB"), Header("INT4", 4), Be({0, 0})})},
        {"RESU nested damage", Cat({Header("RESU", 2), attr, Code("KeyB"), Header("OBJE", 1), Code("KeyC"),
                                    Header("INT4", 7), Bytes(7, 0)})},
        {"nested 257 levels", NestedLists(257)},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        // The bytes sit in a buffer of their exact size, so the sanitizer
        // sees any read past them.
        std::unique_ptr<unsigned char[]> exact(new unsigned char[row.bytes.size() + 1]);
        if (!row.bytes.empty())
            std::memcpy(exact.get(), row.bytes.data(), row.bytes.size());
        QELMSData v = Empty();
        int remaining = int(row.bytes.size());
        EXPECT_EQ(QELMSStream_Read(&v, exact.get(), &remaining), -6);
        EXPECT_EQ(remaining, int(row.bytes.size()));
        EXPECT_EQ(v.type, kQELMSType_Null);
        EXPECT_EQ(v.size, 0);
        EXPECT_EQ(v.ptr, nullptr);

        QELMSData o = Empty();
        remaining = int(row.bytes.size());
        EXPECT_EQ(QELMSObjectStream_Read(&o, exact.get(), &remaining), -6);
        EXPECT_EQ(o.ptr, nullptr);
    }

    // 256 levels are still read.
    Value deep;
    Decode(NestedLists(256), &deep.value);
    EXPECT_EQ(deep.value.type, kQELMSType_List);
}

TEST_F(QELMSStreamTest, NestingLimitAppliesToWritingToo)
{
    Value outer;
    ASSERT_EQ(QELMSAttrList_New(&outer.value), 0);
    for (int level = 1; level < 257; level++)
    {
        QELMSData wrap = Empty();
        ASSERT_EQ(QELMSAttrList_New(&wrap), 0);
        QELMSData inner = outer.value;
        outer.value = Empty();
        ASSERT_EQ(QELMSAttrList_Append(&wrap, &inner), 0);
        outer.value = wrap;
        if (level == 255)
        {
            EXPECT_EQ(QELMSStream_Size(&outer.value), 8 * 256);
        }
    }
    EXPECT_EQ(QELMSStream_Size(&outer.value), 0);
    unsigned char buffer[16];
    int remaining = sizeof(buffer);
    EXPECT_EQ(QELMSStream_Write(&outer.value, buffer, &remaining), 0);
    EXPECT_EQ(remaining, int(sizeof(buffer)));
}

TEST_F(QELMSStreamTest, LockedObjectsAreNotWritten)
{
    Value object;
    ASSERT_EQ(QELMSObject_New(&object.value, kClass), 0);
    const int size = QELMSStream_Size(&object.value);
    unsigned char buffer[64];

    object.value.type = kQELMSType_LockedObject;
    EXPECT_EQ(QELMSStream_Size(&object.value), size); // counted like an object
    int remaining = sizeof(buffer);
    EXPECT_EQ(QELMSStream_Write(&object.value, buffer, &remaining), 0);
    EXPECT_EQ(remaining, int(sizeof(buffer)));
    int length = 0;
    EXPECT_EQ(QELMSObjectStream_Size(&object.value, &length), 2);
    EXPECT_EQ(QELMSObjectStream_Write(&object.value, buffer, &remaining), 2);
    EXPECT_EQ(QELMSObjectStream_Read(&object.value, buffer, &remaining), 2);
    object.value.type = kQELMSType_Object;

    // A locked object inside another one stops the whole write.
    Value outer;
    ASSERT_EQ(QELMSObject_New(&outer.value, kClass), 0);
    QELMSData inner = object.value;
    object.value = Empty();
    inner.type = kQELMSType_LockedObject;
    ASSERT_EQ(QELMSObject_Set(&outer.value, &inner, kA), 0);
    remaining = sizeof(buffer);
    EXPECT_EQ(QELMSStream_Write(&outer.value, buffer, &remaining), 0);
    EXPECT_EQ(QELMSObjectStream_Write(&outer.value, buffer, &remaining), -1);
    EXPECT_EQ(remaining, int(sizeof(buffer)));
    QELMSObject_Find(&outer.value, kA)->data.type = kQELMSType_Object;
}

TEST_F(QELMSStreamTest, MalformedValuesInMemoryAreNotWritten)
{
    // The payload of an "INT4" of 2 bytes cannot give 4.
    Value shortint;
    const unsigned char two[] = {1, 2};
    Set(&shortint.value, kQELMSType_Int, two, 2);
    EXPECT_EQ(QELMSStream_Size(&shortint.value), 12);
    unsigned char buffer[32];
    int remaining = sizeof(buffer);
    EXPECT_EQ(QELMSStream_Write(&shortint.value, buffer, &remaining), 0);

    // A string without terminator is written up to its payload's end.
    Value raw;
    Set(&raw.value, kQELMSType_CString, "abc", 3);
    remaining = sizeof(buffer);
    ASSERT_EQ(QELMSStream_Write(&raw.value, buffer, &remaining), 11);
    EXPECT_EQ(Bytes(buffer, buffer + 11), Cat({Header("CSTR", 3), Be({'a', 'b', 'c'})}));
}

TEST_F(QELMSStreamTest, LengthsBeyondTheIntRangeAreRefused)
{
    // Sizes alone decide the length of raw items, so no payload is read.
    static unsigned char dummy;
    QELMSData big = {FourCC("Raw!"), INT_MAX - 4, &dummy};
    EXPECT_EQ(QELMSStream_Size(&big), 0);
    int length = 0;
    EXPECT_EQ(QELMSObjectStream_Size(&big, &length), -3);

    QELMSData halves[2] = {{FourCC("Raw!"), INT_MAX / 2, &dummy}, {FourCC("Raw!"), INT_MAX / 2, &dummy}};
    QELMSData list = {kQELMSType_List, 2, halves};
    EXPECT_EQ(QELMSStream_Size(&list), 0);
    unsigned char buffer[16];
    int remaining = sizeof(buffer);
    EXPECT_EQ(QELMSStream_Write(&list, buffer, &remaining), 0);
    EXPECT_EQ(remaining, int(sizeof(buffer)));
}

TEST_F(QELMSStreamTest, WriterSkipsPartsThatDoNotFit)
{
    Value v;
    QELMSInt i = 1;
    Set(&v.value, kQELMSType_Int, &i, 4);
    unsigned char buffer[12] = {};
    int remaining = 6;
    EXPECT_EQ(QELMSStream_Write(&v.value, buffer, &remaining), 4);
    EXPECT_EQ(remaining, 2);
    EXPECT_EQ(Bytes(buffer, buffer + 6), Cat({Code("INT4"), Be({0, 0})}));
}

TEST_F(QELMSStreamTest, FailedAllocationWhileReadingLeaksNothing)
{
    Value object;
    ASSERT_EQ(QELMSObject_New(&object.value, kClass), 0);
    ASSERT_EQ(QELMSUtil_SetString(&object.value, kA, "text"), 0);
    QELMSData list = Empty();
    ASSERT_EQ(QELMSAttrList_New(&list), 0);
    QELMSData e = Empty();
    const QELMSFloat half = 0.5f;
    Set(&e, kQELMSType_Float, &half, 4);
    ASSERT_EQ(QELMSAttrList_Append(&list, &e), 0);
    ASSERT_EQ(QELMSObject_Set(&object.value, &list, kB), 0);
    const Bytes bytes = Serialised(object.value);

    for (int after = 0; after < 7; after++) // every allocation of the read
    {
        SCOPED_TRACE(after);
        QELMSData v = Empty();
        int remaining = int(bytes.size());
        FailAllocation fail(after);
        try
        {
            QELMSStream_Read(&v, bytes.data(), &remaining);
            ADD_FAILURE() << "no critical error";
        }
        catch (const vov::vovCriticalError& err)
        {
            EXPECT_STREQ(err.what(), "QELMSStream_Read failed, out of memory");
        }
        EXPECT_EQ(v.ptr, nullptr);
    }
}

TEST_F(QELMSStreamTest, ObjectStreamResults)
{
    Value object;
    ASSERT_EQ(QELMSObject_New(&object.value, kClass), 0);
    int length = 0;
    ASSERT_EQ(QELMSObjectStream_Size(&object.value, &length), 0);
    EXPECT_EQ(length, 24);
    EXPECT_EQ(QELMSObjectStream_Size(nullptr, &length), -1);

    Bytes buffer(length);
    int remaining = 0;
    EXPECT_EQ(QELMSObjectStream_Write(&object.value, buffer.data(), &remaining), -1);
    remaining = length;
    ASSERT_EQ(QELMSObjectStream_Write(&object.value, buffer.data(), &remaining), 0);
    EXPECT_EQ(remaining, 0);

    Value back;
    remaining = length;
    ASSERT_EQ(QELMSObjectStream_Read(&back.value, buffer.data(), &remaining), 0);
    EXPECT_EQ(remaining, 0);
    QELMSType cls = 0;
    ASSERT_EQ(QELMSUtil_GetType(&back.value, kQELMSObjectClassID, &cls), 0);
    EXPECT_EQ(cls, kClass);
    EXPECT_EQ(QELMSObjectStream_Read(nullptr, buffer.data(), &remaining), -1);
    EXPECT_EQ(QELMSStream_Read(nullptr, buffer.data(), &remaining), 0);
    EXPECT_EQ(QELMSStream_Size(nullptr), 0);
}

TEST_F(QELMSStreamTest, Primitives)
{
    unsigned char buffer[16] = {};
    int remaining = 3;
    EXPECT_EQ(QELMSStream_WriteInt(1, buffer, &remaining), 0);
    EXPECT_EQ(remaining, 3);
    remaining = 16;
    EXPECT_EQ(QELMSStream_WriteInt(0x01020304, buffer, &remaining), 4);
    EXPECT_EQ(QELMSStream_WriteLong(0x0A0B0C0D0E0F1011LL, buffer + 4, &remaining), 8);
    EXPECT_EQ(QELMSStream_WriteType(FourCC("QELT"), buffer + 12, &remaining), 4);
    EXPECT_EQ(remaining, 0);
    EXPECT_EQ(Bytes(buffer, buffer + 16),
              Cat({Be({1, 2, 3, 4, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11}), Code("QELT")}));

    QELMSInt i = 0;
    QELMSLong l = 0;
    QELMSType t = 0;
    remaining = 16;
    EXPECT_EQ(QELMSStream_ReadInt(&i, buffer, &remaining), 4);
    EXPECT_EQ(QELMSStream_ReadLong(&l, buffer + 4, &remaining), 8);
    EXPECT_EQ(QELMSStream_ReadType(&t, buffer + 12, &remaining), 4);
    EXPECT_EQ(i, 0x01020304);
    EXPECT_EQ(l, 0x0A0B0C0D0E0F1011LL);
    EXPECT_EQ(t, FourCC("QELT"));
    EXPECT_EQ(QELMSStream_ReadInt(&i, buffer, &remaining), 0);

    remaining = 4;
    EXPECT_EQ(QELMSStream_WriteFloat(-2.0f, buffer, &remaining), 4);
    EXPECT_EQ(Bytes(buffer, buffer + 4), Be({0xC0, 0, 0, 0}));
    QELMSFloat f = 0;
    remaining = 4;
    EXPECT_EQ(QELMSStream_ReadFloat(&f, buffer, &remaining), 4);
    EXPECT_EQ(f, -2.0f);

    remaining = 2;
    EXPECT_EQ(QELMSStream_WriteString("abc", buffer, &remaining), 0);
    remaining = 3;
    EXPECT_EQ(QELMSStream_WriteString("abc", buffer, &remaining), 3);
    EXPECT_EQ(QELMSStream_WriteString(nullptr, buffer, &remaining), 0);
    char text[4] = {};
    remaining = 3;
    EXPECT_EQ(QELMSStream_ReadString(text, buffer, 3, &remaining), 3);
    EXPECT_STREQ(text, "abc");

    const QELMSUCS2 units[] = {0x20AC, u'b', 0};
    remaining = 4;
    EXPECT_EQ(QELMSStream_WriteUCS2String(units, buffer, &remaining), 4);
    EXPECT_EQ(Bytes(buffer, buffer + 4), Be({0x20, 0xAC, 0, 'b'}));
    QELMSUCS2 back[3] = {};
    remaining = 3;
    EXPECT_EQ(QELMSStream_ReadUCS2String(back, buffer, 2, &remaining), 0);
    remaining = 4;
    EXPECT_EQ(QELMSStream_ReadUCS2String(back, buffer, 2, &remaining), 4);
    EXPECT_EQ(std::u16string(back), u"\u20ACb");
    EXPECT_EQ(QELMS_Sys_UCS2Strlen_Default(units), 2);
    EXPECT_EQ(QELMS_Sys_UCS2Strlen_Default(nullptr), 0);
}

TEST_F(QELMSStreamTest, OrderTablesGiveBigEndianOnThisHost)
{
    const std::uint64_t c = 0x0102030405060708ull;
    unsigned char host[8];
    std::memcpy(host, &c, 8);
    int to[8], from[8];
    QELMSStream_BuildOrderTable(host, to, from, 8);
    unsigned char stream[8];
    QELMSStream_WriteDataOrdered(host, stream, to, 8);
    EXPECT_EQ(Bytes(stream, stream + 8), Be({1, 2, 3, 4, 5, 6, 7, 8}));
    unsigned char again[8];
    QELMSStream_ReadDataOrdered(stream, again, from, 8);
    EXPECT_EQ(std::memcmp(again, host, 8), 0);

    // Filling the tables from many threads at once is safe.
    std::vector<std::thread> threads;
    for (int n = 0; n < 8; n++)
        threads.emplace_back(
            []
            {
                QELMSStream_Init();
                unsigned char b[4];
                int remaining = 4;
                QELMSStream_WriteInt(0x0A0B0C0D, b, &remaining);
                EXPECT_EQ(Bytes(b, b + 4), Be({0x0A, 0x0B, 0x0C, 0x0D}));
            });
    for (auto& t : threads)
        t.join();
}

TEST_F(QELMSStreamTest, HexDump)
{
    Bytes data(20);
    for (int i = 0; i < 20; i++)
        data[std::size_t(i)] = static_cast<unsigned char>(i < 16 ? 'A' + i : 0x7F + i);
    data[0] = 0x05;
    FILE* f = std::tmpfile();
    ASSERT_EQ(QELMSStream_Dump(f, data.data(), int(data.size())), 0);
    std::rewind(f);
    char text[256] = {};
    const std::size_t n = std::fread(text, 1, sizeof(text) - 1, f);
    std::fclose(f);
    EXPECT_EQ(std::string(text, n), "05424344 45464748 494a4b4c 4d4e4f50  .BCDEFGHIJKLMNOP\n"
                                    "8f909192" +
                                        std::string(27, ' ') + "  ...." + std::string(12, ' ') + "\n");
}
