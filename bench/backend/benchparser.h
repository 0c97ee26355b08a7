// Bench aid: a parser over scene text held in memory, freed with the thread
// data it made.
#ifndef QEL_BENCH_BACKEND_BENCHPARSER_H
#define QEL_BENCH_BACKEND_BENCHPARSER_H

#include <memory>
#include <string>

#include "backend/parser/parser.h"
#include "backend/scene/scenedata.h"
#include "base/fileinputoutput.h"
#include "base/textstream.h"

namespace qel_bench
{

// The parser does not own its thread data: whoever made it frees them.
struct ParserDeleter
{
    void operator()(qel::Parser* p) const
    {
        p->Terminate_Tokenizer();
        qel::Task::TaskData* data = p->GetDataPtr();
        delete p;
        delete data;
    }
};
typedef std::unique_ptr<qel::Parser, ParserDeleter> ParserPtr;

// A parser over a text held by the caller.
inline ParserPtr OpenParser(const std::shared_ptr<qel::SceneData>& scene, const std::string& text)
{
    ParserPtr parser(new qel::Parser(scene, false, 0.0));
    auto* bytes =
        new qel_base::IMemStream(reinterpret_cast<const unsigned char*>(text.data()), text.size(), 13);
    parser->Initialize_Tokenizer(new qel_base::ITextStream(u"bench.qel", bytes));
    return parser;
}

} // namespace qel_bench

#endif
