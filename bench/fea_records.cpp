// Reading FEA records through get_fea_rec from a memory stream, beside a
// plain memcpy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "zuna/fea.h"
#include "zuna/header.h"
#include "zuna/types.h"

namespace {

constexpr int kRecords = 100000;

// A tagged record of a few fields: 2 doubles, 4 floats, 1 long, 3 shorts.
header *bench_header()
{
    header *h = new_header(FT_FEA);
    h->common.tag = 1;
    h->common.obx = 1;
    h->common.machine_code = SUN4_CODE;
    add_fea_fld("d", 2, 1, nullptr, DOUBLE, nullptr, h);
    add_fea_fld("f", 4, 1, nullptr, FLOAT, nullptr, h);
    add_fea_fld("l", 1, 0, nullptr, LONG, nullptr, h);
    add_fea_fld("s", 3, 1, nullptr, SHORT, nullptr, h);
    return h;
}

std::vector<char> record_bytes(header *h)
{
    fea_data *r = allo_fea_rec(h);
    char *buf = nullptr;
    size_t len = 0;
    FILE *out = open_memstream(&buf, &len);
    for (int i = 0; i < kRecords; ++i) {
        r->tag = i;
        r->f_data[0] = static_cast<float>(i);
        put_fea_rec(r, h, out);
    }
    std::fclose(out);
    std::vector<char> bytes(buf, buf + len);
    std::free(buf);
    free_fea_rec(r);
    return bytes;
}

void BM_get_fea_rec(benchmark::State &state)
{
    header *h = bench_header();
    std::vector<char> bytes = record_bytes(h);
    fea_data *r = allo_fea_rec(h);
    for (auto _ : state) {
        FILE *in = fmemopen(bytes.data(), bytes.size(), "rb");
        int n = 0;
        while (get_fea_rec(r, h, in) == 1)
            ++n;
        std::fclose(in);
        if (n != kRecords)
            state.SkipWithError("short read");
        benchmark::DoNotOptimize(r->f_data[0]);
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
    free_fea_rec(r);
    free_header(h);
}
BENCHMARK(BM_get_fea_rec)->Unit(benchmark::kMillisecond);

// The same bytes, record by record, with memcpy: the floor for the reader.
void BM_memcpy_same_bytes(benchmark::State &state)
{
    header *h = bench_header();
    std::vector<char> bytes = record_bytes(h);
    const size_t rec = static_cast<size_t>(size_rec(h));
    std::vector<char> dst(rec);
    for (auto _ : state) {
        for (size_t off = 0; off + rec <= bytes.size(); off += rec) {
            std::memcpy(dst.data(), bytes.data() + off, rec);
            benchmark::ClobberMemory();
        }
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
    free_header(h);
}
BENCHMARK(BM_memcpy_same_bytes)->Unit(benchmark::kMillisecond);

} // namespace
