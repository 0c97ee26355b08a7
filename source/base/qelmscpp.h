// The class layer over the message system: owning wrappers around one value
// each, a receiver base that binds member functions to (message class,
// identifier) pairs, sending, and the byte-string / UCS-2 conversions.
//
// Ownership: a wrapper owns the value it holds. Storing a wrapper into an
// object or list moves its value (the wrapper is left empty); reading a value
// out always gives the receiving wrapper a deep copy. Every failing core call
// raises qel_base::Exception carrying the core's code.
#ifndef QEL_BASE_QELMSCPP_H
#define QEL_BASE_QELMSCPP_H

#include <cstddef>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/qelms.h"
#include "base/types.h"

class QELMS_List;
class QELMS_Object;
class QELMS_Message;
class QELMS_MessageReceiver;

void QELMS_SendMessage(QELMS_Message& msg);
void QELMS_SendMessage(QELMSContext contextref, QELMS_Message& msg, QELMS_Message* result, int mode);

// Holds one value record. Frees nothing itself; the derived wrappers do.
class QELMS_Container
{
public:
    QELMS_Container() noexcept : data{kQELMSType_Null, 0, nullptr} {}
    virtual ~QELMS_Container() noexcept {}

    QELMSType Type() const { return data.type; }
    int Size() const { return data.size; }
    bool IsNull() const { return data.type == kQELMSType_Null; }
    // Forgets the value without freeing it (ownership has passed elsewhere).
    void DetachData() noexcept;

protected:
    // The core locks an object by rewriting its type code while it works on
    // it, also when it only reads: hence mutable, so const operations may
    // hand the record to the core.
    mutable QELMSData data;

    QELMS_Container(const QELMS_Container&) = delete;
    QELMS_Container& operator=(const QELMS_Container&) = delete;

    friend class QELMS_List;
    friend class QELMS_Object;
    friend class QELMS_Message;
    friend class QELMS_MessageReceiver;
    friend void QELMS_SendMessage(QELMS_Message& msg);
    friend void QELMS_SendMessage(QELMSContext contextref, QELMS_Message& msg, QELMS_Message* result,
                                  int mode);
};

// A plain value: string, scalar, vector, or any record taken over.
class QELMS_Attribute : public QELMS_Container
{
public:
    QELMS_Attribute() noexcept {}
    explicit QELMS_Attribute(const char* str);
    explicit QELMS_Attribute(const QELMSUCS2* str);
    explicit QELMS_Attribute(QELMSInt value);
    explicit QELMS_Attribute(QELMSLong value);
    explicit QELMS_Attribute(QELMSFloat value);
    explicit QELMS_Attribute(bool value);
    explicit QELMS_Attribute(QELMSType value);
    explicit QELMS_Attribute(const std::vector<QELMSInt>& value);
    explicit QELMS_Attribute(const std::vector<QELMSLong>& value);
    explicit QELMS_Attribute(const std::vector<QELMSFloat>& value);
    explicit QELMS_Attribute(const std::vector<QELMSType>& value);
    // Takes the record over without copying; the record is left empty.
    explicit QELMS_Attribute(QELMSAttribute& value) noexcept;
    QELMS_Attribute(const QELMS_Attribute& source);
    ~QELMS_Attribute() noexcept override;

    QELMS_Attribute& operator=(const QELMS_Attribute& source);

    // Raw access: maxdatasize is the buffer's capacity in bytes in, the
    // bytes copied out. Set works only on an empty attribute.
    void Get(QELMSType type, void* buffer, int& maxdatasize) const;
    void Set(QELMSType type, const void* bytes, int datasize);

    // Bytes including the terminator.
    int GetStringLength() const;
    // Copies the "CSTR" value with its terminator; returns the bytes copied.
    int GetString(char* buffer, int maxlen) const;
    std::string GetString() const;
    // 16-bit units including the terminator.
    int GetUCS2StringLength() const;
    // Copies the "U2ST" value with its terminator; maxlen and the result
    // count 16-bit units.
    int GetUCS2String(QELMSUCS2* buffer, int maxlen) const;
    qel_base::UCS2String GetUCS2String() const;

