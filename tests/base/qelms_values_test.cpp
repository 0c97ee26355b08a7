/*
 * Checks the QELMS value functions with GoogleTest: plain values, attribute chains in objects,
 * element arrays in lists, message helpers, the text dump and the owning wrapper. Small helpers
 * build values and read chains or lists back, and the tests compare exact return codes together
 * with the state a refused call leaves behind. Ownership runs through it all: a value that a Set
 * or Append accepts belongs to the container, while after a refusal the caller still has to delete
 * it. Where a payload moves out of a Value wrapper, the wrapper is emptied so that one owner
 * remains.
 */
#include "base/qelms.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "testsupport/failingallocation.h"
#include "testsupport/qelmsvalue.h"

using qel_base::FourCC;

namespace
{

constexpr QELMSType kA = FourCC("KeyA");
constexpr QELMSType kB = FourCC("KeyB");
constexpr QELMSType kC = FourCC("KeyC");
constexpr QELMSType kClass = FourCC("Clas");

using qel_test::Empty;
using qel_test::FailAllocation;
using qel_test::Value;

// Reads the chain through ptr, front to back, so the result shows storage order and not only which
// keys exist. The cast holds only for an object, whose ptr is the first node; a null ptr gives an
// empty vector.
std::vector<QELMSType> Keys(const QELMSData& object)
{
    std::vector<QELMSType> keys;
    for (auto* node = static_cast<const QELMSAttributeNode*>(object.ptr); node != nullptr; node = node->next)
        keys.push_back(node->key);
    return keys;
}

// Returns a value that owns its payload without a wrapper around it. The caller must hand it to a
// container or wrapper, or call QELMSAttr_Delete. EXPECT is used because the fatal ASSERT macros
// need a function returning void.
QELMSData IntValue(QELMSInt i)
{
    QELMSData v = Empty();
    EXPECT_EQ(QELMSAttr_Set(&v, kQELMSType_Int, &i, 4), 0);
    return v;
}

// Indexes count from 1. GetNth fills an item that belongs to the caller, so it is deleted here and
// the list can be read again.
QELMSInt IntAt(QELMSData& list, int index)
{
    QELMSData item = Empty();
    EXPECT_EQ(QELMSAttrList_GetNth(&list, index, &item), 0);
    // Stays in place if the read fails, so the caller's comparison with the expected number fails
    // as well.
    QELMSInt i = -999;
    int size = 4;
    EXPECT_EQ(QELMSAttr_Get(&item, kQELMSType_Int, &i, &size), 0);
    QELMSAttr_Delete(&item);
    return i;
}

// A list of the given integers.
void MakeIntList(QELMSData* list, std::initializer_list<int> values)
{
    // A failing ASSERT leaves only this helper; the calling test goes on with whatever the list
    // holds by then.
    ASSERT_EQ(QELMSAttrList_New(list), 0);
    for (int i : values)
    {
        // Not deleted after the append, because a successful append takes the payload over.
        QELMSData item = IntValue(i);
        ASSERT_EQ(QELMSAttrList_Append(list, &item), 0);
    }
}

// Runs the callback on a temporary file and returns what it wrote, which lets a FILE*-based dump
// be compared as a string.
std::string Dumped(const std::function<void(FILE*)>& dump)
{
    FILE* f = std::tmpfile();
    dump(f);
    // A stream that was written to must be flushed or repositioned before it is read, and reading
    // has to start at the beginning.
    std::fflush(f);
    std::rewind(f);
    std::string text;
    char buffer[256];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), f)) > 0)
        text.append(buffer, n);
    std::fclose(f);
    return text;
}

// An object of class kClass with an attribute that is an object without
// class (an empty value that a store turned into an object).
void MakeWithClasslessChild(QELMSData* object)
{
    ASSERT_EQ(QELMSObject_New(object, kClass), 0);
    QELMSData child = Empty();
    // Storing into a Null value makes it an object holding just this key, with no class attribute
    // beside it.
    ASSERT_EQ(QELMSUtil_SetInt(&child, kA, 1), 0);
    ASSERT_EQ(child.type, kQELMSType_Object);
    // The parent takes over the child's chain, so the child is not deleted here.
    ASSERT_EQ(QELMSObject_Set(object, &child, kB), 0);
}

} // namespace

