/*
 * Exercises the C++ wrappers around a C message-passing API, from single attributes through
 * objects, lists and messages up to two threads exchanging a request and a reply. Failure cases
 * run through one helper that compares an exception's code, function name and text, so the codes
 * and names in the tables are part of what callers may rely on. Receiver tests use a fixture that
 * opens a context before the test body and closes it afterwards. Their handlers append to a log
 * string inside the reply, from which a test reads back which handlers ran and in what order.
 */
#include "base/qelmscpp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

using qel_base::Exception;
using qel_base::FourCC;
using qel_base::UCS2String;

namespace
{

// The two keys differ so that one object can hold both at once. Neither equals the class entry
// that an object built with a class already carries, so setting them never disturbs the class.
constexpr QELMSType kKey = FourCC("KEYA");
constexpr QELMSType kKey2 = FourCC("KEYB");
constexpr QELMSType kClass = FourCC("Test");

// Runs f and expects a qel_base::Exception with this code and function name.
void ExpectThrow(const std::function<void()>& f, int code, const char* function, const char* what = "")
{
    try
    {
        // Only qel_base::Exception is caught below. Another exception type leaves this helper and
        // gtest reports it against the running test, so a wrong type cannot pass as the expected
        // failure.
        f();
        ADD_FAILURE() << what << ": nothing raised, expected " << code;
    }
    catch (const Exception& e)
    {
        EXPECT_EQ(e.error_code(), code) << what;
        EXPECT_TRUE(e.error_code_set()) << what;
        // This is the function that raised, which need not be the one the test called:
        // GetIntVector on a scalar attribute reports "GetVectorSize". A change in which inner
        // function detects an error therefore shows up here.
        EXPECT_STREQ(e.function_name(), function) << what;
        // The text must be exactly the lookup table's entry for the code, with nothing added to
        // it.
        EXPECT_EQ(std::string(e.what()), Exception::lookup_code(code)) << what;
    }
}

// Asks the C call about the wrapped record instead of using the wrapper's own Size. The count
// includes the class entry, so a new object with a class yields 1.
int AttributeCount(QELMS_Object& obj)
{
    // Starts at -1 so that a failing call which leaves the variable alone cannot be mistaken for
    // an object with no attributes.
    int count = -1;
    EXPECT_EQ(QELMSObject_Count(*obj, &count), 0);
    return count;
}

} // namespace

// ---------------------------------------------------------------------------
// Attributes

TEST(QelmsAttribute, ConstructorsGiveTypeAndSize)
{
    struct Row
    {
        const char* name;
        QELMS_Attribute attr;
        QELMSType type;
        int size;
    };
    // Sizes are in bytes and strings include their terminator: "abc" takes 3 + 1 = 4, u"abcd"
    // takes (4 + 1) * 2 = 10, and three ints take 3 * 4 = 12. The last row has size 0 but keeps
    // its vector type, so an empty vector is not a null attribute.
    Row rows[] = {
        {"none", QELMS_Attribute(), kQELMSType_Null, 0},
        {"bytes", QELMS_Attribute("abc"), kQELMSType_CString, 4},
        {"ucs2", QELMS_Attribute(u"abcd"), kQELMSType_UCS2String, 10},
        {"int", QELMS_Attribute(QELMSInt(-7)), kQELMSType_Int, 4},
        {"long", QELMS_Attribute(QELMSLong(1) << 40), kQELMSType_Long, 8},
        {"float", QELMS_Attribute(2.5f), kQELMSType_Float, 4},
        {"bool", QELMS_Attribute(true), kQELMSType_Bool, 1},
        {"type", QELMS_Attribute(FourCC("ABCD")), kQELMSType_Type, 4},
        {"int vector", QELMS_Attribute(std::vector<QELMSInt>{1, 2, 3}), kQELMSType_VectorInt, 12},
        {"long vector", QELMS_Attribute(std::vector<QELMSLong>{1, 2}), kQELMSType_VectorLong, 16},
        {"float vector", QELMS_Attribute(std::vector<QELMSFloat>{1.0f}), kQELMSType_VectorFloat, 4},
        {"type vector", QELMS_Attribute(std::vector<QELMSType>{1, 2}), kQELMSType_VectorType, 8},
        {"empty vector", QELMS_Attribute(std::vector<QELMSInt>{}), kQELMSType_VectorInt, 0},
    };
    for (Row& r : rows)
    {
        EXPECT_EQ(r.attr.Type(), r.type) << r.name;
        EXPECT_EQ(r.attr.Size(), r.size) << r.name;
        EXPECT_EQ(r.attr.IsNull(), r.type == kQELMSType_Null) << r.name;
    }

    // The reads from here on pick rows by position. A row inserted in the middle of the table
    // shifts these indexes, so new rows belong at the end.
    EXPECT_EQ(rows[1].attr.GetString(), "abc");
    EXPECT_EQ(rows[2].attr.GetUCS2String(), u"abcd");
    EXPECT_EQ(rows[3].attr.GetInt(), -7);
    // The value 1 << 40 needs more than 32 bits. If it passed through a 4-byte integer on the way
    // in or out, the result would be 0.
    EXPECT_EQ(rows[4].attr.GetLong(), QELMSLong(1) << 40);
    EXPECT_EQ(rows[5].attr.GetFloat(), 2.5f);
    EXPECT_TRUE(rows[6].attr.GetBool());
    EXPECT_FALSE(QELMS_Attribute(false).GetBool());
    EXPECT_EQ(rows[7].attr.GetType(), FourCC("ABCD"));
    EXPECT_EQ(rows[8].attr.GetVectorSize(), 3);
    EXPECT_EQ(rows[8].attr.GetIntVector(), (std::vector<QELMSInt>{1, 2, 3}));
    EXPECT_EQ(rows[9].attr.GetVectorSize(), 2);
    EXPECT_EQ(rows[9].attr.GetLongVector(), (std::vector<QELMSLong>{1, 2}));
    EXPECT_EQ(rows[10].attr.GetFloatVector(), (std::vector<QELMSFloat>{1.0f}));
    EXPECT_EQ(rows[11].attr.GetTypeVector(), (std::vector<QELMSType>{1, 2}));
    EXPECT_TRUE(rows[12].attr.GetIntVector().empty());

    // Copies are deep and the source vector is left alone.
    QELMS_Attribute copy(rows[8].attr);
    // The copy is read through its own vector, and a few lines on it is assigned a string, so
    // assignment has to replace a value of another type as well as fill an empty one.
    EXPECT_EQ(copy.GetIntVector(), (std::vector<QELMSInt>{1, 2, 3}));
    copy = rows[1].attr;
    EXPECT_EQ(copy.GetString(), "abc");
    // Self-assignment needs care because an implementation that freed its old value before copying
    // would then be reading its own freed string.
    copy = copy;
    EXPECT_EQ(copy.GetString(), "abc");
}

TEST(QelmsAttribute, NullStringPointersAreRefused)
{
    // The casts select the overload. Both a byte pointer and a UCS-2 pointer are accepted, so a
    // bare nullptr would not say which constructor is meant.
    ExpectThrow([] { QELMS_Attribute a(static_cast<const char*>(nullptr)); }, -1, "QELMS_Attribute", "bytes");
    ExpectThrow([] { QELMS_Attribute a(static_cast<const QELMSUCS2*>(nullptr)); }, -1, "QELMS_Attribute",
                "ucs2");
    QELMS_Object obj(kClass);
    ExpectThrow([&] { obj.SetString(kKey, static_cast<const char*>(nullptr)); }, -1, "SetString");
    ExpectThrow([&] { obj.SetUCS2String(kKey, static_cast<const QELMSUCS2*>(nullptr)); }, -1,
                "SetUCS2String");
    // A refused string must leave no trace. Both setters above used this key, and neither may have
    // created an attribute under it before raising.
    EXPECT_FALSE(obj.Exist(kKey));
}

