// The in-process message system: values, objects and lists; the byte stream
// that serialises them; message contexts with sending and receiving.
//
// Every function returns an error code (qel_base::ErrorCode, 0 for success)
// unless its comment says otherwise.
#ifndef QEL_BASE_QELMS_H
#define QEL_BASE_QELMS_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "base/types.h"

typedef std::uint32_t QELMSType;
typedef std::int32_t QELMSInt;
typedef std::int64_t QELMSLong;
typedef float QELMSFloat;
typedef bool QELMSBool;
typedef char16_t QELMSUCS2;
typedef unsigned char QELMSStream;

// An address names the queue of a message context; the null address names none.
typedef void* QELMSAddress;
#define QELMSInvalidAddress (static_cast<QELMSAddress>(nullptr))

// The value record: a type code, a size and a payload.
struct QELMSData
{
    QELMSType type;
    int size;
    void* ptr;
};

typedef QELMSData QELMSObject;
typedef QELMSData QELMSAttribute;
typedef QELMSData QELMSAttributeList;
typedef QELMSObject* QELMSObjectPtr;

// One attribute of an object's chain.
struct QELMSAttributeNode
{
    QELMSAttributeNode* prev;
    QELMSAttributeNode* next;
    QELMSType key;
    QELMSData data;
};

// Type codes.
enum : QELMSType
{
    kQELMSType_Null = qel_base::FourCC("NULL"),
    kQELMSType_Object = qel_base::FourCC("OBJE"),
    kQELMSType_LockedObject = qel_base::FourCC("LOCK"),
    kQELMSType_ResultObject = qel_base::FourCC("RESU"),
    kQELMSType_List = qel_base::FourCC("LIST"),
    kQELMSType_Address = qel_base::FourCC("ADDR"),
    kQELMSType_CString = qel_base::FourCC("CSTR"),
    kQELMSType_UCS2String = qel_base::FourCC("U2ST"),
    kQELMSType_Int = qel_base::FourCC("INT4"),
    kQELMSType_Long = qel_base::FourCC("INT8"),
    kQELMSType_Float = qel_base::FourCC("FLT4"),
    kQELMSType_Bool = qel_base::FourCC("BOOL"),
    kQELMSType_Type = qel_base::FourCC("TYPE"),
    kQELMSType_VectorInt = qel_base::FourCC("VIN4"),
    kQELMSType_VectorLong = qel_base::FourCC("VIN8"),
    kQELMSType_VectorFloat = qel_base::FourCC("VFL4"),
    kQELMSType_VectorType = qel_base::FourCC("VTYP"),
    kQELMSType_WildCard = qel_base::FourCC("****")
};

// Well-known keys.
enum : QELMSType
{
    kQELMSObjectClassID = qel_base::FourCC("OCLA"),
    kQELMSMessageClassID = qel_base::FourCC("MCLA"),
    kQELMSMessageIdentID = qel_base::FourCC("MIDE"),
    kQELMSSourceAddressID = qel_base::FourCC("MSRC"),
    kQELMSDestinationAddressID = qel_base::FourCC("MDST"),
    kQELMSMessageSequenceID = qel_base::FourCC("MSEQ"),
    kQELMSResultSequenceID = qel_base::FourCC("RSEQ"),
    kQELMSMessageErrorID = qel_base::FourCC("MERR"),
    kQELMSMessageTimeoutID = qel_base::FourCC("TOUT")
};

// Send modes.
enum
{
    kQELMSSendMode_NoReply = 1,
    kQELMSSendMode_WaitReply = 2,
    kQELMSSendMode_NoReplyObject = 3
};

// ---------------------------------------------------------------------------
// Plain values.

int QELMSAttr_New(QELMSAttribute* attr);
int QELMSAttr_Set(QELMSAttribute* attr, QELMSType type, const void* data, int datasize);
int QELMSAttr_Get(QELMSAttribute* attr, QELMSType type, void* data, int* maxdatasize);
int QELMSAttr_Size(QELMSAttribute* attr, int* size);
int QELMSAttr_Type(QELMSAttribute* attr, QELMSType* type);
int QELMSAttr_Copy(QELMSAttribute* sourceattr, QELMSAttribute* destattr);
int QELMSAttr_Delete(QELMSAttribute* attr);

// Owns one value and frees it when the owner ends, unless Release has handed
// it on. An object in the "LOCK" form (as a byte stream may carry it, or as
// one left locked) or marked "RESU" is made an "OBJE" again first, so that
// it is freed as the object it is.
class QELMSValueOwner
{
public:
    QELMSValueOwner() = default;
    explicit QELMSValueOwner(const QELMSData& v) : value(v) {}
    ~QELMSValueOwner() { Free(value); }
    QELMSValueOwner(const QELMSValueOwner&) = delete;
    QELMSValueOwner& operator=(const QELMSValueOwner&) = delete;