// Covers the raw value calls: Set only fills an empty value, Get checks capacity and type, Copy
// duplicates the payload, and Delete brings back the Null state.
TEST(QELMSValues, PlainValueSetGetAndChecks)
{
    Value v;
    const QELMSInt seven = 7;
    // The negative size is refused without storing anything, which is why the next Set still finds
    // the value empty.
    EXPECT_EQ(QELMSAttr_Set(&v, kQELMSType_Int, &seven, -1), -1);
    ASSERT_EQ(QELMSAttr_Set(&v, kQELMSType_Int, &seven, 4), 0);
    EXPECT_EQ(QELMSAttr_Set(&v, kQELMSType_Int, &seven, 4), -1); // not empty

    QELMSInt out = 0;
    // The size is capacity on the way in and stored size on the way out: 2 bytes offered for a
    // 4-byte integer gives -3 and changes size to 4.
    int size = 2;
    EXPECT_EQ(QELMSAttr_Get(&v, kQELMSType_Int, &out, &size), -3);
    EXPECT_EQ(size, 4);
    size = -1;
    EXPECT_EQ(QELMSAttr_Get(&v, kQELMSType_Int, &out, &size), -1);
    // 8 bytes are more than enough, so -19 can only come from the type mismatch. The successful
    // read then lowers size to the 4 bytes stored.
    size = 8;
    EXPECT_EQ(QELMSAttr_Get(&v, kQELMSType_Float, &out, &size), -19);
    EXPECT_EQ(QELMSAttr_Get(&v, kQELMSType_Int, &out, &size), 0);
    EXPECT_EQ(out, 7);
    EXPECT_EQ(size, 4);

    // Raw bytes never become an attribute chain or an element array.
    Value raw;
    EXPECT_EQ(QELMSAttr_Set(&raw, kQELMSType_Object, &seven, 4), -1);
    EXPECT_EQ(QELMSAttr_Set(&raw, kQELMSType_List, &seven, 4), -1);

    Value copy;
    EXPECT_EQ(QELMSAttr_Copy(&v, &v), -1);
    ASSERT_EQ(QELMSAttr_Copy(&v, &copy), 0);
    // Different pointers with equal bytes show a deep copy, so the two values can be freed
    // independently.
    EXPECT_NE(copy.value.ptr, v.value.ptr);
    EXPECT_EQ(std::memcmp(copy.value.ptr, v.value.ptr, 4), 0);

    // A null payload of size 0 stays null.
    Value none, nonecopy;
    ASSERT_EQ(QELMSAttr_Set(&none, kQELMSType_CString, nullptr, 0), 0);
    ASSERT_EQ(QELMSAttr_Copy(&none, &nonecopy), 0);
    EXPECT_EQ(nonecopy.value.type, kQELMSType_CString);
    EXPECT_EQ(nonecopy.value.ptr, nullptr);

    EXPECT_EQ(QELMSAttr_Delete(&v), 0);
    EXPECT_EQ(v.value.type, kQELMSType_Null);
    EXPECT_EQ(v.value.ptr, nullptr);
}

// A new key is linked in at the front, while the class attribute from New stays last. Setting A
// then B gives B, A, OCLA. Copying that chain gives A, B, OCLA: the other keys come out reversed
// and the class is still at the end.
TEST(QELMSValues, NewKeysGoToTheFrontAndCopyReverses)
{
    Value object;
    ASSERT_EQ(QELMSObject_New(&object, kClass), 0);
    int count = 0;
    ASSERT_EQ(QELMSObject_Count(&object, &count), 0);
    // A fresh object is not empty: its class is stored as an ordinary attribute and is counted.
    EXPECT_EQ(count, 1);
    QELMSType cls = 0;
    ASSERT_EQ(QELMSUtil_GetType(&object, kQELMSObjectClassID, &cls), 0);
    EXPECT_EQ(cls, kClass);

    ASSERT_EQ(QELMSUtil_SetInt(&object, kA, 1), 0);
    ASSERT_EQ(QELMSUtil_SetInt(&object, kB, 2), 0);
    EXPECT_EQ(Keys(object.value), (std::vector<QELMSType>{kB, kA, kQELMSObjectClassID}));
    ASSERT_EQ(QELMSUtil_SetString(&object, kA, "replaced"), 0); // replaced in place, old value freed
    EXPECT_EQ(Keys(object.value), (std::vector<QELMSType>{kB, kA, kQELMSObjectClassID}));
    ASSERT_EQ(QELMSObject_Count(&object, &count), 0);
    EXPECT_EQ(count, 3);

    Value copy;
    ASSERT_EQ(QELMSObject_Copy(&object, &copy), 0);
    EXPECT_EQ(copy.value.type, kQELMSType_Object);
    EXPECT_EQ(Keys(copy.value), (std::vector<QELMSType>{kA, kB, kQELMSObjectClassID}));
    char text[16];
    int len = sizeof(text);
    ASSERT_EQ(QELMSUtil_GetString(&copy, kA, text, &len), 0);
    EXPECT_STREQ(text, "replaced");

    // Exist answers like a status code, not like a boolean: 0 means the key is present, 1 that it
    // is absent.
    EXPECT_EQ(QELMSObject_Exist(&object, kB), 0);
    EXPECT_EQ(QELMSObject_Remove(&object, kB), 0);
    EXPECT_EQ(QELMSObject_Exist(&object, kB), 1);
    EXPECT_EQ(QELMSObject_Remove(&object, kB), -1);
    EXPECT_EQ(Keys(object.value), (std::vector<QELMSType>{kA, kQELMSObjectClassID}));

    Value fetched;
    EXPECT_EQ(QELMSObject_Get(&object, &fetched, kC), -1);
    ASSERT_EQ(QELMSObject_Get(&object, &fetched, kA), 0);
    EXPECT_EQ(fetched.value.type, kQELMSType_CString);
    // Get hands out a copy owned by the caller, whereas Find points at the data inside the chain.
    EXPECT_NE(fetched.value.ptr, QELMSObject_Find(&object, kA)->data.ptr);

    EXPECT_EQ(QELMSObject_Delete(&object), 0);
    // Deleting an object keeps its type and drops the chain, unlike deleting a list, which ends as
    // Null.
    EXPECT_EQ(object.value.type, kQELMSType_Object);
    EXPECT_EQ(object.value.size, 0);
    EXPECT_EQ(object.value.ptr, nullptr);
}

