// Whole FEA files (header and records) written and read back; they are the
// seeds of the fea_records fuzz target, and of get_header's general readers.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "header_fixtures.h"
#include "header_io_fixtures.h"
#include "support/fuzz_seeds.h"
#include "zuna/fea.h"
#include "zuna/header_io.h"

namespace {

// Lets a Rec release its record through free_fea_rec when it goes out of scope, also when a failed
// ASSERT leaves the test early.
struct RecFree {
    void operator()(fea_data *r) const { free_fea_rec(r); }
};
using Rec = std::unique_ptr<fea_data, RecFree>;

// An FEA header of a CODED, a FLOAT vector, a LONG, a DOUBLE_CPLX and a
// CHAR vector field: every group the records read in one order or the other.
Header mixed_header(int16_t tag, int16_t order)
{
    Header h(new_header(FT_FEA));
    h->common.tag = tag;
    h->hd.fea->field_order = order;
    // EXPECT, not ASSERT, checks each field here because ASSERT needs a function returning void
    // and this one returns the header.
    EXPECT_EQ(add_fea_fld("flag", 1, 0, nullptr, CODED, owned_list({"NO", "YES"}), h.get()), 0);
    EXPECT_EQ(add_fea_fld("spec", 3, 1, nullptr, FLOAT, nullptr, h.get()), 0);
    EXPECT_EQ(add_fea_fld("count", 1, 0, nullptr, LONG, nullptr, h.get()), 0);
    EXPECT_EQ(add_fea_fld("pole", 1, 0, nullptr, DOUBLE_CPLX, nullptr, h.get()), 0);
    EXPECT_EQ(add_fea_fld("label", 4, 1, nullptr, CHAR, nullptr, h.get()), 0);
    return h;
}

// Gives record k values that differ from its neighbours' and that binary floats hold exactly,
// multiples of 0.5 or 0.25. count goes past 16 bits: -70000, -140000, -210000 for k = 0, 1, 2. The
// label copies four raw bytes, so "odd" brings its terminator along and "even" has none.
void fill(fea_data *r, header *h, int k)
{
    r->tag = 100 * k + 7;
    *static_cast<int16_t *>(get_fea_ptr(r, "flag", h)) = static_cast<int16_t>(k % 2);
    auto *spec = static_cast<float *>(get_fea_ptr(r, "spec", h));
    for (int j = 0; j < 3; ++j)
        spec[j] = 0.5f * static_cast<float>(k + j);
    *static_cast<int32_t *>(get_fea_ptr(r, "count", h)) = -70000 * (k + 1);
    auto *pole = static_cast<double_cplx *>(get_fea_ptr(r, "pole", h));
    pole->real = k;
    pole->imag = -0.25 * k;
    std::memcpy(get_fea_ptr(r, "label", h), k % 2 ? "odd" : "even", 4);
}

// Looks every value up by name in both records, so both must have the layout of h. An untagged
// file does not store the tag, while fill still sets one on the source record, so tags are
// compared only when tagged is true.
void expect_same(fea_data *a, fea_data *b, header *h, bool tagged)
{
    if (tagged) {
        EXPECT_EQ(a->tag, b->tag);
    }
    EXPECT_EQ(*static_cast<int16_t *>(get_fea_ptr(a, "flag", h)),
              *static_cast<int16_t *>(get_fea_ptr(b, "flag", h)));
    EXPECT_EQ(std::memcmp(get_fea_ptr(a, "spec", h), get_fea_ptr(b, "spec", h), 3 * sizeof(float)), 0);
    EXPECT_EQ(*static_cast<int32_t *>(get_fea_ptr(a, "count", h)),
              *static_cast<int32_t *>(get_fea_ptr(b, "count", h)));
    auto *pa = static_cast<double_cplx *>(get_fea_ptr(a, "pole", h));
    auto *pb = static_cast<double_cplx *>(get_fea_ptr(b, "pole", h));
    EXPECT_EQ(pa->real, pb->real);
    EXPECT_EQ(pa->imag, pb->imag);
    EXPECT_EQ(std::memcmp(get_fea_ptr(a, "label", h), get_fea_ptr(b, "label", h), 4), 0);
}

TEST(FeaFiles, HeaderAndRecordsReadBackInBothOrdersTaggedOrNot)
{
    hio::EnvVar fo("FIELD_ORDER", nullptr);
    hio::EnvVar al("ZUNA_ALIGN", nullptr);
    constexpr int N = 3;
    for (int16_t tag : {0, 1}) {
        for (int16_t order : {0, 1}) {
            const std::string name = std::string(tag ? "tagged" : "untagged") + "_order" +
                                     std::to_string(order);
            SCOPED_TRACE(name);
            Header h = mixed_header(tag, order);
            FILE *f = std::tmpfile();
            ASSERT_NE(f, nullptr);
            write_header(h.get(), f);
            // The source records stay alive here until the file has been read back and compared.
            std::vector<Rec> written;
            for (int k = 0; k < N; ++k) {
                written.emplace_back(allo_fea_rec(h.get()));
                fill(written.back().get(), h.get(), k);
                put_fea_rec(written.back().get(), h.get(), f);
            }
            std::fflush(f);
            // The position after the last record is the length of the whole file, used below to
            // size the seed buffer.
            const long total = std::ftell(f);
            std::rewind(f);

            Header back(read_header(f));
            ASSERT_NE(back, nullptr) << head_errtxt;
            EXPECT_EQ(back->hd.fea->field_order, order);
            EXPECT_EQ(back->common.tag, tag);
            // 2 + 12 + 4 + 16 + 4 value bytes, and the tag when there is one.
            EXPECT_EQ(size_rec(back.get()), 38 + 4 * tag);
            // h was written before any record was, so the 3 has to reflect the records that follow
            // the header in the file.
            EXPECT_EQ(back->common.ndrec, N);
            Rec r(allo_fea_rec(back.get()));
            for (int k = 0; k < N; ++k) {
                ASSERT_EQ(get_fea_rec(r.get(), back.get(), f), 1) << "record " << k;
                expect_same(r.get(), written[k].get(), back.get(), tag != 0);
            }
            // With three records consumed the next read has to find the end at once; a wrong
            // record size would leave bytes over or run short.
            EXPECT_EQ(get_fea_rec(r.get(), back.get(), f), EOF);

            // Both seeds get the same bytes, header included, read again from the start because
            // the reads above left f at its end.
            std::vector<unsigned char> bytes(static_cast<size_t>(total));
            std::rewind(f);
            ASSERT_EQ(std::fread(bytes.data(), 1, bytes.size(), f), bytes.size());
            write_fuzz_seed("fea_records", name, bytes.data(), bytes.size());
            write_fuzz_seed("get_header", "fea_" + name, bytes.data(), bytes.size());
            std::fclose(f);
        }
    }
}

} // namespace