    // Frees the value now; the owner is empty afterwards.
    void Reset() { Free(value); }
    // Hands the value on; the owner is empty afterwards and frees nothing.
    QELMSData Release()
    {
        const QELMSData v = value;
        value = {kQELMSType_Null, 0, nullptr};
        return v;
    }

    // Frees v as an owner does and leaves it empty.
    static void Free(QELMSData& v)
    {
        if (v.type == kQELMSType_LockedObject || v.type == kQELMSType_ResultObject)
            v.type = kQELMSType_Object;
        QELMSAttr_Delete(&v);
    }

    QELMSData value{kQELMSType_Null, 0, nullptr};
};

// ---------------------------------------------------------------------------
// Objects. The object functions take an object ("OBJE" or "RESU") or an
// empty value; any other value gives -19. A nested value that cannot be
// copied (an object without class, a "LOCK" object) makes a copy or a merge
// fail with -15 and leaves the destination as it was; only a failed
// allocation is a critical error.

int QELMSObject_New(QELMSObject* object, QELMSType objclass);
int QELMSObject_Delete(QELMSObject* object);
int QELMSObject_Copy(QELMSObject* sourceobject, QELMSObject* destobject);
int QELMSObject_Merge(QELMSObject* sourceobject, QELMSObject* destobject);
int QELMSObject_Get(QELMSObject* object, QELMSAttribute* attr, QELMSType key);
int QELMSObject_Set(QELMSObject* object, QELMSAttribute* attr, QELMSType key);
int QELMSObject_Remove(QELMSObject* object, QELMSType key);
int QELMSObject_Exist(QELMSObject* object, QELMSType key);
int QELMSObject_Count(QELMSObject* object, int* count);
// Internal lookup without lock: the node of the key, or null.
QELMSAttributeNode* QELMSObject_Find(QELMSObject* object, QELMSType key);

extern int gQELMSDumpLevel;
int QELMSObject_Dump(FILE* file, QELMSObject* object);
int QELMSObject_DumpAttr(FILE* file, QELMSAttribute* attr);
int QELMSObject_DumpSpace(FILE* file);

// ---------------------------------------------------------------------------
// Lists (indices run from 1). A list without elements holds no array.

int QELMSAttrList_New(QELMSAttributeList* attr);
int QELMSAttrList_Copy(QELMSAttributeList* sourcelist, QELMSAttributeList* destlist);
int QELMSAttrList_Delete(QELMSAttributeList* attr);
int QELMSAttrList_Append(QELMSAttributeList* attr, QELMSAttribute* item);
int QELMSAttrList_AppendN(QELMSAttributeList* attr, int cnt, QELMSAttribute* item);
int QELMSAttrList_Remove(QELMSAttributeList* attr);
int QELMSAttrList_GetNth(QELMSAttributeList* attr, int index, QELMSAttribute* item);
int QELMSAttrList_SetNth(QELMSAttributeList* attr, int index, QELMSAttribute* item);
int QELMSAttrList_RemoveNth(QELMSAttributeList* attr, int index);
int QELMSAttrList_Clear(QELMSAttributeList* attr);
int QELMSAttrList_Count(QELMSAttributeList* attr, int* cnt);

// ---------------------------------------------------------------------------
// Typed helpers.

int QELMSUtil_SetString(QELMSObject* object, QELMSType key, const char* str);
int QELMSUtil_SetUCS2String(QELMSObject* object, QELMSType key, const QELMSUCS2* str);
int QELMSUtil_SetInt(QELMSObject* object, QELMSType key, QELMSInt value);
int QELMSUtil_SetLong(QELMSObject* object, QELMSType key, QELMSLong value);
int QELMSUtil_SetFloat(QELMSObject* object, QELMSType key, QELMSFloat value);
int QELMSUtil_SetBool(QELMSObject* object, QELMSType key, QELMSBool boolvalue);
int QELMSUtil_SetType(QELMSObject* object, QELMSType key, QELMSType typevalue);
int QELMSUtil_GetStringLength(QELMSObject* object, QELMSType key, int* len);
int QELMSUtil_GetString(QELMSObject* object, QELMSType key, char* str, int* maxlen);
int QELMSUtil_GetUCS2StringLength(QELMSObject* object, QELMSType key, int* len);
int QELMSUtil_GetUCS2String(QELMSObject* object, QELMSType key, QELMSUCS2* str, int* maxlen);
int QELMSUtil_GetInt(QELMSObject* object, QELMSType key, QELMSInt* value);
int QELMSUtil_GetLong(QELMSObject* object, QELMSType key, QELMSLong* value);
int QELMSUtil_GetFloat(QELMSObject* object, QELMSType key, QELMSFloat* value);
int QELMSUtil_GetBool(QELMSObject* object, QELMSType key, QELMSBool* boolvalue);
int QELMSUtil_GetType(QELMSObject* object, QELMSType key, QELMSType* typevalue);
int QELMSUtil_TempAlloc(void** ptr, int datasize);
int QELMSUtil_TempFree(void* ptr);