// Copying needs a class attribute on the source; without one the result is -15 and the destination
// stays Null.
TEST(QELMSValues, CopyOfObjectWithoutClassFails)
{
    Value classless, dest;
    ASSERT_EQ(QELMSUtil_SetInt(&classless, kA, 1), 0);
    EXPECT_EQ(QELMSObject_Copy(&classless, &dest), -15);
    EXPECT_EQ(dest.value.type, kQELMSType_Null);
    // Self-copy is reported first: this source also lacks a class, yet the code is -1 and not -15.
    EXPECT_EQ(QELMSObject_Copy(&classless, &classless), -1);
}

// The -15 raised by a classless child must pass unchanged through object copy, Get, Merge, list
// copy and AppendN, with no partial result left in the destinations.
TEST(QELMSValues, NestedClasslessObjectFailsCopiesWithItsCode)
{
    Value object;
    MakeWithClasslessChild(&object);

    Value copy;
    EXPECT_EQ(QELMSObject_Copy(&object, &copy), -15);
    EXPECT_EQ(copy.value.type, kQELMSType_Null);
    // The source must be back to the ordinary object type after the failed copy, not left in its
    // locked form.
    EXPECT_EQ(object.value.type, kQELMSType_Object);

    Value got;
    EXPECT_EQ(QELMSObject_Get(&object, &got, kB), -15);
    EXPECT_EQ(got.value.type, kQELMSType_Null);

    // Merge copies everything before it stores, so the destination is unchanged.
    Value dest;
    ASSERT_EQ(QELMSObject_New(&dest, kClass), 0);
    ASSERT_EQ(QELMSUtil_SetInt(&dest, kC, 3), 0);
    EXPECT_EQ(QELMSObject_Merge(&object, &dest), -15);
    EXPECT_EQ(Keys(dest.value), (std::vector<QELMSType>{kC, kQELMSObjectClassID}));
    EXPECT_EQ(dest.value.type, kQELMSType_Object);

    Value list, listcopy;
    ASSERT_EQ(QELMSAttrList_New(&list), 0);
    // Moves the chain by copying the struct and emptying the wrapper. Without the second step both
    // the wrapper and the list would refer to the same chain.
    QELMSData moved = object.value;
    object.value = Empty();
    ASSERT_EQ(QELMSAttrList_Append(&list, &moved), 0);
    EXPECT_EQ(QELMSAttrList_Copy(&list, &listcopy), -15);
    EXPECT_EQ(listcopy.value.type, kQELMSType_Null);

    // AppendN of a value it cannot copy leaves the list and the value alone.
    Value other;
    MakeWithClasslessChild(&other);
    EXPECT_EQ(QELMSAttrList_AppendN(&list, 3, &other), -15);
    int count = 0;
    ASSERT_EQ(QELMSAttrList_Count(&list, &count), 0);
    // Only the element appended earlier is counted; none of the three requested ones was added.
    EXPECT_EQ(count, 1);
    EXPECT_EQ(other.value.type, kQELMSType_Object);
}

// Merging B, A, OCLA into C, A, OCLA replaces A where it stands, changing 1 to 10, and links the
// missing B in at the front. The result is B, C, A, OCLA.
TEST(QELMSValues, MergeReplacesAndAddsInSourceOrder)
{
    Value source, dest, other;
    ASSERT_EQ(QELMSObject_New(&source, kClass), 0);
    ASSERT_EQ(QELMSUtil_SetInt(&source, kA, 10), 0);
    ASSERT_EQ(QELMSUtil_SetInt(&source, kB, 20), 0); // chain B, A, OCLA
    ASSERT_EQ(QELMSObject_New(&dest, kClass), 0);
    ASSERT_EQ(QELMSUtil_SetInt(&dest, kA, 1), 0);
    ASSERT_EQ(QELMSUtil_SetInt(&dest, kC, 3), 0); // chain C, A, OCLA

    ASSERT_EQ(QELMSObject_Merge(&source, &dest), 0);
    EXPECT_EQ(Keys(dest.value), (std::vector<QELMSType>{kB, kC, kA, kQELMSObjectClassID}));
    QELMSInt i = 0;
    ASSERT_EQ(QELMSUtil_GetInt(&dest, kA, &i), 0);
    EXPECT_EQ(i, 10);
    // An object's size counts attributes, not bytes: three in the destination plus the new B make
    // 4, and the source keeps its 3.
    EXPECT_EQ(dest.value.size, 4);
    EXPECT_EQ(source.value.size, 3);

    // Different classes give -19, a source without class gives -15, and merging an object into
    // itself gives -1.
    ASSERT_EQ(QELMSObject_New(&other, FourCC("Othr")), 0);
    EXPECT_EQ(QELMSObject_Merge(&source, &other), -19);
    Value classless;
    ASSERT_EQ(QELMSUtil_SetInt(&classless, kA, 1), 0);
    EXPECT_EQ(QELMSObject_Merge(&classless, &dest), -15);
    EXPECT_EQ(QELMSObject_Merge(&dest, &dest), -1);
}

