// Samples readers over a few million SHORT samples, against a plain fread of
// the same bytes (with a byte swap for the big-endian OBX file).
#include "kaveril/kaveril.h"

#include <benchmark/benchmark.h>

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

void BM_ReadObxSamples(benchmark::State &state)
{
    SampleFiles &f = files();
    std::vector<int16_t> buf(kSamples);
    for (auto _ : state) {
        std::rewind(f.obx);
        benchmark::DoNotOptimize(ReadObxSamples(buf.data(), kSamples, f.fields, f.obx, kaveril::OBX1));
    }
    state.SetItemsProcessed(state.iterations() * kSamples);
}

void BM_FreadSwap(benchmark::State &state)
{
    SampleFiles &f = files();
    std::vector<int16_t> buf(kSamples);
    for (auto _ : state) {
        std::rewind(f.obx);
        size_t n = std::fread(buf.data(), 2, kSamples, f.obx);
        for (size_t i = 0; i < n; i++)
            buf[i] = int16_t(__builtin_bswap16(uint16_t(buf[i])));
        benchmark::DoNotOptimize(buf.data());
    }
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

BENCHMARK(BM_ReadObxSamples)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FreadSwap)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadNativeSamples)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fread)->Unit(benchmark::kMillisecond);

} // namespace
