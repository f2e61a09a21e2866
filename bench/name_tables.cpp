// Name-table lookups: the header reader resolves CODED names this way.
#include "zuna/types.h"

#include <benchmark/benchmark.h>

#include <cstdlib>

// Times two searches of the quant_methods table, with the key in different letter case, and
// uniq_name against a small null-terminated list that already holds the wanted name.
static void BM_lin_search_last_entry(benchmark::State &state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(lin_search(quant_methods, "spareqm3"));
}
BENCHMARK(BM_lin_search_last_entry);

static void BM_lin_search2_last_entry(benchmark::State &state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(lin_search2(quant_methods, "SPAREqm3"));
}
BENCHMARK(BM_lin_search2_last_entry);

static void BM_uniq_name(benchmark::State &state)
{
    const char *list[] = {"gain", "gain2", "gain3", "gain10", "offset", "scale", nullptr};
    for (auto _ : state) {
        char *r = uniq_name("gain", list);
        benchmark::DoNotOptimize(r);
        // The caller releases the returned string, so this free is part of the measured time.
        std::free(r);
    }
}
BENCHMARK(BM_uniq_name);