    QELMSInt GetInt() const;
    QELMSLong GetLong() const;
    QELMSFloat GetFloat() const;
    bool GetBool() const;
    QELMSType GetType() const;

    int GetVectorSize() const;
    std::vector<QELMSInt> GetIntVector() const;
    std::vector<QELMSLong> GetLongVector() const;
    std::vector<QELMSFloat> GetFloatVector() const;
    std::vector<QELMSType> GetTypeVector() const;
};

// A "LIST" value; elements are numbered from 1.
class QELMS_List : public QELMS_Container
{
public:
    QELMS_List();
    // Takes the record over without copying; the record is left empty.
    explicit QELMS_List(QELMSAttributeList& value) noexcept;
    QELMS_List(const QELMS_List& source);
    ~QELMS_List() noexcept override;

    QELMS_List& operator=(const QELMS_List& source);

    void Append(QELMS_Attribute& item);
    void Append(QELMS_List& item);
    void Append(QELMS_Object& item);
    // Appends the item followed by n - 1 deep copies of it; nothing for n < 1.
    void AppendN(int n, QELMS_Attribute& item);
    void AppendN(int n, QELMS_List& item);
    void AppendN(int n, QELMS_Object& item);
    void GetNth(int index, QELMS_Attribute& item) const;
    void GetNth(int index, QELMS_List& item) const;
    void GetNth(int index, QELMS_Object& item) const;
    void SetNth(int index, QELMS_Attribute& item);
    void SetNth(int index, QELMS_List& item);
    void SetNth(int index, QELMS_Object& item);
    void RemoveNth(int index);
    void Clear();

    int GetListSize() const;

private:
    void AppendRecord(int n, QELMSData& item);
    void GetNthRecord(int index, QELMSData& item) const;
    void SetNthRecord(int index, QELMSData& item);
};

// An "OBJE" value of attributes keyed by four-character codes.
class QELMS_Object : public QELMS_Container
{
public:
    QELMS_Object() noexcept {}
    explicit QELMS_Object(QELMSType objclass);
    // Takes the record over without copying; the record is left empty.
    explicit QELMS_Object(QELMSObject& value) noexcept;
    // Takes the record over when not null, else stays empty.
    explicit QELMS_Object(QELMSObjectPtr value) noexcept;
    QELMS_Object(const QELMS_Object& source);
    ~QELMS_Object() noexcept override;

    // An empty source leaves this an object without attributes (not empty).
    QELMS_Object& operator=(const QELMS_Object& source);

    void Get(QELMSType key, QELMS_Attribute& attr) const;
    void Get(QELMSType key, QELMS_List& attr) const;
    void Get(QELMSType key, QELMS_Object& attr) const;
    void Set(QELMSType key, QELMS_Attribute& attr);
    void Set(QELMSType key, QELMS_List& attr);
    void Set(QELMSType key, QELMS_Object& attr);
    void Remove(QELMSType key);
    bool Exist(QELMSType key) const;
    void Merge(const QELMS_Object& source);

    // The held record, for the core's functions.
    QELMSObjectPtr operator*() { return &data; }
    QELMSObjectPtr operator->() { return &data; }
    // A deep copy the caller owns; an empty wrapper gives an empty record.
    QELMSObject operator()() const;

    void SetString(QELMSType key, const char* str);
    void SetString(QELMSType key, const std::string& str);
    void SetUCS2String(QELMSType key, const QELMSUCS2* str);
    void SetUCS2String(QELMSType key, const qel_base::UCS2String& str);
    void SetInt(QELMSType key, QELMSInt value);
    void SetLong(QELMSType key, QELMSLong value);
    void SetFloat(QELMSType key, QELMSFloat value);
    void SetBool(QELMSType key, bool value);
    void SetType(QELMSType key, QELMSType value);
    void SetIntVector(QELMSType key, const std::vector<QELMSInt>& value);
    void SetLongVector(QELMSType key, const std::vector<QELMSLong>& value);
    void SetFloatVector(QELMSType key, const std::vector<QELMSFloat>& value);
    void SetTypeVector(QELMSType key, const std::vector<QELMSType>& value);