// Two things can be wrong with a typed read, and the size is judged first. A value larger than the
// target gives -3 whatever its type; one that fits but has another type gives -19. Reading a bool
// as int is 1 byte into 4, hence -19, while a 10-byte string as int gives -3.
TEST(QelmsAttribute, GettersCheckSizeBeforeType)
{
    struct Row
    {
        const char* name;
        std::function<void()> read;
        int code;
        const char* function;
    };
    // The lambdas in the table refer to these locals, so they have to be declared first and live
    // until the loop has run.
    const QELMS_Attribute i8(QELMSLong(5));
    const QELMS_Attribute b(true);
    const QELMS_Attribute i4(5);
    const QELMS_Attribute text("123456789");
    const QELMS_Attribute fv(std::vector<QELMSFloat>{1.0f, 2.0f});
    const QELMS_Attribute lv(std::vector<QELMSLong>{1, 2});
    const QELMS_Attribute iv(std::vector<QELMSInt>{1, 2});
    // For vectors the room is the element count times the requested element size. Two longs read
    // as ints are 16 bytes into 2 * 4 = 8, hence -3; two ints read as longs are 8 bytes into 16,
    // so the type decides and gives -19. On a scalar the count is asked for first, which is why
    // GetIntVector fails with -4 under the name "GetVectorSize".
    const Row rows[] = {
        {"INT8 as int", [&] { i8.GetInt(); }, -3, "Get"},
        {"BOOL as int", [&] { b.GetInt(); }, -19, "Get"},
        {"INT4 as long", [&] { i4.GetLong(); }, -19, "Get"},
        {"10-byte CSTR as int", [&] { text.GetInt(); }, -3, "Get"},
        {"INT4 as float", [&] { i4.GetFloat(); }, -19, "Get"},
        {"INT4 as string", [&] { i4.GetString(); }, -19, "Get"},
        {"VFL4 as int vector", [&] { fv.GetIntVector(); }, -19, "Get"},
        {"VIN8 as int vector", [&] { lv.GetIntVector(); }, -3, "Get"},
        {"VIN8 as float vector", [&] { lv.GetFloatVector(); }, -3, "Get"},
        {"VIN4 as long vector", [&] { iv.GetLongVector(); }, -19, "Get"},
        {"scalar vector size", [&] { i4.GetVectorSize(); }, -4, "GetVectorSize"},
        {"scalar as vector", [&] { i4.GetIntVector(); }, -4, "GetVectorSize"},
    };
    for (const Row& r : rows)
        ExpectThrow(r.read, r.code, r.function, r.name);
}

TEST(QelmsAttribute, StringBuffersCountTheirOwnUnits)
{
    QELMS_Attribute u(u"abcd");
    // Counted in UCS-2 units with the terminator, 4 + 1 = 5, where Size() on the same kind of
    // value gives 10 bytes.
    EXPECT_EQ(u.GetUCS2StringLength(), 5);
    QELMSUCS2 buffer[5] = {};
    EXPECT_EQ(u.GetUCS2String(buffer, 5), 5);
    EXPECT_EQ(UCS2String(buffer), u"abcd");
    // Four units would hold the letters but not the terminator. The string is refused instead of
    // being cut short, and the byte version below does the same with 3 of the 4 bytes needed.
    ExpectThrow([&] { u.GetUCS2String(buffer, 4); }, -3, "Get");

    QELMS_Attribute s("abc");
    EXPECT_EQ(s.GetStringLength(), 4);
    char bytes[4] = {};
    EXPECT_EQ(s.GetString(bytes, 4), 4);
    EXPECT_STREQ(bytes, "abc");
    ExpectThrow([&] { s.GetString(bytes, 3); }, -3, "Get");

    // Raw Set works on an empty attribute only.
    QELMS_Attribute raw;
    const QELMSInt v = 9;
    raw.Set(kQELMSType_Int, &v, 4);
    EXPECT_EQ(raw.GetInt(), 9);
    // An attribute that already holds a value is not overwritten by the raw call. The value 9 must
    // still be there for the read that follows.
    ExpectThrow([&] { raw.Set(kQELMSType_Int, &v, 4); }, -1, "Set");
    QELMSInt out = 0;
    int size = 4;
    raw.Get(kQELMSType_Int, &out, size);
    EXPECT_EQ(out, 9);
    EXPECT_EQ(size, 4);
}

// ---------------------------------------------------------------------------
// Objects

TEST(QelmsObject, SetMovesAndGetCopies)
{
    QELMS_Object obj(kClass);
    EXPECT_EQ(AttributeCount(obj), 1); // "OCLA"

    QELMS_Attribute attr("first");
    obj.Set(kKey, attr);
    // Set takes the value over and leaves the caller's attribute null, so there is one owner
    // afterwards and nothing to free twice.
    EXPECT_TRUE(attr.IsNull());
    EXPECT_EQ(obj.GetString(kKey), "first");
    // The class entry plus the new key make 2.
    EXPECT_EQ(AttributeCount(obj), 2);

    QELMS_Attribute out(5);
    obj.Get(kKey, out);
    EXPECT_EQ(out.GetString(), "first");
    // Overwriting the value that was read must not reach into the object, which shows that Get
    // handed out a copy and not a view of the stored string.
    out = QELMS_Attribute("changed");
    EXPECT_EQ(obj.GetString(kKey), "first");

    // A second Set under the key replaces without growing the object.
    QELMS_Attribute second(42);
    obj.Set(kKey, second);
    EXPECT_EQ(obj.GetInt(kKey), 42);
    EXPECT_EQ(AttributeCount(obj), 2);

    // Lists and objects move in and copy out the same way.
    QELMS_List list;
    QELMS_Attribute element(1);
    list.Append(element);
    obj.Set(kKey2, list);
    // As with attributes, the source list is emptied by the move. To keep a list or object after
    // storing it, copy it first.
    EXPECT_TRUE(list.IsNull());
    QELMS_List listOut;
    obj.Get(kKey2, listOut);
    EXPECT_EQ(listOut.GetListSize(), 1);

    QELMS_Object inner(FourCC("Innr"));
    inner.SetInt(kKey, 3);
    obj.Set(FourCC("INNR"), inner);
    EXPECT_TRUE(inner.IsNull());
    QELMS_Object innerOut;
    obj.Get(FourCC("INNR"), innerOut);
    EXPECT_EQ(innerOut.GetInt(kKey), 3);

    obj.Remove(kKey);
    EXPECT_FALSE(obj.Exist(kKey));
    // The key was removed just above. Removing it again is an error and not a silent no-op, so
    // callers unsure about a key have to ask Exist first.
    ExpectThrow([&] { obj.Remove(kKey); }, -1, "Remove");
    ExpectThrow([&] { obj.Get(kKey, out); }, -1, "Get");
    // Because Set moves its argument in, storing an object in itself would make it its own owner.
    // It is refused with -1.
    ExpectThrow([&] { obj.Set(kKey, obj); }, -1, "Set");
}

