// Reads arbitrary bytes as a whole scene, as the parse task reads a scene
// file: every statement, directive, macro and declaration runs, objects are
// post-processed and linked into the frame, and the scene is destroyed
// afterwards. A parse error ends the input. The work is bounded by the
// input's size: past a budget of tokens per byte the parse stops as a stop
// request stops it, so a loop that never ends still ends. Work done without
// tokens counts against the same budget: copies of objects, arrays and
// strings, new arrays, a function image's pixels and the trees of bicubic
// patches and parametrics (Parser::Charge_Work). Memory
// is bounded too: past a budget of bytes in use, by the sanitizer's count of
// allocated bytes, the next token fails as an allocation failure does, so
// that copies doubling in a loop end in the parser's out-of-memory error.
// Include files cannot be opened: the scene has no file services.
#include <sanitizer/allocator_interface.h>

#include <cstdint>
#include <memory>
#include <new>

#include "backend/parser/parser.h"
#include "backend/scene/scenedata.h"
#include "base/errors.h"
#include "base/fileinputoutput.h"
#include "base/qelms.h"
#include "base/textstream.h"

namespace
{

// A message context on this thread that takes the parser's messages and
// throws them away.
class Sink
{
public:
    Sink()
    {
        QELMS_OpenContext(&context);
        QELMS_GetContextAddress(context, &address);
    }
    ~Sink()
    {
        Drain();
        QELMS_CloseContext(context);
    }
    void Drain()
    {
        while (QELMS_ProcessMessages(context, false, false) == 1)
        {
        }
    }
    QELMSAddress address = QELMSInvalidAddress;

private:
    QELMSContext context = nullptr;
};

// Tokens a scene may read: every token of its text (no token is shorter than
// a byte) and a loop of a short text run a few thousand times, yet no more
// than a few seconds of parsing at the longest input even when every token
// sends a warning.
constexpr std::uint64_t kBaseTokens = 50000;
constexpr std::uint64_t kTokensPerByte = 2;

// Bytes a scene may have in use beyond what was in use before it.
constexpr std::uint64_t kMemoryBudget = std::uint64_t(128) << 20;

std::uint64_t AllocatedBytes()
{
    return __sanitizer_get_current_allocated_bytes();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static Sink sink;

    const std::uint64_t memoryBefore = AllocatedBytes();
    auto scene = std::make_shared<qel::SceneData>();
    scene->backendAddress = sink.address;
    scene->frontendAddress = sink.address;
    scene->languageVersion = 370;
    std::unique_ptr<qel::Parser> parser(new qel::Parser(scene, false, 0.0));
    std::unique_ptr<qel::Task::TaskData> threadData(parser->GetDataPtr());
    parser->SetTokenBudget(kBaseTokens + kTokensPerByte * static_cast<std::uint64_t>(size));
    parser->SetMemoryBudget(AllocatedBytes, memoryBefore + kMemoryBudget);

    try
    {
        auto* bytes = new qel_base::IMemStream(data, size, 13);
        parser->Run_Parse(new qel_base::ITextStream(u"fuzz.qel", bytes));
    }
    catch (const qel_base::Exception&)
    {
    }
    catch (const qel::Task::StopThreadException&)
    {
    }
    catch (const std::bad_alloc&)
    {
    }
    parser.reset();
    sink.Drain();
    return 0;
}
