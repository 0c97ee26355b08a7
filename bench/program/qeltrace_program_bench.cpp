// Whole-program runs: the built qeltrace on the scenes of bench/scenes, each
// case run several times in a private folder. Prints the median, fastest and
// slowest wall time of each case; the fixed cost of a run shows in the
// version text and the tiny renders.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace
{

constexpr int kRuns = 15;

struct Case
{
    const char* name;
    std::vector<std::string> args;
};

// One run with standard output and error discarded: its wall time in
// milliseconds, or a negative value when it did not end with exit code 0.
double RunOnce(const std::string& folder, const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    std::string program = QEL_PROGRAM;
    argv.push_back(program.data());
    std::vector<std::string> words(args);
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());

    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    const auto end = std::chrono::steady_clock::now();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return std::chrono::duration<double, std::milli>(end - start).count();
}

} // namespace

int main()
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

    const std::vector<Case> cases = {
        {"version text", {"version"}},
        {"empty scene, 16x16", {"+I" + scenes + "/empty.qel", "+W16", "+H16", "+FN", "+Oempty.png"}},
        {"sphere, 64x64", {"+I" + scenes + "/sphere.qel", "+W64", "+H64", "+FN", "+Osphere.png"}},
        {"sphere, 10 frames of 16x16",
         {"+I" + scenes + "/sphere.qel", "+W16", "+H16", "+KFI1", "+KFF10", "+FN", "+Oframe.png"}},
    };

    std::printf("%-30s %10s %10s %10s   (wall time of %d runs, ms)\n", "case", "median", "fastest", "slowest",
                kRuns);
    bool failed = false;
    for (const Case& c : cases)
    {
        std::vector<double> times;
        for (int i = 0; i < kRuns; ++i)
        {
            const double t = RunOnce(folder, c.args);
            if (t < 0)
            {
                failed = true;
                break;
            }
            times.push_back(t);
        }
        if (int(times.size()) != kRuns)
        {
            std::printf("%-30s failed\n", c.name);
            continue;
        }
        std::sort(times.begin(), times.end());
        std::printf("%-30s %10.1f %10.1f %10.1f\n", c.name, times[kRuns / 2], times.front(), times.back());
    }

    const std::string clean = "rm -rf '" + folder + "'";
    if (std::system(clean.c_str()) != 0)
        std::fprintf(stderr, "qeltrace_program_bench: could not remove %s\n", folder.c_str());
    return failed ? 1 : 0;
}
