// klor-fx against the I/O floor: the whole program on a long file, side by
// side with libsndfile alone doing the least any such tool must do.
//
//   fx/roundtrip/stereo16_120s   read float, write the input's format,
//                                4096 frames a call (this binary, run as
//                                `bench_fx --roundtrip IN OUT`)
//   fx/klor-fx/stereo16_120s     klor-fx IN OUT at its defaults, summary
//                                included (to /dev/null)
//
// The input, 120 s of stereo 16-bit WAV at 48 kHz, is written into the
// build tree the first time (not timed). Each iteration runs one child
// process; the counter child_cpu_ns is its user + system CPU time as wait4
// reports it, so both figures pay the same process start-up and neither
// counts the other's. The child inherits the CPU pinning of run-bench.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#ifndef KLOR_FX_PATH
#error "KLOR_FX_PATH must name the built klor-fx"
#endif

namespace {

constexpr int kRate = 48000;
constexpr int kChannels = 2;
constexpr int kSeconds = 120;
constexpr sf_count_t kRoundTripFrames = 4096;

std::string benchDir() { return KLOR_BENCH_DIR; }
std::string inputPath() { return benchDir() + "/fx-input-stereo16-120s.wav"; }

// A guitar-like test signal: two detuned partial series with a slow swell,
// peaking near -1 dBFS, and a little noise so no two blocks are alike.
bool writeInput(const std::string& path) {
    SF_INFO info = {};
    info.samplerate = kRate;
    info.channels = kChannels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr) return false;
    std::vector<float> block(static_cast<size_t>(kRoundTripFrames) * kChannels);
    uint32_t noise = 0x12345678u;
    const double twoPi = 6.283185307179586;
    const sf_count_t total = static_cast<sf_count_t>(kRate) * kSeconds;
    bool ok = true;
    for (sf_count_t start = 0; start < total && ok; start += kRoundTripFrames) {
        const sf_count_t n = std::min(kRoundTripFrames, total - start);
        for (sf_count_t f = 0; f < n; ++f) {
            const double t = static_cast<double>(start + f) / kRate;
            const double swell = 0.55 + 0.4 * std::sin(twoPi * 0.1 * t);
            for (int c = 0; c < kChannels; ++c) {
                const double base = c == 0 ? 110.0 : 110.7;
                double x = 0.0;
                for (int h = 1; h <= 5; ++h) x += std::sin(twoPi * base * h * t) / (h * 1.6);
                noise = noise * 1664525u + 1013904223u;
                x = swell * x * 0.62 + (static_cast<double>(noise >> 8) / 16777216.0 - 0.5) * 0.01;
                block[static_cast<size_t>(f) * kChannels + static_cast<size_t>(c)] = static_cast<float>(x);
            }
        }
        ok = sf_writef_float(file, block.data(), n) == n;
    }
    return sf_close(file) == 0 && ok;
}

bool ensureInput() {
    struct stat st;
    const std::string path = inputPath();
    const off_t expected = static_cast<off_t>(kRate) * kSeconds * kChannels * 2;
    if (stat(path.c_str(), &st) == 0 && st.st_size > expected) return true;
    const std::string temporary = path + ".partial";
    if (!writeInput(temporary)) return false;
    return std::rename(temporary.c_str(), path.c_str()) == 0;
}

// The floor: what a file-to-file float tool cannot avoid.
int roundTrip(const char* inPath, const char* outPath) {
    SF_INFO info = {};
    SNDFILE* in = sf_open(inPath, SFM_READ, &info);
    if (in == nullptr) return 3;
    SF_INFO outInfo = info;
    outInfo.frames = 0;
    SNDFILE* out = sf_open(outPath, SFM_WRITE, &outInfo);
    if (out == nullptr) return 4;
    std::vector<float> block(static_cast<size_t>(kRoundTripFrames) * static_cast<size_t>(info.channels));
    for (;;) {
        const sf_count_t n = sf_readf_float(in, block.data(), kRoundTripFrames);
        if (n <= 0) break;
        if (sf_writef_float(out, block.data(), n) != n) return 1;
    }
    sf_close(in);
    return sf_close(out) == 0 ? 0 : 1;
}

// Runs argv as a child with standard output on /dev/null; false when it
// fails. *cpuNs: its user + system time.
bool runChild(const std::vector<std::string>& args, double* cpuNs) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) dup2(null, STDOUT_FILENO);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    struct rusage usage;
    if (wait4(pid, &status, 0, &usage) != pid) return false;
    *cpuNs = (static_cast<double>(usage.ru_utime.tv_sec) + static_cast<double>(usage.ru_stime.tv_sec)) * 1e9 +
             (static_cast<double>(usage.ru_utime.tv_usec) + static_cast<double>(usage.ru_stime.tv_usec)) * 1e3;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string selfPath() {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return std::string();
    path[n] = '\0';
    return path;
}

void runChildren(benchmark::State& state, const std::vector<std::string>& args) {
    if (!ensureInput()) {
        state.SkipWithError("cannot write the input file into the build tree");
        return;
    }
    double total = 0.0;
    for (auto _ : state) {
        double cpu = 0.0;
        if (!runChild(args, &cpu)) {
            state.SkipWithError(("the child failed: " + args[0]).c_str());
            return;
        }
        total += cpu;
    }
    state.counters["child_cpu_ns"] = benchmark::Counter(total, benchmark::Counter::kAvgIterations);
}

void roundTripBench(benchmark::State& state) {
    runChildren(state, {selfPath(), "--roundtrip", inputPath(), benchDir() + "/fx-out-roundtrip.wav"});
}

void klorFxBench(benchmark::State& state) {
    runChildren(state, {KLOR_FX_PATH, "--plugin", KLOR_PLUGIN_PATH, inputPath(), benchDir() + "/fx-out-klor-fx.wav"});
}

}  // namespace

BENCHMARK(roundTripBench)->Name("fx/roundtrip/stereo16_120s")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(klorFxBench)->Name("fx/klor-fx/stereo16_120s")->Unit(benchmark::kMillisecond)->Iterations(1);

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--roundtrip") == 0) return roundTrip(argv[2], argv[3]);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
