// Inner loops of every sample read and write: value I/O in both byte orders
// from a memory-backed stream, mu-law coding and short/double conversion.
// Each benchmark reports vs_memcpy: its time over that of a plain memcpy of
// the same number of bytes, the physical limit.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include "zuna/codings.h"
#include "zuna/convert.h"
#include "zuna/miio.h"

namespace {

// Gives 4,000,000 bytes of 16-bit values or 16,000,000 bytes of doubles, the two sizes the memcpy
// reference is measured at.
constexpr int kCount = 2'000'000;

using Clock = std::chrono::steady_clock;

// Mean nanoseconds for one memcpy of `bytes` bytes, over about 0.2 s.
double memcpy_ns(size_t bytes)
{
    // Keyed by byte count, so benchmarks of equal size, and repeated calls of one benchmark by the
    // framework, share a single measurement.
    static std::map<size_t, double> cache;
    auto it = cache.find(bytes);
    if (it != cache.end())
        return it->second;
    std::vector<unsigned char> a(bytes, 1), b(bytes);
    // An untimed copy first, so that the measured ones start with warm memory.
    std::memcpy(b.data(), a.data(), bytes);
    int runs = 0;
    const auto t0 = Clock::now();
    double total;
    // The body runs at least once, so runs is never zero in the division. The limit of 2e8
    // nanoseconds is 0.2 s.
    do {
        std::memcpy(b.data(), a.data(), bytes);
        benchmark::DoNotOptimize(b.data());
        benchmark::ClobberMemory();
        ++runs;
        // This is the elapsed time since t0, overwritten on each pass and not summed.
        total = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    } while (total < 2e8);
    return cache[bytes] = total / runs;
}

// Runs body once per iteration and reports throughput and the memcpy ratio.
template <class F> void timed(benchmark::State &state, size_t bytes, F &&body)
{
    // Measured before the loop starts, so it does not count towards the benchmark's own time.
    const double ref = memcpy_ns(bytes);
    double total = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        body();
        total += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    // Mean time per iteration over the memcpy time. If 3 iterations take 6 ms in total and one
    // memcpy takes 1 ms, the result is 2.
    state.counters["vs_memcpy"] = total / static_cast<double>(state.iterations()) / ref;
}

void BM_memcpy(benchmark::State &state)
{
    const size_t bytes = static_cast<size_t>(state.range(0));
    std::vector<unsigned char> a(bytes, 1), b(bytes);
    timed(state, bytes, [&] {
        std::memcpy(b.data(), a.data(), bytes);
        benchmark::DoNotOptimize(b.data());
    });
}
// The same sizes as the short and double benchmarks, so their results can be set beside these;
// vs_memcpy should come out near 1.
BENCHMARK(BM_memcpy)->Arg(kCount * 2)->Arg(kCount * 8);

// The stream's own cost: the same bytes read from the memory-backed stream
// without any reordering.
void BM_fread(benchmark::State &state)
{
    const size_t bytes = static_cast<size_t>(state.range(0));
    std::vector<unsigned char> file(bytes, 1), out(bytes);
    FILE *fp = fmemopen(file.data(), file.size(), "r");
    timed(state, bytes, [&] {
        // The stream is opened once and reused, so each pass has to return to the start; the small
        // cost of doing so is timed.
        std::rewind(fp);
        if (std::fread(out.data(), 1, bytes, fp) != bytes)
            state.SkipWithError("short read");
        benchmark::DoNotOptimize(out.data());
    });
    std::fclose(fp);
}
BENCHMARK(BM_fread)->Arg(kCount * 2)->Arg(kCount * 8);

// The file image of kCount values of T in the order machine code mc reads.
template <class T> std::vector<unsigned char> image(int mc)
{
    std::vector<T> v(kCount);
    // Values run from -15000 to 15010, which fits 16 bits, so the same sequence serves both types.
    for (int i = 0; i < kCount; ++i)
        v[i] = static_cast<T>(i % 30011 - 15000);
    // The spare byte leaves room for the null that fmemopen can write after the data on a flush or
    // close. It is dropped again by pop_back.
    std::vector<unsigned char> be(sizeof(T) * kCount + 1);
    FILE *fp = fmemopen(be.data(), be.size(), "w");
    if constexpr (sizeof(T) == 2)
        miio_put_short(reinterpret_cast<const int16_t *>(v.data()), kCount, 1, fp);
    else
        miio_put_double(reinterpret_cast<const double *>(v.data()), kCount, 1, fp);
    // Closing flushes the stream, so be is complete only after this point.
    std::fclose(fp);
    be.pop_back();
    // miio_put_* produced big-endian bytes. For a machine code of the other order each item is
    // reversed on its own: -15000 is stored as C5 68 and becomes 68 C5.
    if (!obx_default(mc))
        for (size_t i = 0; i < be.size(); i += sizeof(T))
            std::reverse(be.begin() + i, be.begin() + i + sizeof(T));
    return be;
}

// Reads kCount values for the machine code given as the argument. The file image is prepared
// beforehand, so the timed part is the rewind and the read.
template <class T> void get_values(benchmark::State &state)
{
    // Machine 4 writes big-endian: byte-swapped on this little-endian host;
    // machine 24 writes the host's own order.
    const int mc = static_cast<int>(state.range(0));
    state.SetLabel(obx_default(mc) ? "byte-swapped" : "native order");
    std::vector<unsigned char> file = image<T>(mc);
    std::vector<T> out(kCount);
    FILE *fp = fmemopen(file.data(), file.size(), "r");
    timed(state, file.size(), [&] {
        std::rewind(fp);
        int got;
        if constexpr (sizeof(T) == 2)
            got = miio_get_short(out.data(), kCount, 0, mc, fp);
        else
            got = miio_get_double(out.data(), kCount, 0, mc, fp);
        // The return value is compared as a number of values, not bytes, and a short count marks
        // the benchmark as failed.
        if (got != kCount)
            state.SkipWithError("short read");
        benchmark::DoNotOptimize(out.data());
    });
    std::fclose(fp);
}
BENCHMARK(get_values<int16_t>)->Name("BM_get_short")->ArgName("machine")->Arg(4)->Arg(24);
BENCHMARK(get_values<double>)->Name("BM_get_double")->ArgName("machine")->Arg(4)->Arg(24);

// Writes the values over the same memory stream on every pass. There is no machine argument, as
// the put functions take none.
template <class T> void put_values(benchmark::State &state)
{
    std::vector<T> in(kCount);
    for (int i = 0; i < kCount; ++i)
        in[i] = static_cast<T>(i % 30011 - 15000);
    // One byte more than the data, as in image(), for the terminating null.
    std::vector<unsigned char> file(sizeof(T) * kCount + 1);
    FILE *fp = fmemopen(file.data(), file.size(), "w");
    timed(state, sizeof(T) * kCount, [&] {
        std::rewind(fp);
        int put;
        if constexpr (sizeof(T) == 2)
            put = miio_put_short(in.data(), kCount, 0, fp);
        else
            put = miio_put_double(in.data(), kCount, 0, fp);
        // Without the flush, part of the output could still sit in the stdio buffer when the clock
        // stops.
        std::fflush(fp);
        if (put != kCount)
            state.SkipWithError("short write");
    });
    std::fclose(fp);
}
BENCHMARK(put_values<int16_t>)->Name("BM_put_short");
BENCHMARK(put_values<double>)->Name("BM_put_double");

void BM_linear_to_mu(benchmark::State &state)
{
    std::vector<int16_t> in(kCount);
    // The cast wraps to 16 bits. As 37 is odd, every run of 65,536 consecutive indices visits each
    // 16-bit value once, so the coder sees its full input range.
    for (int i = 0; i < kCount; ++i)
        in[i] = static_cast<int16_t>(i * 37);
    std::vector<uint8_t> out(kCount);
    // Throughput is counted on the 16-bit side, 4,000,000 bytes, and the memcpy reference uses
    // that size too, although the mu-law output is half as large.
    timed(state, in.size() * 2, [&] {
        linear_to_mu(in.data(), out.data(), kCount);
        benchmark::DoNotOptimize(out.data());
    });
}
BENCHMARK(BM_linear_to_mu);

void BM_mu_to_linear(benchmark::State &state)
{
    std::vector<uint8_t> in(kCount);
    // Wraps to 8 bits, so each run of 256 entries contains every possible code once.
    for (int i = 0; i < kCount; ++i)
        in[i] = static_cast<uint8_t>(i * 37);
    std::vector<int16_t> out(kCount);
    timed(state, out.size() * 2, [&] {
        mu_to_linear(in.data(), out.data(), kCount);
        benchmark::DoNotOptimize(out.data());
    });
}
BENCHMARK(BM_mu_to_linear);

void BM_short_to_double(benchmark::State &state)
{
    std::vector<int16_t> in(kCount);
    for (int i = 0; i < kCount; ++i)
        in[i] = static_cast<int16_t>(i * 37);
    std::vector<double> out(kCount);
    // Counted on the wider, double side: 16,000,000 bytes. BM_double_to_short does the same, so
    // the two directions share one reference.
    timed(state, out.size() * 8, [&] {
        type_convert(kCount, in.data(), SHORT, out.data(), DOUBLE, nullptr);
        benchmark::DoNotOptimize(out.data());
    });
}
BENCHMARK(BM_short_to_double);

void BM_double_to_short(benchmark::State &state)
{
    std::vector<double> in(kCount);
    // Inputs span -38800 to about 38799, while 16 bits hold -32768 to 32767, so about 12,400 of
    // every 80,000 values exercise the out-of-range path.
    for (int i = 0; i < kCount; ++i)
        in[i] = (i % 80000 - 40000) * 0.97;  // some beyond the range: clipped
    std::vector<int16_t> out(kCount);
    timed(state, in.size() * 8, [&] {
        type_convert(kCount, in.data(), DOUBLE, out.data(), SHORT, nullptr);
        benchmark::DoNotOptimize(out.data());
    });
}
BENCHMARK(BM_double_to_short);

} // namespace