// The order of the checks decides the code. For a 4-byte integer, the 10-byte string fails on size
// with -3, while the 3-byte string fits and fails on type with -19.
TEST(QELMSValues, TypedGettersCheckSizeBeforeType)
{
    Value object;
    ASSERT_EQ(QELMSObject_New(&object, kClass), 0);
    ASSERT_EQ(QELMSUtil_SetString(&object, kA, "123456789"), 0); // 10 bytes
    ASSERT_EQ(QELMSUtil_SetString(&object, kB, "ab"), 0);        // 3 bytes
    ASSERT_EQ(QELMSUtil_SetInt(&object, kC, 7), 0);

    QELMSInt i = 0;
    EXPECT_EQ(QELMSUtil_GetInt(&object, kA, &i), -3);
    EXPECT_EQ(QELMSUtil_GetInt(&object, kB, &i), -19);
    EXPECT_EQ(QELMSUtil_GetInt(&object, FourCC("none"), &i), -1);
    EXPECT_EQ(QELMSUtil_GetInt(&object, kC, nullptr), -1);

    // GetFloat also accepts a stored integer and converts it. Starting from -1 shows that the
    // getter itself writes the 0 seen after a failure.
    QELMSFloat f = -1.0f;
    ASSERT_EQ(QELMSUtil_GetFloat(&object, kC, &f), 0);
    EXPECT_EQ(f, 7.0f);
    f = -1.0f;
    EXPECT_EQ(QELMSUtil_GetFloat(&object, kB, &f), -19);
    EXPECT_EQ(f, 0.0f);
    // A value too large for a float fails the size check and leaves 0 too.
    f = -1.0f;
    EXPECT_EQ(QELMSUtil_GetFloat(&object, kA, &f), -3);
    EXPECT_EQ(f, 0.0f);

    QELMSLong l = 0;
    // Replaces the string under this key with a number beyond 32 bits, so a truncated store or
    // read would show. GetInt then refuses the 8 bytes with -3.
    ASSERT_EQ(QELMSUtil_SetLong(&object, kA, -5000000000LL), 0);
    ASSERT_EQ(QELMSUtil_GetLong(&object, kA, &l), 0);
    EXPECT_EQ(l, -5000000000LL);
    EXPECT_EQ(QELMSUtil_GetInt(&object, kA, &i), -3);
}

// SetBool writes one byte, 0xFF, for true. The getter tests for non-zero and does not compare with
// that byte, so a stored 0x01 is true as well.
TEST(QELMSValues, BoolIsStoredAsFFAndAnyNonZeroReadsTrue)
{
    Value object;
    ASSERT_EQ(QELMSObject_New(&object, kClass), 0);
    ASSERT_EQ(QELMSUtil_SetBool(&object, kA, true), 0);
    const QELMSAttributeNode* node = QELMSObject_Find(&object, kA);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->data.size, 1);
    EXPECT_EQ(static_cast<const unsigned char*>(node->data.ptr)[0], 0xFF);

    for (unsigned char byte : {0x01, 0xFF, 0x00})
    {
        QELMSData v = Empty();
        ASSERT_EQ(QELMSAttr_Set(&v, kQELMSType_Bool, &byte, 1), 0);
        ASSERT_EQ(QELMSObject_Set(&object, &v, kB), 0);
        // Starts as the opposite of the expected result, so a getter that left it untouched would
        // fail: for byte 0x01 it begins as false and must become true.
        QELMSBool b = byte == 0;
        ASSERT_EQ(QELMSUtil_GetBool(&object, kB, &b), 0);
        EXPECT_EQ(b, byte != 0);
    }

    // false on every failure
    ASSERT_EQ(QELMSUtil_SetInt(&object, kC, 1), 0);
    QELMSBool b = true;
    // The stored integer has 4 bytes where a bool has room for 1, hence -3 for size and not -19
    // for type.
    EXPECT_EQ(QELMSUtil_GetBool(&object, kC, &b), -3);
    EXPECT_FALSE(b);
    b = true;
    EXPECT_EQ(QELMSUtil_GetBool(&object, FourCC("none"), &b), -1);
    EXPECT_FALSE(b);
}

