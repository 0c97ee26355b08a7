// Reads arbitrary bytes as scene text: every token is read as the scene
// language reads it, with directives, macros, arrays and declarations
// running, and every parenthesised expression evaluated. A parse error ends
// the input; a stop request set before the parse ends it at the first
// progress check, so a loop that never ends stops after a few thousand
// tokens. Include files cannot be opened: the scene has no file services.
#include <cstdint>
#include <memory>
#include <string>

#include "backend/parser/parser.h"
#include "backend/parser/reservedwords.h"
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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static Sink sink;

    auto scene = std::make_shared<qel::SceneData>();
    scene->backendAddress = sink.address;
    scene->frontendAddress = sink.address;
    scene->languageVersion = 370;
    std::unique_ptr<qel::Parser> parser(new qel::Parser(scene, false, 0.0));
    std::unique_ptr<qel::Task::TaskData> threadData(parser->GetDataPtr());
    parser->RequestStop();

    const std::string text(reinterpret_cast<const char*>(data), size);
    try
    {
        auto* bytes =
            new qel_base::IMemStream(reinterpret_cast<const unsigned char*>(text.data()), text.size(), 13);
        parser->Initialize_Tokenizer(new qel_base::ITextStream(u"fuzz.qel", bytes));
        for (int i = 0; i < 100000 && !parser->CurrentToken().End_Of_File; ++i)
        {
            parser->Get_Token();
            if (parser->CurrentToken().Token_Id == qel::LEFT_PAREN_TOKEN)
            {
                parser->Unget_Token();
                parser->Parse_Float_Param();
            }
        }
    }
    catch (const qel_base::Exception&)
    {
    }
    catch (const qel::Task::StopThreadException&)
    {
    }
    parser.reset();
    sink.Drain();
    return 0;
}