// ---------------------------------------------------------------------------
// Message helpers.

int QELMSMsg_SetupMessage(QELMSObject* object, QELMSType msgclass, QELMSType msgid);
int QELMSMsg_SetMessageClass(QELMSObject* object, QELMSType msgclass);
int QELMSMsg_GetMessageClass(QELMSObject* object, QELMSType* msgclass);
int QELMSMsg_SetMessageIdentifier(QELMSObject* object, QELMSType msgid);
int QELMSMsg_GetMessageIdentifier(QELMSObject* object, QELMSType* msgid);
int QELMSMsg_SetSourceAddress(QELMSObject* object, QELMSAddress addr);
int QELMSMsg_GetSourceAddress(QELMSObject* object, QELMSAddress* addr);
int QELMSMsg_SetDestinationAddress(QELMSObject* object, QELMSAddress addr);
int QELMSMsg_GetDestinationAddress(QELMSObject* object, QELMSAddress* addr);

// ---------------------------------------------------------------------------
// Byte stream. Items are big-endian, except the pointer inside an address.

struct QELMSStreamOrderTables
{
    int IntToStream[4];
    int StreamToInt[4];
    int LongToStream[8];
    int StreamToLong[8];
    int FloatToStream[4];
    int StreamToFloat[4];
    int TypeToStream[4];
    int StreamToType[4];
    int UCS2ToStream[2];
    int StreamToUCS2[2];
};

extern QELMSStreamOrderTables gQELMSStreamOrderTables;

// Fills the byte-order tables once (safe to call from any thread, any number of times).
void QELMSStream_Init();
void QELMSStream_BuildOrderTable(const unsigned char* hostbytes, int* tostream, int* fromstream, int width);

// Lists and objects may nest at most this many levels deep in a stream.
constexpr int kQELMSStreamMaxNesting = 256;

// Item length of a value (0 for a null pointer). A value that cannot be
// serialised (a negative size or count, a payload missing, nesting deeper
// than kQELMSStreamMaxNesting, a length beyond the int range) also gives 0.
int QELMSStream_Size(QELMSData* data);
// Write one item: returns the bytes written, reducing *maxstreamsize by them.
// A value holding a "LOCK" object anywhere, or one that QELMSStream_Size
// refuses, is not written at all: the result is 0.
int QELMSStream_Write(QELMSData* data, QELMSStream* stream, int* maxstreamsize);
// Read one item into an empty value: returns the bytes consumed, reducing
// *maxstreamsize by them. Damaged input (a truncated item, a negative size or
// count, a count that cannot fit in the bytes that remain, a size field that
// does not match a fixed-width type, an odd "U2ST" size, nesting deeper than
// kQELMSStreamMaxNesting) is refused before anything is allocated for it:
// everything built so far is freed, the value is left empty, *maxstreamsize
// is unchanged and -6 (CorruptedData) is returned; null arguments give -1.
int QELMSStream_Read(QELMSData* data, const QELMSStream* stream, int* maxstreamsize);

// 0 and the item length; -3 for a value that cannot be serialised.
int QELMSObjectStream_Size(QELMSObject* object, int* streamsize);
// 0 when at least one byte was written, else -1.
int QELMSObjectStream_Write(QELMSObject* object, QELMSStream* stream, int* maxstreamsize);
// 0 when an item was read; the negative code of QELMSStream_Read when it was
// refused; -1 when nothing was consumed.
int QELMSObjectStream_Read(QELMSObject* object, const QELMSStream* stream, int* maxstreamsize);

int QELMSStream_Dump(FILE* file, const QELMSStream* stream, int datasize);