// Lengths include the terminator, so "abc" needs 4. A buffer that is too small gives -3 and len is
// set to the size needed, which a caller can use to try again.
TEST(QELMSValues, StringGettersReportTheSizeNeeded)
{
    Value object;
    ASSERT_EQ(QELMSObject_New(&object, kClass), 0);
    ASSERT_EQ(QELMSUtil_SetString(&object, kA, "abc"), 0);
    const QELMSUCS2 units[] = {u'x', u'\u20AC', u'z', 0};
    ASSERT_EQ(QELMSUtil_SetUCS2String(&object, kB, units), 0);

    int len = 0;
    ASSERT_EQ(QELMSUtil_GetStringLength(&object, kA, &len), 0);
    EXPECT_EQ(len, 4);
    char text[8] = {};
    len = 3;
    EXPECT_EQ(QELMSUtil_GetString(&object, kA, text, &len), -3);
    EXPECT_EQ(len, 4);
    len = 4;
    ASSERT_EQ(QELMSUtil_GetString(&object, kA, text, &len), 0);
    EXPECT_STREQ(text, "abc");
    EXPECT_EQ(len, 4);
    len = -1;
    EXPECT_EQ(QELMSUtil_GetString(&object, kA, text, &len), -1);
    // The UCS2 value also takes 8 bytes, so it fits the buffer and the refusal comes from its
    // type.
    len = 8;
    EXPECT_EQ(QELMSUtil_GetString(&object, kB, text, &len), -19);

    // The units differ between the two UCS2 calls: the length call reports bytes, 4 units of 2
    // bytes making 8, while GetUCS2String takes and returns len in units, here 4.
    ASSERT_EQ(QELMSUtil_GetUCS2StringLength(&object, kB, &len), 0);
    EXPECT_EQ(len, 8);
    QELMSUCS2 out[8] = {};
    len = 3;
    EXPECT_EQ(QELMSUtil_GetUCS2String(&object, kB, out, &len), -3);
    EXPECT_EQ(len, 4);
    len = 8;
    ASSERT_EQ(QELMSUtil_GetUCS2String(&object, kB, out, &len), 0);
    EXPECT_EQ(len, 4);
    EXPECT_EQ(std::u16string(out), std::u16string(units));
}

// List indexes start at 1. Removing number 2 from 1, 2, 3, 4 closes the gap and leaves 1, 3, 4.
TEST(QELMSValues, ListElementsKeepTheirOrder)
{
    Value list;
    MakeIntList(&list, {1, 2, 3, 4});
    ASSERT_EQ(QELMSAttrList_RemoveNth(&list, 2), 0);
    int count = 0;
    ASSERT_EQ(QELMSAttrList_Count(&list, &count), 0);
    ASSERT_EQ(count, 3);
    EXPECT_EQ(IntAt(list.value, 1), 1);
    EXPECT_EQ(IntAt(list.value, 2), 3);
    EXPECT_EQ(IntAt(list.value, 3), 4);

    // With three elements left, 4 is the first index past the end and 0 lies just before the
    // start.
    for (int bad : {0, 4, -1})
    {
        Value item;
        EXPECT_EQ(QELMSAttrList_GetNth(&list, bad, &item), -1) << bad;
        EXPECT_EQ(QELMSAttrList_RemoveNth(&list, bad), -1) << bad;
    }
    // Handed to the list by the successful SetNth, so it is not deleted afterwards.
    QELMSData replacement = IntValue(30);
    ASSERT_EQ(QELMSAttrList_SetNth(&list, 2, &replacement), 0);
    EXPECT_EQ(IntAt(list.value, 2), 30);
    // An element of the list itself cannot be moved into it.
    EXPECT_EQ(QELMSAttrList_SetNth(&list, 1, &static_cast<QELMSData*>(list.value.ptr)[2]), -1);
    EXPECT_EQ(QELMSAttrList_Append(&list, &list.value), -1);

    Value copy;
    ASSERT_EQ(QELMSAttrList_Copy(&list, &copy), 0);
    EXPECT_EQ(IntAt(copy.value, 3), 4);

    QELMSData item = IntValue(9);
    // Three elements grow to six. The first new one, at array position 3, takes over the payload
    // of item and the later ones get copies, so item must not be deleted here.
    ASSERT_EQ(QELMSAttrList_AppendN(&list, 3, &item), 0);
    ASSERT_EQ(QELMSAttrList_Count(&list, &count), 0);
    EXPECT_EQ(count, 6);
    const auto* elements = static_cast<const QELMSData*>(list.value.ptr);
    EXPECT_EQ(elements[3].ptr, item.ptr); // moved, not copied
    EXPECT_NE(elements[4].ptr, item.ptr);
    EXPECT_EQ(IntAt(list.value, 6), 9);

    // A count of zero is refused with -1 and not treated as a successful no-op, so the value still
    // belongs to the test and is deleted below.
    QELMSData unused = IntValue(5);
    EXPECT_EQ(QELMSAttrList_AppendN(&list, 0, &unused), -1);
    ASSERT_EQ(QELMSAttrList_Count(&list, &count), 0);
    EXPECT_EQ(count, 6);
    QELMSAttr_Delete(&unused);
    EXPECT_EQ(QELMSAttrList_Append(&list, nullptr), 0);
    EXPECT_EQ(QELMSAttrList_AppendN(&list, 2, nullptr), 0);
}

// Removing the last element keeps the list type but leaves size 0 and a null ptr, and such a list
// can still be copied. Remove and Clear then return -1, while Delete succeeds and makes the value
// Null.
TEST(QELMSValues, EmptiedListHoldsNoArray)
{
    Value list;
    MakeIntList(&list, {1, 2});
    ASSERT_EQ(QELMSAttrList_Remove(&list), 0);
    ASSERT_EQ(QELMSAttrList_RemoveNth(&list, 1), 0);
    EXPECT_EQ(list.value.type, kQELMSType_List);
    EXPECT_EQ(list.value.size, 0);
    EXPECT_EQ(list.value.ptr, nullptr);
    EXPECT_EQ(QELMSAttrList_Remove(&list), -1);

    Value copy;
    ASSERT_EQ(QELMSAttrList_Copy(&list, &copy), 0);
    EXPECT_EQ(copy.value.type, kQELMSType_List);
    EXPECT_EQ(copy.value.ptr, nullptr);

    EXPECT_EQ(QELMSAttrList_Clear(&list), -1);
    EXPECT_EQ(QELMSAttrList_Delete(&list), 0);
    EXPECT_EQ(list.value.type, kQELMSType_Null);
}

