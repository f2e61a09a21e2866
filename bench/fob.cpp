// Bulk FOB transfers against the plain memcpy / stdio they wrap.
#include "sphere/sphere.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr int block_bytes = 1 << 20;

void BM_memcpy(benchmark::State &state)
{
    std::vector<char> src(block_bytes, 'a'), dst(block_bytes);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), block_bytes);
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetBytesProcessed(state.iterations() * block_bytes);
}
BENCHMARK(BM_memcpy);

void BM_fob_fwrite_memory(benchmark::State &state)
{
    bool swap = state.range(0);
    std::vector<char> src(block_bytes, 'a');
    FOB *fob = fob_create(nullptr);
    if (swap)
        fob_write_byte_swap(fob);
    for (auto _ : state) {
        fob_rewind(fob);
        fob_fwrite(src.data(), 2, block_bytes / 2, fob);
        benchmark::DoNotOptimize(fob->buf);
    }
    fob_destroy(fob);
    state.SetBytesProcessed(state.iterations() * block_bytes);
}
BENCHMARK(BM_fob_fwrite_memory)->Arg(0)->Arg(1);

void BM_fob_fread_memory(benchmark::State &state)
{
    bool swap = state.range(0);
    std::vector<char> src(block_bytes, 'a'), dst(block_bytes);
    FOB *fob = fob_create(nullptr);
    fob_fwrite(src.data(), 1, block_bytes, fob);
    if (swap)
        fob_read_byte_swap(fob);
    for (auto _ : state) {
        fob_rewind(fob);
        fob_fread(dst.data(), 2, block_bytes / 2, fob);
        benchmark::DoNotOptimize(dst.data());
    }
    fob_destroy(fob);
    state.SetBytesProcessed(state.iterations() * block_bytes);
}
BENCHMARK(BM_fob_fread_memory)->Arg(0)->Arg(1);

void BM_stdio_fwrite(benchmark::State &state)
{
    std::vector<char> src(block_bytes, 'a');
    FILE *f = std::tmpfile();
    for (auto _ : state) {
        std::rewind(f);
        std::fwrite(src.data(), 2, block_bytes / 2, f);
    }
    std::fclose(f);
    state.SetBytesProcessed(state.iterations() * block_bytes);
}
BENCHMARK(BM_stdio_fwrite);

void BM_fob_fwrite_file(benchmark::State &state)
{
    bool swap = state.range(0);
    std::vector<char> src(block_bytes, 'a');
    FOB *fob = fob_create(std::tmpfile());
    if (swap)
        fob_write_byte_swap(fob);
    for (auto _ : state) {
        fob_rewind(fob);
        fob_fwrite(src.data(), 2, block_bytes / 2, fob);
    }
    fob_fclose(fob);
    state.SetBytesProcessed(state.iterations() * block_bytes);
}
BENCHMARK(BM_fob_fwrite_file)->Arg(0)->Arg(1);

void BM_stdio_fread(benchmark::State &state)
{
    std::vector<char> buf(block_bytes, 'a');
    FILE *f = std::tmpfile();
    std::fwrite(buf.data(), 1, block_bytes, f);
    for (auto _ : state) {
        std::rewind(f);
        benchmark::DoNotOptimize(std::fread(buf.data(), 2, block_bytes / 2, f));
    }
    std::fclose(f);
    state.SetBytesProcessed(state.iterations() * block_bytes);
}
BENCHMARK(BM_stdio_fread);

void BM_fob_fread_file(benchmark::State &state)
{
    bool swap = state.range(0);
    std::vector<char> buf(block_bytes, 'a');
    FOB *fob = fob_create(std::tmpfile());
    fob_fwrite(buf.data(), 1, block_bytes, fob);
    if (swap)
        fob_read_byte_swap(fob);
    for (auto _ : state) {
        fob_rewind(fob);
        benchmark::DoNotOptimize(fob_fread(buf.data(), 2, block_bytes / 2, fob));
    }
    fob_fclose(fob);
    state.SetBytesProcessed(state.iterations() * block_bytes);
}
BENCHMARK(BM_fob_fread_file)->Arg(0)->Arg(1);

} // namespace
