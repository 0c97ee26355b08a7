/*
 * Receives the commands of the front end, keeps the scenes and views they create, and sends
 * results, output and file requests. The constructor binds each pair of message class and
 * identifier to one member function. The two start commands report failures in separate messages;
 * the other commands answer in the reply they are given. The scenes and views maps hold the
 * objects, while scene2views and view2scene link their numbers in both directions, so creating or
 * closing has to keep all of them in step. Functions that take no context of their own send
 * through the static one, which a constructed backend sets.
 */
#include "backend/control/renderbackend.h"

#include <new>
#include <stdexcept>

#include "backend/scene/scene.h"
#include "backend/scene/view.h"
#include "base/optionreaders.h"
#include "base/protocolkeys.h"

namespace qel
{

using namespace qel_base::Protocol;

// Null until a backend is constructed, and null again once the backend whose context it holds is
// destroyed.
QELMSContext RenderBackend::context = nullptr;

namespace
{

// Sets the destination itself, so callers fill in just the content. No reply is wanted, hence the
// null pointer.
void SendWithoutReply(QELMSContext ctx, QELMS_Message& msg, QELMSAddress addr)
{
    msg.SetDestinationAddress(addr);
    QELMS_SendMessage(ctx, msg, nullptr, kQELMSSendMode_NoReply);
}

// The caller supplies the reply message and may read it only after this returns, since the send
// waits for the answer.
void SendRequest(QELMSContext ctx, QELMS_Message& msg, QELMSAddress addr, QELMS_Message& reply)
{
    msg.SetDestinationAddress(addr);
    QELMS_SendMessage(ctx, msg, &reply, kQELMSSendMode_WaitReply);
}

// An idKey of 0 leaves the number out, as general results have no scene or view to name; id is
// then ignored.
void SendResult(QELMSType msgClass, QELMSType ident, QELMSType idKey, int id, QELMSAddress addr)
{
    QELMS_Message msg(kObjectResult, msgClass, ident);
    if (idKey != 0)
        msg.SetInt(idKey, id);
    SendWithoutReply(RenderBackend::context, msg, addr);
}

// Common end of all the failure senders. The withCode flag tells "no number known" from a number
// that happens to be 0, so a text-only failure carries no kAttrErrorNumber. A null text becomes an
// empty one, which keeps the text key present in every failure.
void SendFailure(QELMSType msgClass, QELMSType idKey, int id, int code, const char* text, bool withCode,
                 QELMSAddress addr)
{
    QELMS_Message msg(kObjectResult, msgClass, kIdentFailed);
    if (idKey != 0)
        msg.SetInt(idKey, id);
    if (withCode)
        msg.SetInt(kAttrErrorNumber, code);
    msg.SetString(kAttrEnglishText, text != nullptr ? text : "");
    SendWithoutReply(RenderBackend::context, msg, addr);
}

void SendCodeFailure(QELMSType msgClass, QELMSType idKey, int id, int code, QELMSAddress addr)
{
    // The string is held in a local because SendFailure takes a bare pointer, which must stay
    // valid until the message is built.
    const std::string text = qel_base::Exception::lookup_code(code);
    SendFailure(msgClass, idKey, id, code, text.c_str(), true, addr);
}

void SendExceptionFailure(QELMSType msgClass, QELMSType idKey, int id, const qel_base::Exception& e,
                          QELMSAddress addr)
{
    SendFailure(msgClass, idKey, id, e.error_code(qel_base::CannotHandleRequest), e.what(), true, addr);
}

// A string value read from a reply: empty when the reply has none.
qel_base::UCS2String ReplyString(const QELMS_Message& reply, QELMSType key)
{
    // A null reply and one without the key are both tested first, so that an answer without a
    // value ends as an empty string and not as a read of a missing key.
    if (reply.IsNull() || !reply.Exist(key))
        return qel_base::UCS2String();
    return reply.GetUCS2String(key);
}

} // namespace

// The caller's object supplies the content; the scene number is added here, so obj need not hold
// it.
void RenderBackend::SendSceneOutput(int sceneId, QELMSAddress addr, QELMSType ident, QELMS_Object& obj)
{
    QELMS_Message msg(obj, kClassSceneOutput, ident);
    msg.SetInt(kAttrSceneId, sceneId);
    SendWithoutReply(context, msg, addr);
}

void RenderBackend::SendViewOutput(int viewId, QELMSAddress addr, QELMSType ident, QELMS_Object& obj)
{
    QELMS_Message msg(obj, kClassViewOutput, ident);
    msg.SetInt(kAttrViewId, viewId);
    SendWithoutReply(context, msg, addr);
}

// Offers all candidate names in one request, in the order of the vector, and waits for the front
// end to name one. Once the reply is in, foundName is overwritten in either case: an empty string
// means that no file was named. The request goes through the caller's context, not the shared one.
void RenderBackend::SendFindFile(QELMSContext callerContext, int sceneId, QELMSAddress addr,
                                 const std::vector<qel_base::UCS2String>& names,
                                 qel_base::UCS2String& foundName)
{
    QELMS_Message msg(kObjectFileData, kClassFileAccess, kIdentFindFile);
    QELMS_List list;
    for (const auto& name : names)
    {
        QELMS_Attribute item(name.c_str());
        list.Append(item);
    }
    msg.Set(kAttrReadFile, list);
    msg.SetInt(kAttrSceneId, sceneId);

    QELMS_Message reply(kObjectFileData, kClassFileAccess, kIdentFindFile);
    SendRequest(callerContext, msg, addr, reply);
    foundName = ReplyString(reply, kAttrReadFile);
}

void RenderBackend::SendReadFile(QELMSContext callerContext, int sceneId, QELMSAddress addr,
                                 const qel_base::UCS2String& fileName, qel_base::UCS2String& localFile,
                                 qel_base::UCS2String& fileURL)
{
    QELMS_Message msg(kObjectFileData, kClassFileAccess, kIdentReadFile);
    msg.SetUCS2String(kAttrReadFile, fileName);
    msg.SetInt(kAttrSceneId, sceneId);

    QELMS_Message reply(kObjectFileData, kClassFileAccess, kIdentReadFile);
    SendRequest(callerContext, msg, addr, reply);
    // The two values are read independently, so a reply with a URL but no local file leaves
    // localFile empty and fills fileURL. Callers have to test each one.
    localFile = ReplyString(reply, kAttrLocalFile);
    fileURL = ReplyString(reply, kAttrFileURL);
}

// A notice without a reply: the caller does not learn how the front end took it.
void RenderBackend::SendCreatedFile(QELMSContext callerContext, int sceneId, QELMSAddress addr,
                                    const qel_base::UCS2String& fileName)
{
    QELMS_Message msg(kObjectFileData, kClassFileAccess, kIdentCreatedFile);
    msg.SetUCS2String(kAttrCreatedFile, fileName);
    msg.SetInt(kAttrSceneId, sceneId);
    SendWithoutReply(callerContext, msg, addr);
}

void RenderBackend::SendSuccessResult(QELMSAddress addr)
{
    SendResult(kClassBackendControl, kIdentDone, 0, 0, addr);
}

void RenderBackend::SendFailedResult(int code, QELMSAddress addr)
{
    SendCodeFailure(kClassBackendControl, 0, 0, code, addr);
}

// Also used by the start commands when the scene or view number itself cannot be read, as there is
// then nothing more specific to report under.
void RenderBackend::SendFailedResult(const qel_base::Exception& e, QELMSAddress addr)
{
    SendExceptionFailure(kClassBackendControl, 0, 0, e, addr);
}

void RenderBackend::SendFailedResult(const char* text, QELMSAddress addr)
{
    // The code 0 is a filler; withCode is false, so it never enters the message.
    SendFailure(kClassBackendControl, 0, 0, 0, text, false, addr);
}

// The scene and view senders from here on use the same helpers as the general ones and differ in
// the message class and in naming the scene or view.
void RenderBackend::SendSceneSuccessResult(int sceneId, QELMSAddress addr)
{
    SendResult(kClassSceneOutput, kIdentDone, kAttrSceneId, sceneId, addr);
}

void RenderBackend::SendSceneFailedResult(int sceneId, int code, QELMSAddress addr)
{
    SendCodeFailure(kClassSceneOutput, kAttrSceneId, sceneId, code, addr);
}

void RenderBackend::SendSceneFailedResult(int sceneId, const qel_base::Exception& e, QELMSAddress addr)
{
    SendExceptionFailure(kClassSceneOutput, kAttrSceneId, sceneId, e, addr);
}

void RenderBackend::SendSceneFailedResult(int sceneId, const char* text, QELMSAddress addr)
{
    SendFailure(kClassSceneOutput, kAttrSceneId, sceneId, 0, text, false, addr);
}

void RenderBackend::SendViewSuccessResult(int viewId, QELMSAddress addr)
{
    SendResult(kClassViewOutput, kIdentDone, kAttrViewId, viewId, addr);
}

void RenderBackend::SendViewFailedResult(int viewId, int code, QELMSAddress addr)
{
    SendCodeFailure(kClassViewOutput, kAttrViewId, viewId, code, addr);
}

void RenderBackend::SendViewFailedResult(int viewId, const qel_base::Exception& e, QELMSAddress addr)
{
    SendExceptionFailure(kClassViewOutput, kAttrViewId, viewId, e, addr);
}

void RenderBackend::SendViewFailedResult(int viewId, const char* text, QELMSAddress addr)
{
    SendFailure(kClassViewOutput, kAttrViewId, viewId, 0, text, false, addr);
}

// ---------------------------------------------------------------------------
// Command dispatch

RenderBackend::RenderBackend(QELMSContext ctx, FrontendCheck check)
    : QELMS_MessageReceiver(ctx), validateFrontendAddress(check), scenecounter(0), viewcounter(0)
{
    // The context is shared by all instances, so the backend constructed last decides where the
    // static one points.
    context = ctx;

    typedef void (RenderBackend::*Handler)(QELMS_Message&, QELMS_Message&, int);
    struct Entry
    {
        QELMSType hclass;
        QELMSType hid;
        Handler handler;
    };
    // One row for each command. A new command needs a row here and a member function with the
    // Handler signature. The table is built once, but the handler objects made from it below are
    // bound to this instance.
    static const Entry kHandlers[] = {
        {kClassBackendControl, kIdentCreateScene, &RenderBackend::CreateScene},
        {kClassBackendControl, kIdentCloseScene, &RenderBackend::CloseScene},
        {kClassSceneControl, kIdentCreateView, &RenderBackend::CreateView},
        {kClassSceneControl, kIdentCloseView, &RenderBackend::CloseView},
        {kClassSceneControl, kIdentStartParser, &RenderBackend::StartParser},
        {kClassSceneControl, kIdentStopParser, &RenderBackend::StopParser},
        {kClassSceneControl, kIdentPauseParser, &RenderBackend::PauseParser},
        {kClassSceneControl, kIdentResumeParser, &RenderBackend::ResumeParser},
        {kClassViewControl, kIdentStartRender, &RenderBackend::StartRender},
        {kClassViewControl, kIdentStopRender, &RenderBackend::StopRender},
        {kClassViewControl, kIdentPauseRender, &RenderBackend::PauseRender},
        {kClassViewControl, kIdentResumeRender, &RenderBackend::ResumeRender},
        {kClassFileAccess, kIdentReadFile, &RenderBackend::ReadFile},
    };

    // The receiver base owns each handler object from the call on and removes
    // the installed ones when it is destroyed, also when a later one fails.
    for (const Entry& e : kHandlers)
        AddNodeBack(e.hclass, e.hid, new MemberHandlerOO<RenderBackend>(this, e.handler));
}

RenderBackend::~RenderBackend()
{
    // The links go first, then the views, then the scenes that made them. The static context is
    // cleared only afterwards, so it is still in place while views and scenes are released.
    view2scene.clear();
    scene2views.clear();
    views.clear();
    scenes.clear();
    // Another backend may have stored its own context since; that one must stay, so only this
    // instance's value is taken back.
    if (context == GetContext())
        context = nullptr;
}

void RenderBackend::MakeDoneResult(QELMS_Message& result)
{
    result.SetIdentifier(kIdentDone);
}

// Changes the reply in place, so a reply that was already marked as done becomes a failed one.
void RenderBackend::MakeFailedResult(int error, QELMS_Message& result)
{
    result.SetIdentifier(kIdentFailed);
    result.SetInt(kAttrErrorNumber, error);
    result.SetString(kAttrEnglishText, qel_base::Exception::lookup_code(error));
}

void RenderBackend::MakeFailedResult(const char* str, QELMS_Message& result)
{
    // A plain text has no error number, so kAttrErrorNumber is not set here.
    result.SetIdentifier(kIdentFailed);
    result.SetString(kAttrEnglishText, str != nullptr ? str : "");
}

void RenderBackend::MakeFailedResult(const qel_base::Exception& e, QELMS_Message& result)
{
    result.SetIdentifier(kIdentFailed);
    result.SetInt(kAttrErrorNumber, e.error_code(qel_base::CannotHandleRequest));
    result.SetString(kAttrEnglishText, e.what());
}

// Without a check function every sender is refused. On false the failed reply is already written,
// so the caller has to return at once and leave the result alone.
bool RenderBackend::ValidateFrontendAddress(QELMSAddress addr, QELMS_Message& result)
{
    if (validateFrontendAddress == nullptr || !validateFrontendAddress(addr))
    {
        MakeFailedResult(qel_base::UnauthorisedAccess, result);
        return false;
    }
    return true;
}

namespace
{

// Returns a reference to the pointer inside the map, valid only while that entry exists. Commands
// that erase the entry therefore copy the pointer first. An unknown or already closed number
// raises InvalidIdentifier, with fn naming the command that asked.
template <class T, class Map> const std::shared_ptr<T>& Lookup(const Map& map, QELMSInt id, const char* fn)
{
    auto i = map.find(id);
    if (i == map.end())
        throw qel_base::Exception(fn, __FILE__, __LINE__, qel_base::InvalidIdentifier);
    return i->second;
}

} // namespace

// Runs a command that answers in its reply and turns every failure it raises
// into a failed reply.
template <class Body> void RenderBackend::AnswerInReply(QELMS_Message& result, Body&& body)
{
    // A qel exception keeps its number and text, a runtime_error gives its text alone, and a
    // failed allocation becomes OutOfMemory. Other exception types are not caught and leave this
    // function. The body may return early once it has written its own failed reply.
    try
    {
        body();
    }
    catch (const qel_base::Exception& e)
    {
        MakeFailedResult(e, result);
    }
    catch (const std::runtime_error& e)
    {
        MakeFailedResult(e.what(), result);
    }
    catch (const std::bad_alloc&)
    {
        MakeFailedResult(qel_base::OutOfMemory, result);
    }
}

void RenderBackend::CreateScene(QELMS_Message& msg, QELMS_Message& result, int)
{
    AnswerInReply(result,
                  [&]
                  {
                      if (!ValidateFrontendAddress(msg.GetSourceAddress(), result))
                          return;

                      QELMSAddress backendAddress = QELMSInvalidAddress;
                      // This call reports failure by its return code; turning the code into an
                      // exception sends it down the same path to the failed reply as all other
                      // errors.
                      const int err = QELMS_GetContextAddress(context, &backendAddress);
                      if (err != qel_base::NoError)
                          throw qel_base::Exception("CreateScene", __FILE__, __LINE__, err);

                      // The scene gets the next number, but the counter rises only after the
                      // constructor has succeeded. With the counter at 2 the scene becomes 3, and
                      // if its constructor throws, the next attempt is 3 again. Closing a scene
                      // does not give its number back.
                      auto scene =
                          std::make_shared<Scene>(backendAddress, msg.GetSourceAddress(), scenecounter + 1);
                      scenecounter++;
                      const SceneId id = scenecounter;

                      scenes[id] = scene;
                      // Both maps must know the scene. If the second insertion fails, the first is
                      // undone; otherwise a scene would remain whose number the front end was
                      // never told.
                      try
                      {
                          scene2views[id] = std::set<ViewId>();
                      }
                      catch (...)
                      {
                          scenes.erase(id);
                          throw;
                      }

                      MakeDoneResult(result);
                      // The front end learns the number from this reply and names the scene by it
                      // in later commands.
                      result.SetInt(kAttrSceneId, id);
                  });
}

void RenderBackend::CloseScene(QELMS_Message& msg, QELMS_Message& result, int)
{
    AnswerInReply(result,
                  [&]
                  {
                      if (!ValidateFrontendAddress(msg.GetSourceAddress(), result))
                          return;

                      const SceneId sid = msg.GetInt(kAttrSceneId);
                      // Released outside the maps, so that a scene whose destructor raises
                      // leaves them consistent.
                      std::shared_ptr<Scene> scene = Lookup<Scene>(scenes, sid, "CloseScene");
                      // A scene that still has views is refused with NotNow before anything is
                      // erased, so the front end has to close the views first. After the last view
                      // is closed the set remains but is empty, and the scene may go.
                      auto v = scene2views.find(sid);
                      if (v != scene2views.end() && !v->second.empty())
                          throw qel_base::Exception("CloseScene", __FILE__, __LINE__, qel_base::NotNow);

                      scenes.erase(sid);
                      scene2views.erase(sid);
                      scene.reset();

                      MakeDoneResult(result);
                  });
}

void RenderBackend::CreateView(QELMS_Message& msg, QELMS_Message& result, int)
{
    AnswerInReply(
        result,
        [&]
        {
            if (!ValidateFrontendAddress(msg.GetSourceAddress(), result))
                return;

            const SceneId sid = msg.GetInt(kAttrSceneId);
            // The reference stays valid through the command, since nothing here adds to or removes
            // from the scenes map.
            const std::shared_ptr<Scene>& scene = Lookup<Scene>(scenes, sid, "CreateView");

            // A view of no pixels has no render area.
            const auto [width, height] = qel_base::ReadImageSize(msg);
            // This test has to come before the casts to unsigned types below, where a negative
            // size would wrap round to a huge one.
            if (width < 1 || height < 1)
                throw qel_base::Exception("CreateView", __FILE__, __LINE__, qel_base::InvalidParameter);
            // Every render passes here before any buffer of its size is made.
            CheckImageSize(std::uint64_t(width), std::uint64_t(height), msg, UsableMemory());

            // The scene makes the view, but the number comes from one counter for the whole
            // backend. If scene 1 holds view 1, the first view of scene 2 is view 2. View commands
            // can therefore find a view without a scene number.
            std::shared_ptr<View> view = scene->NewView(unsigned(width), unsigned(height), viewcounter + 1);
            viewcounter++;
            const ViewId vid = viewcounter;

            try
            {
                views[vid] = view;
                view2scene[vid] = sid;
                scene2views[sid].insert(vid);
            }
            catch (...)
            {
                // Any of the three insertions may have failed, so the rollback must work from each
                // state. Erasing a number that is absent does nothing, and find is used because
                // operator[] would insert a new set for a missing scene.
                auto s = scene2views.find(sid);
                if (s != scene2views.end())
                    s->second.erase(vid);
                view2scene.erase(vid);
                views.erase(vid);
                throw;
            }

            MakeDoneResult(result);
            result.SetInt(kAttrViewId, vid);
        });
}

void RenderBackend::CloseView(QELMS_Message& msg, QELMS_Message& result, int)
{
    AnswerInReply(result,
                  [&]
                  {
                      if (!ValidateFrontendAddress(msg.GetSourceAddress(), result))
                          return;

                      const ViewId vid = msg.GetInt(kAttrViewId);
                      // A copy, not a reference: it keeps the view alive after its map entry is
                      // erased, so that it is released only when the links are gone.
                      std::shared_ptr<View> view = Lookup<View>(views, vid, "CloseView");
                      views.erase(vid);
                      auto s = view2scene.find(vid);
                      // The back link leads to the scene whose set must lose this number. If the
                      // number stayed there, CloseScene would go on refusing that scene with
                      // NotNow. The link itself is erased last because s->second is needed for the
                      // search.
                      if (s != view2scene.end())
                      {
                          auto v = scene2views.find(s->second);
                          if (v != scene2views.end())
                              v->second.erase(vid);
                          view2scene.erase(s);
                      }
                      // A rendering view is stopped by its destructor.
                      view.reset();

                      MakeDoneResult(result);
                  });
}

// Stop, pause and resume: allowed while the parse or render runs or is
// paused, and answered in the reply.
template <class T>
void RenderBackend::ControlRunning(QELMS_Message& msg, QELMS_Message& result, const char* fn,
                                   const std::map<QELMSInt, std::shared_ptr<T>>& objects, QELMSType idKey,
                                   bool (T::*isRunning)(), bool (T::*isPaused)(), void (T::*operation)())
{
    AnswerInReply(result,
                  [&]
                  {
                      if (!ValidateFrontendAddress(msg.GetSourceAddress(), result))
                          return;
                      const auto& object = Lookup<T>(objects, msg.GetInt(idKey), fn);
                      // Either state will do, so a paused parse or render can be stopped without
                      // being resumed first, while an idle one is refused with NotNow. Pausing
                      // something already paused also passes this test and is left to the
                      // operation.
                      if (!((*object).*isRunning)() && !((*object).*isPaused)())
                          throw qel_base::Exception(fn, __FILE__, __LINE__, qel_base::NotNow);
                      ((*object).*operation)();
                      MakeDoneResult(result);
                  });
}

void RenderBackend::StopParser(QELMS_Message& msg, QELMS_Message& result, int)
{
    // The member pointers choose the two state tests and the operation; the address check, the
    // search and the reply are the same for all six commands of this kind.
    ControlRunning<Scene>(msg, result, "StopParser", scenes, kAttrSceneId, &Scene::IsParsing,
                          &Scene::IsPaused, &Scene::StopParser);
}

void RenderBackend::PauseParser(QELMS_Message& msg, QELMS_Message& result, int)
{
    ControlRunning<Scene>(msg, result, "PauseParser", scenes, kAttrSceneId, &Scene::IsParsing,
                          &Scene::IsPaused, &Scene::PauseParser);
}

void RenderBackend::ResumeParser(QELMS_Message& msg, QELMS_Message& result, int)
{
    ControlRunning<Scene>(msg, result, "ResumeParser", scenes, kAttrSceneId, &Scene::IsParsing,
                          &Scene::IsPaused, &Scene::ResumeParser);
}

void RenderBackend::StopRender(QELMS_Message& msg, QELMS_Message& result, int)
{
    // The render commands search the views map by kAttrViewId and ask the view, not its scene, for
    // its state.
    ControlRunning<View>(msg, result, "StopRender", views, kAttrViewId, &View::IsRendering, &View::IsPaused,
                         &View::StopRender);
}

void RenderBackend::PauseRender(QELMS_Message& msg, QELMS_Message& result, int)
{
    ControlRunning<View>(msg, result, "PauseRender", views, kAttrViewId, &View::IsRendering, &View::IsPaused,
                         &View::PauseRender);
}

void RenderBackend::ResumeRender(QELMS_Message& msg, QELMS_Message& result, int)
{
    ControlRunning<View>(msg, result, "ResumeRender", views, kAttrViewId, &View::IsRendering, &View::IsPaused,
                         &View::ResumeRender);
}

// The reply parameter is unnamed because this command does not answer in it: failures go to the
// sender as separate messages.
void RenderBackend::StartParser(QELMS_Message& msg, QELMS_Message&, int)
{
    const QELMSAddress sender = msg.GetSourceAddress();
    SceneId sid = 0;
    // The number is read in a try block of its own. While it is unknown a failure cannot name a
    // scene, so it goes out as a general result and the command ends.
    try
    {
        sid = msg.GetInt(kAttrSceneId);
    }
    catch (const qel_base::Exception& e)
    {
        SendFailedResult(e, sender);
        return;
    }

    try
    {
        // Throws where the other commands call ValidateFrontendAddress, which would write into the
        // reply that is not used here. The exception becomes a failed result for the scene below.
        if (validateFrontendAddress == nullptr || !validateFrontendAddress(sender))
            throw qel_base::Exception("StartParser", __FILE__, __LINE__, qel_base::UnauthorisedAccess);
        const auto& scene = Lookup<Scene>(scenes, sid, "StartParser");
        // When this returns normally, nothing is sent from here; this function itself reports only
        // failures.
        scene->StartParser(msg);
    }
    catch (const qel_base::Exception& e)
    {
        SendSceneFailedResult(sid, e, sender);
    }
    catch (const std::runtime_error& e)
    {
        // This and the allocation failure below go out as general results, so they do not name the
        // scene as the case above does.
        SendFailedResult(e.what(), sender);
    }
    catch (const std::bad_alloc&)
    {
        SendFailedResult(qel_base::OutOfMemory, sender);
    }
}

void RenderBackend::StartRender(QELMS_Message& msg, QELMS_Message&, int)
{
    const QELMSAddress sender = msg.GetSourceAddress();
    ViewId vid = 0;
    // As in StartParser, a message without a readable number can be answered only by a general
    // failure.
    try
    {
        vid = msg.GetInt(kAttrViewId);
    }
    catch (const qel_base::Exception& e)
    {
        SendFailedResult(e, sender);
        return;
    }

    try
    {
        if (validateFrontendAddress == nullptr || !validateFrontendAddress(sender))
            throw qel_base::Exception("StartRender", __FILE__, __LINE__, qel_base::UnauthorisedAccess);
        const auto& view = Lookup<View>(views, vid, "StartRender");
        // A view that is already rendering is refused here, before the message reaches it.
        // StartParser has no such test and passes the message straight to the scene.
        if (view->IsRendering())
            throw qel_base::Exception("StartRender", __FILE__, __LINE__, qel_base::NotNow);
        view->StartRender(msg);
    }
    catch (const qel_base::Exception& e)
    {
        // Refusals thrown above, such as UnauthorisedAccess, InvalidIdentifier and NotNow, arrive
        // here and are sent under the view number the sender gave, even if no such view exists.
        SendViewFailedResult(vid, e, sender);
    }
    catch (const std::runtime_error& e)
    {
        SendFailedResult(e.what(), sender);
    }
    catch (const std::bad_alloc&)
    {
        SendFailedResult(qel_base::OutOfMemory, sender);
    }
}

// File requests run from the backend to the front end, as in SendReadFile. One that arrives here
// is always refused: with UnauthorisedAccess if the sender fails the check, otherwise with
// CannotHandleRequest.
void RenderBackend::ReadFile(QELMS_Message& msg, QELMS_Message& result, int)
{
    if (!ValidateFrontendAddress(msg.GetSourceAddress(), result))
        return;
    MakeFailedResult(qel_base::CannotHandleRequest, result);
}

} // namespace qel
