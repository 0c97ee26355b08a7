// The back end's side of the render protocol: the command dispatcher and
// the senders through which every back-end thread reports to the front end.
// The protocol's four-character codes are in base/protocolkeys.h.
#ifndef QEL_BACKEND_CONTROL_RENDERBACKEND_H
#define QEL_BACKEND_CONTROL_RENDERBACKEND_H

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "base/errors.h"
#include "base/qelms.h"
#include "base/qelmscpp.h"
#include "base/types.h"

namespace qel
{

class Scene;
class View;

// The command dispatcher of the back-end main thread: one handler per
// command of the render protocol, each refusing every sender but the
// connected front end, and the scenes and views it creates under their
// identifiers.
class RenderBackend : public QELMS_MessageReceiver
{
public:
    typedef std::int32_t SceneId;
    typedef std::int32_t ViewId;
    typedef bool (*FrontendCheck)(QELMSAddress);

    // The back-end main thread's message context, through which the senders
    // that do not wait send; null until the command dispatcher is made.
    static QELMSContext context;

    RenderBackend(QELMSContext ctx, FrontendCheck check);
    ~RenderBackend() override;

    static void SendSceneOutput(int sceneId, QELMSAddress addr, QELMSType ident, QELMS_Object& obj);
    static void SendViewOutput(int viewId, QELMSAddress addr, QELMSType ident, QELMS_Object& obj);

    // Ask the front end and wait for its answer on the calling thread's own
    // context. An absent answer key leaves the result empty.
    static void SendFindFile(QELMSContext callerContext, int sceneId, QELMSAddress addr,
                             const std::vector<qel_base::UCS2String>& names, qel_base::UCS2String& foundName);
    static void SendReadFile(QELMSContext callerContext, int sceneId, QELMSAddress addr,
                             const qel_base::UCS2String& fileName, qel_base::UCS2String& localFile,
                             qel_base::UCS2String& fileURL);
    static void SendCreatedFile(QELMSContext callerContext, int sceneId, QELMSAddress addr,
                                const qel_base::UCS2String& fileName);

    static void SendSuccessResult(QELMSAddress addr);
    static void SendFailedResult(int code, QELMSAddress addr);
    static void SendFailedResult(const qel_base::Exception& e, QELMSAddress addr);
    static void SendFailedResult(const char* text, QELMSAddress addr);

    static void SendSceneSuccessResult(int sceneId, QELMSAddress addr);
    static void SendSceneFailedResult(int sceneId, int code, QELMSAddress addr);
    static void SendSceneFailedResult(int sceneId, const qel_base::Exception& e, QELMSAddress addr);
    static void SendSceneFailedResult(int sceneId, const char* text, QELMSAddress addr);

    static void SendViewSuccessResult(int viewId, QELMSAddress addr);
    static void SendViewFailedResult(int viewId, int code, QELMSAddress addr);
    static void SendViewFailedResult(int viewId, const qel_base::Exception& e, QELMSAddress addr);
    static void SendViewFailedResult(int viewId, const char* text, QELMSAddress addr);

private:
    FrontendCheck validateFrontendAddress;
    SceneId scenecounter;
    ViewId viewcounter;
    std::map<SceneId, std::shared_ptr<Scene>> scenes;
    std::map<ViewId, std::shared_ptr<View>> views;
    std::map<SceneId, std::set<ViewId>> scene2views;
    std::map<ViewId, SceneId> view2scene;

    void CreateScene(QELMS_Message& msg, QELMS_Message& result, int mode);
    void CloseScene(QELMS_Message& msg, QELMS_Message& result, int mode);
    void CreateView(QELMS_Message& msg, QELMS_Message& result, int mode);
    void CloseView(QELMS_Message& msg, QELMS_Message& result, int mode);
    void StartParser(QELMS_Message& msg, QELMS_Message& result, int mode);
    void StopParser(QELMS_Message& msg, QELMS_Message& result, int mode);
    void PauseParser(QELMS_Message& msg, QELMS_Message& result, int mode);
    void ResumeParser(QELMS_Message& msg, QELMS_Message& result, int mode);
    void StartRender(QELMS_Message& msg, QELMS_Message& result, int mode);
    void StopRender(QELMS_Message& msg, QELMS_Message& result, int mode);
    void PauseRender(QELMS_Message& msg, QELMS_Message& result, int mode);
    void ResumeRender(QELMS_Message& msg, QELMS_Message& result, int mode);
    void ReadFile(QELMS_Message& msg, QELMS_Message& result, int mode);

    void MakeFailedResult(int error, QELMS_Message& result);
    void MakeFailedResult(const char* str, QELMS_Message& result);
    void MakeFailedResult(const qel_base::Exception& e, QELMS_Message& result);
    void MakeDoneResult(QELMS_Message& result);
    bool ValidateFrontendAddress(QELMSAddress addr, QELMS_Message& result);
    template <class Body> void AnswerInReply(QELMS_Message& result, Body&& body);
    template <class T>
    void ControlRunning(QELMS_Message& msg, QELMS_Message& result, const char* fn,
                        const std::map<QELMSInt, std::shared_ptr<T>>& objects, QELMSType idKey,
                        bool (T::*isRunning)(), bool (T::*isPaused)(), void (T::*operation)());
};

} // namespace qel

#endif
