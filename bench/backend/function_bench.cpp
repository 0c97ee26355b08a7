// User functions: evaluations per second of a typical compiled body on one
// thread, and the time to parse and compile a generated body of 10,000
// nodes. The functions are declared through the scene language, as a scene
// declares them.

#include <cstdint>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "backend/parser/parser.h"
#include "backend/scene/scenedata.h"
#include "backend/vm/fncode.h"
#include "backend/vm/fnpcode.h"
#include "base/fileinputoutput.h"
#include "base/textstream.h"
#include "benchparser.h"

namespace
{

using qel_bench::OpenParser;
using qel_bench::ParserPtr;

// Reads the whole text (its declarations run) through a fresh parser.
ParserPtr ParseText(const std::shared_ptr<qel::SceneData>& scene, const std::string& text)
{
    ParserPtr parser = OpenParser(scene, text);
    do
        parser->Get_Token();
    while (parser->CurrentToken().Token_Id != qel::END_OF_FILE_TOKEN);
    return parser;
}

// A dozen operators, sqrt, sin and one call of another declared function.
const char* const kTypicalBody = "#declare G = function(a) { a * a + 1 }\n"
                                 "#declare F = function(x, y, z) {\n"
                                 "  sqrt(x * x + y * y + z * z) - 0.5 * sin(3 * x) + G(y) / 4 - (x < z) * 2\n"
                                 "}\n";

void BM_FunctionCall(benchmark::State& state)
{
    auto scene = std::make_shared<qel::SceneData>();
    ParserPtr parser = ParseText(scene, kTypicalBody);
    const qel::FUNCTION fn = static_cast<qel::FunctionID*>(parser->Find_Symbol(1, "F")->Data)->fn;
    qel::FPUContext* context = scene->functionVM->NewContext(nullptr);
    double x = 0.25;
    double sum = 0.0;
    for (auto _ : state)
    {
        context->SetLocal(0, x);
        context->SetLocal(1, 0.5);
        context->SetLocal(2, -0.75);
        sum += qel::QELFPU_RunDefault(context, fn);
        x += 1e-6;
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(std::int64_t(state.iterations()));
    scene->functionVM->DeleteContext(context);
}
BENCHMARK(BM_FunctionCall);

// The expression of a large body: operands and operators of every
// precedence, with parenthesised groups and calls, about 10,000 tree nodes
// in all.
const std::string& LargeExpression()
{
    static const std::string text = []
    {
        static const char* const kPieces[] = {"x * 0.5", "(y - z) / 3",  "sqrt(x * x + 1)",
                                              "-z * y",  "max(x, y, 2)", "(x < y) * 4"};
        std::string s;
        std::uint32_t r = 2463534242u;
        for (int i = 0; i < 1247; ++i)
        {
            r ^= r << 13;
            r ^= r >> 17;
            r ^= r << 5;
            if (i > 0)
                s += (r & 1) != 0 ? " + " : " - ";
            s += kPieces[r % 6];
            s += '\n';
        }
        return s;
    }();
    return text;
}

const std::string& LargeBody()
{
    static const std::string text = "#declare F = function(x, y, z) {\n" + LargeExpression() + "}\n";
    return text;
}

std::int64_t CountNodes(const qel::ExprNode* node)
{
    std::int64_t n = 0;
    for (; node != nullptr; node = node->next)
        n += 1 + CountNodes(node->child);
    return n;
}

// Nodes of the large body's tree as the syntax builds it.
std::int64_t LargeBodyNodes()
{
    auto scene = std::make_shared<qel::SceneData>();
    // The closing brace ends the expression, as in a declaration.
    const std::string text = LargeExpression() + "}";
    ParserPtr parser = OpenParser(scene, text);
    qel::ExprNode* tree = parser->FNSyntax_ParseExpression();
    const std::int64_t n = CountNodes(tree);
    parser->FNSyntax_DeleteExpression(tree);
    return n;
}

void BM_CompileLargeBody(benchmark::State& state)
{
    const std::string& text = LargeBody();
    for (auto _ : state)
    {
        auto scene = std::make_shared<qel::SceneData>();
        ParserPtr parser = ParseText(scene, text);
        benchmark::DoNotOptimize(parser->Find_Symbol(1, "F")->Data);
    }
    state.counters["nodes"] = double(LargeBodyNodes());
}
BENCHMARK(BM_CompileLargeBody)->Unit(benchmark::kMillisecond);

} // namespace
