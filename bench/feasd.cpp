// A 60-second, 16 kHz, 2-channel FEA_SD file read in half-second blocks:
// with get_feasd_recs beside fread plus a byte swap, and with read_any_file
// (the player's hot path) beside a plain fread of the same file. Reports
// seconds of audio per second of time, and the ratios to the baselines.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "zuna/feasd.h"
#include "zuna/header.h"
#include "zuna/header_io.h"
#include "zuna/types.h"

namespace {

constexpr int kRate = 16000, kChannels = 2, kSeconds = 60;
constexpr int kFrames = kRate * kSeconds;
constexpr int kBlock = kRate / 2;

struct BenchFile {
    std::string path;
    long data_offset = 0;
    header *hd = nullptr;

    explicit BenchFile(int type)
    {
        const char *dir = std::getenv("TMPDIR");
        path = std::string(dir && *dir ? dir : "/tmp") + "/bench_feasd_XXXXXX";
        const int fd = mkstemp(path.data());
        FILE *f = fdopen(fd, "w+b");
        header *h = new_header(FT_FEA);
        double start = 0.0;
        init_feasd_hd(h, type, kChannels, &start, 0, kRate);
        write_header(h, f);
        std::vector<int16_t> s(static_cast<size_t>(kBlock) * kChannels);
        feasd block{SHORT, kBlock, kChannels, s.data(), nullptr};
        for (int b = 0; b < kFrames / kBlock; ++b) {
            for (size_t i = 0; i < s.size(); ++i)
                s[i] = static_cast<int16_t>((b * 7919 + i * 31) % 60000 - 30000);
            put_feasd_recs(&block, 0, kBlock, h, f);
        }
        std::fclose(f);
        free_header(h);

        FILE *in = std::fopen(path.c_str(), "rb");
        hd = read_header(in);
        data_offset = std::ftell(in);
        std::fclose(in);
    }
    ~BenchFile()
    {
        free_header(hd);
        std::remove(path.c_str());
    }
};

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Times reader and baseline over the file's data in the same iteration,
// each a function of the open stream returning the frames it read.
template <class Reader, class Baseline>
void compare(benchmark::State &state, const BenchFile &file, Reader reader, Baseline baseline,
             const char *ratio_name)
{
    double t_reader = 0, t_baseline = 0;
    for (auto _ : state) {
        FILE *in = std::fopen(file.path.c_str(), "rb");
        std::fseek(in, file.data_offset, SEEK_SET);
        auto t0 = Clock::now();
        const long frames = reader(in);
        const double t = seconds_since(t0);

        std::fseek(in, file.data_offset, SEEK_SET);
        t0 = Clock::now();
        const long raw_frames = baseline(in);
        t_baseline += seconds_since(t0);
        std::fclose(in);

        if (frames != kFrames || raw_frames != kFrames) {
            state.SkipWithError("short read");
            break;
        }
        t_reader += t;
        state.SetIterationTime(t);
    }
    const double audio = static_cast<double>(kSeconds) * static_cast<double>(state.iterations());
    state.counters["audio_s_per_s"] = audio / t_reader;
    state.counters["baseline_audio_s_per_s"] = audio / t_baseline;
    state.counters[ratio_name] = t_reader / t_baseline;
}

// Built for AVX2 as well where the processor has it, as the library's
// swaps are, so that the baseline is as quick as a careful program's.
template <class U> __attribute__((target_clones("avx2", "default"))) void swap_in_place(void *p, size_t n)
{
    auto *b = static_cast<unsigned char *>(p);
    for (size_t i = 0; i < n; ++i) {
        U v;
        std::memcpy(&v, b + i * sizeof v, sizeof v);
        if constexpr (sizeof(U) == 2)
            v = __builtin_bswap16(v);
        else
            v = __builtin_bswap32(v);
        std::memcpy(b + i * sizeof v, &v, sizeof v);
    }
}

// read_any_file into 16-bit samples, beside a plain fread of the same file.
void read_file(benchmark::State &state, int type)
{
    BenchFile file(type);
    if (!file.hd) {
        state.SkipWithError("header not read back");
        return;
    }
    std::vector<int16_t> buf(static_cast<size_t>(kBlock) * kChannels);
    const size_t file_frame_bytes = static_cast<size_t>(typesiz(type)) * kChannels;
    std::vector<char> raw(file_frame_bytes * kBlock);
    auto reader = [&](FILE *in) {
        long frames = 0;
        for (int n; (n = read_any_file(buf.data(), 2 * kChannels, kBlock, in, file.hd, -1)) > 0;)
            frames += n;
        benchmark::DoNotOptimize(buf.data());
        return frames;
    };
    auto baseline = [&](FILE *in) {
        long frames = 0;
        for (size_t n; (n = std::fread(raw.data(), file_frame_bytes, kBlock, in)) > 0;)
            frames += static_cast<long>(n);
        benchmark::DoNotOptimize(raw.data());
        return frames;
    };
    compare(state, file, reader, baseline, "times_fread");
}

// get_feasd_recs into a block of the file's own type, beside one fread of
// the same bytes per block with every value byte-swapped into place (the
// file is big-endian, so on this little-endian host each value is swapped).
void feasd_recs(benchmark::State &state, int type)
{
    BenchFile file(type);
    if (!file.hd) {
        state.SkipWithError("header not read back");
        return;
    }
    const size_t value = static_cast<size_t>(typesiz(type));
    std::vector<char> block_data(value * kBlock * kChannels), raw(block_data.size());
    feasd block{static_cast<int16_t>(type), kBlock, kChannels, block_data.data(), nullptr};
    auto reader = [&](FILE *in) {
        long frames = 0;
        for (int32_t n; (n = get_feasd_recs(&block, 0, kBlock, file.hd, in)) > 0;)
            frames += n;
        benchmark::DoNotOptimize(block_data.data());
        return frames;
    };
    auto baseline = [&](FILE *in) {
        long frames = 0;
        for (size_t n; (n = std::fread(raw.data(), value * kChannels, kBlock, in)) > 0;) {
            if (value == 2)
                swap_in_place<uint16_t>(raw.data(), n * kChannels);
            else
                swap_in_place<uint32_t>(raw.data(), n * kChannels);
            benchmark::DoNotOptimize(raw.data());
            frames += static_cast<long>(n);
        }
        return frames;
    };
    compare(state, file, reader, baseline, "times_fread_swap");
}

void BM_get_feasd_recs_SHORT(benchmark::State &state) { feasd_recs(state, SHORT); }
void BM_get_feasd_recs_FLOAT(benchmark::State &state) { feasd_recs(state, FLOAT); }

BENCHMARK(BM_get_feasd_recs_SHORT)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_get_feasd_recs_FLOAT)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_read_any_file_SHORT(benchmark::State &state) { read_file(state, SHORT); }
void BM_read_any_file_FLOAT(benchmark::State &state) { read_file(state, FLOAT); }

BENCHMARK(BM_read_any_file_SHORT)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_read_any_file_FLOAT)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