// Clear does more than empty a list: the value becomes Null, so an append is refused with -19
// until a new list is made in it.
TEST(QELMSValues, ClearAndDeleteLeaveANullValue)
{
    Value list;
    MakeIntList(&list, {1, 2});
    ASSERT_EQ(QELMSAttrList_Clear(&list), 0);
    EXPECT_EQ(list.value.type, kQELMSType_Null);
    QELMSData item = IntValue(3);
    EXPECT_EQ(QELMSAttrList_Append(&list, &item), -19);
    // The refused append did not take the item, so it is freed here.
    QELMSAttr_Delete(&item);

    MakeIntList(&list, {1, 2});
    ASSERT_EQ(QELMSAttrList_Delete(&list), 0);
    EXPECT_EQ(list.value.type, kQELMSType_Null);

    // A value that is no list is left alone.
    Value notlist;
    notlist.value = IntValue(1);
    EXPECT_EQ(QELMSAttrList_Delete(&notlist), -19);
    EXPECT_EQ(notlist.value.type, kQELMSType_Int);
    int count = 0;
    // The code for a wrong type differs by function: Count gives -1 where Delete gave -19.
    EXPECT_EQ(QELMSAttrList_Count(&notlist, &count), -1);
}

// The lock is the type field itself. While it says LockedObject, the calls in the table return 2
// and must not change type, size or ptr.
TEST(QELMSValues, LockedObjectIsRefusedAndLeftUnchanged)
{
    Value object;
    ASSERT_EQ(QELMSObject_New(&object, kClass), 0);
    ASSERT_EQ(QELMSUtil_SetInt(&object, kA, 1), 0);
    // A plain struct copy for comparison only; it shares the chain with the object and must not be
    // deleted.
    const QELMSData before = object.value;
    object.value.type = kQELMSType_LockedObject;

    // Has the same class as the locked object, so a refused merge in either direction is due to
    // the lock and not to a class mismatch.
    Value other;
    ASSERT_EQ(QELMSObject_New(&other, kClass), 0);
    const std::vector<std::pair<const char*, std::function<int()>>> calls = {
        {"New", [&] { return QELMSObject_New(&object, kClass); }},
        {"Delete", [&] { return QELMSObject_Delete(&object); }},
        {"Get",
         [&]
         {
             Value v;
             return QELMSObject_Get(&object, &v, kA);
         }},
        {"Set",
         [&]
         {
             QELMSData v = IntValue(2);
             // The code is kept before the cleanup, since the refused Set leaves the new value
             // with the caller.
             const int err = QELMSObject_Set(&object, &v, kB);
             QELMSAttr_Delete(&v);
             return err;
         }},
        {"Remove", [&] { return QELMSObject_Remove(&object, kA); }},
        {"Exist", [&] { return QELMSObject_Exist(&object, kA); }},
        {"Count",
         [&]
         {
             int c;
             return QELMSObject_Count(&object, &c);
         }},
        {"Copy",
         [&]
         {
             Value v;
             return QELMSObject_Copy(&object, &v);
         }},
        {"MergeFrom", [&] { return QELMSObject_Merge(&object, &other); }},
        {"MergeInto", [&] { return QELMSObject_Merge(&other, &object); }},
        {"SetInt", [&] { return QELMSUtil_SetInt(&object, kB, 1); }},
        {"GetInt",
         [&]
         {
             QELMSInt i;
             return QELMSUtil_GetInt(&object, kA, &i);
         }},
        {"SetupMessage", [&] { return QELMSMsg_SetupMessage(&object, kA, kB); }},
    };
    // The calls run one after another on the same object, so a call that released the lock would
    // also spoil the ones after it. The name tells which entry failed.
    for (const auto& [name, call] : calls)
    {
        EXPECT_EQ(call(), 2) << name;
        EXPECT_EQ(object.value.type, kQELMSType_LockedObject) << name;
        EXPECT_EQ(object.value.size, before.size) << name;
        EXPECT_EQ(object.value.ptr, before.ptr) << name;
    }
    // Finding works without taking the lock.
    EXPECT_NE(QELMSObject_Find(&object, kA), nullptr);
    // Undoes the lock by hand, because the test set the type directly.
    object.value.type = kQELMSType_Object;
}

