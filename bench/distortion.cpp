// modbarkdiff and barkdiff on 100,000 frame pairs of 257 bins, run as the
// built programs (found beside this benchmark), beside a plain read of the
// same records of both inputs through the FEA_SPEC record view.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "zuna/fea.h"
#include "zuna/feaspec.h"
#include "zuna/genhd.h"
#include "zuna/header.h"
#include "zuna/header_io.h"
#include "zuna/types.h"

// Handed to posix_spawn so the measured programs inherit this process's environment.
extern char **environ;

namespace {

constexpr int kFrames = 100000;
constexpr int kBins = 257;

namespace fs = std::filesystem;

// The inputs, written once: a uniform grid for modbarkdiff, listed
// frequencies for barkdiff; input 2 is input 1 with a tilt and a floor.
struct Inputs {
    fs::path dir;
    std::string sym1, sym2, arb1, arb2;

    Inputs()
    {
        // mkdtemp overwrites the X characters in place, so the template has to be a writable array
        // and not a string literal.
        char tmpl[] = "/tmp/distortion_bench_XXXXXX";
        dir = mkdtemp(tmpl);
        // Both files of a pair share format, frequencies and frame count; only the last flag
        // differs, and it selects the distorted spectrum.
        sym1 = write("sym1.spec", SPFMT_SYM_EDGE, false);
        sym2 = write("sym2.spec", SPFMT_SYM_EDGE, true);
        arb1 = write("arb1.spec", SPFMT_ARB_FIXED, false);
        arb2 = write("arb2.spec", SPFMT_ARB_FIXED, true);
    }
    // The single instance is a function-local static, so the directory is removed at normal
    // process exit, after the benchmarks have finished with it.
    ~Inputs() { fs::remove_all(dir); }

    std::string write(const char *name, int format, bool distorted)
    {
        std::string path = (dir / name).string();
        std::vector<float> freqs(kBins);
        // The listed frequencies run 15, 30, and so on up to 3855 for the last of the 257 bins.
        for (int k = 0; k < kBins; ++k)
            freqs[static_cast<size_t>(k)] = 15.0f * static_cast<float>(k + 1);
        header *hd = new_header(FT_FEA);
        init_feaspec_hd(hd, 1, format, SPTYP_PWR, 1, kBins, SPFRM_NONE, freqs.data(), 8000.0, 0,
                        FLOAT);
        *add_genhd_d("record_freq", nullptr, 1, hd) = 100.0;
        FILE *fp = std::fopen(path.c_str(), "wb");
        write_header(hd, fp);
        // One record is allocated and refilled for each frame, since put_feaspec_rec writes it out
        // before the next frame overwrites it.
        feaspec *rec = allo_feaspec_rec(hd, FLOAT);
        for (int t = 0; t < kFrames; ++t) {
            // The harmonic spacing cycles through 100 to 196, so neighbouring frames differ.
            double f0 = 100 + (t % 97);
            for (int k = 0; k < kBins; ++k) {
                double f = 15.625 * k, h = std::fmod(f, f0);
                // A Gaussian around the nearest multiple of f0, weighted by a broad peak at 700,
                // plus 1 so that the value stays positive. For t = 0 and k = 7, f is 109.375 and h
                // is 9.375, which gives about 294.1.
                double v = 1e3 * std::exp(-0.5 * std::pow(std::min(h, f0 - h) / 25, 2)) /
                               (1 + std::pow((f - 700) / 400, 2)) +
                           1;
                // The tilt falls from 1 at bin 0 to about 0.5 at the last bin, and the sine term
                // adds between 0 and 100, so distorted values stay positive too.
                if (distorted)
                    v = v * (1 - 0.5 * k / kBins) + 50 * (1 + std::sin(1.3 * k + t));
                rec->re_spec_val[k] = static_cast<float>(v);
            }
            *rec->tot_power = 1;
            put_feaspec_rec(rec, hd, fp);
        }
        std::fclose(fp);
        free_feaspec_rec(rec, hd);
        free_header(hd);
        return path;
    }
};

// Builds the files on the first call and shares them afterwards. Each benchmark calls this ahead
// of its loop, which keeps file generation out of the timings.
Inputs &inputs()
{
    static Inputs in;
    return in;
}

// Resolves the link to the running executable, so the programs are found whatever the working
// directory is.
std::string program(const char *name)
{
    return (fs::read_symlink("/proc/self/exe").parent_path() / name).string();
}

// Starts the program and blocks until it ends. Anything but a normal exit with status 0 aborts the
// benchmark, so a failed run cannot pass as a fast one.
void run(const std::string &exe, const std::vector<std::string> &args)
{
    // The pointers borrow from exe and args, which outlive the spawn; the casts are there because
    // posix_spawn takes non-const strings.
    std::vector<char *> argv{const_cast<char *>(exe.c_str())};
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Sends the child's standard output to /dev/null, which leaves terminal or pipe speed out of
    // the measurement.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    // If the spawn fails this value remains, and WIFEXITED(-1) is false, so the check below
    // aborts.
    int status = -1;
    if (posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ) == 0)
        waitpid(pid, &status, 0);
    posix_spawn_file_actions_destroy(&actions);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        std::abort();
}

// Reads both files in lockstep and stops as soon as either one has no more records.
void plain_read(const std::string &p1, const std::string &p2)
{
    FILE *f1 = std::fopen(p1.c_str(), "rb"), *f2 = std::fopen(p2.c_str(), "rb");
    header *h1 = read_header(f1), *h2 = read_header(f2);
    feaspec *r1 = allo_feaspec_rec(h1, FLOAT), *r2 = allo_feaspec_rec(h2, FLOAT);
    // Using a value from each record, and passing the sum to DoNotOptimize, keeps the compiler
    // from discarding the work.
    double sum = 0;
    while (get_feaspec_rec(r1, h1, f1) != EOF && get_feaspec_rec(r2, h2, f2) != EOF)
        sum += r1->re_spec_val[0] - r2->re_spec_val[0];
    benchmark::DoNotOptimize(sum);
    free_feaspec_rec(r1, h1);
    free_feaspec_rec(r2, h2);
    free_header(h1);
    free_header(h2);
    std::fclose(f1);
    std::fclose(f2);
}

void BM_plain_read(benchmark::State &state)
{
    Inputs &in = inputs();
    for (auto _ : state)
        plain_read(in.sym1, in.sym2);
    state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_plain_read)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_modbarkdiff(benchmark::State &state)
{
    std::string exe = program("modbarkdiff");
    Inputs &in = inputs();
    for (auto _ : state)
        run(exe, {"-a", in.sym1, in.sym2});
    state.SetItemsProcessed(state.iterations() * kFrames);
}
// The work happens in a child process, whose CPU time is not charged to this thread, so the wall
// clock has to drive the measurement.
BENCHMARK(BM_modbarkdiff)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_barkdiff(benchmark::State &state)
{
    std::string exe = program("barkdiff");
    Inputs &in = inputs();
    for (auto _ : state)
        run(exe, {"-a", in.arb1, in.arb2});
    state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_barkdiff)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
