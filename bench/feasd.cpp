// The player's hot path: a 60-second, 16 kHz, 2-channel FEA_SD file read
// with read_any_file in half-second blocks, beside a plain fread of the
// same file. Reports seconds of audio per second of time for both, and how
// many times slower read_any_file is than fread.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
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

void read_file(benchmark::State &state, int type)
{
    BenchFile file(type);
    if (!file.hd) {
        state.SkipWithError("header not read back");
        return;
    }
    std::vector<int16_t> buf(static_cast<size_t>(kBlock) * kChannels);
    const int frame_bytes = 2 * kChannels;
    const size_t file_frame_bytes = static_cast<size_t>(typesiz(type)) * kChannels;
    std::vector<char> raw(file_frame_bytes * kBlock);
    double t_reader = 0, t_fread = 0;
    for (auto _ : state) {
        FILE *in = std::fopen(file.path.c_str(), "rb");
        std::fseek(in, file.data_offset, SEEK_SET);
        auto t0 = Clock::now();
        long frames = 0;
        for (int n; (n = read_any_file(buf.data(), frame_bytes, kBlock, in, file.hd, -1)) > 0;)
            frames += n;
        const double t = seconds_since(t0);
        benchmark::DoNotOptimize(buf.data());

        std::fseek(in, file.data_offset, SEEK_SET);
        t0 = Clock::now();
        long raw_frames = 0;
        for (size_t n; (n = std::fread(raw.data(), file_frame_bytes, kBlock, in)) > 0;)
            raw_frames += static_cast<long>(n);
        t_fread += seconds_since(t0);
        benchmark::DoNotOptimize(raw.data());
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
    state.counters["fread_audio_s_per_s"] = audio / t_fread;
    state.counters["times_fread"] = t_reader / t_fread;
}

void BM_read_any_file_SHORT(benchmark::State &state) { read_file(state, SHORT); }
void BM_read_any_file_FLOAT(benchmark::State &state) { read_file(state, FLOAT); }

BENCHMARK(BM_read_any_file_SHORT)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_read_any_file_FLOAT)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
