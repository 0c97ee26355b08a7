// Whole-program runs: the built qeltrace on the scenes of bench/scenes, each
// case run several times in a private folder. Prints the median, fastest and
// slowest wall time of each case, and the rays per second of the median run
// where the render statistics count rays; the fixed cost of a run shows in
// the version text and the tiny renders. The sphere flakes run once on one
// thread and once on all of them, and the ratio of their median times is the
// thread scaling. Anti-aliasing's cost is the ratio of the sphere flake of
// depth 4 with adaptive anti-aliasing (method 2, threshold 0.3, depth 3) to
// the same render without it, both on all threads. The image map case
// reads a 4096 x 4096 JPEG, which the harness writes first, and prints the
// parse time (the image's loading) beside the trace time. A spotlight beam
// through a scattering medium runs once per media sampling method and prints
// its media samples per ray. The built-in benchmark runs on all threads and
// on one.
//
// The flake table runs the sphere flake of depths 4, 5 and 6 (depth 6 is
// the depth-5 scene with its depth declared higher, written to the bench's
// folder) on all threads and on one, and prints the medians of the parse,
// bounding and trace times of the statistics, of the whole process's wall
// time, of the output's cost (the wall time with the image and the
// render-state file written less the wall time of the same render with no
// output) and the peak memory (the statistics' and the child's largest
// resident size). "qeltrace_program_bench flakes" runs only that table;
// QEL_BENCH_PROGRAM names another qeltrace to run.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/fileinputoutput.h"
#include "base/image/gamma.h"
#include "base/image/image.h"
#include "base/image/jpeg.h"
#include "base/unicode.h"

extern char** environ;

namespace
{

constexpr int kRuns = 15;
constexpr int kLongRuns = 3;

struct Case
{
    const char* name;
    std::vector<std::string> args;
    int runs = kRuns;
    bool perFrame = true; // false for animations: the statistics give the last frame's rays only
};

struct Run
{
    double ms = -1;                  // wall time, negative when the run failed
    long long rays = -1;             // the "Rays:" count of the render statistics, or -1
    double traceSeconds = -1;        // the "Trace Time:" of the render statistics, or -1
    double parseSeconds = -1;        // the "Parse Time:" of the parser statistics, or -1
    long long mediaSamples = -1;     // the "Media Samples:" count of the render statistics, or -1
    double photonSeconds = -1;       // the "Photon Time:" of the render statistics, or -1
    long long photonsShot = -1;      // the "Number of photons shot:" count, or -1
    double radiositySeconds = -1;    // the "Radiosity Time:" (the pretrace) of the render statistics, or -1
    long long radiositySamples = -1; // the "Radiosity samples calculated:" count, or -1
    double boundingSeconds = -1;     // the "Bounding Time:" of the statistics, or -1
    double peakBytes = -1;           // the "Peak memory used:" of the statistics, or -1
    long maxResidentKiB = -1;        // the child's largest resident size
};

// The seconds in brackets of a statistics time line, or -1.
double BracketedSeconds(const std::string& line)
{
    const std::size_t at = line.find('(');
    if (at == std::string::npos)
        return -1;
    std::istringstream words(line.substr(at + 1));
    double seconds = -1;
    return words >> seconds ? seconds : -1;
}

// The number after "Rays:", the seconds of "Trace Time:" and of "Parse
// Time:" in the statistics written to the file.
void ReadStatistics(const std::string& file, Run& run)
{
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line))
    {
        // "Rays:" opens its line; "Reflected Rays:" and the like do not count.
        if (line.rfind("Rays:", 0) == 0)
        {
            std::istringstream words(line.substr(5));
            long long n = -1;
            if (words >> n)
                run.rays = n;
            continue;
        }
        const std::size_t media = line.find("Media Samples:");
        if (media != std::string::npos)
        {
            std::istringstream words(line.substr(media + 14));
            long long n = -1;
            if (words >> n)
                run.mediaSamples = n;
            continue;
        }
        const std::size_t shot = line.find("Number of photons shot:");
        if (shot != std::string::npos)
        {
            std::istringstream words(line.substr(shot + 23));
            long long n = -1;
            if (words >> n)
                run.photonsShot = n;
            continue;
        }
        const std::size_t calculated = line.find("Radiosity samples calculated:");
        if (calculated != std::string::npos)
        {
            std::istringstream words(line.substr(calculated + 29));
            long long n = -1;
            if (words >> n)
                run.radiositySamples = n;
            continue;
        }
        if (line.find("Photon Time:") != std::string::npos)
            run.photonSeconds = BracketedSeconds(line);
        else if (line.find("Radiosity Time:") != std::string::npos)
            run.radiositySeconds = BracketedSeconds(line);
        else if (line.find("Trace Time:") != std::string::npos)
            run.traceSeconds = BracketedSeconds(line);
        else if (line.find("Parse Time:") != std::string::npos)
            run.parseSeconds = BracketedSeconds(line);
        else if (line.find("Bounding Time:") != std::string::npos)
            run.boundingSeconds = BracketedSeconds(line);
        else if (line.rfind("Peak memory used:", 0) == 0)
        {
            std::istringstream words(line.substr(17));
            double n = -1;
            if (words >> n)
                run.peakBytes = n;
        }
    }
}

