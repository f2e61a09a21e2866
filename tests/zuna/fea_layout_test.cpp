// Record layouts and printed forms worked out by hand from the data format:
// the groups that share a block, complex parts of the 8-byte-long machine,
// byte-coded SHORT blocks, and the line breaking of printed arrays.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "header_fixtures.h"
#include "zuna/fea.h"
#include "zuna/header.h"
#include "zuna/types.h"

namespace {

struct RecDeleter {
    void operator()(fea_data *r) const { free_fea_rec(r); }
};
using Rec = std::unique_ptr<fea_data, RecDeleter>;

Header fea_hd(int16_t order, int16_t tag = 0)
{
    Header h(new_header(FT_FEA));
    h->common.obx = 1;
    h->common.machine_code = SUN4_CODE;
    h->common.tag = tag;
    h->hd.fea->field_order = order;
    return h;
}

void add(header *h, const char *name, int type, int32_t size)
{
    char **codes = type == CODED ? owned_list({"NO", "YES"}) : nullptr;
    ASSERT_EQ(add_fea_fld(name, size, static_cast<int16_t>(size == 1 ? 0 : 1), nullptr,
                          static_cast<int16_t>(type), codes, h),
              0);
}

Bytes written(fea_data *r, header *h)
{
    File f(std::tmpfile());
    put_fea_rec(r, h, f.get());
    return contents(f.get());
}

std::string printed(fea_data *r, header *h)
{
    File f(std::tmpfile());
    print_fea_rec(r, h, f.get());
    const Bytes b = contents(f.get());
    return {b.begin(), b.end()};
}

// A CODED, a BYTE_CPLX, a FLOAT and a DOUBLE field, defined in that order.
Header four_fields(int16_t order)
{
    Header h = fea_hd(order);
    add(h.get(), "e", CODED, 1);
    add(h.get(), "bc", BYTE_CPLX, 1);
    add(h.get(), "f", FLOAT, 1);
    add(h.get(), "d", DOUBLE, 1);
    return h;
}

void fill_four(fea_data *r, header *h)
{
    *static_cast<int16_t *>(get_fea_ptr(r, "e", h)) = 1;
    *static_cast<byte_cplx *>(get_fea_ptr(r, "bc", h)) = {-1, 2};
    *static_cast<float *>(get_fea_ptr(r, "f", h)) = -2.0f;
    *static_cast<double *>(get_fea_ptr(r, "d", h)) = 0.5;
}

} // namespace

TEST(RecordLayout, GroupOrderAgainstDefinitionOrder)
{
    const Bytes e = {0x00, 0x01}, bc = {0xFF, 0x02}, f = {0xC0, 0, 0, 0},
                d = {0x3F, 0xE0, 0, 0, 0, 0, 0, 0};
    auto cat = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const Bytes &p : parts)
            out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    // Groups: DOUBLE, FLOAT, SHORT (the CODED field), BYTE_CPLX.
    const Bytes by_group = cat({d, f, e, bc});
    const Bytes by_definition = cat({e, bc, f, d});
    for (int16_t order : {0, 1}) {
        Header h = four_fields(order);
        Rec r(allo_fea_rec(h.get()));
        fill_four(r.get(), h.get());
        const Bytes &image = order == 0 ? by_group : by_definition;
        EXPECT_EQ(written(r.get(), h.get()), image) << "field_order " << order;
        EXPECT_EQ(size_rec(h.get()), 16);

        Rec back(allo_fea_rec(h.get()));
        File in = file_with(image);
        ASSERT_EQ(get_fea_rec(back.get(), h.get(), in.get()), 1);
        EXPECT_EQ(back->s_data[0], 1);
        EXPECT_EQ(back->bc_data[0].real, -1);
        EXPECT_EQ(back->bc_data[0].imag, 2);
        EXPECT_EQ(back->f_data[0], -2.0f);
        EXPECT_EQ(back->d_data[0], 0.5);
    }
    // Element numbers follow the same two orders.
    Header g = four_fields(0), o = four_fields(1);
    EXPECT_EQ(get_fea_element("d", g.get()), 1);
    EXPECT_EQ(get_fea_element("f", g.get()), 2);
    EXPECT_EQ(get_fea_element("e", g.get()), 3);
    EXPECT_EQ(get_fea_element("bc", g.get()), 4);
    EXPECT_EQ(get_fea_element("e", o.get()), 1);
    EXPECT_EQ(get_fea_element("bc", o.get()), 2);
    EXPECT_EQ(get_fea_element("f", o.get()), 4);
    EXPECT_EQ(get_fea_element("d", o.get()), 5);
}

