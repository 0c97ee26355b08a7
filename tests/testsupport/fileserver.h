// Test aid: a front end on a thread of its own. It answers the back end's
// find-file requests with the first candidate it knows and its read-file
// requests with the name asked for (or the local name and URL given to
// AnswerReadsWith), and keeps a copy of every scene and view output message
// it receives.
#ifndef QEL_TESTS_TESTSUPPORT_FILESERVER_H
#define QEL_TESTS_TESTSUPPORT_FILESERVER_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/qelms.h"
#include "base/qelmscpp.h"
#include "base/types.h"

namespace qel_test
{

class FileServer
{
public:
    typedef std::vector<QELMS_Message> MessageList;

    explicit FileServer(std::vector<qel_base::UCS2String> existing = {}) : known(std::move(existing))
    {
        thread = std::thread(
            [this]()
            {
                QELMSContext c = nullptr;
                QELMS_OpenContext(&c);
                QELMS_GetContextAddress(c, &addr);
                QELMS_InstallReceiver(c, &HandleFile, qel_base::FourCC("FAcc"), kQELMSType_WildCard, this);
                for (QELMSType cls : {qel_base::FourCC("SOut"), qel_base::FourCC("VOut"), kMarkerClass})
                    QELMS_InstallReceiver(c, &Collect, cls, kQELMSType_WildCard, this);
                ready.store(true);
                while (!stop.load())
                    QELMS_ProcessMessages(c, true, true);
                QELMS_CloseContext(c);
            });
        while (!ready.load())
            std::this_thread::yield();
    }

    ~FileServer()
    {
        Release();
        stop.store(true);
        thread.join();
    }

    FileServer(const FileServer&) = delete;
    FileServer& operator=(const FileServer&) = delete;

    QELMSAddress Address() const { return addr; }

    // The candidate names of the last find-file request.
    std::vector<qel_base::UCS2String> Names()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return names;
    }
    // The scene id of the last file request (0 before the first).
    int SceneId()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return sceneId;
    }

    // Read-file requests are answered with this local name and URL from now.
    void AnswerReadsWith(const qel_base::UCS2String& local, const qel_base::UCS2String& url)
    {
        std::lock_guard<std::mutex> lock(mutex);
        readLocal = local;
        readURL = url;
        answerReadsAsAsked = false;
    }

    // Find-file requests wait unanswered from now until Release.
    void Hold()
    {
        std::lock_guard<std::mutex> lock(mutex);
        holding = true;
    }
    void Release()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            holding = false;
        }
        changed.notify_all();
    }
    // Waits until a find-file request is being held.
    bool WaitForHeldRequest()
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, kPatience, [this]() { return held; });
    }

    MessageList Messages()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return messages;
    }

    // Waits until the messages received satisfy the predicate.
    bool WaitFor(const std::function<bool(const MessageList&)>& done)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, kPatience, [&]() { return done(messages); });
    }

    // Sends a marker from the given context and waits for it: everything sent
    // to this front end before has been received then.
    bool Flush(QELMSContext from)
    {
        QELMS_Message marker(kMarkerClass, kMarkerClass, kMarkerClass);
        marker.SetDestinationAddress(addr);
        QELMS_SendMessage(from, marker, nullptr, kQELMSSendMode_NoReply);
        return WaitFor(
            [](const MessageList& list)
            {
                for (const QELMS_Message& m : list)
                    if (m.GetClass() == kMarkerClass)
                        return true;
                return false;
            });
    }

    // The messages of one class and identifier.
    MessageList Received(QELMSType msgClass, QELMSType ident)
    {
        MessageList found;
        for (const QELMS_Message& m : Messages())
            if (m.GetClass() == msgClass && m.GetIdentifier() == ident)
                found.push_back(m);
        return found;
    }

private:
    static constexpr QELMSType kMarkerClass = qel_base::FourCC("TMrk");
    static constexpr std::chrono::seconds kPatience{10};

    static int HandleFile(QELMSObject* msg, QELMSObject* reply, int, void* pd)
    {
        auto* self = static_cast<FileServer*>(pd);
        QELMSType ident = 0;
        QELMSMsg_GetMessageIdentifier(msg, &ident);
        {
            QELMSInt scene = 0;
            std::lock_guard<std::mutex> lock(self->mutex);
            if (QELMSUtil_GetInt(msg, qel_base::FourCC("ScId"), &scene) == 0)
                self->sceneId = scene;
        }
        if (ident == qel_base::FourCC("ReaF"))
        {
            std::lock_guard<std::mutex> lock(self->mutex);
            if (!self->answerReadsAsAsked)
            {
                if (!self->readLocal.empty())
                    QELMSUtil_SetUCS2String(reply, qel_base::FourCC("LFil"), self->readLocal.c_str());
                if (!self->readURL.empty())
                    QELMSUtil_SetUCS2String(reply, qel_base::FourCC("FURL"), self->readURL.c_str());
                return 0;
            }
            QELMSUCS2 name[1024] = {0};
            int size = 1024;
            if (QELMSUtil_GetUCS2String(msg, qel_base::FourCC("RFil"), name, &size) == 0)
                QELMSUtil_SetUCS2String(reply, qel_base::FourCC("LFil"), name);
            return 0;
        }
        // Notices such as a created file need no answer.
        if (ident != qel_base::FourCC("FinF"))
            return 0;

        QELMSAttributeList list{kQELMSType_Null, 0, nullptr};
        QELMSObject_Get(msg, &list, qel_base::FourCC("RFil"));
        QELMS_List candidates(list);
        std::vector<qel_base::UCS2String> asked;
        for (int i = 1; i <= candidates.GetListSize(); ++i)
        {
            QELMS_Attribute item;
            candidates.GetNth(i, item);
            asked.push_back(item.GetUCS2String());
        }
        {
            std::unique_lock<std::mutex> lock(self->mutex);
            self->names = asked;
            if (self->holding)
            {
                self->held = true;
                self->changed.notify_all();
                self->changed.wait(lock, [self]() { return !self->holding; });
                self->held = false;
            }
        }
        for (const qel_base::UCS2String& n : asked)
        {
            for (const qel_base::UCS2String& k : self->known)
            {
                if (n == k)
                {
                    QELMSUtil_SetUCS2String(reply, qel_base::FourCC("RFil"), n.c_str());
                    return 0;
                }
            }
        }
        return 0;
    }

    static int Collect(QELMSObject* msg, QELMSObject*, int, void* pd)
    {
        auto* self = static_cast<FileServer*>(pd);
        QELMSObject copy{kQELMSType_Null, 0, nullptr};
        if (QELMSObject_Copy(msg, &copy) == 0)
        {
            {
                std::lock_guard<std::mutex> lock(self->mutex);
                self->messages.emplace_back(copy);
            }
            self->changed.notify_all();
        }
        return 0;
    }

    const std::vector<qel_base::UCS2String> known;
    QELMSAddress addr = QELMSInvalidAddress;
    std::atomic<bool> ready{false};
    std::atomic<bool> stop{false};

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<qel_base::UCS2String> names;
    MessageList messages;
    bool holding = false;
    bool held = false;
    int sceneId = 0;
    bool answerReadsAsAsked = true;
    qel_base::UCS2String readLocal;
    qel_base::UCS2String readURL;

    std::thread thread;
};

} // namespace qel_test

#endif
