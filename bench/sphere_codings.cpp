// Block coding converters and checksums over 16M values against memcpy.
#include "sphere/sphere.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

// Measures the sample converters and checksums on arrays of 2^24 values, with a memcpy of the
// 16-bit array as the yardstick. The inputs are fixed patterns built before the timed loops. The
// two templates take the converter as a template argument, so one loop serves each direction, and
// their rows count the 16-bit side to stay comparable with memcpy.
constexpr int count = 1 << 24;

std::vector<unsigned char> bytes()
{
    std::vector<unsigned char> v(count);
    for (int i = 0; i < count; i++)
        v[i] = static_cast<unsigned char>(i * 131 + 7);
    return v;
}

std::vector<short> shorts()
{
    std::vector<short> v(count);
    // The product is unsigned and wraps modulo 2^32, and its upper 16 bits become the sample: i =
    // 1 gives 0x9E37, or -25033.
    for (int i = 0; i < count; i++)
        v[i] = static_cast<short>(i * 2654435761u >> 16);
    return v;
}

void BM_memcpy_16bit(benchmark::State &state)
{
    auto src = shorts();
    std::vector<short> dst(count);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), count * sizeof(short));
        benchmark::DoNotOptimize(dst.data());
    }
    // iterations() is 64 bits wide and comes first, so the whole product is computed in 64 bits.
    state.SetBytesProcessed(state.iterations() * count * 2);
}
BENCHMARK(BM_memcpy_16bit);

// Decoders: bytes counted on the 16-bit output side.
template <void (*Fn)(const unsigned char *, short *, SP_sample_byte_fmt, int)>
void BM_decode(benchmark::State &state)
{
    auto src = bytes();
    std::vector<short> dst(count);
    // Arg 0 asks for output in the host's byte order, Arg 1 for the opposite one.
    auto sbf = state.range(0) ? (get_natural_sbf(2) == SP_sbf_01 ? SP_sbf_10 : SP_sbf_01)
                              : get_natural_sbf(2);
    for (auto _ : state) {
        Fn(src.data(), dst.data(), sbf, count);
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetBytesProcessed(state.iterations() * count * 2);
}
BENCHMARK(BM_decode<ulaw2pcm2>)->Arg(0)->Arg(1);
BENCHMARK(BM_decode<alaw2pcm2>)->Arg(0);
BENCHMARK(BM_decode<pculaw2pcm2>)->Arg(0);

// Encoders: bytes counted on the 16-bit input side.
template <void (*Fn)(const short *, SP_sample_byte_fmt, unsigned char *, int)>
void BM_encode(benchmark::State &state)
{
    auto src = shorts();
    std::vector<unsigned char> dst(count);
    for (auto _ : state) {
        Fn(src.data(), get_natural_sbf(2), dst.data(), count);
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetBytesProcessed(state.iterations() * count * 2);
}
BENCHMARK(BM_encode<pcm22ulaw>);
BENCHMARK(BM_encode<pcm22alaw>);
BENCHMARK(BM_encode<pcm22pculaw>);

void BM_short_checksum(benchmark::State &state)
{
    auto src = shorts();
    for (auto _ : state)
        benchmark::DoNotOptimize(sp_compute_short_checksum(src.data(), count, state.range(0)));
    state.SetBytesProcessed(state.iterations() * count * 2);
}
BENCHMARK(BM_short_checksum)->Arg(0)->Arg(1);

void BM_char_checksum(benchmark::State &state)
{
    auto src = bytes();
    for (auto _ : state)
        benchmark::DoNotOptimize(
            sp_compute_char_checksum(reinterpret_cast<const char *>(src.data()), count));
    // One byte per value here, so there is no factor of 2.
    state.SetBytesProcessed(state.iterations() * count);
}
BENCHMARK(BM_char_checksum);

} // namespace
