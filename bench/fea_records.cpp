// Reading FEA records through get_fea_rec, from a memory stream and from a
// real file (page cache), beside two baselines measured in the same run on
// the same bytes: one fread of all the data, and one fread per record with
// its values byte-swapped into place (the file is big-endian, so on this
// little-endian host every value is swapped). The counters give the ratios.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "zuna/fea.h"
#include "zuna/header.h"
#include "zuna/types.h"

namespace {

constexpr int kRecords = 100000;

// A tagged record of a few fields: 2 doubles, 4 floats, 1 long, 3 shorts
// (46 bytes on disk).
header *bench_header()
{
    header *h = new_header(FT_FEA);
    // The tag takes the first 4 bytes of each record, ahead of the fields: 4 + 16 + 16 + 4 + 6 =
    // 46.
    h->common.tag = 1;
    h->common.obx = 1;
    h->common.machine_code = SUN4_CODE;
    // decode() has the resulting layout written in as fixed offsets, so a change to these fields
    // must be matched there and in Plain.
    add_fea_fld("d", 2, 1, nullptr, DOUBLE, nullptr, h);
    add_fea_fld("f", 4, 1, nullptr, FLOAT, nullptr, h);
    add_fea_fld("l", 1, 0, nullptr, LONG, nullptr, h);
    add_fea_fld("s", 3, 1, nullptr, SHORT, nullptr, h);
    return h;
}

// Serialises kRecords records into memory and returns their bytes without any file header, about
// 4.6 million in all. The header is still needed to interpret them.
std::vector<char> record_bytes(header *h)
{
    fea_data *r = allo_fea_rec(h);
    char *buf = nullptr;
    size_t len = 0;
    FILE *out = open_memstream(&buf, &len);
    for (int i = 0; i < kRecords; ++i) {
        r->tag = i;
        r->d_data[0] = i * 0.5;
        r->f_data[0] = static_cast<float>(i);
        r->l_data[0] = -i;
        r->s_data[2] = static_cast<int16_t>(i);
        put_fea_rec(r, h, out);
    }
    // open_memstream brings buf and len up to date only on a flush or close, so the stream is
    // closed before they are used. The buffer then belongs to the caller and is released with
    // free.
    std::fclose(out);
    std::vector<char> bytes(buf, buf + len);
    std::free(buf);
    free_fea_rec(r);
    return bytes;
}

// The record's values as a hand-written reader would hold them.
struct Plain {
    // The types have the on-disk widths, but the compiler may pad the struct, so it is filled
    // field by field and not by one copy of the record.
    int32_t tag;
    double d[2];
    float f[4];
    int32_t l;
    int16_t s[3];
};

// Loads a big-endian value from an address that may be unaligned. Going through memcpy and an
// unsigned integer of the same width lets floating types be swapped without aliasing trouble.
template <class T> T swapped(const char *p)
{
    T v;
    std::memcpy(&v, p, sizeof v);
    // Only the branch matching the size of T is compiled; the last one takes T to be 8 bytes wide.
    if constexpr (sizeof(T) == 2) {
        uint16_t u;
        std::memcpy(&u, &v, 2);
        u = __builtin_bswap16(u);
        std::memcpy(&v, &u, 2);
    } else if constexpr (sizeof(T) == 4) {
        uint32_t u;
        std::memcpy(&u, &v, 4);
        u = __builtin_bswap32(u);
        std::memcpy(&v, &u, 4);
    } else {
        uint64_t u;
        std::memcpy(&u, &v, 8);
        u = __builtin_bswap64(u);
        std::memcpy(&v, &u, 8);
    }
    return v;
}

// The offsets follow the 46-byte record: tag at 0, doubles at 4, floats at 20, the long at 36 and
// shorts at 40.
void decode(const char *b, Plain &p)
{
    p.tag = swapped<int32_t>(b);
    for (int i = 0; i < 2; ++i)
        p.d[i] = swapped<double>(b + 4 + 8 * i);
    for (int i = 0; i < 4; ++i)
        p.f[i] = swapped<float>(b + 20 + 4 * i);
    p.l = swapped<int32_t>(b + 36);
    for (int i = 0; i < 3; ++i)
        p.s[i] = swapped<int16_t>(b + 40 + 2 * i);
}

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The bytes as a stream: memory (0) or a file in the page cache (1).
struct Source {
    // A reference, so the vector must outlive the Source, and streams from fmemopen read its
    // storage directly.
    std::vector<char> &bytes;
    std::string path;
    Source(std::vector<char> &b, bool file) : bytes(b)
    {
        // An empty path marks the memory case; open() and the destructor both test it.
        if (!file)
            return;
        const char *dir = std::getenv("TMPDIR");
        path = std::string(dir && *dir ? dir : "/tmp") + "/bench_fea_XXXXXX";
        // mkstemp replaces the X characters inside path, which from here on holds the real file
        // name.
        const int fd = mkstemp(path.data());
        // fdopen takes over the descriptor, so the fclose below closes it as well.
        FILE *f = fdopen(fd, "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    ~Source()
    {
        if (!path.empty())
            std::remove(path.c_str());
    }
    // Returns a fresh stream positioned at the start, which the caller must close.
    FILE *open() const
    {
        return path.empty() ? fmemopen(bytes.data(), bytes.size(), "rb") : std::fopen(path.c_str(), "rb");
    }
};

// Each iteration runs the reader and then both baselines over the same bytes, so all three see
// similar machine conditions. Opening and closing the streams stays outside the timed spans.
void BM_get_fea_rec(benchmark::State &state)
{
    header *h = bench_header();
    std::vector<char> bytes = record_bytes(h);
    const Source src(bytes, state.range(0) != 0);
    const size_t rec = static_cast<size_t>(size_rec(h));
    fea_data *r = allo_fea_rec(h);
    std::vector<char> all(bytes.size()), one(rec);
    Plain p{};
    double t_reader = 0, t_bulk = 0, t_per_record = 0;
    for (auto _ : state) {
        FILE *in = src.open();
        auto t0 = Clock::now();
        int n = 0;
        // A return of 1 means one record was read; any other value ends the loop, and the count
        // checked below tells a full read from an early stop.
        while (get_fea_rec(r, h, in) == 1)
            ++n;
        const double t = seconds_since(t0);
        std::fclose(in);
        benchmark::DoNotOptimize(r->f_data[0]);
        if (n != kRecords) {
            state.SkipWithError("short read");
            break;
        }

        in = src.open();
        t0 = Clock::now();
        const size_t got = std::fread(all.data(), 1, all.size(), in);
        t_bulk += seconds_since(t0);
        std::fclose(in);
        benchmark::DoNotOptimize(all.data());

        in = src.open();
        t0 = Clock::now();
        int m = 0;
        // With an item size of one record, fread returns 1 only for a complete record, so a
        // partial tail would end the loop.
        while (std::fread(one.data(), rec, 1, in) == 1) {
            decode(one.data(), p);
            benchmark::DoNotOptimize(p);
            ++m;
        }
        t_per_record += seconds_since(t0);
        std::fclose(in);
        if (got != bytes.size() || m != kRecords) {
            state.SkipWithError("baseline short read");
            break;
        }
        t_reader += t;
        // Only the reader's time is reported as the iteration time; the baselines appear solely
        // through the counters.
        state.SetIterationTime(t);
    }
    const double total = static_cast<double>(bytes.size()) * static_cast<double>(state.iterations());
    state.counters["reader_MB_per_s"] = total / t_reader / 1e6;
    // Both ratios divide the reader's time by a baseline's, so 2 means the reader took twice as
    // long.
    state.counters["times_fread_per_record_swap"] = t_reader / t_per_record;
    state.counters["times_bulk_fread"] = t_reader / t_bulk;
    state.SetItemsProcessed(state.iterations() * kRecords);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
    free_fea_rec(r);
    free_header(h);
}
BENCHMARK(BM_get_fea_rec)->ArgName("file")->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The same bytes, record by record, with memcpy: the floor for any reader.
void BM_memcpy_same_bytes(benchmark::State &state)
{
    header *h = bench_header();
    std::vector<char> bytes = record_bytes(h);
    const size_t rec = static_cast<size_t>(size_rec(h));
    std::vector<char> dst(rec);
    for (auto _ : state) {
        // The bound admits only whole records, so the copy never runs past the end of bytes.
        for (size_t off = 0; off + rec <= bytes.size(); off += rec) {
            std::memcpy(dst.data(), bytes.data() + off, rec);
            // Makes the compiler assume memory is observed here, so the repeated copies into dst
            // are not dropped.
            benchmark::ClobberMemory();
        }
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
    free_header(h);
}
BENCHMARK(BM_memcpy_same_bytes)->Unit(benchmark::kMillisecond);

} // namespace
