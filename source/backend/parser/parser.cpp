#include "backend/parser/parser.h"

#include <cstdarg>
#include <cstdio>

#include "backend/scene/threaddata.h"
#include "base/fileinputoutput.h"
#include "base/unicode.h"

namespace qel
{

namespace
{

constexpr unsigned int kSceneFileType = 13;
constexpr unsigned int kIncludeFileType = 14;

// Bytes read between two cooperation points.
constexpr std::size_t kChunkBytes = 65536;

// Every message of the parse goes through the factory, whose warning level
// and language version the scene's options do not change.
constexpr unsigned int kFactoryWarningLevel = 10;
constexpr unsigned int kFactoryLanguageVersion = 370;

SceneThreadData* NewThreadData(const std::shared_ptr<SceneData>& sd)
{
    if (!sd)
        throw qel_base::Exception("Parser", __FILE__, __LINE__, qel_base::NullPointer);
    return new SceneThreadData(sd);
}

} // namespace

Parser::Parser(const std::shared_ptr<SceneData>& sd, bool clockGiven, double clock)
    // The task base is built first and refuses a null scene.
    : Task(NewThreadData(sd), [this](qel_base::Exception& e) { SendFatalError(e); }),
      messageFactory(kFactoryWarningLevel, kFactoryLanguageVersion, "Parse", sd->backendAddress,
                     sd->frontendAddress, sd->sceneId, 0),
      sceneData(sd), clockGiven(clockGiven), clock(clock), bytesRead(0)
{
}

Parser::~Parser()
{
    // The phases use the members below: end the thread before they go.
    Stop();
}

void Parser::SendFatalError(qel_base::Exception& e)
{
    if (e.front_end_notified())
        return;
    e.set_front_end_notified(true);
    messageFactory.PossibleError("%s", e.what());
}

void Parser::Error(const char* format, ...)
{
    char text[MessageFactory::kBufferSize];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);

    qel_base::Exception ex("Error", __FILE__, __LINE__, qel_base::CannotParseInput, text);
    messageFactory.Error(ex, "%s", text);
}

qel_base::IStream* Parser::OpenFile(const qel_base::UCS2String& name, unsigned int fileType,
                                    qel_base::UCS2String& foundName)
{
    const qel_base::UCS2String found = sceneData->FindFile(GetContext(), name, fileType);
    if (found.empty())
        return nullptr;
    qel_base::IStream* stream = sceneData->ReadFile(GetContext(), name, found, fileType);
    if (stream != nullptr)
        foundName = found;
    return stream;
}

bool Parser::ReadToEnd(qel_base::IStream& stream)
{
    for (;;)
    {
        for (std::size_t i = 0; i < kChunkBytes; ++i)
        {
            if (stream.Read_Byte() < 0)
                return !stream.fail();
            ++bytesRead;
        }
        Cooperate();
    }
}

void Parser::Run()
{
    bytesRead = 0;

    // The scene file first, then the header, whose text comes first.
    qel_base::UCS2String foundInput;
    std::unique_ptr<qel_base::IStream> input(OpenFile(sceneData->inputFile, kSceneFileType, foundInput));
    if (!input)
        Error("Cannot open input file.");
    sceneData->inputFile = foundInput;
    Cooperate();

    std::unique_ptr<qel_base::IStream> header;
    const qel_base::UCS2String headerName = sceneData->headerFile;
    if (!headerName.empty())
    {
        qel_base::UCS2String foundHeader;
        header.reset(OpenFile(headerName, kIncludeFileType, foundHeader));
        if (!header)
            Error("Cannot open include header file %s.", qel_base::UCS2toUTF8(headerName).c_str());
        Cooperate();
        if (!ReadToEnd(*header))
            Error("Cannot open include header file %s.", qel_base::UCS2toUTF8(headerName).c_str());
    }

    // A file that opens but cannot be read (a folder, a read error) is no
    // more use than one that does not open.
    if (!ReadToEnd(*input))
        Error("Cannot open input file.");

    // The maxima that size the per-thread data and the trace level keep the
    // scene data's defaults: nothing read here raises them.
}

void Parser::Stopped()
{
    // The scene that asked for the stop reports it to the front end.
}

void Parser::Finish()
{
    auto* td = static_cast<SceneThreadData*>(GetDataPtr());
    if (td == nullptr)
        return;
    td->timeType = SceneThreadData::kParseTime;
    td->cpuTime = ConsumedCPUTime();
    td->realTime = ConsumedRealTime();
}

} // namespace qel