    // Bytes including the terminator (both, as the core reports them).
    int GetStringLength(QELMSType key) const;
    int GetUCS2StringLength(QELMSType key) const;
    // maxlen counts bytes; returns the bytes copied.
    int GetString(QELMSType key, char* buffer, int maxlen) const;
    std::string GetString(QELMSType key) const;
    // maxlen counts 16-bit units; returns the units copied.
    int GetUCS2String(QELMSType key, QELMSUCS2* buffer, int maxlen) const;
    qel_base::UCS2String GetUCS2String(QELMSType key) const;
    QELMSInt GetInt(QELMSType key) const;
    QELMSLong GetLong(QELMSType key) const;
    QELMSFloat GetFloat(QELMSType key) const;
    bool GetBool(QELMSType key) const;
    QELMSType GetType(QELMSType key) const;
    std::vector<QELMSInt> GetIntVector(QELMSType key) const;
    std::vector<QELMSLong> GetLongVector(QELMSType key) const;
    std::vector<QELMSFloat> GetFloatVector(QELMSType key) const;
    std::vector<QELMSType> GetTypeVector(QELMSType key) const;

    // The default when the key is absent; otherwise exactly the getter.
    std::string TryGetString(QELMSType key, const char* alt) const;
    std::string TryGetString(QELMSType key, const std::string& alt) const;
    qel_base::UCS2String TryGetUCS2String(QELMSType key, const char* alt) const;
    qel_base::UCS2String TryGetUCS2String(QELMSType key, const std::string& alt) const;
    qel_base::UCS2String TryGetUCS2String(QELMSType key, const qel_base::UCS2String& alt) const;
    QELMSInt TryGetInt(QELMSType key, QELMSInt alt) const;
    QELMSLong TryGetLong(QELMSType key, QELMSLong alt) const;
    QELMSFloat TryGetFloat(QELMSType key, QELMSFloat alt) const;
    bool TryGetBool(QELMSType key, bool alt) const;
    QELMSType TryGetType(QELMSType key, QELMSType alt) const;

    // Byte sinks and sources of render-state records.
    class InputStream
    {
    public:
        virtual ~InputStream() {}
        // True when all length bytes were delivered.
        virtual bool read(void* buffer, std::size_t length) = 0;
    };

    class OutputStream
    {
    public:
        virtual ~OutputStream() {}
        // True when all length bytes were taken.
        virtual bool write(const void* buffer, std::size_t length) = 0;
    };

    template <class T> class InputStreamT : public InputStream
    {
    public:
        explicit InputStreamT(T& s) : stream(s) {}
        ~InputStreamT() override {}
        bool read(void* buffer, std::size_t length) override { return !stream.read(buffer, length).fail(); }

    private:
        T& stream;
    };

    template <class T> class OutputStreamT : public OutputStream
    {
    public:
        explicit OutputStreamT(T& s) : stream(s) {}
        ~OutputStreamT() override {}
        bool write(const void* buffer, std::size_t length) override
        {
            return !stream.write(buffer, length).fail();
        }

    private:
        T& stream;
    };

    // Writes the held value as one record (always uncompressed, "RAWS").
    void Write(OutputStream& stream, bool noheader = false, bool compress = false);
    // Replaces the held value with the next record's.
    void Read(InputStream& stream, bool noheader = false, bool headeronly = false);

private:
    void GetRecord(QELMSType key, QELMSData& attr) const;
    void SetRecord(QELMSType key, QELMSData& attr);
};

// An object carrying "MCLA", "MIDE", "MSRC" and "MDST".
class QELMS_Message : public QELMS_Object
{
public:
    QELMS_Message() noexcept {}
    QELMS_Message(QELMSType objclass, QELMSType msgclass, QELMSType msgid);
    // A deep copy of the object (nothing when it is empty), then stamped.
    QELMS_Message(const QELMS_Object& source, QELMSType msgclass, QELMSType msgid);
    explicit QELMS_Message(QELMSObject& value) noexcept : QELMS_Object(value) {}
    explicit QELMS_Message(QELMSObjectPtr value) noexcept : QELMS_Object(value) {}
    QELMS_Message(const QELMS_Message& source) : QELMS_Object(source) {}
    ~QELMS_Message() noexcept override {}

    QELMS_Message& operator=(const QELMS_Message& source)
    {
        QELMS_Object::operator=(source);
        return *this;
    }