// A value of another type is refused with -19 and not converted, unlike a Null value, which a
// store turns into an object. Find has no status code and answers nullptr.
TEST(QELMSValues, ObjectFunctionsRefuseValuesThatAreNoObjects)
{
    Value number;
    number.value = IntValue(5);
    QELMSData v = IntValue(2);
    EXPECT_EQ(QELMSObject_Set(&number, &v, kA), -19);
    EXPECT_EQ(QELMSUtil_SetInt(&number, kA, 1), -19);
    int count = 0;
    EXPECT_EQ(QELMSObject_Count(&number, &count), -19);
    EXPECT_EQ(QELMSObject_Find(&number, kA), nullptr);
    EXPECT_EQ(QELMSObject_Delete(&number), -19);
    EXPECT_EQ(number.value.type, kQELMSType_Int);

    Value object;
    ASSERT_EQ(QELMSObject_New(&object, kClass), 0);
    EXPECT_EQ(QELMSObject_Set(&object, &object.value, kA), -1); // not into itself
    EXPECT_EQ(QELMSObject_Set(&object, nullptr, kA), -1);
    // None of the Set calls above took this value, so it is still the test's to free.
    QELMSAttr_Delete(&v);
}

// Running out of memory is raised as an exception, not returned as a code. These cases check that
// the lock is lifted on the way out and that the caller's data survives.
TEST(QELMSValues, FailedAllocationIsCriticalAndRestoresTheLock)
{
    Value object;
    ASSERT_EQ(QELMSObject_New(&object, kClass), 0);
    QELMSData v = IntValue(1);
    try
    {
        // Declared inside the try block, so it is destroyed during unwinding, before the handler
        // and the later calls run.
        FailAllocation fail(0);
        QELMSObject_Set(&object, &v, kA);
        ADD_FAILURE() << "no critical error";
    }
    catch (const vov::vovCriticalError& e)
    {
        EXPECT_STREQ(e.what(), "QELMSObject_Set failed, out of memory");
    }
    EXPECT_EQ(object.value.type, kQELMSType_Object);
    EXPECT_EQ(object.value.size, 1);
    // The caller still owns the value.
    ASSERT_EQ(QELMSObject_Set(&object, &v, kA), 0);

    // A copy that runs out of memory at any of its allocations frees what it
    // made (checked by the leak sanitizer) and unlocks the source.
    ASSERT_EQ(QELMSUtil_SetString(&object, kB, "text"), 0);
    Value list;
    MakeIntList(&list, {1, 2});
    QELMSData moved = list.value;
    list.value = Empty();
    ASSERT_EQ(QELMSObject_Set(&object, &moved, kC), 0);
    // Moves the failure one allocation further in each round. The bound must stay below the number
    // of allocations a full copy makes, or a round would finish without throwing; keep that in
    // mind when changing the attributes above.
    for (int after = 0; after < 6; after++)
    {
        Value copy;
        FailAllocation fail(after);
        EXPECT_THROW(QELMSObject_Copy(&object, &copy), vov::vovCriticalError) << after;
        EXPECT_EQ(object.value.type, kQELMSType_Object);
        EXPECT_EQ(copy.value.type, kQELMSType_Null);
    }
    for (int after = 0; after < 6; after++)
    {
        Value dest;
        // Built before the failure is armed, so that New itself can allocate.
        ASSERT_EQ(QELMSObject_New(&dest, kClass), 0);
        FailAllocation fail(after);
        EXPECT_THROW(QELMSObject_Merge(&object, &dest), vov::vovCriticalError) << after;
        EXPECT_EQ(dest.value.type, kQELMSType_Object);
        // Only the class attribute remains, so a merge that fails midway has stored nothing.
        EXPECT_EQ(dest.value.size, 1);
    }
    {
        QELMSData item = IntValue(3);
        FailAllocation fail(0);
        try
        {
            // Appends to the list inside the object through the pointer from Find, with no copy in
            // between.
            QELMSAttrList_Append(&QELMSObject_Find(&object, kC)->data, &item);
            ADD_FAILURE() << "no critical error";
        }
        catch (const vov::vovCriticalError& e)
        {
            EXPECT_STREQ(e.what(), "QELMSAttrList_Append failed, out of memory");
        }
        QELMSAttr_Delete(&item);
    }
    void* scratch = nullptr;
    ASSERT_EQ(QELMSUtil_TempAlloc(&scratch, 16), 0);
    EXPECT_EQ(QELMSUtil_TempFree(scratch), 0);
    EXPECT_EQ(QELMSUtil_TempFree(nullptr), -1);
    EXPECT_EQ(QELMSUtil_TempAlloc(nullptr, 16), -1);
}

// SetupMessage stores class and identifier and fills in a missing address. The destination is set
// beforehand to show that an existing one is kept.
TEST(QELMSValues, MessageHelpers)
{
    Value msg;
    ASSERT_EQ(QELMSObject_New(&msg, kClass), 0);
    QELMSAddress dest = reinterpret_cast<QELMSAddress>(std::uintptr_t(0x1234));
    ASSERT_EQ(QELMSMsg_SetDestinationAddress(&msg, dest), 0);
    ASSERT_EQ(QELMSMsg_SetupMessage(&msg, FourCC("Mcls"), FourCC("Mide")), 0);

    QELMSType t = 0;
    ASSERT_EQ(QELMSMsg_GetMessageClass(&msg, &t), 0);
    EXPECT_EQ(t, FourCC("Mcls"));
    ASSERT_EQ(QELMSMsg_GetMessageIdentifier(&msg, &t), 0);
    EXPECT_EQ(t, FourCC("Mide"));
    // Starts with a valid address, so reading back the invalid one proves that the getter wrote
    // it.
    QELMSAddress addr = dest;
    ASSERT_EQ(QELMSMsg_GetSourceAddress(&msg, &addr), 0);
    EXPECT_EQ(addr, QELMSInvalidAddress);
    ASSERT_EQ(QELMSMsg_GetDestinationAddress(&msg, &addr), 0);
    EXPECT_EQ(addr, dest); // present, so not replaced
    // The missing source address is stored as a real 8-byte attribute and not merely reported as
    // absent.
    EXPECT_EQ(QELMSObject_Find(&msg, kQELMSSourceAddressID)->data.size, 8);
}

