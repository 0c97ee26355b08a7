#include "backend/control/renderbackend.h"

namespace qel
{

QELMSContext RenderBackend::context = nullptr;

namespace
{

void SendWithoutReply(QELMSContext ctx, QELMS_Message& msg, QELMSAddress addr)
{
    msg.SetDestinationAddress(addr);
    QELMS_SendMessage(ctx, msg, nullptr, kQELMSSendMode_NoReply);
}

void SendRequest(QELMSContext ctx, QELMS_Message& msg, QELMSAddress addr, QELMS_Message& reply)
{
    msg.SetDestinationAddress(addr);
    QELMS_SendMessage(ctx, msg, &reply, kQELMSSendMode_WaitReply);
}

void SendResult(QELMSType msgClass, QELMSType ident, QELMSType idKey, int id, QELMSAddress addr)
{
    QELMS_Message msg(kQelObjectClass_Result, msgClass, ident);
    if (idKey != 0)
        msg.SetInt(idKey, id);
    SendWithoutReply(RenderBackend::context, msg, addr);
}

void SendFailure(QELMSType msgClass, QELMSType idKey, int id, int code, const char* text, bool withCode,
                 QELMSAddress addr)
{
    QELMS_Message msg(kQelObjectClass_Result, msgClass, kQelMsgIdent_Failed);
    if (idKey != 0)
        msg.SetInt(idKey, id);
    if (withCode)
        msg.SetInt(kQelAttrib_ErrorNumber, code);
    msg.SetString(kQelAttrib_EnglishText, text != nullptr ? text : "");
    SendWithoutReply(RenderBackend::context, msg, addr);
}

void SendCodeFailure(QELMSType msgClass, QELMSType idKey, int id, int code, QELMSAddress addr)
{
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
    if (reply.IsNull() || !reply.Exist(key))
        return qel_base::UCS2String();
    return reply.GetUCS2String(key);
}

} // namespace

void RenderBackend::SendSceneOutput(int sceneId, QELMSAddress addr, QELMSType ident, QELMS_Object& obj)
{
    QELMS_Message msg(obj, kQelMsgClass_SceneOutput, ident);
    msg.SetInt(kQelAttrib_SceneId, sceneId);
    SendWithoutReply(context, msg, addr);
}

void RenderBackend::SendViewOutput(int viewId, QELMSAddress addr, QELMSType ident, QELMS_Object& obj)
{
    QELMS_Message msg(obj, kQelMsgClass_ViewOutput, ident);
    msg.SetInt(kQelAttrib_ViewId, viewId);
    SendWithoutReply(context, msg, addr);
}

void RenderBackend::SendFindFile(QELMSContext callerContext, int sceneId, QELMSAddress addr,
                                 const std::vector<qel_base::UCS2String>& names, qel_base::UCS2String& foundName)
{
    QELMS_Message msg(kQelObjectClass_FileData, kQelMsgClass_FileAccess, kQelMsgIdent_FindFile);
    QELMS_List list;
    for (const auto& name : names)
    {
        QELMS_Attribute item(name.c_str());
        list.Append(item);
    }
    msg.Set(kQelAttrib_ReadFile, list);
    msg.SetInt(kQelAttrib_SceneId, sceneId);

    QELMS_Message reply(kQelObjectClass_FileData, kQelMsgClass_FileAccess, kQelMsgIdent_FindFile);
    SendRequest(callerContext, msg, addr, reply);
    foundName = ReplyString(reply, kQelAttrib_ReadFile);
}

void RenderBackend::SendReadFile(QELMSContext callerContext, int sceneId, QELMSAddress addr,
                                 const qel_base::UCS2String& fileName, qel_base::UCS2String& localFile,
                                 qel_base::UCS2String& fileURL)
{
    QELMS_Message msg(kQelObjectClass_FileData, kQelMsgClass_FileAccess, kQelMsgIdent_ReadFile);
    msg.SetUCS2String(kQelAttrib_ReadFile, fileName);
    msg.SetInt(kQelAttrib_SceneId, sceneId);

    QELMS_Message reply(kQelObjectClass_FileData, kQelMsgClass_FileAccess, kQelMsgIdent_ReadFile);
    SendRequest(callerContext, msg, addr, reply);
    localFile = ReplyString(reply, kQelAttrib_LocalFile);
    fileURL = ReplyString(reply, kQelAttrib_FileURL);
}

void RenderBackend::SendCreatedFile(QELMSContext callerContext, int sceneId, QELMSAddress addr,
                                    const qel_base::UCS2String& fileName)
{
    QELMS_Message msg(kQelObjectClass_FileData, kQelMsgClass_FileAccess, kQelMsgIdent_CreatedFile);
    msg.SetUCS2String(kQelAttrib_CreatedFile, fileName);
    msg.SetInt(kQelAttrib_SceneId, sceneId);
    SendWithoutReply(callerContext, msg, addr);
}

void RenderBackend::SendSuccessResult(QELMSAddress addr)
{
    SendResult(kQelMsgClass_BackendControl, kQelMsgIdent_Done, 0, 0, addr);
}

void RenderBackend::SendFailedResult(int code, QELMSAddress addr)
{
    SendCodeFailure(kQelMsgClass_BackendControl, 0, 0, code, addr);
}

void RenderBackend::SendFailedResult(const qel_base::Exception& e, QELMSAddress addr)
{
    SendExceptionFailure(kQelMsgClass_BackendControl, 0, 0, e, addr);
}

void RenderBackend::SendFailedResult(const char* text, QELMSAddress addr)
{
    SendFailure(kQelMsgClass_BackendControl, 0, 0, 0, text, false, addr);
}

void RenderBackend::SendSceneSuccessResult(int sceneId, QELMSAddress addr)
{
    SendResult(kQelMsgClass_SceneOutput, kQelMsgIdent_Done, kQelAttrib_SceneId, sceneId, addr);
}

void RenderBackend::SendSceneFailedResult(int sceneId, int code, QELMSAddress addr)
{
    SendCodeFailure(kQelMsgClass_SceneOutput, kQelAttrib_SceneId, sceneId, code, addr);
}

void RenderBackend::SendSceneFailedResult(int sceneId, const qel_base::Exception& e, QELMSAddress addr)
{
    SendExceptionFailure(kQelMsgClass_SceneOutput, kQelAttrib_SceneId, sceneId, e, addr);
}

void RenderBackend::SendSceneFailedResult(int sceneId, const char* text, QELMSAddress addr)
{
    SendFailure(kQelMsgClass_SceneOutput, kQelAttrib_SceneId, sceneId, 0, text, false, addr);
}

void RenderBackend::SendViewSuccessResult(int viewId, QELMSAddress addr)
{
    SendResult(kQelMsgClass_ViewOutput, kQelMsgIdent_Done, kQelAttrib_ViewId, viewId, addr);
}

void RenderBackend::SendViewFailedResult(int viewId, int code, QELMSAddress addr)
{
    SendCodeFailure(kQelMsgClass_ViewOutput, kQelAttrib_ViewId, viewId, code, addr);
}

void RenderBackend::SendViewFailedResult(int viewId, const qel_base::Exception& e, QELMSAddress addr)
{
    SendExceptionFailure(kQelMsgClass_ViewOutput, kQelAttrib_ViewId, viewId, e, addr);
}

void RenderBackend::SendViewFailedResult(int viewId, const char* text, QELMSAddress addr)
{
    SendFailure(kQelMsgClass_ViewOutput, kQelAttrib_ViewId, viewId, 0, text, false, addr);
}

} // namespace qel