// One run with standard output discarded and standard error kept in a file
// of the folder for its statistics.
Run RunOnce(const std::string& folder, const std::vector<std::string>& args)
{
    Run run;
    const std::string errors = folder + "/stderr.txt";
    std::vector<char*> argv;
    const char* other = std::getenv("QEL_BENCH_PROGRAM");
    std::string program = other != nullptr && other[0] != '\0' ? other : QEL_PROGRAM;
    argv.push_back(program.data());
    std::vector<std::string> words(args);
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());

    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return run;
    int status = 0;
    struct rusage usage = {};
    if (wait4(pid, &status, 0, &usage) != pid)
        return run;
    const auto end = std::chrono::steady_clock::now();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return run;
    run.ms = std::chrono::duration<double, std::milli>(end - start).count();
    run.maxResidentKiB = usage.ru_maxrss;
    ReadStatistics(errors, run);
    return run;
}

struct Result
{
    bool ok = false;
    double median = 0, fastest = 0, slowest = 0;
    long long rays = -1;
    double traceSeconds = -1;
    double parseSeconds = -1;
    long long mediaSamples = -1;
    double photonSeconds = -1;
    long long photonsShot = -1;
    double radiositySeconds = -1;
    long long radiositySamples = -1;
};

Result Measure(const std::string& folder, const Case& c)
{
    Result r;
    std::vector<Run> runs;
    for (int i = 0; i < c.runs; ++i)
    {
        const Run run = RunOnce(folder, c.args);
        if (run.ms < 0)
            return r;
        runs.push_back(run);
    }
    std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.ms < b.ms; });
    r.ok = true;
    r.median = runs[runs.size() / 2].ms;
    r.fastest = runs.front().ms;
    r.slowest = runs.back().ms;
    if (c.perFrame)
    {
        r.rays = runs[runs.size() / 2].rays;
        r.traceSeconds = runs[runs.size() / 2].traceSeconds;
        r.parseSeconds = runs[runs.size() / 2].parseSeconds;
        r.mediaSamples = runs[runs.size() / 2].mediaSamples;
        r.photonSeconds = runs[runs.size() / 2].photonSeconds;
        r.photonsShot = runs[runs.size() / 2].photonsShot;
        r.radiositySeconds = runs[runs.size() / 2].radiositySeconds;
        r.radiositySamples = runs[runs.size() / 2].radiositySamples;
    }
    return r;
}

void Print(const char* name, const Result& r)
{
    if (!r.ok)
    {
        std::printf("%-34s failed\n", name);
        return;
    }
    std::printf("%-34s %10.1f %10.1f %10.1f", name, r.median, r.fastest, r.slowest);
    if (r.rays > 0 && r.median > 0)
    {
        std::printf(" %14.0f", double(r.rays) / (r.median / 1000.0));
        if (r.traceSeconds > 0)
            std::printf(" %10.3f %14.0f", r.traceSeconds, double(r.rays) / r.traceSeconds);
    }
    std::printf("\n");
}

// The body of a mesh2 statement for a rippled grid of columns x rows quads
// (two faces each) over -1..1 in x and z; the bytes written, or -1 when the
// file cannot be written.
long long WriteMesh2Grid(const std::string& name, int columns, int rows)
{
    std::FILE* f = std::fopen(name.c_str(), "w");
    if (f == nullptr)
        return -1;
    const int vx = columns + 1, vz = rows + 1;
    std::fprintf(f, "vertex_vectors { %d,\n", vx * vz);
    for (int j = 0; j < vz; ++j)
        for (int i = 0; i < vx; ++i)
        {
            const double x = -1.0 + 2.0 * i / columns, z = -1.0 + 2.0 * j / rows;
            std::fprintf(f, "<%.6f,%.6f,%.6f>,\n", x, 0.02 * std::sin(9.0 * x) * std::cos(7.0 * z), z);
        }
    std::fprintf(f, "}\nface_indices { %d,\n", 2 * columns * rows);
    for (int j = 0; j < rows; ++j)
        for (int i = 0; i < columns; ++i)
        {
            const int a = j * vx + i, b = a + 1, c = a + vx, d = c + 1;
            std::fprintf(f, "<%d,%d,%d>,<%d,%d,%d>,\n", a, b, d, a, d, c);
        }
    std::fprintf(f, "}\n");
    const long long bytes = std::ftell(f);
    const bool ok = std::fclose(f) == 0 && bytes > 0;
    return ok ? bytes : -1;
}

