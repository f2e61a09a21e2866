// Fixtures of the sampled-data tests: big-endian byte images packed by hand,
// FEA_SD and FT_SD headers.
#pragma once

#include <bit>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "header_fixtures.h"
#include "zuna/feasd.h"
#include "zuna/header.h"
#include "zuna/types.h"

namespace sdfx {

inline void put_be(Bytes &b, uint64_t v, int n)
{
    for (int i = n - 1; i >= 0; --i)
        b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

// One value of a numeric type as a big-endian file holds it.
inline void pack(Bytes &b, int type, double v)
{
    switch (type) {
    case DOUBLE: put_be(b, std::bit_cast<uint64_t>(v), 8); break;
    case FLOAT: put_be(b, std::bit_cast<uint32_t>(static_cast<float>(v)), 4); break;
    case LONG: put_be(b, static_cast<uint32_t>(static_cast<int32_t>(v)), 4); break;
    case SHORT: put_be(b, static_cast<uint16_t>(static_cast<int16_t>(v)), 2); break;
    case BYTE: put_be(b, static_cast<uint8_t>(static_cast<int8_t>(v)), 1); break;
    default: ADD_FAILURE() << "pack: type " << type;
    }
}

inline Bytes packed(int type, const std::vector<double> &values)
{
    Bytes b;
    for (double v : values)
        pack(b, type, v);
    return b;
}

// A big-endian FEA_SD header with "samples" of nch values of type.
inline Header feasd_header(int type, int32_t nch, double start = 0.0, double freq = 8000.0)
{
    Header h(new_header(FT_FEA));
    h->common.obx = 1;
    h->common.machine_code = SUN4_CODE;
    EXPECT_EQ(init_feasd_hd(h.get(), type, nch, &start, 0, freq), 0);
    return h;
}

// A big-endian FT_SD header of that sample type (0: none set).
inline Header sd_header_of(int type)
{
    Header h(new_header(FT_SD));
    h->common.obx = 1;
    h->common.machine_code = SUN4_CODE;
    if (type)
        set_sd_type(h.get(), type);
    return h;
}

// Value i of a block of values of type, as a double.
inline double value_at(const void *data, int type, size_t i)
{
    switch (type) {
    case DOUBLE: return static_cast<const double *>(data)[i];
    case FLOAT: return static_cast<const float *>(data)[i];
    case LONG: return static_cast<const int32_t *>(data)[i];
    case SHORT: return static_cast<const int16_t *>(data)[i];
    case BYTE: return static_cast<const int8_t *>(data)[i];
    default: ADD_FAILURE() << "value_at: type " << type; return 0;
    }
}

// A block the test owns, over storage it frees.
struct Block {
    std::unique_ptr<feasd, decltype(&std::free)> rec{nullptr, &std::free};
    Block(header *hd, int type, int32_t n) : rec(allo_feasd_recs(hd, type, n, nullptr, 0), &std::free) {}
    ~Block() { std::free(rec->data); }
    double at(size_t i) const { return value_at(rec->data, rec->data_type, i); }
    feasd *get() const { return rec.get(); }
};

} // namespace sdfx
