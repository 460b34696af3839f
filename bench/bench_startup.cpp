// Start-up of the reader, from process start to its main window shown (the first idle of the
// event loop, offscreen platform), against a minimal Qt program that shows one empty main
// window. Both run in every iteration, one after the other, so that they see the same machine.
// Each program prints the monotonic clock when it is shown; the time counts from just before
// the process is started.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

long long monotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000000LL + now.tv_nsec;
}

// Seconds from just before the start to the "shown-at-ns" line the program prints; negative
// when the program did not print it.
double startupSeconds(const char* program) {
    int out[2];
    if (pipe(out) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    char* argv[] = {const_cast<char*>(program), nullptr};
    long long start = monotonicNs();
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, program, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (spawned != 0) {
        close(out[0]);
        return -1;
    }
    std::string text;
    char buffer[512];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, n);
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    auto at = text.find("shown-at-ns ");
    if (at == std::string::npos) return -1;
    long long shown = std::atoll(text.c_str() + at + 12);
    return (shown - start) / 1e9;
}

void BM_StartupToMainWindow(benchmark::State& state) {
    // Settings, logs and runtime folder of their own; no device is attached.
    auto folder =
        std::filesystem::temp_directory_path() / ("bench-startup-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder / "runtime");
    std::filesystem::permissions(folder / "runtime", std::filesystem::perms::owner_all);
    setenv("XDG_STATE_HOME", (folder / "state").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (folder / "config").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (folder / "runtime").c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("TAVONRELIK_EXIT_WHEN_SHOWN", "1", 1);
    unsetenv("TAVONRELIK_EMULATE");

    double reader = 0, minimal = 0;
    for (auto _ : state) {
        double r = startupSeconds(TR_READER_PROGRAM);
        double m = startupSeconds(TR_MINIMAL_PROGRAM);
        if (r < 0 || m < 0) {
            state.SkipWithError("a program did not report its main window");
            break;
        }
        state.SetIterationTime(r);
        reader += r;
        minimal += m;
    }
    std::filesystem::remove_all(folder);
    if (state.iterations() == 0 || minimal <= 0) return;
    double n = static_cast<double>(state.iterations());
    state.counters["reader_ms"] = reader / n * 1e3;
    state.counters["minimal_ms"] = minimal / n * 1e3;
    state.counters["ratio"] = reader / minimal;  // goal: at most 1.5
}
BENCHMARK(BM_StartupToMainWindow)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