// A size x size JPEG file of smooth colour with some noise, as a photograph
// or a rendered texture has; false when it cannot be written.
bool WriteJpeg(const std::string& name, unsigned int size)
{
    std::unique_ptr<qel_base::Image> image(qel_base::Image::Create(size, size, qel_base::Image::RGBLinear8));
    std::uint32_t s = 2463534242u;
    auto noise = [&s]
    {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        return float(s & 0xFFFF) / float(0xFFFF);
    };
    for (unsigned int y = 0; y < size; ++y)
        for (unsigned int x = 0; x < size; ++x)
            image->SetRGBValue(x, y, 0.8f * float(x) / float(size) + 0.2f * noise(), float(y) / float(size),
                               0.4f + 0.3f * float((x / 64 + y / 64) % 2) + 0.1f * noise());
    qel_base::Image::WriteOptions options;
    options.workingGamma = qel_base::NeutralGammaCurve::Get();
    options.encodingGamma = qel_base::SRGBGammaCurve::Get();
    options.compression = 85;
    qel_base::OStream out(0);
    if (!out.open(qel_base::UTF8toUCS2Lenient(name.c_str())))
        return false;
    try
    {
        qel_base::Jpeg::Write(&out, image.get(), options);
    }
    catch (const std::exception&)
    {
        return false;
    }
    out.close();
    return true;
}

// The median of the values of the runs that have one, or -1.
template <class T> double MedianOf(const std::vector<Run>& runs, T Run::*field)
{
    std::vector<double> values;
    for (const Run& r : runs)
        if (r.*field >= 0)
            values.push_back(double(r.*field));
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// kLongRuns runs of args; false when one failed.
bool RunAll(const std::string& folder, const std::vector<std::string>& args, std::vector<Run>& runs)
{
    runs.clear();
    for (int i = 0; i < kLongRuns; ++i)
    {
        runs.push_back(RunOnce(folder, args));
        if (runs.back().ms < 0)
            return false;
    }
    return true;
}

// The sphere flakes of depths 4, 5 and 6 at 1280x720 on all threads and on
// one: the medians of each phase, the output's cost and the peak memory.
bool FlakeTable(const std::string& folder, const std::string& scenes)
{
    // Depth 6: the depth-5 scene with its depth declared higher.
    {
        std::ifstream in(scenes + "/sphereflake5.qel");
        std::stringstream text;
        text << in.rdbuf();
        std::string scene = text.str();
        const std::string declared = "#declare Flake_Depth = 5;";
        const std::size_t at = scene.find(declared);
        if (at == std::string::npos)
        {
            std::printf("sphere flake 6: no depth declaration in sphereflake5.qel\n");
            return false;
        }
        scene.replace(at, declared.size(), "#declare Flake_Depth = 6;");
        std::ofstream out(folder + "/sphereflake6.qel");
        out << scene;
        if (!out.flush())
            return false;
    }

    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    std::printf("\n%-24s %9s %9s %9s %9s %9s %10s %10s\n", "flake (median of 3)", "parse s", "bound s",
                "trace s", "output s", "wall s", "peak MB", "maxrss MB");
    bool ok = true;
    for (const char* depth : {"4", "5", "6"})
        for (const unsigned threads : {cores, 1u})
        {
            const std::string scene =
                depth[0] == '6' ? folder + "/sphereflake6.qel" : scenes + "/sphereflake" + depth + ".qel";
            const std::vector<std::string> common = {"+I" + scene, "+W1280", "+H720", "-A",
                                                     "+WT" + std::to_string(threads)};
            std::vector<std::string> written(common), unwritten(common);
            written.insert(written.end(), {"+FN", "+Oflake.png"});
            unwritten.push_back("-F");
            std::vector<Run> w, u;
            const std::string name = std::string("flake ") + depth + ", " + std::to_string(threads) +
                                     (threads == 1 ? " thread" : " threads");
            if (!RunAll(folder, written, w) || !RunAll(folder, unwritten, u))
            {
                std::printf("%-24s failed\n", name.c_str());
                ok = false;
                continue;
            }
            const double wall = MedianOf(w, &Run::ms) / 1000.0;
            std::printf("%-24s %9.3f %9.3f %9.3f %9.3f %9.3f", name.c_str(), MedianOf(w, &Run::parseSeconds),
                        MedianOf(w, &Run::boundingSeconds), MedianOf(w, &Run::traceSeconds),
                        wall - MedianOf(u, &Run::ms) / 1000.0, wall);
            // The statistics give the peak only where the build tracks its
            // allocations.
            const double peak = MedianOf(w, &Run::peakBytes);
            if (peak >= 0)
                std::printf(" %10.1f", peak / 1e6);
            else
                std::printf(" %10s", "-");
            std::printf(" %10.1f\n", MedianOf(w, &Run::maxResidentKiB) / 1024.0);
        }
    return ok;
}

} // namespace