// Primitive readers and writers: each returns the bytes moved (0 when its
// width does not remain).
int QELMSStream_WriteInt(QELMSInt data, QELMSStream* stream, int* maxstreamsize);
int QELMSStream_ReadInt(QELMSInt* data, const QELMSStream* stream, int* maxstreamsize);
int QELMSStream_WriteLong(QELMSLong data, QELMSStream* stream, int* maxstreamsize);
int QELMSStream_ReadLong(QELMSLong* data, const QELMSStream* stream, int* maxstreamsize);
int QELMSStream_WriteFloat(QELMSFloat data, QELMSStream* stream, int* maxstreamsize);
int QELMSStream_ReadFloat(QELMSFloat* data, const QELMSStream* stream, int* maxstreamsize);
int QELMSStream_WriteType(QELMSType data, QELMSStream* stream, int* maxstreamsize);
int QELMSStream_ReadType(QELMSType* data, const QELMSStream* stream, int* maxstreamsize);
int QELMSStream_WriteString(const char* data, QELMSStream* stream, int* maxstreamsize);
int QELMSStream_ReadString(char* data, const QELMSStream* stream, int datasize, int* maxstreamsize);
int QELMSStream_WriteUCS2String(const QELMSUCS2* data, QELMSStream* stream, int* maxstreamsize);
int QELMSStream_ReadUCS2String(QELMSUCS2* data, const QELMSStream* stream, int units, int* maxstreamsize);
void QELMSStream_WriteDataOrdered(const QELMSStream* source, QELMSStream* dest, const int* order,
                                  int datasize);
void QELMSStream_ReadDataOrdered(const QELMSStream* source, QELMSStream* dest, const int* order,
                                 int datasize);
void QELMSStream_WriteDataUnordered(const QELMSStream* source, QELMSStream* dest, int datasize);
void QELMSStream_ReadDataUnordered(const QELMSStream* source, QELMSStream* dest, int datasize);

// Default address hooks (the reader and writer apply the same rules inline).
int QELMS_Sys_AddressToStreamSize_Default(QELMSAddress addr);
int QELMS_Sys_AddressToStream_Default(QELMSAddress addr, QELMSStream* stream, int* maxstreamsize);
int QELMS_Sys_AddressFromStream_Default(QELMSAddress* addr, const QELMSStream* stream, int datasize);
int QELMS_Sys_UCS2Strlen_Default(const QELMSUCS2* s);

// ---------------------------------------------------------------------------
// Payload, node and array allocation of values and the byte stream (the
// general-purpose heap). A failed allocation raises the critical error with
// the given text.

namespace qelms_internal
{
void* Allocate(std::size_t size, const char* failtext, const char* file, int line);
void* Reallocate(void* ptr, std::size_t size, const char* failtext, const char* file, int line);
void Release(void* ptr);
// Test aid: when a hook is set, it is asked before every allocation above,
// and an answer of true makes that allocation fail. Null removes it.
void SetAllocationFailureHook(bool (*hook)());
} // namespace qelms_internal

// ---------------------------------------------------------------------------
// Contexts, sending and receiving.

typedef struct QELMSContextData* QELMSContext;

// A receive handler: (message, reply, mode, user data) -> result.
typedef int (*QELMSReceiveHandlerPtr)(QELMSObject* msg, QELMSObject* result, int mode, void* privatedata);

int QELMS_OpenContext(QELMSContext* contextrefptr);
int QELMS_CloseContext(QELMSContext contextref);
int QELMS_GetContextAddress(QELMSContext contextref, QELMSAddress* addrptr);
int QELMS_InstallReceiver(QELMSContext contextref, QELMSReceiveHandlerPtr hptr, QELMSType hclass,
                          QELMSType hid, void* hpd);
// Removes the first handler of exactly this class and identifier.
int QELMS_RemoveReceiver(QELMSContext contextref, QELMSType hclass, QELMSType hid);
// Removes the first handler of exactly this class and identifier installed
// with this user data, so one receiver never removes another's handler.
int QELMS_RemoveReceiver(QELMSContext contextref, QELMSType hclass, QELMSType hid, void* hpd);
int QELMS_Send(QELMSContext contextref, QELMSObject* msg, QELMSObject* result, int mode);
int QELMS_ProcessMessages(QELMSContext contextref, bool waitforever, bool yielding);
int QELMS_Receive(QELMSContext contextref, QELMSObject* msg, QELMSObject* result, int mode);
int QELMSStream_CheckMessageHeader(const QELMSStream* stream, int datasize, int* totalsize);

namespace qel
{
// Formats printf-style (at most 1,023 characters) and stores the text as a "CSTR".
int QELMSUtil_SetFormatString(QELMSObject* object, QELMSType key, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
} // namespace qel

#endif