TEST(QelmsObject, TypedGettersAndDefaults)
{
    QELMS_Object obj(kClass);
    obj.SetInt(FourCC("INT4"), 7);
    // The magnitude 1 << 33 lies outside the 32-bit range and the sign is negative, so both
    // truncation and loss of sign would show in the read below.
    obj.SetLong(FourCC("INT8"), -(QELMSLong(1) << 33));
    obj.SetFloat(FourCC("FLT4"), 1.25f);
    obj.SetBool(FourCC("BOOL"), true);
    obj.SetType(FourCC("TYPE"), FourCC("WXYZ"));
    obj.SetString(FourCC("CSTR"), std::string("hello"));
    obj.SetString(FourCC("LONG"), "123456789");
    obj.SetUCS2String(FourCC("U2ST"), UCS2String(u"h\u00e9\u4e2d"));

    EXPECT_EQ(obj.GetInt(FourCC("INT4")), 7);
    EXPECT_EQ(obj.GetLong(FourCC("INT8")), -(QELMSLong(1) << 33));
    EXPECT_EQ(obj.GetFloat(FourCC("FLT4")), 1.25f);
    // The object getter converts a stored int to float, 7 to 7.0f. QELMS_Attribute::GetFloat does
    // not do this and raises -19 for an int, so the two cannot be swapped freely.
    EXPECT_EQ(obj.GetFloat(FourCC("INT4")), 7.0f);
    EXPECT_TRUE(obj.GetBool(FourCC("BOOL")));
    EXPECT_EQ(obj.GetType(FourCC("TYPE")), FourCC("WXYZ"));
    EXPECT_EQ(obj.GetString(FourCC("CSTR")), "hello");
    EXPECT_EQ(obj.GetStringLength(FourCC("CSTR")), 6);
    EXPECT_EQ(obj.GetUCS2String(FourCC("U2ST")), u"h\u00e9\u4e2d");
    // Three characters and the terminator make 4 * 2 = 8 bytes. The attribute's method of the same
    // name counts units instead, so using this result as a unit count would double the buffer.
    EXPECT_EQ(obj.GetUCS2StringLength(FourCC("U2ST")), 8); // bytes, terminator included

    char buffer[6];
    ExpectThrow([&] { obj.GetString(FourCC("CSTR"), buffer, 5); }, -3, "GetString");
    EXPECT_EQ(obj.GetString(FourCC("CSTR"), buffer, 6), 6);
    EXPECT_STREQ(buffer, "hello");
    QELMSUCS2 units[4];
    // Buffer capacity and return value are in units here, unlike the byte length queried above: 3
    // + 1 = 4 units are needed, so 3 is refused and 4 fits exactly.
    ExpectThrow([&] { obj.GetUCS2String(FourCC("U2ST"), units, 3); }, -3, "GetUCS2String");
    EXPECT_EQ(obj.GetUCS2String(FourCC("U2ST"), units, 4), 4);

    struct Row
    {
        const char* name;
        std::function<void()> read;
        int code;
        const char* function;
    };
    // The single-value getters of an object report their own name, where the attribute's getters
    // report "Get". The Try rows show that a default covers a missing key but not a wrong type:
    // they raise the plain getter's error under the plain getter's name. An int read as bool is 4
    // bytes into 1, so it fails on size with -3.
    const Row rows[] = {
        {"missing", [&] { obj.GetInt(kKey); }, -1, "GetInt"},
        {"INT8 as int", [&] { obj.GetInt(FourCC("INT8")); }, -3, "GetInt"},
        {"BOOL as int", [&] { obj.GetInt(FourCC("BOOL")); }, -19, "GetInt"},
        {"INT4 as long", [&] { obj.GetLong(FourCC("INT4")); }, -19, "GetLong"},
        {"CSTR of 10 bytes as int", [&] { obj.GetInt(FourCC("LONG")); }, -3, "GetInt"},
        {"INT4 as string", [&] { obj.GetString(FourCC("INT4")); }, -19, "GetString"},
        {"CSTR as UCS-2", [&] { obj.GetUCS2String(FourCC("CSTR")); }, -19, "GetUCS2String"},
        {"missing string", [&] { obj.GetString(kKey); }, -1, "GetString"},
        {"INT4 as type", [&] { obj.GetType(FourCC("INT4")); }, -19, "GetType"},
        {"try BOOL as int", [&] { obj.TryGetInt(FourCC("BOOL"), 7); }, -19, "GetInt"},
        {"try INT4 as string", [&] { obj.TryGetString(FourCC("INT4"), "x"); }, -19, "GetString"},
        {"try INT4 as bool", [&] { obj.TryGetBool(FourCC("INT4"), true); }, -3, "GetBool"},
        {"try INT4 as type", [&] { obj.TryGetType(FourCC("INT4"), 0); }, -19, "GetType"},
    };
    for (const Row& r : rows)
        ExpectThrow(r.read, r.code, r.function, r.name);

    EXPECT_EQ(obj.TryGetInt(kKey, 7), 7);
    // A stored value wins over the default: 7 is returned, not 0.
    EXPECT_EQ(obj.TryGetInt(FourCC("INT4"), 0), 7);
    EXPECT_EQ(obj.TryGetLong(kKey, 11), 11);
    EXPECT_EQ(obj.TryGetFloat(kKey, 0.5f), 0.5f);
    EXPECT_TRUE(obj.TryGetBool(kKey, true));
    EXPECT_EQ(obj.TryGetType(kKey, FourCC("DFLT")), FourCC("DFLT"));
    EXPECT_EQ(obj.TryGetString(kKey, "dflt"), "dflt");
    EXPECT_EQ(obj.TryGetString(kKey, std::string("dflt")), "dflt");
    // A null default string counts as an empty one here, although SetString refuses a null
    // pointer.
    EXPECT_EQ(obj.TryGetString(kKey, static_cast<const char*>(nullptr)), "");
    EXPECT_EQ(obj.TryGetString(FourCC("CSTR"), "dflt"), "hello");
    // The narrow default is widened byte by byte, so the single byte 0xE9 becomes the single unit
    // 0x00E9.
    EXPECT_EQ(obj.TryGetUCS2String(kKey, "\xE9"), UCS2String(1, u'\u00e9'));
    EXPECT_EQ(obj.TryGetUCS2String(kKey, UCS2String(u"d")), u"d");
    EXPECT_EQ(obj.TryGetUCS2String(FourCC("U2ST"), "x"), u"h\u00e9\u4e2d");
}

TEST(QelmsObject, VectorsRoundTrip)
{
    QELMS_Object obj(kClass);
    obj.SetIntVector(FourCC("VIN4"), {1, -2, 3});
    obj.SetLongVector(FourCC("VIN8"), {QELMSLong(1) << 40, -1});
    obj.SetFloatVector(FourCC("VFL4"), {0.5f, 1.5f});
    obj.SetTypeVector(FourCC("VTYP"), {FourCC("AAAA"), FourCC("BBBB")});
    // An empty vector is a real attribute. The key exists and reads back as an empty vector, which
    // differs from the missing key further down that raises -1.
    obj.SetIntVector(FourCC("EMPT"), {});

    EXPECT_EQ(obj.GetIntVector(FourCC("VIN4")), (std::vector<QELMSInt>{1, -2, 3}));
    EXPECT_EQ(obj.GetLongVector(FourCC("VIN8")), (std::vector<QELMSLong>{QELMSLong(1) << 40, -1}));
    EXPECT_EQ(obj.GetFloatVector(FourCC("VFL4")), (std::vector<QELMSFloat>{0.5f, 1.5f}));
    EXPECT_EQ(obj.GetTypeVector(FourCC("VTYP")), (std::vector<QELMSType>{FourCC("AAAA"), FourCC("BBBB")}));
    EXPECT_TRUE(obj.GetIntVector(FourCC("EMPT")).empty());

    // Vector getters on an object report "Get", unlike the single-value getters, which report
    // their own name. Two floats are 8 bytes and fit two ints, so the type gives -19; two longs
    // are 16 bytes and do not fit, which gives -3.
    ExpectThrow([&] { obj.GetIntVector(FourCC("VFL4")); }, -19, "Get");
    ExpectThrow([&] { obj.GetIntVector(FourCC("VIN8")); }, -3, "Get");
    ExpectThrow([&] { obj.GetIntVector(kKey); }, -1, "Get");
    // Set only after the missing-key case above, which needs this key absent. The same read now
    // finds a scalar and fails with -4 instead of -1.
    obj.SetInt(kKey, 1);
    ExpectThrow([&] { obj.GetIntVector(kKey); }, -4, "GetVectorSize");
}

TEST(QelmsObject, CopiesAndEmptyObjects)
{
    QELMS_Object empty;
    EXPECT_TRUE(empty.IsNull());
    QELMS_Object copyOfEmpty(empty);
    EXPECT_TRUE(copyOfEmpty.IsNull());
    // The call operator returns a separate C record of the contents. For an empty object that is a
    // null record with nothing to free.
    QELMSObject record = empty();
    EXPECT_EQ(record.type, kQELMSType_Null);
    EXPECT_EQ(record.size, 0);
    EXPECT_EQ(record.ptr, nullptr);

    QELMS_Object full(kClass);
    full.SetInt(kKey, 1);
    full.SetString(kKey2, "two");
    QELMS_Object copy(full);
    // Changing the copy must leave the original at 1, so the two cannot share attribute storage.
    copy.SetInt(kKey, 5);
    EXPECT_EQ(full.GetInt(kKey), 1);
    EXPECT_EQ(copy.GetString(kKey2), "two");
    EXPECT_EQ(copy.GetType(kQELMSObjectClassID), kClass);

    // The record returned here belongs to the caller. The wrapper built from it on the next line
    // takes that ownership and nulls the record, which keeps the contents from being freed through
    // both.
    QELMSObject raw = full();
    QELMS_Object owner(raw); // takes the copy over
    EXPECT_EQ(raw.type, kQELMSType_Null);
    EXPECT_EQ(owner.GetInt(kKey), 1);
    QELMS_Object none(static_cast<QELMSObjectPtr>(nullptr));
    EXPECT_TRUE(none.IsNull());

    copy = full;
    EXPECT_EQ(copy.GetInt(kKey), 1);
    // Self-assignment must keep the attributes. Clearing the target first would destroy the
    // source.
    copy = copy;
    EXPECT_EQ(copy.GetInt(kKey), 1);

    // Assigning an empty object leaves an object without attributes and
    // without a class, which can no longer be copied.
    copy = empty;
    // The result is not null: it is an object record with zero attributes. Code that tests IsNull
    // to detect "nothing here" will not catch this state.
    EXPECT_FALSE(copy.IsNull());
    EXPECT_EQ(copy.Type(), kQELMSType_Object);
    EXPECT_EQ(copy.Size(), 0);
    ExpectThrow([&] { QELMS_Object c(copy); }, -15, "QELMS_Object");
    // The call operator copies too, so it meets the same -15, reported under "QELMS_Object".
    // Assignment from such an object fails with the same code but under its own name, as the next
    // case shows.
    ExpectThrow([&] { (void)copy(); }, -15, "QELMS_Object");
    ExpectThrow(
        [&]
        {
            QELMS_Object target(kClass);
            target = copy;
        },
        -15, "operator=");

    // A default object filled through setters has no class either.
    QELMS_Object filled;
    filled.SetInt(kKey, 1);
    // For an object Size counts attributes and not bytes. It is 1 and not 2 because the default
    // constructor added no class entry.
    EXPECT_EQ(filled.Size(), 1);
    ExpectThrow([&] { QELMS_Object c(filled); }, -15, "QELMS_Object");
}

TEST(QelmsObject, MergeCopiesAttributes)
{
    QELMS_Object target(kClass);
    target.SetInt(kKey, 1);
    QELMS_Object source(kClass);
    source.SetInt(kKey, 2);
    source.SetString(kKey2, "new");
    // On a shared key the source wins, so the 1 becomes 2, and keys the target lacks are added.
    // The source keeps its attributes, unlike the argument of Set.
    target.Merge(source);
    EXPECT_EQ(target.GetInt(kKey), 2);
    EXPECT_EQ(target.GetString(kKey2), "new");
    EXPECT_EQ(source.GetInt(kKey), 2);
    // Merging an object into itself has to leave it unchanged. Walking a chain while adding to
    // that same chain would otherwise be a hazard.
    target.Merge(target);
    EXPECT_EQ(target.GetInt(kKey), 2);

    QELMS_Object other(FourCC("Othr"));
    // Both sides must have the same class. Here "Test" meets "Othr" and the merge is refused with
    // -19.
    ExpectThrow([&] { target.Merge(other); }, -19, "Merge");
}

// ---------------------------------------------------------------------------
// Lists

TEST(QelmsList, AppendGetNthBounds)
{
    QELMS_List list;
    EXPECT_EQ(list.Type(), kQELMSType_List);
    // A default list has the list type and no elements. After Clear it reports null instead, as
    // seen further down.
    EXPECT_EQ(list.GetListSize(), 0);
    // Stores 10, 20 and 30 at positions 1, 2 and 3. Each attribute is moved in and left null, so a
    // fresh one is made per pass.
    for (int i = 1; i <= 3; ++i)
    {
        QELMS_Attribute a(i * 10);
        list.Append(a);
        EXPECT_TRUE(a.IsNull());
    }
    EXPECT_EQ(list.GetListSize(), 3);

    QELMS_Attribute out;
    list.GetNth(1, out);
    EXPECT_EQ(out.GetInt(), 10);
    list.GetNth(3, out); // replaces out's old value
    EXPECT_EQ(out.GetInt(), 30);
    // Positions run from 1 to the list size, so with three elements 0 and 4 are just outside at
    // either end. The refused reads must not touch out, which still holds 30 afterwards.
    for (int bad : {0, 4, -1})
        ExpectThrow([&] { list.GetNth(bad, out); }, -1, "GetNth", "index");
    EXPECT_EQ(out.GetInt(), 30);

    QELMS_Attribute replacement("x");
    list.SetNth(2, replacement);
    EXPECT_TRUE(replacement.IsNull());
    list.GetNth(2, out);
    EXPECT_EQ(out.GetString(), "x");
    QELMS_Attribute spare(1);
    ExpectThrow([&] { list.SetNth(4, spare); }, -1, "SetNth");
    // A refused SetNth leaves the value with the caller. Ownership passes on success, so a caller
    // may still use spare here.
    EXPECT_FALSE(spare.IsNull());

    // Later elements move up by one: "x" goes from position 2 to 1. A loop that removes while
    // counting upwards would skip elements.
    list.RemoveNth(1);
    EXPECT_EQ(list.GetListSize(), 2);
    list.GetNth(1, out);
    EXPECT_EQ(out.GetString(), "x");
    ExpectThrow([&] { list.RemoveNth(3); }, -1, "RemoveNth");

    QELMS_List copy(list);
    QELMS_List assigned;
    assigned = list;
    // Both copies were made beforehand and must keep their two elements, so neither the copy
    // constructor nor assignment may share storage with the source.
    list.Clear();
    EXPECT_TRUE(list.IsNull());
    EXPECT_EQ(copy.GetListSize(), 2);
    EXPECT_EQ(assigned.GetListSize(), 2);
    QELMS_List empty;
    ExpectThrow([&] { empty.Clear(); }, -1, "Clear");
    // An element is moved into the list, so a list appended to itself would have to contain and
    // empty itself. It is refused with -1.
    ExpectThrow([&] { empty.Append(empty); }, -1, "Append");

    // Lists and objects as elements.
    QELMS_Object element(kClass);
    element.SetInt(kKey, 4);
    assigned.Append(element);
    EXPECT_TRUE(element.IsNull());
    QELMS_Object elementOut;
    // The assigned list already held two elements, so the object lands at position 3 and the
    // nested list after it at 4.
    assigned.GetNth(3, elementOut);
    EXPECT_EQ(elementOut.GetInt(kKey), 4);
    assigned.Append(copy);
    EXPECT_TRUE(copy.IsNull());
    QELMS_List nested;
    assigned.GetNth(4, nested);
    EXPECT_EQ(nested.GetListSize(), 2);
}

