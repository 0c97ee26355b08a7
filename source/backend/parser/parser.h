// The parse task of one scene: finds and reads the scene file (and the
// include header) through the scene data's file services and reports its
// failures to the front end as parse errors of the scene.
//
// For now it only reads the files to their end; building objects, lights and
// settings from them joins it with the scene language.
#ifndef QEL_BACKEND_PARSER_PARSER_H
#define QEL_BACKEND_PARSER_PARSER_H

#include <cstdint>
#include <memory>

#include "backend/control/messagefactory.h"
#include "backend/scene/scenedata.h"
#include "backend/support/task.h"
#include "base/errors.h"
#include "base/types.h"

namespace qel_base
{
class IStream;
} // namespace qel_base

namespace qel
{

class Parser : public Task
{
public:
    Parser(const std::shared_ptr<SceneData>& sd, bool clockGiven, double clock);
    ~Parser() override;

    // The fatal-error handler: an exception not yet reported reaches the
    // front end once, as a possible error of the parse.
    void SendFatalError(qel_base::Exception& e);

    const std::shared_ptr<SceneData>& GetSceneData() const { return sceneData; }
    bool ClockGiven() const { return clockGiven; }
    double Clock() const { return clock; }
    // Bytes read from the scene and header files by the last run.
    std::uint64_t BytesRead() const { return bytesRead; }

protected:
    void Run() override;
    void Stopped() override;
    void Finish() override;

private:
    MessageFactory messageFactory;
    std::shared_ptr<SceneData> sceneData;
    bool clockGiven;
    double clock;
    std::uint64_t bytesRead;

    // Raises a parse error (code -7) through the message factory, which
    // sends it to the front end first.
    [[noreturn]] void Error(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Finds the file through the front end and opens it; null when it is not
    // found or cannot be opened. foundName receives the name found.
    qel_base::IStream* OpenFile(const qel_base::UCS2String& name, unsigned int fileType,
                                qel_base::UCS2String& foundName);
    // Reads the stream to its end, cooperating between chunks; false on a
    // read error.
    bool ReadToEnd(qel_base::IStream& stream);
};

} // namespace qel

#endif
