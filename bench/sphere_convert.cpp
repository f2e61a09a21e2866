// convert_file on a 100 MB pcm2 file (unchanged form, and with the byte
// order swapped) against a plain copy of the same file.
#include "sphere/sphere.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Sets convert_file beside an fread and fwrite copy of one large source file. The first call of
// files() writes that source through the sp_ calls, ahead of the timed loop; later benchmarks
// reuse it and overwrite the same output path. The files and their directory go away when the
// static object is destroyed at exit.
constexpr int32_t samples = 50 * 1000 * 1000; // 100 MB of 16-bit samples
constexpr int chunk = 1 << 20;

struct Files {
    Files()
    {
        // mkdtemp replaces the X characters in place, so this must be a writable array.
        char tmpl[] = "/tmp/sphere_convert_XXXXXX";
        if (!mkdtemp(tmpl))
            std::abort();
        dir = tmpl;
        in = dir + "/in.sph";
        out = dir + "/out.sph";
        SP_FILE *sp = sp_open(in.c_str(), "w");
        int32_t one = 1, two = 2, rate = 16000;
        // Results below 100 count as success here. The fields are set before any samples are
        // written.
        if (!sp || sp_h_set_field(sp, "sample_n_bytes", T_INTEGER, &two) >= 100 ||
            sp_h_set_field(sp, "channel_count", T_INTEGER, &one) >= 100 ||
            sp_h_set_field(sp, "sample_rate", T_INTEGER, &rate) >= 100 ||
            sp_h_set_field(sp, "sample_coding", T_STRING, "pcm") >= 100 ||
            sp_h_set_field(sp, "sample_byte_format", T_STRING, get_natural_byte_order(2)) >= 100)
            std::abort();
        std::vector<short> block(chunk);
        for (int32_t done = 0; done < samples; done += chunk) {
            for (int i = 0; i < chunk; i++)
                block[i] = static_cast<short>((done + i) * 2654435761u >> 16);
            // The last chunk is partial: 47 full chunks leave 716,928 samples to write.
            const int n = std::min(chunk, samples - done);
            if (sp_mc_write_data(block.data(), n, sp) != n)
                std::abort();
        }
        if (sp_close(sp) != 0)
            std::abort();
    }
    ~Files()
    {
        // Both files go first, because rmdir removes only an empty directory.
        std::remove(in.c_str());
        std::remove(out.c_str());
        ::rmdir(dir.c_str());
    }
    std::string dir, in, out;
};

Files &files()
{
    static Files f;
    return f;
}

void BM_plain_copy(benchmark::State &state)
{
    Files &f = files();
    std::vector<char> buf(1 << 16);
    for (auto _ : state) {
        FILE *in = std::fopen(f.in.c_str(), "rb");
        FILE *out = std::fopen(f.out.c_str(), "wb");
        size_t n;
        while ((n = std::fread(buf.data(), 1, buf.size(), in)) > 0)
            std::fwrite(buf.data(), 1, n, out);
        std::fclose(in);
        std::fclose(out);
    }
    state.SetBytesProcessed(state.iterations() * int64_t{samples} * 2);
}
BENCHMARK(BM_plain_copy)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_convert_file(benchmark::State &state, const char *mode)
{
    Files &f = files();
    for (auto _ : state) {
        if (convert_file(f.in.c_str(), f.out.c_str(), mode, "bench") != 0)
            state.SkipWithError("convert_file failed");
    }
    state.SetBytesProcessed(state.iterations() * int64_t{samples} * 2);
}
BENCHMARK_CAPTURE(BM_convert_file, same_form, "")->Unit(benchmark::kMillisecond)->Iterations(3);
// Picks the byte order the source does not have, since the file was written in the host's own.
BENCHMARK_CAPTURE(BM_convert_file, byte_swap, get_natural_sbf(2) == SP_sbf_01 ? "SBF-10" : "SBF-01")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

} // namespace