TEST(QelmsList, AppendN)
{
    QELMS_List list;
    QELMS_Attribute x("same");
    // A count of zero or below does nothing and leaves the value with the caller. From one upwards
    // the value is consumed, so a caller must not assume that x is always gone.
    list.AppendN(0, x);
    list.AppendN(-2, x);
    EXPECT_EQ(list.GetListSize(), 0);
    EXPECT_EQ(x.GetString(), "same");

    list.AppendN(3, x);
    EXPECT_TRUE(x.IsNull());
    // Fatal on purpose: the loop below reads positions 1 to 3, which would raise if fewer elements
    // had been stored.
    ASSERT_EQ(list.GetListSize(), 3);
    QELMS_Attribute out;
    for (int i = 1; i <= 3; ++i)
    {
        list.GetNth(i, out);
        EXPECT_EQ(out.GetString(), "same") << i;
    }

    QELMS_Object obj(kClass);
    obj.SetInt(kKey, 8);
    list.AppendN(2, obj);
    EXPECT_TRUE(obj.IsNull());
    EXPECT_EQ(list.GetListSize(), 5);
    QELMS_Object objOut;
    list.GetNth(5, objOut);
    EXPECT_EQ(objOut.GetInt(kKey), 8);

    // A value that cannot be copied is refused whole: the caller keeps it.
    QELMS_Object classless;
    classless.SetInt(kKey, 1);
    // Appending twice needs at least one copy, and an object without a class cannot be copied,
    // hence -15. The error comes from the copying step, so it carries "Append" and not "AppendN".
    // The list stays at 3 + 2 = 5, with no partial result.
    ExpectThrow([&] { list.AppendN(2, classless); }, -15, "Append");
    EXPECT_EQ(classless.GetInt(kKey), 1);
    EXPECT_EQ(list.GetListSize(), 5);
}

// ---------------------------------------------------------------------------
// Messages and conversions

TEST(QelmsMessage, ConstructionAndAddresses)
{
    QELMS_Message msg(kClass, FourCC("MCls"), FourCC("MIde"));
    // The class given first belongs to the object underneath; the message class and identifier are
    // separate header attributes. The three can differ and are read through different calls.
    EXPECT_EQ(msg.GetType(kQELMSObjectClassID), kClass);
    EXPECT_EQ(msg.GetClass(), FourCC("MCls"));
    EXPECT_EQ(msg.GetIdentifier(), FourCC("MIde"));
    EXPECT_EQ(msg.GetSourceAddress(), QELMSInvalidAddress);
    EXPECT_EQ(msg.GetDestinationAddress(), QELMSInvalidAddress);

    int here = 0;
    // An address is stored as given, without a lookup: the address of a local int is accepted.
    // Whether it leads anywhere is found out on sending.
    msg.SetSourceAddress(&here);
    msg.SetDestinationAddress(&msg);
    EXPECT_EQ(msg.GetSourceAddress(), static_cast<QELMSAddress>(&here));
    EXPECT_EQ(msg.GetDestinationAddress(), static_cast<QELMSAddress>(&msg));

    QELMS_Object body(FourCC("Body"));
    body.SetInt(kKey, 3);
    // Built as a copy, so body keeps its contents. The object's own class "Body" stays in place
    // and the two header values are added beside it.
    QELMS_Message fromObject(body, FourCC("C2C2"), FourCC("I2I2"));
    EXPECT_EQ(fromObject.GetInt(kKey), 3);
    EXPECT_EQ(fromObject.GetType(kQELMSObjectClassID), FourCC("Body"));
    EXPECT_EQ(fromObject.GetIdentifier(), FourCC("I2I2"));
    EXPECT_EQ(body.GetInt(kKey), 3);

    QELMS_Message copy(fromObject);
    EXPECT_EQ(copy.GetClass(), FourCC("C2C2"));
    QELMS_Message assigned;
    assigned = msg;
    EXPECT_EQ(assigned.GetSourceAddress(), static_cast<QELMSAddress>(&here));

    QELMS_Message empty;
    ExpectThrow([&] { empty.GetClass(); }, -1, "GetClass");
    QELMS_Object plain(kClass);
    QELMS_Message noHeader(plain, FourCC("XXXX"), FourCC("YYYY"));
    // The header lives in ordinary attributes, so it can be removed like any other. The accessor
    // then fails with -1 under its own name.
    noHeader.Remove(kQELMSMessageIdentID);
    ExpectThrow([&] { noHeader.GetIdentifier(); }, -1, "GetIdentifier");
}

TEST(QelmsConversions, Table)
{
    EXPECT_EQ(QELMS_ASCIItoUCS2String(static_cast<const char*>(nullptr)), u"");
    // Each byte becomes the unit of the same value, with no code page involved. Bytes from 0x80 up
    // must not be sign-extended, or 0xE9 would turn into 0xFFE9.
    EXPECT_EQ(QELMS_ASCIItoUCS2String("A\xE9\xFF"), (UCS2String{0x41, 0xE9, 0xFF}));
    // The length comes from the std::string, so the zero in the middle is kept and three units
    // result. The pointer overload has no length to go by.
    EXPECT_EQ(QELMS_ASCIItoUCS2String(std::string("a\0b", 3)), (UCS2String{u'a', 0, u'b'}));
    // Units up to 0x00FF keep their value as a byte and larger ones become a space: 0x0100 turns
    // into ' ' while 0x00FF turns into \xFF. A round trip through this function can therefore lose
    // text.
    EXPECT_EQ(QELMS_UCS2toASCIIString(UCS2String{0x0041, 0x0100, 0x00FF}), "A \xFF");
    EXPECT_EQ(QELMS_UCS2toASCIIString(UCS2String{u'a', 0, 0x4E2D}), std::string("a\0 ", 3));
    EXPECT_EQ(QELMS_UCS2toASCIIString(UCS2String()), "");
}

// ---------------------------------------------------------------------------
// Receivers

namespace
{

// Receivers in the test bodies are locals, so they are destroyed and take their nodes off the
// context before TearDown closes it.
class QelmsReceiverTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_EQ(QELMS_OpenContext(&context), 0); }
    void TearDown() override { EXPECT_EQ(QELMS_CloseContext(context), 0); }

    // Dispatches a (class, identifier) message on the context; returns the
    // core's result and leaves the reply in reply.
    int Dispatch(QELMSType mclass, QELMSType mid, QELMS_Object& reply)
    {
        QELMS_Message msg(kClass, mclass, mid);
        QELMSObject m = msg();
        // Both wrappers are copied out as C records because the core works on those. A reply that
        // holds attributes must also have a class, or this copy and the assignment below would
        // raise -15; the tests pass "Repl" for that.
        QELMSObject r = reply();
        const int err = QELMS_Receive(context, &m, &r, kQELMSSendMode_WaitReply);
        QELMSObject_Delete(&m);
        // The temporary takes over the record, which the handlers may have changed, and frees it
        // after the assignment. The message record has no such owner and is deleted by hand above.
        reply = QELMS_Object(r);
        return err;
    }

    QELMSContext context = nullptr;
};