    QELMSType GetClass() const;
    QELMSType GetIdentifier() const;
    // Changes the identifier of a message, keeping its classes and keys.
    void SetIdentifier(QELMSType msgid);
    QELMSAddress GetSourceAddress() const;
    QELMSAddress GetDestinationAddress() const;
    void SetSourceAddress(QELMSAddress addr);
    void SetDestinationAddress(QELMSAddress addr);
};

// Binds handlers of a derived receiver to (message class, identifier) pairs
// on one message context. Created on, served by and destroyed on the thread
// that owns the context, before the context is closed.
class QELMS_MessageReceiver
{
public:
    // A handler working on wrapped messages. Owns nothing.
    class HandlerOO
    {
    public:
        virtual ~HandlerOO() noexcept {}
        virtual void Call(QELMS_Message& msg, QELMS_Message& result, int mode) = 0;
    };

    // Calls a member function of a receiver of class T.
    template <class T> class MemberHandlerOO : public HandlerOO
    {
    public:
        typedef void (T::*MemberHandlerPtr)(QELMS_Message& msg, QELMS_Message& result, int mode);

        MemberHandlerOO() noexcept : handlerptr(nullptr), classptr(nullptr) {}
        MemberHandlerOO(T* cptr, MemberHandlerPtr hptr) noexcept : handlerptr(hptr), classptr(cptr) {}

        void Call(QELMS_Message& msg, QELMS_Message& result, int mode) override
        {
            if (classptr == nullptr || handlerptr == nullptr)
                QEL_THROW_CODE("Call", qel_base::NullPointer);
            (classptr->*handlerptr)(msg, result, mode);
        }

    private:
        MemberHandlerPtr handlerptr;
        T* classptr;
    };

    // A handler working on the raw records.
    class Handler
    {
    public:
        virtual ~Handler() noexcept {}
        virtual void Call(QELMSObject* msg, QELMSObject* result, int mode) = 0;
    };

    struct HandlerNode
    {
        HandlerNode* prev;
        HandlerNode* next;
        QELMSType hclass;
        QELMSType hid;
        HandlerOO* handleroo;
        Handler* handler;
        // Removed while a dispatch walks the list: skipped, freed afterwards.
        bool removed;
    };

    explicit QELMS_MessageReceiver(QELMSContext contextref) noexcept;
    QELMS_MessageReceiver(const QELMS_MessageReceiver&) = delete;
    QELMS_MessageReceiver& operator=(const QELMS_MessageReceiver&) = delete;
    virtual ~QELMS_MessageReceiver() noexcept;

    // The receiver owns both handler objects from the call on, also when it
    // raises.
    void AddNodeFront(QELMSType hclass, QELMSType hid, HandlerOO* hooptr, Handler* hptr = nullptr);
    void AddNodeBack(QELMSType hclass, QELMSType hid, HandlerOO* hooptr, Handler* hptr = nullptr);
    void RemoveNode(HandlerNode* nodeptr) noexcept;
    // Removes every node of the class with this identifier ("****": any).
    void Remove(QELMSType hclass, QELMSType hid) noexcept;

    // The callback that the context calls; the user data is the receiver.
    static int ReceiveHandler(QELMSObject* msg, QELMSObject* result, int mode, void* privatedata);

protected:
    QELMSContext GetContext() const { return context; }

private:
    QELMSContext context;
    HandlerNode* receivers;
    // Nesting depth of ReceiveHandler walks over this receiver's list.
    int dispatchdepth;

    struct DispatchGuard;

    HandlerNode* NewNode(QELMSType hclass, QELMSType hid, HandlerOO* hooptr, Handler* hptr, const char* fn);
    void DropNode(HandlerNode* nodeptr) noexcept;
    void Unlink(HandlerNode* nodeptr) noexcept;
    void FreeRemovedNodes() noexcept;
};

// Widens byte by byte (each byte unsigned); null gives an empty string.
qel_base::UCS2String QELMS_ASCIItoUCS2String(const char* str);
qel_base::UCS2String QELMS_ASCIItoUCS2String(const std::string& str);
// Units below 256 become that byte, others a space; over the whole length.
std::string QELMS_UCS2toASCIIString(const qel_base::UCS2String& str);

#endif
