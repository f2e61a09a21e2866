// Samples readers over a few million SHORT samples, against a plain fread of
// the same bytes (with a byte swap for the big-endian OBX file, on this
// little-endian host).
#include "kaveril/kaveril.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr int32_t kSamples = 4 << 20;

struct SampleFiles {
    FieldList list = nullptr;
    FieldList fields = nullptr;
    FILE *obx = nullptr;
    FILE *native = nullptr;
    SampleFiles()
    {
        FieldSpec *s = NewFieldSpec(kaveril::SHORT, 0);
        s->name = StrDup("samples");
        AddField(&list, s);
        fields = FieldOrder(list);
        std::vector<int16_t> data(kSamples);
        for (int32_t i = 0; i < kSamples; i++)
            data[size_t(i)] = int16_t(i * 7919);
        obx = std::tmpfile();
        native = std::tmpfile();
        WriteObxSamples(data.data(), kSamples, fields, obx, kaveril::OBX1);
        WriteNativeSamples(data.data(), kSamples, fields, native);
        std::fflush(obx);
        std::fflush(native);
    }
};

SampleFiles &files()
{
    static SampleFiles f;
    return f;
}

// One pass of fread + byte swap over the same big-endian bytes: the floor a
// byte-swapped sample read is compared with.
size_t fread_swap(int16_t *buf, FILE *f)
{
    std::rewind(f);
    size_t n = std::fread(buf, 2, kSamples, f);
    for (size_t i = 0; i < n; i++) {
        const uint16_t v = uint16_t(buf[i]);
        buf[i] = int16_t(uint16_t(v << 8 | v >> 8));
    }
    benchmark::DoNotOptimize(buf);
    benchmark::ClobberMemory();
    return n;
}

// Byte-swapped OBX SHORT samples; the baseline is timed in the same loop on
// the same file, and "vs_fread_swap" is the ratio of the two times.
void BM_ReadObxSamples(benchmark::State &state)
{
    using Clock = std::chrono::steady_clock;
    SampleFiles &f = files();
    std::vector<int16_t> buf(kSamples);
    double obx = 0, base = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        std::rewind(f.obx);
        benchmark::DoNotOptimize(ReadObxSamples(buf.data(), kSamples, f.fields, f.obx, kaveril::OBX1));
        benchmark::ClobberMemory();
        auto t1 = Clock::now();
        benchmark::DoNotOptimize(fread_swap(buf.data(), f.obx));
        auto t2 = Clock::now();
        const double d = std::chrono::duration<double>(t1 - t0).count();
        obx += d;
        base += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(d);
    }
    state.SetItemsProcessed(state.iterations() * kSamples);
    state.counters["vs_fread_swap"] = base > 0 ? obx / base : 0;
}

void BM_FreadSwap(benchmark::State &state)
{
    SampleFiles &f = files();
    std::vector<int16_t> buf(kSamples);
    for (auto _ : state)
        benchmark::DoNotOptimize(fread_swap(buf.data(), f.obx));
    state.SetItemsProcessed(state.iterations() * kSamples);
}

void BM_ReadNativeSamples(benchmark::State &state)
{
    SampleFiles &f = files();
    std::vector<int16_t> buf(kSamples);
    for (auto _ : state) {
        std::rewind(f.native);
        benchmark::DoNotOptimize(ReadNativeSamples(buf.data(), kSamples, f.fields, f.native));
    }
    state.SetItemsProcessed(state.iterations() * kSamples);
}

void BM_Fread(benchmark::State &state)
{
    SampleFiles &f = files();
    std::vector<int16_t> buf(kSamples);
    for (auto _ : state) {
        std::rewind(f.native);
        benchmark::DoNotOptimize(std::fread(buf.data(), 2, kSamples, f.native));
    }
    state.SetItemsProcessed(state.iterations() * kSamples);
}

BENCHMARK(BM_ReadObxSamples)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FreadSwap)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadNativeSamples)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fread)->Unit(benchmark::kMillisecond);

} // namespace