constexpr QELMSType kC = FourCC("ClsC");
constexpr QELMSType kX = FourCC("IdnX");
constexpr QELMSType kY = FourCC("IdnY");
constexpr QELMSType kLog = FourCC("LOG_");

// Records every call in the reply's "LOG_" string as "<name>;".
class TestReceiver : public QELMS_MessageReceiver
{
public:
    TestReceiver(QELMSContext ctx, std::string n) : QELMS_MessageReceiver(ctx), name(std::move(n)) {}

    void Bind(QELMSType c, QELMSType id, void (TestReceiver::*fn)(QELMS_Message&, QELMS_Message&, int))
    {
        // Nodes go to the front, so the handler bound last runs first. The handler object is
        // allocated here and handed over; nothing in this class deletes it.
        AddNodeFront(c, id, new MemberHandlerOO<TestReceiver>(this, fn));
    }

    void Log(QELMS_Message& msg, QELMS_Message& reply, const char* what)
    {
        (void)msg;
        // Appends to what earlier handlers wrote. With receiver "a", a first call to OnX leaves
        // "aX;" and a following OnAny makes it "aX;a*;". TryGetString supplies the empty start for
        // the first one.
        reply.SetString(kLog, reply.TryGetString(kLog, "") + name + what + ";");
        ++calls;
    }
    void OnAny(QELMS_Message& msg, QELMS_Message& reply, int) { Log(msg, reply, "*"); }
    void OnX(QELMS_Message& msg, QELMS_Message& reply, int) { Log(msg, reply, "X"); }
    void Throws(QELMS_Message& msg, QELMS_Message& reply, int)
    {
        // Logged before raising, so the call is counted even though the reply is lost with the
        // exception.
        Log(msg, reply, "!");
        QEL_THROW_CODE("Throws", qel_base::CannotHandleRequest);
    }
    // Rewrites the message's chain: adds and removes attributes.
    void Rewrites(QELMS_Message& msg, QELMS_Message& reply, int)
    {
        // Adds two attributes and removes one again, so the record's chain changes in the middle
        // of a dispatch. The caller must see the final state and not the one it passed in.
        msg.SetInt(kKey, 1);
        msg.SetInt(kKey2, 2);
        msg.Remove(kKey2);
        reply.SetInt(kKey, 9);
    }
    void RemovesAll(QELMS_Message& msg, QELMS_Message& reply, int)
    {
        Log(msg, reply, "R");
        // The wildcard identifier takes off every node of this class, including the one whose
        // handler is running now. The node must stay valid until the walk is over.
        Remove(kC, kQELMSType_WildCard);
    }

    std::string name;
    int calls = 0;
};

std::string LogOf(QELMS_Object& reply)
{
    return reply.TryGetString(kLog, "");
}

} // namespace

TEST_F(QelmsReceiverTest, WildcardAndExactNodesBothRun)
{
    TestReceiver r(context, "a");
    // The wildcard node is bound first and so runs second. Both nodes of one receiver run for a
    // matching message; an exact match does not hide the wildcard.
    r.Bind(kC, kQELMSType_WildCard, &TestReceiver::OnAny);
    r.Bind(kC, kX, &TestReceiver::OnX);

    QELMS_Object reply(FourCC("Repl"));
    EXPECT_EQ(Dispatch(kC, kX, reply), 0);
    // Most recently front-added first; the second sees the first's reply.
    EXPECT_EQ(LogOf(reply), "aX;a*;");
    EXPECT_EQ(reply.GetInt(kQELMSMessageErrorID), 0);

    QELMS_Object reply2(FourCC("Repl"));
    EXPECT_EQ(Dispatch(kC, kY, reply2), 0);
    EXPECT_EQ(LogOf(reply2), "a*;");

    QELMS_Object reply3(FourCC("Repl"));
    // No node is bound for this class, so the result is -4 and no handler runs. The total of 3
    // calls is two from the first dispatch and one from the second.
    EXPECT_EQ(Dispatch(FourCC("Othr"), kX, reply3), -4);
    EXPECT_EQ(r.calls, 3);
}

TEST_F(QelmsReceiverTest, RemoveByClassAndIdentifier)
{
    TestReceiver r(context, "a");
    r.Bind(kC, kQELMSType_WildCard, &TestReceiver::OnAny);
    r.Bind(kC, kX, &TestReceiver::OnX);
    r.Bind(kC, kY, &TestReceiver::OnX);

    r.Remove(kC, kY);
    QELMS_Object reply(FourCC("Repl"));
    // The exact node for this identifier is gone, but the wildcard node still matches, so the
    // message is handled and not refused.
    EXPECT_EQ(Dispatch(kC, kY, reply), 0);
    EXPECT_EQ(LogOf(reply), "a*;");

    // In Remove the wildcard means any identifier, not just nodes bound with the wildcard. The
    // exact node for the other identifier goes too, so the next dispatch finds nothing.
    r.Remove(kC, kQELMSType_WildCard);
    QELMS_Object reply2(FourCC("Repl"));
    EXPECT_EQ(Dispatch(kC, kX, reply2), -4); // nothing left on the context
    EXPECT_EQ(LogOf(reply2), "");
    r.Remove(kC, kX); // on an empty list: nothing happens
}

TEST_F(QelmsReceiverTest, NodeWithoutHandlerAndNullCallerErrors)
{
    class Bare : public QELMS_MessageReceiver
    {
    public:
        // Installs a node with neither a handler nor an object. It still matches the message, so
        // the result is -5 and not the -4 given when no node matches, and the code is also written
        // into the reply.
        explicit Bare(QELMSContext c) : QELMS_MessageReceiver(c) { AddNodeFront(kC, kX, nullptr, nullptr); }
    } bare(context);
    QELMS_Object reply(FourCC("Repl"));
    EXPECT_EQ(Dispatch(kC, kX, reply), -5);
    EXPECT_EQ(reply.GetInt(kQELMSMessageErrorID), -5);

    QELMS_Message msg(kClass, kC, kX);
    // Calls the static entry point directly with no receiver behind it. This has to come back as a
    // return value of -1, because the function is invoked from C code.
    EXPECT_EQ(QELMS_MessageReceiver::ReceiveHandler(*msg, nullptr, 1, nullptr), -1);

    // Default-constructed, so it has neither an object nor a method to call. Call must detect that
    // and raise -5 before using either.
    QELMS_MessageReceiver::MemberHandlerOO<TestReceiver> unbound;
    QELMS_Message m2, r2;
    ExpectThrow([&] { unbound.Call(m2, r2, 1); }, -5, "Call");

    // Installing on no context fails; the handler objects are freed.
    class NoContext : public QELMS_MessageReceiver
    {
    public:
        NoContext() : QELMS_MessageReceiver(nullptr) {}
        void Add(bool front)
        {
            if (front)
                AddNodeFront(kC, kX, new MemberHandlerOO<NoContext>());
            else
                AddNodeBack(kC, kX, new MemberHandlerOO<NoContext>());
        }
    } none;
    ExpectThrow([&] { none.Add(true); }, -1, "AddNodeFront");
    ExpectThrow([&] { none.Add(false); }, -1, "AddNodeBack");
}

