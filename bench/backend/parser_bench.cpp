// The scene language's front line: tokens per second over a large generated
// scene text, and float expressions evaluated per second. The texts are
// generated before the timed loops; each iteration reads the whole text
// through a fresh tokenizer.

#include <cstdint>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "backend/math/vector.h"
#include "backend/parser/parser.h"
#include "backend/scene/scenedata.h"
#include "base/fileinputoutput.h"
#include "base/textstream.h"
#include "benchparser.h"

namespace
{

// A scene-like text of about a megabyte: keywords, identifiers, numbers in
// every form, punctuation, string literals and both kinds of comment.
const std::string& SceneText()
{
    static const std::string text = []
    {
        std::string s;
        std::uint32_t x = 2463534242u;
        auto next = [&x]
        {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            return x;
        };
        int n = 0;
        while (s.size() < (1u << 20))
        {
            const std::uint32_t r = next();
            s += "sphere { <" + std::to_string(r % 100) + ", " + std::to_string((r >> 8) % 10) + ".25, -" +
                 std::to_string((r >> 16) % 7) + "e-2> " + std::to_string(r % 13) + ".5\n";
            s += "  pigment { color rgb <1, 0.5, .25> } // a line comment\n";
            s += "  finish { ambient 0.1 diffuse 0.8 phong 1 }\n";
            s += "  translate Obj_" + std::to_string(n++ % 97) + " * 2 /* block /* nested */ comment */\n";
            s += "  scale (1+2)*3 - Height_Field >= 4 != 5 <= 6\n";
            s += "  texture_name \"textures\\\\stone.png\" }\n";
        }
        return s;
    }();
    return text;
}

// Float expressions of every level, each read by one Parse_Float; none
// begins with a sign, so that two never run together.
const std::string& ExpressionText()
{
    static const std::string text = []
    {
        static const char* const kExpressions[] = {
            "1+2*3 ",   "(4-1)/2 ",       "<1,2,3>.y ",     "F*2+F/3 ",  "V.x*V.z ", "(1 < 2 ? 10 : 20) ",
            "(F = 3) ", "2.5e1*(0.5+F) ", "(<1,2,3>*2).z ", "Q.t+UV.u ",
        };
        std::string s;
        for (int i = 0; i < 10000; ++i)
            for (const char* e : kExpressions)
                s += e;
        return s;
    }();
    return text;
}

// A scene of many spheres, each with the same declared texture, written
// flat as a flake generator writes it: one statement per sphere.
const std::string& TexturedSpheresText()
{
    static const std::string text = []
    {
        std::string s = "#version 3.7;\n"
                        "#declare T = texture { pigment { color rgb <0.85, 0.75, 0.6> }\n"
                        "  finish { ambient 0.05 diffuse 0.6 phong 0.6 phong_size 40 reflection 0.35 } }\n";
        std::uint32_t x = 2463534242u;
        for (int i = 0; i < 20000; ++i)
        {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            s += "sphere { <" + std::to_string(int(x % 2000) - 1000) + "e-3," +
                 std::to_string(int((x >> 11) % 2000) - 1000) + "e-3," + std::to_string((x >> 22) % 1000) +
                 "e-3>, 0.0" + std::to_string(1 + x % 9) + " texture { T } }\n";
        }
        return s;
    }();
    return text;
}

// A sphere flake of depth 4 built by a recursive macro with a #while loop
// (7,381 spheres), as the flake scenes of the program bench build theirs.
const std::string& MacroFlakeText()
{
    static const std::string text =
        "#version 3.7;\n"
        "#macro Flake(Centre, Radius, Dir, Level)\n"
        "  sphere { Centre, Radius }\n"
        "  #if (Level > 0)\n"
        "    #local U = vnormalize(vcross(Dir, (abs(Dir.x) < 0.9 ? x : y)));\n"
        "    #local W = vcross(Dir, U);\n"
        "    #local I = 0;\n"
        "    #while (I < 9)\n"
        "      #if (I < 6)\n"
        "        #local Elevation = -10;\n"
        "        #local Azimuth = I * 60;\n"
        "      #else\n"
        "        #local Elevation = 50;\n"
        "        #local Azimuth = (I - 6) * 120 + 30;\n"
        "      #end\n"
        "      #local D = cos(radians(Elevation)) * (cos(radians(Azimuth)) * U + sin(radians(Azimuth)) * W)\n"
        "                 + sin(radians(Elevation)) * Dir;\n"
        "      Flake(Centre + D * (Radius * 4 / 3), Radius / 3, D, Level - 1)\n"
        "      #local I = I + 1;\n"
        "    #end\n"
        "  #end\n"
        "#end\n"
        "union {\n"
        "  Flake(<0, 1, 0>, 1, y, 4)\n"
        "  pigment { color rgb <0.85, 0.75, 0.6> }\n"
        "}\n";
    return text;
}

using qel_bench::OpenParser;

void BM_Tokenize(benchmark::State& state)
{
    auto scene = std::make_shared<qel::SceneData>();
    const std::string& text = SceneText();
    std::uint64_t tokens = 0;
    for (auto _ : state)
    {
        auto parser = OpenParser(scene, text);
        for (;;)
        {
            parser->Get_Token();
            if (parser->CurrentToken().Token_Id == qel::END_OF_FILE_TOKEN)
                break;
        }
        tokens += parser->TokenCount();
    }
    state.SetItemsProcessed(std::int64_t(tokens));
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
}
BENCHMARK(BM_Tokenize)->Unit(benchmark::kMillisecond);

void BM_ParseFloat(benchmark::State& state)
{
    auto scene = std::make_shared<qel::SceneData>();
    const std::string& text = ExpressionText();
    std::uint64_t expressions = 0;
    double sum = 0.0;
    for (auto _ : state)
    {
        auto parser = OpenParser(scene, text);
        parser->Add_Symbol(1, "F", qel::FLOAT_ID_TOKEN)->Data = new double(3.0);
        parser->Add_Symbol(1, "V", qel::VECTOR_ID_TOKEN)->Data = new qel::Vector3d(1.0, 2.0, 3.0);
        parser->Add_Symbol(1, "UV", qel::UV_ID_TOKEN)->Data = new qel::Vector2d(0.5, 0.25);
        parser->Add_Symbol(1, "Q", qel::VECTOR_4D_ID_TOKEN)->Data = new double[4]{1.0, 2.0, 3.0, 4.0};
        for (;;)
        {
            parser->Get_Token();
            if (parser->CurrentToken().Token_Id == qel::END_OF_FILE_TOKEN)
                break;
            parser->Unget_Token();
            sum += parser->Parse_Float();
            ++expressions;
        }
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(std::int64_t(expressions));
}
BENCHMARK(BM_ParseFloat)->Unit(benchmark::kMillisecond);

// Whole-scene parse of the textured spheres, objects post-processed and
// linked into the scene as a render parses them; the scene and its objects
// are freed outside the timed part.
void BM_ParseTexturedSpheres(benchmark::State& state)
{
    const std::string& text = TexturedSpheresText();
    std::int64_t objects = 0;
    for (auto _ : state)
    {
        auto scene = std::make_shared<qel::SceneData>();
        {
            auto parser = OpenParser(scene, text);
            parser->Parse_Scene();
            objects += std::int64_t(scene->objects.size());
            state.PauseTiming();
        }
        scene.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(objects);
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
}
BENCHMARK(BM_ParseTexturedSpheres)->Unit(benchmark::kMillisecond);

// Whole-scene parse of the macro-built flake: macro calls, loop passes,
// skipped branches and the expressions between them.
void BM_ParseMacroFlake(benchmark::State& state)
{
    // 1 + 9 + 81 + 729 + 6561 spheres in one union.
    constexpr std::int64_t kSpheres = 7381;
    const std::string& text = MacroFlakeText();
    for (auto _ : state)
    {
        auto scene = std::make_shared<qel::SceneData>();
        {
            auto parser = OpenParser(scene, text);
            parser->Parse_Scene();
            state.PauseTiming();
        }
        scene.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()) * kSpheres);
}
BENCHMARK(BM_ParseMacroFlake)->Unit(benchmark::kMillisecond);

} // namespace