TEST(RecordLayout, ComplexLongPartsOfTheEightByteMachine)
{
    Header h = fea_hd(0, 1);
    h->common.machine_code = 22;
    h->common.obx = 0;
    add(h.get(), "lc", LONG_CPLX, 1);
    // Tag 9, then real -3 and imaginary 256, each in 8 little-endian bytes.
    const Bytes image = {9,    0,    0,    0,    0,    0,    0,    0,
                         0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                         0,    1,    0,    0,    0,    0,    0,    0};
    EXPECT_EQ(size_rec(h.get()), 24);
    EXPECT_EQ(intern_size_rec(h.get()), 12);
    Rec r(allo_fea_rec(h.get()));
    File in = file_with(image);
    ASSERT_EQ(get_fea_rec(r.get(), h.get(), in.get()), 1);
    EXPECT_EQ(r->tag, 9);
    EXPECT_EQ(r->lc_data[0].real, -3);
    EXPECT_EQ(r->lc_data[0].imag, 256);
    // Written back as this library always writes: 4 big-endian bytes each.
    EXPECT_EQ(written(r.get(), h.get()), (Bytes{0, 0, 0, 9, 0xFF, 0xFF, 0xFF, 0xFD, 0, 0, 1, 0}));
}

TEST(RecordLayout, ByteCodedShortBlockCoversTheCodedFieldToo)
{
    Header h = fea_hd(0);
    add(h.get(), "samples", SHORT, 1);
    add(h.get(), "e", CODED, 1);
    add(h.get(), "f", FLOAT, 1);
    set_long_item(h.get(), "encoding", 1);
    // FLOAT block first, then the two-value SHORT block one byte per value:
    // mu-law 0x80 is 8031 and 0xFF is 0.
    EXPECT_EQ(size_rec(h.get()), 4 + 2 * 2 - 1);
    EXPECT_EQ(size_rec2(h.get()), 8);
    File in = file_with({0x3F, 0x80, 0, 0, 0x80, 0xFF});
    Rec r(allo_fea_rec(h.get()));
    ASSERT_EQ(get_fea_rec(r.get(), h.get(), in.get()), 1);
    EXPECT_EQ(r->f_data[0], 1.0f);
    EXPECT_EQ(r->s_data[0], 8031);
    EXPECT_EQ(r->s_data[1], 0);
}

TEST(RecordPrint, LineWidthsByTypeAndWholeTexts)
{
    Header h = fea_hd(0);
    add(h.get(), "l", LONG, 6);
    add(h.get(), "e", CODED, 5);
    add(h.get(), "c", CHAR, 4);
    add(h.get(), "z", SHORT_CPLX, 2);
    Rec r(allo_fea_rec(h.get()));
    auto *l = static_cast<int32_t *>(get_fea_ptr(r.get(), "l", h.get()));
    for (int i = 0; i < 6; ++i)
        l[i] = i + 1;
    auto *e = static_cast<int16_t *>(get_fea_ptr(r.get(), "e", h.get()));
    const int16_t codes[5] = {0, 1, 7, 0, 1};
    std::memcpy(e, codes, sizeof codes);
    std::memcpy(get_fea_ptr(r.get(), "c", h.get()), "wxyz", 4);
    auto *z = static_cast<short_cplx *>(get_fea_ptr(r.get(), "z", h.get()));
    z[0] = {1, -1};
    z[1] = {2, -2};
    // LONG adds 5 per element and CODED 6: the line breaks once 20 is passed.
    EXPECT_EQ(printed(r.get(), h.get()),
              "\n"
              "l:  \n  0: 1 2 3 4 5 \n  5: 6 \n"
              "e:  \n  0: NO YES bad code: 7 NO \n  4: YES \n"
              "c:  wxyz \n"
              "z:  \n  0: [1, -1] [2, -2] \n"
              "\n");
}