TEST_F(QelmsReceiverTest, ReceiversSharingAPairStayApart)
{
    // Runs both destruction orders, since removing the newer receiver and removing the older one
    // take different entries off the context.
    for (bool destroyNewer : {false, true})
    {
        auto older = std::make_unique<TestReceiver>(context, "old");
        auto newer = std::make_unique<TestReceiver>(context, "new");
        older->Bind(kC, kX, &TestReceiver::OnX);
        newer->Bind(kC, kX, &TestReceiver::OnX);

        QELMS_Object reply(FourCC("Repl"));
        EXPECT_EQ(Dispatch(kC, kX, reply), 0);
        // Only the newer receiver answers. Nodes within one receiver all run on a match, but two
        // receivers bound to the same pair do not share a message.
        EXPECT_EQ(LogOf(reply), "newX;");

        // Destroying either one leaves the other bound, never a dangling one.
        std::unique_ptr<TestReceiver>& gone = destroyNewer ? newer : older;
        std::unique_ptr<TestReceiver>& kept = destroyNewer ? older : newer;
        gone.reset();
        QELMS_Object reply2(FourCC("Repl"));
        EXPECT_EQ(Dispatch(kC, kX, reply2), 0) << destroyNewer;
        EXPECT_EQ(LogOf(reply2), kept->name + "X;") << destroyNewer;
        kept.reset();
        QELMS_Object reply3(FourCC("Repl"));
        EXPECT_EQ(Dispatch(kC, kX, reply3), -4) << destroyNewer;
    }
}

TEST_F(QelmsReceiverTest, HandlerChangesReachTheCaller)
{
    TestReceiver r(context, "a");
    r.Bind(kC, kX, &TestReceiver::Rewrites);
    QELMS_Message msg(kClass, kC, kX);
    // Calls the core directly, because Dispatch deletes its message record and the handler's edits
    // to the message could not be inspected.
    QELMSObject m = msg();
    QELMSObject reply = QELMS_Object(FourCC("Repl"))();
    EXPECT_EQ(QELMS_Receive(context, &m, &reply, kQELMSSendMode_WaitReply), 0);
    // These wrappers take over both records, so the records are freed at the end of the test and
    // must not be deleted by hand as well.
    QELMS_Object mOut(m);
    QELMS_Object rOut(reply);
    EXPECT_EQ(mOut.GetInt(kKey), 1);
    EXPECT_FALSE(mOut.Exist(kKey2));
    EXPECT_EQ(rOut.GetInt(kKey), 9);
    EXPECT_EQ(rOut.GetInt(kQELMSMessageErrorID), 0);
}

TEST_F(QelmsReceiverTest, HandlerExceptionFreesOnce)
{
    TestReceiver r(context, "a");
    r.Bind(kC, kQELMSType_WildCard, &TestReceiver::OnAny);
    r.Bind(kC, kX, &TestReceiver::Throws);

    QELMS_Message msg(kClass, kC, kX);
    msg.SetString(kKey, "payload");
    QELMSObject m = msg();
    QELMSObject reply = QELMS_Object(FourCC("Repl"))();
    ExpectThrow([&] { QELMS_Receive(context, &m, &reply, kQELMSSendMode_WaitReply); }, -24, "Throws");
    // The raising handler was bound last and runs first, so the wildcard handler after it never
    // gets its turn.
    EXPECT_EQ(r.calls, 1); // the walk stopped at the raising handler
    // Both records were freed by the layer and cleared; freeing them again
    // (as the core does) is harmless.
    EXPECT_EQ(m.type, 0u);
    EXPECT_EQ(m.ptr, nullptr);
    EXPECT_EQ(reply.type, 0u);
    EXPECT_EQ(reply.ptr, nullptr);
    QELMSObject_Delete(&m);
    QELMSObject_Delete(&reply);

    // The same through the queue: the exception reaches the processing
    // caller and the core's own clean-up frees nothing twice.
    QELMSAddress self = nullptr;
    // The context sends to its own address, so the message lands in its own queue and is handled
    // by the ProcessMessages call below on this same thread.
    ASSERT_EQ(QELMS_GetContextAddress(context, &self), 0);
    QELMS_Message queued(kClass, kC, kX);
    queued.SetDestinationAddress(self);
    QELMS_SendMessage(context, queued, nullptr, kQELMSSendMode_NoReply);
    ExpectThrow([&] { QELMS_ProcessMessages(context, false, false); }, -24, "Throws", "queued");
    // One more call than before: again just the raising handler ran.
    EXPECT_EQ(r.calls, 2);
}

TEST_F(QelmsReceiverTest, RemovingNodesInsideAHandler)
{
    // The binding order gives the running order OnX, RemovesAll, OnAny. The first logs, the second
    // removes all three nodes, and the wildcard node still ahead must be skipped, so "a*;" is
    // absent from the log.
    TestReceiver r(context, "a");
    r.Bind(kC, kQELMSType_WildCard, &TestReceiver::OnAny);
    r.Bind(kC, kX, &TestReceiver::RemovesAll);
    r.Bind(kC, kX, &TestReceiver::OnX);

    QELMS_Object reply(FourCC("Repl"));
    EXPECT_EQ(Dispatch(kC, kX, reply), 0);
    // Nodes removed during the walk are skipped and freed afterwards.
    EXPECT_EQ(LogOf(reply), "aX;aR;");
    QELMS_Object reply2(FourCC("Repl"));
    EXPECT_EQ(Dispatch(kC, kX, reply2), -4);
}

// ---------------------------------------------------------------------------
// Sending

TEST_F(QelmsReceiverTest, SendFailuresConsumeTheMessage)
{
    // No source address and no context.
    QELMS_Message msg(kClass, kC, kX);
    QELMSAddress self = nullptr;
    ASSERT_EQ(QELMS_GetContextAddress(context, &self), 0);
    msg.SetDestinationAddress(self);
    // The short form of the call has no context argument and relies on the message's source
    // address, which is still unset here. The message is consumed even so.
    ExpectThrow([&] { QELMS_SendMessage(msg); }, -1, "QELMS_SendMessage", "null source");
    EXPECT_TRUE(msg.IsNull());
    QELMS_Message empty;
    ExpectThrow([&] { QELMS_SendMessage(empty); }, -1, "QELMS_SendMessage", "empty");
    EXPECT_TRUE(empty.IsNull());

    // A closed context's address is refused by the transport.
    QELMSContext other = nullptr;
    ASSERT_EQ(QELMS_OpenContext(&other), 0);
    QELMSAddress gone = nullptr;
    ASSERT_EQ(QELMS_GetContextAddress(other, &gone), 0);
    // The address was obtained while the context was open and is stale from here on. A send to it
    // must fail with the transport's code 3, not reach freed memory.
    ASSERT_EQ(QELMS_CloseContext(other), 0);
    QELMS_Message toGone(kClass, kC, kX);
    toGone.SetDestinationAddress(gone);
    // A positive code comes from the transport, while the wrapper's own refusals in this test are
    // negative. Callers that test for errors with "below zero" would miss it.
    ExpectThrow([&] { QELMS_SendMessage(context, toGone, nullptr, kQELMSSendMode_NoReply); }, 3,
                "QELMS_SendMessage", "closed");
    EXPECT_TRUE(toGone.IsNull());

    // A request with a time-out of 0 seconds fails at once.
    QELMS_Message request(kClass, kC, kX);
    request.SetDestinationAddress(self);
    // Without this attribute the request would wait for an answer that cannot come, because this
    // thread is the one that would have to process it.
    request.SetInt(kQELMSMessageTimeoutID, 0);
    QELMS_Message reply(FourCC("Repl"), kC, kX);
    ExpectThrow([&] { QELMS_SendMessage(context, request, &reply, kQELMSSendMode_WaitReply); }, -20,
                "QELMS_SendMessage", "time-out");
    EXPECT_TRUE(request.IsNull());
    // The request is still queued here; nothing handles it.
    while (QELMS_ProcessMessages(context, false, false) == 1)
    {
    }

    // One object cannot be both the request, which is consumed, and the reply, which is filled in,
    // so this is refused with -1.
    QELMS_Message same(kClass, kC, kX);
    ExpectThrow([&] { QELMS_SendMessage(context, same, &same, kQELMSSendMode_WaitReply); }, -1,
                "QELMS_SendMessage", "same");
}

