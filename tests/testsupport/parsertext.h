// Test aid: a parser whose tokenizer reads scene text held in memory, as a
// file of the name the test gives, with the parser's messages collected on
// the test thread.
#ifndef QEL_TESTS_TESTSUPPORT_PARSERTEXT_H
#define QEL_TESTS_TESTSUPPORT_PARSERTEXT_H

#include <gtest/gtest.h>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "backend/parser/parser.h"
#include "backend/scene/scenedata.h"
#include "base/errors.h"
#include "base/fileinputoutput.h"
#include "base/qelmscpp.h"
#include "base/textstream.h"
#include "testsupport/messagecollector.h"

namespace qel_test
{

// Identifiers of the parser's messages to the front end.
namespace parser_messages
{
constexpr QELMSType kError = qel_base::FourCC("ErrF");
constexpr QELMSType kWarning = qel_base::FourCC("Warn");
constexpr QELMSType kPossible = qel_base::FourCC("ErrW");
constexpr QELMSType kDebug = qel_base::FourCC("Dbug");
} // namespace parser_messages

class ParserText
{
public:
    // An error as the front end received it; -1 where the message has no
    // such key.
    struct Failure
    {
        std::string text;
        std::int64_t line = -1;
        std::int64_t column = -1;
        std::int64_t offset = -1;
    };

    // The scene ids of the messages are sceneId; a scene of language
    // version 3.7 is ready before the first Open.
    explicit ParserText(std::u16string fileName, int sceneId = 0)
        : frontend({qel_base::FourCC("SOut")}), fileName(std::move(fileName)), sceneId(sceneId)
    {
        NewScene(370, false);
    }
    ~ParserText() { Close(); }

    ParserText(const ParserText&) = delete;
    ParserText& operator=(const ParserText&) = delete;

    // A fresh scene of the given language version and a parser over text.
    qel::Parser& Open(const std::string& text, int version = 370, bool realTime = false)
    {
        Close();
        NewScene(version, realTime);
        return OpenOnScene(text);
    }

    // A parser over text for the scene as it stands, so that a test may set
    // the scene up first. Messages received so far are dropped.
    qel::Parser& OpenOnScene(const std::string& text)
    {
        Close();
        frontend.Drain();
        frontend.messages.clear();
        parser = std::make_unique<qel::Parser>(scene, false, 0.0);
        source = text;
        auto* mem = new qel_base::IMemStream(reinterpret_cast<const unsigned char*>(source.data()),
                                             source.size(), 13);
        parser->Initialize_Tokenizer(new qel_base::ITextStream(fileName.c_str(), mem));
        return *parser;
    }

    // Ends the parser. It does not own its thread data: they go after it.
    void Close()
    {
        if (!parser)
            return;
        std::unique_ptr<qel::Task::TaskData> data(parser->GetDataPtr());
        parser.reset();
    }

    const qel::Parser::TokenState& Next()
    {
        parser->Get_Token();
        return parser->CurrentToken();
    }

    // Reads the tokens of the opened text up to its end (its directives and
    // declarations run).
    void ReadToEnd()
    {
        for (int i = 0; i < 1000000; ++i)
        {
            parser->Get_Token();
            if (parser->CurrentToken().End_Of_File)
                return;
        }
        ADD_FAILURE() << "no end of file";
    }

    // An error's text without its "Parse Error: " prefix.
    static std::string WithoutErrorPrefix(const std::string& text)
    {
        const std::string head = "Parse Error: ";
        return text.compare(0, head.size(), head) == 0 ? text.substr(head.size()) : text;
    }

    // The global identifier of the name, or null.
    qel::Sym_Table_Entry* Entry(const char* name) { return parser->Find_Symbol(1, name); }

    // The token kind of the global identifier, or -1 when there is none.
    int Kind(const char* name)
    {
        qel::Sym_Table_Entry* e = Entry(name);
        return e != nullptr ? e->Token_Number : -1;
    }

    // Every message received since the parser was opened.
    std::vector<QELMS_Message>& Messages()
    {
        frontend.Drain();
        return frontend.messages;
    }

    std::vector<QELMS_Message> Received(QELMSType ident)
    {
        std::vector<QELMS_Message> out;
        for (const auto& m : Messages())
            if (m.GetIdentifier() == ident)
                out.push_back(m);
        return out;
    }

    std::vector<std::string> Texts(QELMSType ident)
    {
        std::vector<std::string> out;
        for (const auto& m : Received(ident))
            out.push_back(m.GetString(qel_base::FourCC("ETxt")));
        return out;
    }

    // The first error among the messages from index from on.
    Failure FirstError(std::size_t from = 0)
    {
        const auto& all = Messages();
        for (std::size_t i = from; i < all.size(); ++i)
        {
            const QELMS_Message& m = all[i];
            if (m.GetIdentifier() != parser_messages::kError)
                continue;
            Failure f;
            f.text = m.GetString(qel_base::FourCC("ETxt"));
            f.line = m.TryGetLong(qel_base::FourCC("Line"), -1);
            f.column = m.TryGetLong(qel_base::FourCC("Colu"), -1);
            f.offset = m.TryGetLong(qel_base::FourCC("FPos"), -1);
            return f;
        }
        return Failure();
    }

    // Runs step, which must end the parse with an error the front end has
    // been told of, and returns that error.
    template <typename F>
    requires std::invocable<F&> Failure ErrorOf(F&& step)
    {
        const std::size_t before = Messages().size();
        try
        {
            step();
            ADD_FAILURE() << "no error";
            return Failure();
        }
        catch (const qel_base::Exception& e)
        {
            ExpectParseError(e);
        }
        return FirstError(before);
    }

    // Reads the tokens of text, which must end with an error, and returns
    // the error.
    Failure ErrorOf(const std::string& text, int version = 370)
    {
        Open(text, version);
        try
        {
            for (int i = 0; i < 100000 && !parser->CurrentToken().End_Of_File; ++i)
                parser->Get_Token();
            ADD_FAILURE() << "no error for: " << text;
            return Failure();
        }
        catch (const qel_base::Exception& e)
        {
            ExpectParseError(e);
        }
        return FirstError();
    }

    MessageCollector frontend;
    std::shared_ptr<qel::SceneData> scene;
    std::string source;
    std::unique_ptr<qel::Parser> parser;

private:
    std::u16string fileName;
    int sceneId;

    void NewScene(int version, bool realTime)
    {
        scene = std::make_shared<qel::SceneData>();
        scene->backendAddress = frontend.Address();
        scene->frontendAddress = frontend.Address();
        scene->sceneId = sceneId;
        scene->languageVersion = version;
        scene->realTimeRaytracing = realTime;
    }

    static void ExpectParseError(const qel_base::Exception& e)
    {
        EXPECT_EQ(e.error_code(), qel_base::CannotParseInput);
        EXPECT_TRUE(e.front_end_notified());
    }
};

} // namespace qel_test

#endif