int main(int argc, char** argv)
{
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/qelbenchXXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
    {
        std::fprintf(stderr, "qeltrace_program_bench: cannot create a folder in the temporary folder\n");
        return 1;
    }
    const std::string folder = pattern;
    const std::string scenes = QEL_BENCH_SCENES;

    if (argc > 1 && std::string(argv[1]) == "flakes")
    {
        const bool ok = FlakeTable(folder, scenes);
        const std::string clean = "rm -rf '" + folder + "'";
        if (std::system(clean.c_str()) != 0)
            std::fprintf(stderr, "qeltrace_program_bench: could not remove %s\n", folder.c_str());
        return ok ? 0 : 1;
    }

    const std::vector<Case> cases = {
        {"version text", {"version"}},
        {"empty scene, 16x16", {"+I" + scenes + "/empty.qel", "+W16", "+H16", "+FN", "+Oempty.png"}},
        {"sphere, 64x64", {"+I" + scenes + "/sphere.qel", "+W64", "+H64", "+FN", "+Osphere.png"}},
        {"sphere, 10 frames of 16x16",
         {"+I" + scenes + "/sphere.qel", "+W16", "+H16", "+KFI1", "+KFF10", "+FN", "+Oframe.png"},
         kRuns,
         false},
    };

    std::printf("%-34s %10s %10s %10s %14s %10s %14s\n", "case", "median", "fastest", "slowest", "rays/s",
                "trace s", "traced rays/s");
    std::printf(
        "(wall times in ms over %d runs, the sphere flakes %d; rays per second of the median run's wall\n"
        " time, and of its trace time as the render statistics give it)\n",
        kRuns, kLongRuns);
    bool failed = false;
    for (const Case& c : cases)
    {
        const Result r = Measure(folder, c);
        failed = failed || !r.ok;
        Print(c.name, r);
    }

    // The sphere flakes: 1280x720, one ray per pixel, on one thread and on
    // all threads.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    for (const char* depth : {"4", "5"})
    {
        const std::string scene = "+I" + scenes + "/sphereflake" + depth + ".qel";
        const std::vector<std::string> common = {scene, "+W1280", "+H720", "-A", "+FN", "+Oflake.png"};
        Case one{"", common, kLongRuns};
        one.args.push_back("+WT1");
        Case all{"", common, kLongRuns};
        all.args.push_back("+WT" + std::to_string(cores));
        const Result r1 = Measure(folder, one);
        const Result rn = Measure(folder, all);
        failed = failed || !r1.ok || !rn.ok;
        const std::string name1 = std::string("sphere flake ") + depth + ", 1 thread";
        const std::string namen =
            std::string("sphere flake ") + depth + ", " + std::to_string(cores) + " threads";
        Print(name1.c_str(), r1);
        Print(namen.c_str(), rn);
        if (r1.ok && rn.ok && rn.median > 0)
        {
            std::printf("%-34s %10.2fx wall", (std::string("sphere flake ") + depth + ", scaling").c_str(),
                        r1.median / rn.median);
            if (r1.traceSeconds > 0 && rn.traceSeconds > 0)
                std::printf(", %.2fx trace", r1.traceSeconds / rn.traceSeconds);
            std::printf("\n");
        }
    }

    // A noise-displaced isosurface, 1280x720, one ray per pixel on all
    // threads: the root search and the function machine at work.
    {
        Case iso{"",
                 {"+I" + scenes + "/isosurface_noise.qel", "+W1280", "+H720", "-A", "+FN", "+Oiso.png",
                  "+WT" + std::to_string(cores)},
                 kLongRuns};
        const Result r = Measure(folder, iso);
        failed = failed || !r.ok;
        Print("isosurface noise, 1280x720", r);
    }

    // Anti-aliasing where it is needed: the same 1280x720 render without and
    // with adaptive subdivision.
    {
        const std::vector<std::string> common = {
            "+I" + scenes + "/sphereflake4.qel", "+W1280", "+H720", "+FN", "+Oflake.png",
            "+WT" + std::to_string(cores)};
        Case plain{"", common, kLongRuns};
        plain.args.push_back("-A");
        Case adaptive{"", common, kLongRuns};
        for (const char* option : {"+AM2", "+A0.3", "+R3"})
            adaptive.args.push_back(option);
        const Result rp = Measure(folder, plain);
        const Result ra = Measure(folder, adaptive);
        failed = failed || !rp.ok || !ra.ok;
        Print("sphereflake4 no AA", rp);
        Print("sphereflake4 +AM2 +A0.3 +R3", ra);
        if (rp.ok && ra.ok && rp.median > 0)
        {
            std::printf("%-34s %10.2fx wall", "sphereflake4, AA cost", ra.median / rp.median);
            if (rp.traceSeconds > 0 && ra.traceSeconds > 0)
                std::printf(", %.2fx trace", ra.traceSeconds / rp.traceSeconds);
            std::printf("\n");
        }
    }

    // A parametric torus, 1280x720 on all threads: the surface's split
    // search and function runs dominate. One run, for its length.
    {
        Case torus{"",
                   {"+I" + scenes + "/parametric_torus.qel", "+W1280", "+H720", "-A", "+FN", "+Otorus.png",
                    "+WT" + std::to_string(cores)},
                   1};
        const Result r = Measure(folder, torus);
        failed = failed || !r.ok;
        Print((std::string("parametric torus, ") + std::to_string(cores) + " threads").c_str(), r);
    }

    // Translucent objects with 50 diffuse and 50 single-scattering
    // subsurface samples at every hit, 1280x720 on all threads. One run,
    // for its length.
    {
        Case sss{"",
                 {"+I" + scenes + "/subsurface.qel", "+W1280", "+H720", "-A", "+FN", "+Osubsurface.png",
                  "+WT" + std::to_string(cores)},
                 1};
        const Result r = Measure(folder, sss);
        failed = failed || !r.ok;
        Print((std::string("subsurface, ") + std::to_string(cores) + " threads").c_str(), r);
    }

    // A 4096 x 4096 JPEG image map on a plane, 1280x720 on all threads:
    // loading the image is the parse time, its lookups the trace time.
    {
        if (!WriteJpeg(folder + "/imagemap_jpeg.jpg", 4096))
        {
            std::printf("%-34s failed (cannot write the JPEG file)\n", "image map jpeg 4096");
            failed = true;
        }
        else
        {
            Case map{"",
                     {"+I" + scenes + "/imagemap_jpeg.qel", "+W1280", "+H720", "-A", "+FN", "+Oimagemap.png",
                      "+WT" + std::to_string(cores)},
                     kLongRuns};
            const Result r = Measure(folder, map);
            failed = failed || !r.ok;
            Print("image map jpeg 4096, 1280x720", r);
            if (r.ok)
                std::printf("%-34s parse %.3f s, trace %.3f s\n", "image map jpeg 4096, median run",
                            r.parseSeconds, r.traceSeconds);
        }
    }

    // A generated mesh2 of a million faces, 320x180 on all threads: the
    // parse time is its reading and tree build, with the file's megabytes
    // per second of parse time.
    {
        const long long bytes = WriteMesh2Grid(folder + "/mesh2_million.inc", 708, 707);
        if (bytes < 0)
        {
            std::printf("%-34s failed (cannot write the mesh file)\n", "mesh2 million faces");
            failed = true;
        }
        else
        {
            Case mesh{"",
                      {"+I" + scenes + "/mesh2_million.qel", "+W320", "+H180", "-A", "+FN", "+Omesh2.png",
                       "+WT" + std::to_string(cores)},
                      kLongRuns};
            const Result r = Measure(folder, mesh);
            failed = failed || !r.ok;
            Print("mesh2 million faces, 320x180", r);
            if (r.ok && r.parseSeconds > 0)
                std::printf("%-34s parse %.3f s, %.1f MB/s of %.1f MB\n", "mesh2 million faces, median run",
                            r.parseSeconds, double(bytes) / 1e6 / r.parseSeconds, double(bytes) / 1e6);
        }
    }

    // A spotlight beam through a scattering atmosphere in a room, 1280x720
    // on all threads, once per media sampling method; prints the media
    // samples per ray of each.
    for (const char* method : {"1", "2", "3"})
    {
        Case media{"",
                   {"+I" + scenes + "/media_spotlight.qel", "+W1280", "+H720", "-A", "+FN", "+Omedia.png",
                    "+WT" + std::to_string(cores), std::string("Declare=Method=") + method},
                   kLongRuns};
        const Result r = Measure(folder, media);
        failed = failed || !r.ok;
        const std::string name = std::string("media spotlight, method ") + method;
        Print(name.c_str(), r);
        if (r.ok && r.rays > 0 && r.mediaSamples >= 0)
            std::printf("%-34s %.2f media samples per ray\n", name.c_str(),
                        double(r.mediaSamples) / double(r.rays));
    }

    // A glass ball's caustic from about a million photons, 1280x720, once
    // on one thread and once on all: the shooting time, photons shot per
    // second per thread, its scaling and the trace time.
    {
        double oneThreadRate = -1;
        for (unsigned threads : {1u, cores})
        {
            Case caustic{"",
                         {"+I" + scenes + "/photon_caustic.qel", "+W1280", "+H720", "-A", "+FN",
                          "+Ocaustic.png", "+WT" + std::to_string(threads)},
                         kLongRuns};
            const Result r = Measure(folder, caustic);
            failed = failed || !r.ok;
            const std::string name = "photon caustic, " + std::to_string(threads) + " thread(s)";
            Print(name.c_str(), r);
            if (r.ok && r.photonSeconds > 0 && r.photonsShot > 0)
            {
                const double perThread = double(r.photonsShot) / r.photonSeconds / threads;
                std::printf("%-34s %lld photons shot in %.3f s, %.0f photons/s per thread, trace %.3f s\n",
                            name.c_str(), r.photonsShot, r.photonSeconds, perThread, r.traceSeconds);
                if (threads == 1)
                    oneThreadRate = perThread * threads;
                else if (oneThreadRate > 0)
                    std::printf("%-34s shooting scales %.2fx from 1 to %d threads\n", "photon caustic",
                                perThread * threads / oneThreadRate, threads);
            }
        }
    }

    // A closed room with one light and a few objects under radiosity (count
    // 35, recursion limit 2), 1280x720 on one thread and on all: the
    // pretrace and final trace times, the samples gathered into the cache
    // and the speed-up of all threads over one.
    {
        double oneThread = -1;
        for (unsigned int threads : {1u, cores})
        {
            Case room{"",
                      {"+I" + scenes + "/radiosity_room.qel", "+W1280", "+H720", "-A", "+FN", "+Oroom.png",
                       "+WT" + std::to_string(threads)},
                      kLongRuns};
            const Result r = Measure(folder, room);
            failed = failed || !r.ok;
            const std::string name = "radiosity room, " + std::to_string(threads) + " thread(s)";
            Print(name.c_str(), r);
            if (!r.ok)
                continue;
            std::printf("%-34s pretrace %.3f s, final trace %.3f s, %lld samples\n", name.c_str(),
                        r.radiositySeconds, r.traceSeconds, r.radiositySamples);
            if (threads == 1)
                oneThread = r.median;
            else if (oneThread > 0 && r.median > 0)
                std::printf("%-34s %.2f x on %u threads\n", "radiosity room, scaling", oneThread / r.median,
                            threads);
        }
    }

    // The built-in benchmark, `qeltrace benchmark` with its own options
    // (512x512, anti-aliased), on all threads and on one: the end of its
    // input answers its prompt.
    for (unsigned int threads : {cores, 1u})
    {
        Case bench{"", {"benchmark", "+WT" + std::to_string(threads)}, kLongRuns};
        const Result r = Measure(folder, bench);
        failed = failed || !r.ok;
        const std::string name = "benchmark, " + std::to_string(threads) + " thread(s)";
        Print(name.c_str(), r);
    }

    failed = !FlakeTable(folder, scenes) || failed;

    const std::string clean = "rm -rf '" + folder + "'";
    if (std::system(clean.c_str()) != 0)
        std::fprintf(stderr, "qeltrace_program_bench: could not remove %s\n", folder.c_str());
    return failed ? 1 : 0;
}