namespace
{

// Serves one context on its own thread: answers "QUES" with twice its value.
class Answerer : public QELMS_MessageReceiver
{
public:
    explicit Answerer(QELMSContext c) : QELMS_MessageReceiver(c)
    {
        AddNodeFront(kC, kX, new MemberHandlerOO<Answerer>(this, &Answerer::Answer));
    }
    void Answer(QELMS_Message& msg, QELMS_Message& reply, int mode)
    {
        EXPECT_EQ(mode, kQELMSSendMode_WaitReply);
        // The request carries 21, so the requester must see 42. The value is in the reply before
        // the notice is sent, and the reply itself goes out once this handler has returned.
        reply.SetInt(FourCC("ANSW"), msg.GetInt(FourCC("QUES")) * 2);
        // A notice back to the requester, handled while it waits.
        QELMS_Message notice(kClass, FourCC("Note"), FourCC("Note"));
        // The addresses are swapped to go back to the sender. The source has to be set because the
        // one-argument send below has no context and refuses a message without a source.
        notice.SetSourceAddress(msg.GetDestinationAddress());
        notice.SetDestinationAddress(msg.GetSourceAddress());
        QELMS_SendMessage(notice);
    }
};

class NoticeCounter : public QELMS_MessageReceiver
{
public:
    explicit NoticeCounter(QELMSContext c) : QELMS_MessageReceiver(c)
    {
        AddNodeFront(FourCC("Note"), kQELMSType_WildCard,
                     new MemberHandlerOO<NoticeCounter>(this, &NoticeCounter::Count));
    }
    void Count(QELMS_Message&, QELMS_Message&, int) { ++notices; }
    // A plain int is enough: the handler runs on the requesting thread while it waits, and the
    // test reads the count on that thread too.
    int notices = 0;
};

} // namespace

TEST(QelmsSend, RequestAndReplyBetweenThreads)
{
    std::promise<QELMSAddress> served;
    std::atomic<bool> stop{false};
    std::thread server(
        [&]
        {
            QELMSContext ctx = nullptr;
            if (QELMS_OpenContext(&ctx) != 0)
            {
                // The main thread blocks on the future, so a failed start must still deliver
                // something. A null address lets it fail the assertion instead of waiting forever.
                served.set_value(nullptr);
                return;
            }
            {
                // The inner scope destroys the receiver, and with it its node, before the context
                // is closed.
                Answerer answerer(ctx);
                QELMSAddress addr = nullptr;
                QELMS_GetContextAddress(ctx, &addr);
                // Published after the receiver has been bound, so a request sent to this address
                // finds its handler already in place.
                served.set_value(addr);
                // The flag is read between calls, so the loop ends after the current
                // ProcessMessages call has returned.
                while (!stop.load())
                    QELMS_ProcessMessages(ctx, true, true);
            }
            QELMS_CloseContext(ctx);
        });
    const QELMSAddress serverAddress = served.get_future().get();
    ASSERT_NE(serverAddress, nullptr);

    QELMSContext ctx = nullptr;
    ASSERT_EQ(QELMS_OpenContext(&ctx), 0);
    QELMSAddress own = nullptr;
    ASSERT_EQ(QELMS_GetContextAddress(ctx, &own), 0);
    {
        NoticeCounter counter(ctx);
        QELMS_Message request(kClass, kC, kX);
        request.SetInt(FourCC("QUES"), 21);
        request.SetDestinationAddress(serverAddress);
        QELMS_Message reply(FourCC("Repl"), kC, FourCC("Done"));
        QELMS_SendMessage(ctx, request, &reply, kQELMSSendMode_WaitReply);
        // The request is consumed on success too, not just on failure, so it has to be built again
        // before another send.
        EXPECT_TRUE(request.IsNull());
        EXPECT_EQ(reply.GetInt(FourCC("ANSW")), 42);
        EXPECT_EQ(reply.GetInt(kQELMSMessageErrorID), 0);
        // The reply travels the opposite way, so its source is the server and its destination is
        // this context.
        EXPECT_EQ(reply.GetSourceAddress(), serverAddress);
        EXPECT_EQ(reply.GetDestinationAddress(), own);
        // The notice was sent before the reply, so it was handled first.
        EXPECT_EQ(counter.notices, 1);
    }
    // Must come before join, since the server thread leaves its loop on this flag alone.
    stop = true;
    server.join();
    EXPECT_EQ(QELMS_CloseContext(ctx), 0);
}

// ---------------------------------------------------------------------------
// Destructors

// A destructor that raised would end the program whenever an exception was
// already unwinding through the wrapper's scope.
static_assert(std::is_nothrow_destructible_v<QELMS_Attribute>);
static_assert(std::is_nothrow_destructible_v<QELMS_List>);
static_assert(std::is_nothrow_destructible_v<QELMS_Object>);
static_assert(std::is_nothrow_destructible_v<QELMS_Message>);
static_assert(std::is_nothrow_destructible_v<QELMS_MessageReceiver>);

TEST_F(QelmsReceiverTest, DestructorsNeverRaiseWhereThePlainCallsFail)
{
    // A list record with a payload but no elements: the plain delete frees
    // it and reports -1.
    {
        // The type says list and the count says 0, yet there is memory behind the pointer. The
        // wrapper takes the pointer over, so its destructor has to free it and swallow the error
        // the plain call reports.
        QELMSAttributeList broken{kQELMSType_List, 0, std::malloc(16)};
        ASSERT_NE(broken.ptr, nullptr);
        QELMS_List list(broken);
        EXPECT_EQ(broken.ptr, nullptr);
    }

    // A receiver whose nodes were taken off the context behind its back:
    // removing them again is refused.
    auto receiver = std::make_unique<TestReceiver>(context, "bypassed");
    receiver->Bind(kC, kX, &TestReceiver::OnX);
    receiver->Bind(kC, kQELMSType_WildCard, &TestReceiver::OnAny);
    ASSERT_EQ(QELMS_RemoveReceiver(context, kC, kX, receiver.get()), 0);
    ASSERT_EQ(QELMS_RemoveReceiver(context, kC, kQELMSType_WildCard, receiver.get()), 0);
    // Confirms the premise of the next step: a second removal really is refused, so the destructor
    // is certain to meet a failing call.
    EXPECT_NE(QELMS_RemoveReceiver(context, kC, kX, receiver.get()), 0);
    EXPECT_NO_THROW(receiver.reset());

    // And while another exception unwinds through their scope.
    EXPECT_THROW(
        {
            QELMS_Object obj(FourCC("Obj "));
            obj.SetInt(kKey, 1);
            QELMS_List list;
            QELMS_Attribute seven(QELMSInt(7));
            list.Append(seven);
            TestReceiver r(context, "unwind");
            r.Bind(kC, kX, &TestReceiver::OnX);
            (void)obj.GetString(kKey); // the wrong type raises
        },
        Exception);
}
