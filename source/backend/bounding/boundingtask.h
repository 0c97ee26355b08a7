// The bounding task of one scene: runs after the parse and records how many
// of the scene's objects are finite and infinite, with the bounding
// structure the tracer then uses.
//
// For now no structure is built (the slabs and the BSP tree join it with the
// bounding code), so the scene is left without bounding.
#ifndef QEL_BACKEND_BOUNDING_BOUNDINGTASK_H
#define QEL_BACKEND_BOUNDING_BOUNDINGTASK_H

#include <memory>

#include "backend/scene/scenedata.h"
#include "backend/support/task.h"
#include "base/errors.h"

namespace qel
{

class BoundingTask : public Task
{
public:
    BoundingTask(const std::shared_ptr<SceneData>& sd, unsigned int bt);
    ~BoundingTask() override;

    // The fatal-error handler: an exception not yet reported reaches the
    // front end once, as an error message of the scene.
    void SendFatalError(qel_base::Exception& e);

    const std::shared_ptr<SceneData>& GetSceneData() const { return sceneData; }
    unsigned int GetThreshold() const { return boundingThreshold; }

protected:
    void Run() override;
    void Stopped() override;
    void Finish() override;

private:
    std::shared_ptr<SceneData> sceneData;
    unsigned int boundingThreshold;
};

} // namespace qel

#endif
