// The back end's side of the render protocol: its vocabulary of
// four-character codes and the senders through which every back-end thread
// reports to the front end.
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

// Message classes.
constexpr QELMSType kQelMsgClass_BackendControl = qel_base::FourCC("BCtr");
constexpr QELMSType kQelMsgClass_SceneControl = qel_base::FourCC("SCtr");
constexpr QELMSType kQelMsgClass_ViewControl = qel_base::FourCC("VCtr");
constexpr QELMSType kQelMsgClass_FileAccess = qel_base::FourCC("FAcc");
constexpr QELMSType kQelMsgClass_SceneOutput = qel_base::FourCC("SOut");
constexpr QELMSType kQelMsgClass_ViewOutput = qel_base::FourCC("VOut");
constexpr QELMSType kQelMsgClass_ViewImage = qel_base::FourCC("VImg");

// Object classes.
constexpr QELMSType kQelObjectClass_Result = qel_base::FourCC("ResD");
constexpr QELMSType kQelObjectClass_FileData = qel_base::FourCC("FilD");
constexpr QELMSType kQelObjectClass_ControlData = qel_base::FourCC("CtrD");

// Identifiers.
constexpr QELMSType kQelMsgIdent_Done = qel_base::FourCC("Done");
constexpr QELMSType kQelMsgIdent_Failed = qel_base::FourCC("Fail");
constexpr QELMSType kQelMsgIdent_FindFile = qel_base::FourCC("FinF");
constexpr QELMSType kQelMsgIdent_ReadFile = qel_base::FourCC("ReaF");
constexpr QELMSType kQelMsgIdent_CreatedFile = qel_base::FourCC("CreF");
constexpr QELMSType kQelMsgIdent_Progress = qel_base::FourCC("Prog");
constexpr QELMSType kQelMsgIdent_Warning = qel_base::FourCC("Warn");
constexpr QELMSType kQelMsgIdent_PossibleError = qel_base::FourCC("ErrW");
constexpr QELMSType kQelMsgIdent_Error = qel_base::FourCC("ErrF");

// Attribute keys.
constexpr QELMSType kQelAttrib_SceneId = qel_base::FourCC("ScId");
constexpr QELMSType kQelAttrib_ViewId = qel_base::FourCC("ViId");
constexpr QELMSType kQelAttrib_ErrorNumber = qel_base::FourCC("ErrN");
constexpr QELMSType kQelAttrib_EnglishText = qel_base::FourCC("ETxt");
constexpr QELMSType kQelAttrib_Width = qel_base::FourCC("Widt");
constexpr QELMSType kQelAttrib_Height = qel_base::FourCC("Heig");
constexpr QELMSType kQelAttrib_ReadFile = qel_base::FourCC("RFil");
constexpr QELMSType kQelAttrib_CreatedFile = qel_base::FourCC("CFil");
constexpr QELMSType kQelAttrib_LocalFile = qel_base::FourCC("LFil");
constexpr QELMSType kQelAttrib_FileURL = qel_base::FourCC("FURL");
constexpr QELMSType kQelAttrib_FileName = qel_base::FourCC("File");
constexpr QELMSType kQelAttrib_Line = qel_base::FourCC("Line");
constexpr QELMSType kQelAttrib_Column = qel_base::FourCC("Colu");
constexpr QELMSType kQelAttrib_FilePosition = qel_base::FourCC("FPos");
constexpr QELMSType kQelAttrib_Warning = qel_base::FourCC("Warn");
constexpr QELMSType kQelAttrib_Error = qel_base::FourCC("Erro");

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
    template <class Body>
    void AnswerInReply(QELMS_Message& result, Body&& body);
    template <class T>
    void ControlRunning(QELMS_Message& msg, QELMS_Message& result, const char* fn,
                        const std::map<QELMSInt, std::shared_ptr<T>>& objects, QELMSType idKey,
                        bool (T::*isRunning)(), bool (T::*isPaused)(), void (T::*operation)());
};

} // namespace qel

#endif