// The dump follows the chain from the front, so the attribute set last is printed first and the
// class last. List elements keep their order, and nesting adds two spaces per level.
TEST(QELMSValues, DumpFormat)
{
    Value object;
    ASSERT_EQ(QELMSObject_New(&object, kClass), 0);
    Value list;
    MakeIntList(&list, {7});
    Value inner;
    ASSERT_EQ(QELMSObject_New(&inner, FourCC("Innr")), 0);
    QELMSData moved = inner.value;
    inner.value = Empty();
    ASSERT_EQ(QELMSAttrList_Append(&list, &moved), 0);
    moved = list.value;
    list.value = Empty();
    ASSERT_EQ(QELMSObject_Set(&object, &moved, FourCC("LIST")), 0);
    ASSERT_EQ(QELMSUtil_SetString(&object, FourCC("Name"), "qel"), 0);
    ASSERT_EQ(QELMSUtil_SetBool(&object, FourCC("Flag"), false), 0);
    // Both halves differ and are non-zero, so a dump that swapped or dropped one would not print
    // 0000000500000006.
    ASSERT_EQ(QELMSUtil_SetLong(&object, FourCC("Long"), 0x0000000500000006LL), 0);
    ASSERT_EQ(QELMSUtil_SetFloat(&object, FourCC("Flot"), 1.5f), 0);
    const QELMSInt v4[] = {1, 2};
    QELMSData vec = Empty();
    ASSERT_EQ(QELMSAttr_Set(&vec, kQELMSType_VectorInt, v4, 8), 0);
    ASSERT_EQ(QELMSObject_Set(&object, &vec, FourCC("Vect")), 0);

    const std::string text = Dumped([&](FILE* f) { QELMSObject_Dump(f, &object); });
    EXPECT_EQ(text, "Object OBJE\n"
                    "{\n"
                    "  Vect = (VIN4) [cannot dump data]\n"
                    "  Flot = (FLT4) 1.500000\n"
                    "  Long = (INT8) 0000000500000006\n"
                    "  Flag = (BOOL) false\n"
                    "  Name = (CSTR) \"qel\"\n"
                    "  LIST = (LIST) List\n"
                    "  {\n"
                    "    (INT4) 7\n"
                    "    Object OBJE\n"
                    "    {\n"
                    "      OCLA = (TYPE) 'Innr'\n"
                    "    }\n"
                    "  }\n"
                    "  OCLA = (TYPE) 'Clas'\n"
                    "}\n");
    // The global nesting level must return to 0, or the next dump would start out indented.
    EXPECT_EQ(gQELMSDumpLevel, 0);
    EXPECT_EQ(QELMSObject_Dump(nullptr, &object), -1);
    EXPECT_EQ(QELMSObject_Dump(stdout, nullptr), -1);
}

// The owner frees every object form with all it holds (checked by the leak
// sanitizer), and frees nothing it has handed on.
TEST(QELMSValueOwner, FreesEveryObjectFormAndNothingReleased)
{
    for (const QELMSType form : {kQELMSType_Object, kQELMSType_LockedObject, kQELMSType_ResultObject})
    {
        QELMSValueOwner owner;
        ASSERT_EQ(QELMSObject_New(&owner.value, kClass), 0);
        ASSERT_EQ(QELMSUtil_SetString(&owner.value, kA, "text"), 0);
        QELMSData list = Empty();
        MakeIntList(&list, {1, 2, 3});
        ASSERT_EQ(QELMSObject_Set(&owner.value, &list, kB), 0);
        // Set only after filling, because a locked object refuses further attributes.
        owner.value.type = form;
        // The result form is freed through an explicit Reset, which must leave a Null value; the
        // other two forms are left to the destructor.
        if (form == kQELMSType_ResultObject)
        {
            owner.Reset();
            EXPECT_EQ(owner.value.type, kQELMSType_Null);
            EXPECT_EQ(owner.value.ptr, nullptr);
        }
    }

    // Declared outside the block so that it outlives the owner.
    QELMSData handed = Empty();
    {
        QELMSValueOwner owner(IntValue(7));
        handed = owner.Release();
        EXPECT_EQ(owner.value.type, kQELMSType_Null);
    }
    QELMSInt i = 0;
    int size = 4;
    // Reads the payload after the owner is gone: Release left the owner Null, so its destructor
    // had nothing to free, and the delete below is now the test's job.
    EXPECT_EQ(QELMSAttr_Get(&handed, kQELMSType_Int, &i, &size), 0);
    EXPECT_EQ(i, 7);
    QELMSAttr_Delete(&handed);
}
