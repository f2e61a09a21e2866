// vocast playing a 60-second, 16 kHz headerless file in real time on the
// recording test device: its CPU time as a fraction of the wall time (meant
// to stay under 1%) and the underruns the device logged (meant to be 0).
// VOCAST_BENCH_SECONDS shortens the file.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

// Runs the vocast program as a child process on a generated sample file and reports its processor
// use and underruns. The child's environment selects the fake audio device and names the temporary
// directory; after the run, the log there is read and the directory removed.
extern char **environ;

namespace {

std::string vocast_path()
{
    std::error_code ec;
    // Resolves the running benchmark's own path, so vocast is found beside it whatever the working
    // directory.
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return (self.parent_path() / "vocast").string();
}

void BM_VocastRealTime(benchmark::State &state)
{
    const char *s = std::getenv("VOCAST_BENCH_SECONDS");
    // An unset, non-numeric, zero or negative value falls back to 60 seconds.
    int seconds = s && std::atoi(s) > 0 ? std::atoi(s) : 60;
    char tmpl[] = "/tmp/vocast_bench.XXXXXX";
    if (!mkdtemp(tmpl)) {
        state.SkipWithError("no temporary directory");
        return;
    }
    std::string dir = tmpl, raw = dir + "/tone.raw";
    {
        std::vector<short> v(size_t(16000) * seconds);
        for (size_t i = 0; i < v.size(); ++i)
            v[i] = short((i * 37) % 20000 - 10000);
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the child opens it.
        std::ofstream(raw, std::ios::binary).write(reinterpret_cast<const char *>(v.data()),
                                                   std::streamsize(v.size() * 2));
    }
    std::string audio = "VOCAST_AUDIO=fake:" + dir;
    double cpu = 0, wall = 0;
    for (auto _ : state) {
        std::filesystem::remove(dir + "/log");
        std::vector<char *> env;
        // Drops any inherited VOCAST_AUDIO, so the entry added below is the only one.
        for (char **e = environ; *e; ++e)
            if (std::string(*e).rfind("VOCAST_AUDIO=", 0) != 0)
                env.push_back(*e);
        env.push_back(audio.data());
        env.push_back(nullptr);
        std::string path = vocast_path(), h = "-H";
        char *argv[] = {path.data(), h.data(), raw.data(), nullptr};
        auto t0 = std::chrono::steady_clock::now();
        pid_t pid;
        if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, env.data()) != 0) {
            state.SkipWithError("cannot run vocast");
            break;
        }
        int status;
        rusage ru{};
        // Reaps this child and returns its own usage, user and system time, without the
        // benchmark's.
        wait4(pid, &status, 0, &ru);
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        cpu += double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
               double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
    }
    int underruns = 0;
    std::ifstream log(dir + "/log");
    for (std::string l; std::getline(log, l);)
        underruns += l == "underrun";
    // For example, 0.3 s of processor time over 60 s of wall time gives 0.5.
    state.counters["cpu_percent_of_wall"] = wall > 0 ? 100 * cpu / wall : 0;
    state.counters["underruns"] = underruns;
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_VocastRealTime)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace
