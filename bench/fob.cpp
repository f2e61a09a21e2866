// Bulk FOB transfers against the plain memcpy / stdio they wrap; the file
// transfers measure their stdio baseline (with the same swap) in the same run.
#include "sphere/sphere.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// 1,048,576 bytes. The size is even, so it divides exactly into the 524,288 two-byte items used
// below.
constexpr int block_bytes = 1 << 20;

// The lower reference for the memory transfers: one copy of the same block with no FOB involved.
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

// Writes the block to a FOB created without a file. Argument 1 turns on byte swapping before the
// loop, so only the transfer itself is repeated.
void BM_fob_fwrite_memory(benchmark::State &state)
{
    bool swap = state.range(0);
    std::vector<char> src(block_bytes, 'a');
    FOB *fob = fob_create(nullptr);
    if (swap)
        fob_write_byte_swap(fob);
    for (auto _ : state) {
        // Without the rewind each iteration would append another block instead of overwriting the
        // same one.
        fob_rewind(fob);
        // The item size of 2 matters here, because swapping exchanges the bytes within an item.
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
    // Fills the FOB once, before read swapping is set, so the loop measures reads alone.
    fob_fwrite(src.data(), 1, block_bytes, fob);
    if (swap)
        fob_read_byte_swap(fob);
    for (auto _ : state) {
        // The previous pass left the position at the end of the data, so it must go back before
        // the next read.
        fob_rewind(fob);
        fob_fread(dst.data(), 2, block_bytes / 2, fob);
        benchmark::DoNotOptimize(dst.data());
    }
    fob_destroy(fob);
    state.SetBytesProcessed(state.iterations() * block_bytes);
}
BENCHMARK(BM_fob_fread_memory)->Arg(0)->Arg(1);

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The byte swap of 16-bit items that a swapping FOB applies.
void swap_pairs(char *to, const char *from, size_t n)
{
    // Stops before an unpaired last byte. The two buffers must not overlap: bytes 1, 2 become 2, 1
    // in a separate buffer, but in place the first store would destroy the 1 and give 2, 2.
    for (size_t i = 0; i + 1 < n; i += 2) {
        to[i] = from[i + 1];
        to[i + 1] = from[i];
    }
}

// FOB transfers to and from a file, each beside stdio doing the same work on
// the same file in the same run: a plain transfer, or for a byte-swapped FOB
// the transfer and one pass of the same swap. times_stdio is the ratio.
void BM_fob_fwrite_file(benchmark::State &state)
{
    const bool swap = state.range(0) != 0;
    std::vector<char> src(block_bytes, 'a'), swapped(block_bytes);
    // A varying pattern whose adjacent bytes differ, so swapping really changes the data.
    for (int i = 0; i < block_bytes; ++i)
        src[static_cast<size_t>(i)] = static_cast<char>(i * 7);
    // The FOB and the stdio baseline get separate temporary files, so neither disturbs the other's
    // position or buffer.
    FOB *fob = fob_create(std::tmpfile());
    FILE *f = std::tmpfile();
    if (swap)
        fob_write_byte_swap(fob);
    double t_fob = 0, t_stdio = 0;
    for (auto _ : state) {
        fob_rewind(fob);
        auto t0 = Clock::now();
        fob_fwrite(src.data(), 2, block_bytes / 2, fob);
        // Flushing inside the timed span charges the buffered bytes to this iteration. The
        // baseline does the same, so the ratio compares equal work.
        fob_fflush(fob);
        const double t = seconds_since(t0);

        std::rewind(f);
        t0 = Clock::now();
        const char *out = src.data();
        // The baseline's swap is timed because the swapping FOB does its own inside fob_fwrite. In
        // native order the source is written directly, with no extra pass.
        if (swap) {
            swap_pairs(swapped.data(), src.data(), src.size());
            out = swapped.data();
        }
        std::fwrite(out, 2, block_bytes / 2, f);
        std::fflush(f);
        t_stdio += seconds_since(t0);
        t_fob += t;
        // With UseManualTime the framework sees only the FOB's share; the stdio time enters
        // through times_stdio.
        state.SetIterationTime(t);
    }
    fob_fclose(fob);
    std::fclose(f);
    state.SetLabel(swap ? "byte-swapped" : "native order");
    state.counters["times_stdio"] = t_fob / t_stdio;
    state.SetBytesProcessed(state.iterations() * block_bytes);
}
BENCHMARK(BM_fob_fwrite_file)->ArgName("byte_swapped")->Arg(0)->Arg(1)->UseManualTime();

void BM_fob_fread_file(benchmark::State &state)
{
    const bool swap = state.range(0) != 0;
    std::vector<char> buf(block_bytes), raw(block_bytes);
    for (int i = 0; i < block_bytes; ++i)
        buf[static_cast<size_t>(i)] = static_cast<char>(i * 7);
    FILE *f = std::tmpfile();
    std::fwrite(buf.data(), 1, block_bytes, f);
    FOB *fob = fob_create(std::tmpfile());
    // Written as single bytes before read swapping is enabled, so both files hold the same bytes
    // in the same order.
    fob_fwrite(buf.data(), 1, block_bytes, fob);
    // Pushes the setup writes out before the loop, so they are not paid for by the first timed
    // read.
    fob_fflush(fob);
    if (swap)
        fob_read_byte_swap(fob);
    double t_fob = 0, t_stdio = 0;
    for (auto _ : state) {
        fob_rewind(fob);
        auto t0 = Clock::now();
        benchmark::DoNotOptimize(fob_fread(buf.data(), 2, block_bytes / 2, fob));
        const double t = seconds_since(t0);

        std::rewind(f);
        t0 = Clock::now();
        // The swapped baseline reads into raw and swaps into buf, as swap_pairs needs two distinct
        // buffers; the native one reads straight into buf.
        if (swap) {
            benchmark::DoNotOptimize(std::fread(raw.data(), 2, block_bytes / 2, f));
            swap_pairs(buf.data(), raw.data(), raw.size());
        } else {
            benchmark::DoNotOptimize(std::fread(buf.data(), 2, block_bytes / 2, f));
        }
        benchmark::DoNotOptimize(buf.data());
        t_stdio += seconds_since(t0);
        t_fob += t;
        state.SetIterationTime(t);
    }
    fob_fclose(fob);
    std::fclose(f);
    state.SetLabel(swap ? "byte-swapped" : "native order");
    // Total FOB time over total stdio time for the same transfers, so a value above 1 is the
    // overhead of going through the FOB.
    state.counters["times_stdio"] = t_fob / t_stdio;
    state.SetBytesProcessed(state.iterations() * block_bytes);
}
BENCHMARK(BM_fob_fread_file)->ArgName("byte_swapped")->Arg(0)->Arg(1)->UseManualTime();

} // namespace
