// The SPHERE read path: an uncompressed file read in the caller's own form
// against plain fread of the same bytes, and each conversion path.
#include "sphere/sphere.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Measures how fast sp_mc_read_data delivers samples from files in several codings and modes, next
// to fread on the same pcm file. The first call of files() writes them all, and they are removed
// when the static object is destroyed. read_through holds the common sequence of open, set mode,
// allocate, read to the end and free; its callers choose the file, the mode and the bytes to
// count.
constexpr int frames = 1 << 22; // 4M samples
constexpr int chunk = 1 << 16;

// One file per coding, written once into the temporary directory.
std::string make_file(const char *coding, int n_bytes, int channels)
{
    // The channel count keeps the two pcm files apart, and the process id separates runs that
    // overlap.
    std::string path = std::string("/tmp/bench_sphere_") + coding + std::to_string(channels) + "_" +
                       std::to_string(getpid()) + ".sph";
    char header[1024];
    // The header fills exactly the 1024 bytes that its second line declares, with spaces after the
    // text.
    std::memset(header, ' ', sizeof header);
    // Each -s is followed by the length of its string: ulaw becomes "-s4 ulaw", and a one-byte
    // sample format becomes "-s1 1".
    int len = std::snprintf(header, sizeof header,
                            "NIST_1A\n   1024\nsample_count -i %d\nchannel_count -i %d\n"
                            "sample_n_bytes -i %d\nsample_byte_format -s%d %s\nsample_coding -s%zu %s\n"
                            "sample_rate -i 16000\nend_head\n",
                            frames, channels, n_bytes, n_bytes == 2 ? 2 : 1,
                            n_bytes == 2 ? (get_natural_sbf(2) == SP_sbf_01 ? "01" : "10") : "1",
                            std::strlen(coding), coding);
    // Overwrites the terminating null that snprintf left, so the padding is all spaces.
    header[len] = ' ';
    FILE *f = std::fopen(path.c_str(), "wb");
    std::fwrite(header, 1, sizeof header, f);
    // The cast comes first so the product is computed as size_t; two-channel pcm needs 16,777,216
    // bytes.
    std::vector<unsigned char> data(static_cast<size_t>(frames) * n_bytes * channels);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<unsigned char>(i * 2654435761u >> 24);
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
    return path;
}

struct Files {
    std::string pcm = make_file("pcm", 2, 1);
    std::string pcm2ch = make_file("pcm", 2, 2);
    std::string ulaw = make_file("ulaw", 1, 1);
    std::string alaw = make_file("alaw", 1, 1);
    ~Files()
    {
        for (const std::string *p : {&pcm, &pcm2ch, &ulaw, &alaw})
            std::remove(p->c_str());
    }
};

Files &files()
{
    static Files f;
    return f;
}

void BM_fread(benchmark::State &state)
{
    const std::string &path = files().pcm;
    std::vector<char> buf(static_cast<size_t>(chunk) * 2);
    for (auto _ : state) {
        FILE *f = std::fopen(path.c_str(), "rb");
        // Skips the header, so only sample bytes are read, as in the SPHERE rows.
        std::fseek(f, 1024, SEEK_SET);
        while (std::fread(buf.data(), 2, chunk, f) > 0)
            benchmark::DoNotOptimize(buf.data());
        std::fclose(f);
    }
    state.SetBytesProcessed(state.iterations() * int64_t{frames} * 2);
}
BENCHMARK(BM_fread);

// bytes_out is what one pass delivers to the caller after conversion, which may differ from the
// bytes in the file.
void read_through(benchmark::State &state, const std::string &path, const char *mode,
                  int64_t bytes_out)
{
    for (auto _ : state) {
        SP_FILE *sp = sp_open(path.c_str(), "r");
        // The mode is set before sp_data_alloc, which receives only the handle and a count, so the
        // buffer can suit the converted form.
        if (!sp || sp_set_data_mode(sp, mode) != 0) {
            state.SkipWithError(get_return_status_message());
            free_sphere_t(sp);
            return;
        }
        void *buf = sp_data_alloc(sp, chunk);
        while (sp_mc_read_data(buf, chunk, sp) > 0)
            benchmark::DoNotOptimize(buf);
        sp_data_free(sp, buf);
        free_sphere_t(sp);
    }
    state.SetBytesProcessed(state.iterations() * bytes_out);
}

void BM_read_native(benchmark::State &state)
{
    read_through(state, files().pcm, "", int64_t{frames} * 2);
}
BENCHMARK(BM_read_native);

void BM_read_pcm2_swapped(benchmark::State &state)
{
    read_through(state, files().pcm, get_natural_sbf(2) == SP_sbf_01 ? "SBF-10" : "SBF-01",
                 int64_t{frames} * 2);
}
BENCHMARK(BM_read_pcm2_swapped);

void BM_read_ulaw_to_pcm2(benchmark::State &state)
{
    // Each one-byte code becomes a 16-bit sample, hence two bytes per frame.
    read_through(state, files().ulaw, "SE-PCM-2", int64_t{frames} * 2);
}
BENCHMARK(BM_read_ulaw_to_pcm2);

void BM_read_alaw_to_pcm2(benchmark::State &state)
{
    read_through(state, files().alaw, "SE-PCM-2", int64_t{frames} * 2);
}
BENCHMARK(BM_read_alaw_to_pcm2);

void BM_read_pcm2_to_ulaw(benchmark::State &state)
{
    // The reverse case: two bytes are read per frame but only one is delivered.
    read_through(state, files().pcm, "SE-ULAW", int64_t{frames});
}
BENCHMARK(BM_read_pcm2_to_ulaw);

void BM_read_channel_sum(benchmark::State &state)
{
    // The two channels are added into one, so a frame of four stored bytes yields two.
    read_through(state, files().pcm2ch, "CH-1+2", int64_t{frames} * 2);
}
BENCHMARK(BM_read_channel_sum);

void BM_read_array(benchmark::State &state)
{
    // Both channels are delivered, so a frame counts four bytes.
    read_through(state, files().pcm2ch, "DF-ARRAY", int64_t{frames} * 4);
}
BENCHMARK(BM_read_array);

} // namespace

namespace {
// The transfer alone: the file stays open and is rewound between passes.
void BM_read_native_rewound(benchmark::State &state)
{
    SP_FILE *sp = sp_open(files().pcm.c_str(), "r");
    void *buf = sp_data_alloc(sp, chunk);
    for (auto _ : state) {
        // Each pass ends at the end of the data, so the next one must go back before it can read
        // anything.
        sp_rewind(sp);
        while (sp_mc_read_data(buf, chunk, sp) > 0)
            benchmark::DoNotOptimize(buf);
    }
    sp_data_free(sp, buf);
    free_sphere_t(sp);
    state.SetBytesProcessed(state.iterations() * int64_t{frames} * 2);
}
BENCHMARK(BM_read_native_rewound);
} // namespace
