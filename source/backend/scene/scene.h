// One parse of a scene file: reads the parse options into the scene data,
// runs the parse and bounding tasks on a control thread of its own, reports
// their statistics and end, and creates the views of the parsed scene.
#ifndef QEL_BACKEND_SCENE_SCENE_H
#define QEL_BACKEND_SCENE_SCENE_H

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backend/scene/scenedata.h"
#include "backend/scene/threaddata.h"
#include "backend/support/taskqueue.h"
#include "base/qelmscpp.h"

namespace qel
{

class View;

class Scene
{
public:
    Scene(QELMSAddress backendAddress, QELMSAddress frontendAddress, int sceneId);
    ~Scene();

    Scene(const Scene&) = delete;
    Scene& operator=(const Scene&) = delete;

    // Reads the parse options and queues the parse; does nothing once the
    // parser has been started. Options it cannot take leave the scene
    // failed and are raised to the caller, who reports them.
    void StartParser(QELMS_Object& options);
    // Stops the parse and reports it halted by the front end.
    void StopParser();
    void PauseParser();
    void ResumeParser();

    bool IsParsing();
    bool IsPaused();
    // The parse failed, or starting it did.
    bool Failed();

    // A view over the parsed scene; raises "not now" unless the parse has
    // finished without failure.
    std::shared_ptr<View> NewView(unsigned int width, unsigned int height, int viewId);

    void GetStatistics(QELMS_Object& parserStats);

    const std::shared_ptr<SceneData>& GetSceneData() const { return sceneData; }

private:
    TaskQueue parserTasks;
    // Guards the list: the control thread's statistics step empties it while
    // the main thread may read statistics.
    std::mutex threadDataMutex;
    std::vector<SceneThreadData*> sceneThreadData;
    std::shared_ptr<SceneData> sceneData;
    std::atomic<bool> parserControlThreadTermination;
    // Wakes a control thread that waits after a failed parse for the end.
    std::mutex controlMutex;
    std::condition_variable controlCondition;
    std::unique_ptr<std::thread> parserControlThread;
    // Set by the first StartParser; later ones do nothing.
    std::atomic<bool> parserStarted;
    // StartParser raised before the parse was queued: the scene stays
    // unparsed and counts as failed.
    std::atomic<bool> startFailed;
    // The whole parse script ran to its done message.
    std::atomic<bool> parseCompleted;
    // A failed result of the scene went out (once per scene).
    std::atomic<bool> failureReported;

    void ReadOptions(QELMS_Object& options, bool& clockGiven, double& clock, unsigned int& threshold);
    void QueueParse(bool clockGiven, double clock, unsigned int threshold);
    void AddThreadData(Task::TaskData* td);
    void SendStatistics(TaskQueue& tq);
    void SendDoneMessage(TaskQueue& tq);
    void ParserControlThread();
};

// The scene text of a declared value: a string in double quotes with its
// quotes and backslashes escaped, a float written as "%g" would.
std::string DeclaredStringValue(const std::string& value);
std::string DeclaredFloatValue(float value);

} // namespace qel

#endif
