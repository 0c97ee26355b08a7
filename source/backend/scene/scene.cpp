#include "backend/scene/scene.h"

#include <string>

#include "backend/bounding/boundingtask.h"
#include "backend/control/renderbackend.h"
#include "backend/parser/parser.h"
#include "backend/scene/statisticsmessage.h"
#include "backend/scene/view.h"
#include "base/numbertext.h"
#include "base/platform.h"
#include "base/protocolkeys.h"
#include "base/renderoptionkeys.h"

namespace qel
{

using namespace qel_base::Protocol;
using namespace qel_base::OptionKeys;

namespace
{

constexpr int kLanguageVersionMin = 100;
constexpr int kLanguageVersionMax = 10000;
constexpr int kWarningLevelMax = 9;

// Clamps before converting, so that no value (NaN and infinities included)
// reaches an out-of-range conversion.
int LanguageVersion(double version)
{
    const double v = version * 100.0 + 0.5;
    if (!(v >= kLanguageVersionMin))
        return kLanguageVersionMin;
    if (v >= kLanguageVersionMax)
        return kLanguageVersionMax;
    return static_cast<int>(v);
}

// Negative values and NaN become 0.
float NonNegative(float value)
{
    return value > 0.0f ? value : 0.0f;
}

float UnitInterval(float value)
{
    if (!(value > 0.0f))
        return 0.0f;
    return value < 1.0f ? value : 1.0f;
}

int Clamp(int value, int lo, int hi)
{
    return value < lo ? lo : (value > hi ? hi : value);
}

} // namespace

std::string DeclaredStringValue(const std::string& value)
{
    // The parser reads the text between the quotes with the string escapes
    // of the scene language: a backslash must be doubled to stand for
    // itself, and a quote is written as its code so that it can neither end
    // the string nor be taken for an unknown escape.
    std::string text;
    text.reserve(value.size() + 2);
    text.push_back('"');
    for (char c : value)
    {
        if (c == '\\')
            text += "\\\\";
        else if (c == '"')
            text += "\\u0022";
        else
            text.push_back(c);
    }
    text.push_back('"');
    return text;
}

std::string DeclaredFloatValue(float value)
{
    return qel_base::FormatFloat(static_cast<double>(value));
}

Scene::Scene(QELMSAddress backendAddress, QELMSAddress frontendAddress, int sceneId)
    : sceneData(std::make_shared<SceneData>()), parserControlThreadTermination(false), parserStarted(false),
      startFailed(false), parseCompleted(false), failureReported(false)
{
    sceneData->sceneId = sceneId;
    sceneData->backendAddress = backendAddress;
    sceneData->frontendAddress = frontendAddress;
}

Scene::~Scene()
{
    {
        std::lock_guard<std::mutex> lock(controlMutex);
        parserControlThreadTermination.store(true);
    }
    controlCondition.notify_all();
    // Stopping wakes a control thread that waits in Process.
    parserTasks.Stop();
    if (parserControlThread)
    {
        if (parserControlThread->joinable())
            parserControlThread->join();
        parserControlThread.reset();
    }

    std::lock_guard<std::mutex> lock(threadDataMutex);
    for (SceneThreadData* td : sceneThreadData)
        delete td;
    sceneThreadData.clear();
}

void Scene::StartParser(QELMS_Object& options)
{
    if (parserStarted.exchange(true))
        return;

    try
    {
        bool clockGiven = false;
        double clock = 0.0;
        unsigned int threshold = 1;
        ReadOptions(options, clockGiven, clock, threshold);
        QueueParse(clockGiven, clock, threshold);

        // Started only once the whole script is queued: a parse that ends
        // before the rest is appended would otherwise find the queue empty,
        // and the next append would clear its failure.
        parserControlThread = std::make_unique<std::thread>([this]() { ParserControlThread(); });
    }
    catch (...)
    {
        // The scene stays unparsed: no view may be made of it. The caller
        // reports the failure, so the scene reports none of its own.
        startFailed.store(true);
        failureReported.store(true);
        parserTasks.Stop();
        throw;
    }
}

void Scene::ReadOptions(QELMS_Object& options, bool& clockGiven, double& clock, unsigned int& threshold)
{
    SceneData& sd = *sceneData;

    if (options.Exist(kOpt_Version))
    {
        sd.languageVersion = LanguageVersion(options.GetFloat(kOpt_Version));
        sd.languageVersionSet = true;
    }
    sd.warningLevel = Clamp(options.TryGetInt(kOpt_WarningLevel, 9), 0, kWarningLevelMax);
    sd.inputFile = options.TryGetUCS2String(kOpt_InputFileName, "object.qel");
    sd.headerFile = options.TryGetUCS2String(kOpt_HeaderFile, "");
    sd.outputFileType = options.TryGetInt(kOpt_OutputFileType, kDefaultOutputFileType);
    sd.clocklessAnimation = options.TryGetBool(kOpt_ClocklessAnimation, false);
    sd.splitUnions = options.TryGetBool(kOpt_SplitUnions, false);
    sd.removeBounds = options.TryGetBool(kOpt_RemoveBounds, true);
    sd.boundingMethod = Clamp(options.TryGetInt(kOpt_BoundingMethod, int(BOUNDING_SLABS)),
                              int(BOUNDING_SLABS), int(BOUNDING_BSP_TREE));
    if (!options.TryGetBool(kOpt_Bounding, true))
        sd.boundingMethod = BOUNDING_NONE;
    sd.boundingThreads = static_cast<unsigned int>(Clamp(options.TryGetInt(kOpt_WorkThreads, 1), 1, 512));
    sd.outputAlpha = options.TryGetBool(kOpt_OutputAlpha, false);
    if (!sd.outputAlpha)
        sd.backgroundColour = RGBFTColour(0.0f, 0.0f, 0.0f, 0.0f, 0.0f);
    sd.bspMaxDepth = options.TryGetInt(kOpt_BSPMaxDepth, 0);
    sd.bspObjectIsectCost = NonNegative(options.TryGetFloat(kOpt_BSPIsectCost, 0.0f));
    sd.bspBaseAccessCost = NonNegative(options.TryGetFloat(kOpt_BSPBaseAccessCost, 0.0f));
    sd.bspChildAccessCost = NonNegative(options.TryGetFloat(kOpt_BSPChildAccessCost, 0.0f));
    sd.bspMissChance = UnitInterval(options.TryGetFloat(kOpt_BSPMissChance, 0.0f));
    sd.realTimeRaytracing = options.TryGetBool(kOpt_RealTimeRaytracing, false);

    if (options.Exist(kOpt_Declare))
    {
        QELMS_List declares;
        options.Get(kOpt_Declare, declares);
        const int count = declares.GetListSize();
        for (int i = 1; i <= count; ++i)
        {
            QELMS_Object item;
            declares.GetNth(i, item);
            const std::string identifier = item.GetString(kDecl_Identifier);
            QELMS_Attribute value;
            item.Get(kDecl_Value, value);

            std::string text;
            if (value.Type() == kQELMSType_CString)
                text = DeclaredStringValue(value.GetString());
            else if (value.Type() == kQELMSType_Float)
                text = DeclaredFloatValue(value.GetFloat());
            else
                throw qel_base::Exception("StartParser", __FILE__, __LINE__, qel_base::InvalidParameter,
                                          "Invalid type passed in declare list");
            // A name given twice keeps its first value.
            sd.declaredVariables.emplace(identifier, text);
        }
    }

    clockGiven = options.Exist(kOpt_Clock);
    clock = options.TryGetFloat(kOpt_Clock, 0.0f);
    // A negative threshold would turn into a huge one and switch bounding
    // off for every scene: it counts as none.
    const int givenThreshold = options.TryGetInt(kOpt_BoundingThreshold, 1);
    threshold = givenThreshold < 0 ? 0u : static_cast<unsigned int>(givenThreshold);
}

void Scene::QueueParse(bool clockGiven, double clock, unsigned int threshold)
{
    {
        // Room first: listing the data of a queued task must not fail.
        std::lock_guard<std::mutex> lock(threadDataMutex);
        sceneThreadData.reserve(sceneThreadData.size() + 2);
    }
    AddThreadData(parserTasks.AppendTask(new Parser(sceneData, clockGiven, clock)));
    parserTasks.AppendSync();
    AddThreadData(parserTasks.AppendTask(new BoundingTask(sceneData, threshold)));
    parserTasks.AppendSync();
    parserTasks.AppendSync();
    parserTasks.AppendFunction([this](TaskQueue& tq) { SendStatistics(tq); });
    parserTasks.AppendFunction([this](TaskQueue& tq) { SendDoneMessage(tq); });
}

void Scene::AddThreadData(Task::TaskData* td)
{
    auto* data = dynamic_cast<SceneThreadData*>(td);
    if (data == nullptr)
        return;
    std::lock_guard<std::mutex> lock(threadDataMutex);
    sceneThreadData.push_back(data);
}

void Scene::StopParser()
{
    parserTasks.Stop();
    // One result per scene: a parse that finished, or a failure already
    // reported, is not reported halted as well.
    if (!parseCompleted.load() && !failureReported.exchange(true))
        RenderBackend::SendSceneFailedResult(sceneData->sceneId, qel_base::FrontEndHaltedRender,
                                             sceneData->frontendAddress);
}

void Scene::PauseParser()
{
    parserTasks.Pause();
}

void Scene::ResumeParser()
{
    parserTasks.Resume();
}

bool Scene::IsParsing()
{
    return parserTasks.IsRunning();
}

bool Scene::IsPaused()
{
    return parserTasks.IsPaused();
}

bool Scene::Failed()
{
    return startFailed.load() || parserTasks.Failed();
}

std::shared_ptr<View> Scene::NewView(unsigned int width, unsigned int height, int viewId)
{
    // Only a scene whose whole parse script ran gets views: one that was
    // never started, failed to start, was stopped or failed is not parsed.
    if (!parseCompleted.load() || !parserTasks.IsDone() || Failed())
        throw qel_base::Exception("NewView", __FILE__, __LINE__, qel_base::NotNow);
    return std::make_shared<View>(sceneData, width, height, viewId);
}

void Scene::GetStatistics(QELMS_Object& parserStats)
{
    std::lock_guard<std::mutex> lock(threadDataMutex);
    AddParserStatistics(parserStats, *sceneData, MakeThreadDataList(sceneThreadData));
}

void Scene::SendStatistics(TaskQueue&)
{
    struct ReleaseThreadData
    {
        Scene& scene;
        ~ReleaseThreadData()
        {
            std::lock_guard<std::mutex> lock(scene.threadDataMutex);
            for (SceneThreadData* td : scene.sceneThreadData)
                delete td;
            scene.sceneThreadData.clear();
        }
    } release{*this};

    QELMS_Message msg(kIdentParserStatistics, kClassSceneOutput, kIdentParserStatistics);
    GetStatistics(msg);
    msg.SetInt(kAttrSceneId, sceneData->sceneId);
    msg.SetSourceAddress(sceneData->backendAddress);
    msg.SetDestinationAddress(sceneData->frontendAddress);
    QELMS_SendMessage(msg);
}

void Scene::SendDoneMessage(TaskQueue&)
{
    // Marked before the message goes: a front end that answers it at once
    // with a new view finds the scene parsed.
    parseCompleted.store(true);

    QELMS_Message msg(kObjectResult, kClassSceneOutput, kIdentDone);
    msg.SetInt(kAttrSceneId, sceneData->sceneId);
    msg.SetInt(kOpt_LegacyGammaMode, sceneData->gammaMode);
    if (sceneData->workingGamma)
    {
        msg.SetInt(kOpt_WorkingGammaType, sceneData->workingGamma->GetTypeId());
        msg.SetFloat(kOpt_WorkingGamma, sceneData->workingGamma->GetParam());
    }
    msg.SetSourceAddress(sceneData->backendAddress);
    msg.SetDestinationAddress(sceneData->frontendAddress);
    QELMS_SendMessage(msg);
}

void Scene::ParserControlThread()
{
    while (!parserControlThreadTermination.load())
    {
        try
        {
            while (!parserControlThreadTermination.load() && parserTasks.Process())
            {
            }

            if (parserTasks.IsDone() && parserTasks.Failed() && !failureReported.exchange(true))
            {
                // A failure without a code of its own carries its text, not
                // the catch-all code's.
                const int code = parserTasks.FailureCode(qel_base::Uncategorized);
                const std::string text = parserTasks.FailureText();
                if (text.empty())
                    RenderBackend::SendSceneFailedResult(sceneData->sceneId, code,
                                                         sceneData->frontendAddress);
                else
                    RenderBackend::SendSceneFailedResult(
                        sceneData->sceneId,
                        qel_base::Exception("Scene", __FILE__, __LINE__, code, text.c_str()),
                        sceneData->frontendAddress);
            }
        }
        catch (...)
        {
            // A step that fails beyond what the queue absorbs (a result that
            // cannot be sent, memory) must not end the thread: the scene is
            // still stopped and destroyed through it.
        }

        // Process waits for every event of a running parse. A failed queue
        // does not wait there, and a scene parses only once: wait for the
        // end instead.
        if (parserTasks.Failed())
        {
            std::unique_lock<std::mutex> lock(controlMutex);
            controlCondition.wait(lock, [this] { return parserControlThreadTermination.load(); });
        }
    }
}

} // namespace qel
