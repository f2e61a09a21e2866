// Byte images of every type part and of the parameter list, worked out by
// hand from the file layout and compared with what the writer produces; the
// same images read back by the reader.
#include <functional>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "support/tempdir.h"
#include "zuna/header_io_fixtures.h"

using namespace hio;

namespace {

const char *const DATE = "Thu Jan  1 00:00:00 1970 ";

// The user stamp: the login name, or the header's own when there is none.
std::string login_name()
{
    std::string name = expected_user();
    return name.empty() ? "tester" : name;
}

struct Counts {
    int32_t ndouble = 0, nfloat = 0, nlong = 0, nshort = 0, nchar = 0;
    int16_t tag = 0;
    int32_t ndrec = 0;
};

// The 156-byte fixed part of a header written by this writer.
void fixed_part(Image &im, int type, const Counts &n, int32_t hsize, const std::string &user)
{
    im.s(type).s(0).l(27162);
    im.text(DATE, 26).text("1.97", 8).text("", 16).text("", 8).text("", 26);
    im.l(n.ndrec).s(n.tag).s(0);
    im.l(n.ndouble).l(n.nfloat).l(n.nlong).l(n.nshort).l(n.nchar).l(40).l(hsize);
    im.text(user, 8).zeros(20);
}

void zfunc_par(Image &im, int code, std::initializer_list<float> zeros,
               std::initializer_list<float> poles)
{
    im.s(code).s(static_cast<int>(zeros.size() + poles.size() + 1));
    im.s(static_cast<int>(zeros.size())).s(static_cast<int>(poles.size()));
    for (float z : zeros)
        im.f(z);
    for (float p : poles)
        im.f(p);
}

header *dated(header *h, const char *user = "tester")
{
    set_text(h->common.date, 26, DATE);
    set_text(h->common.user, 8, user);
    return h;
}

// The preamble of a seekable, unpadded file whose records begin at its end.
Bytes with_preamble(const Image &body, int32_t record_size)
{
    Image im;
    im.preamble(4, static_cast<int32_t>(32 + body.b.size()), record_size, 0, 0);
    im.b.insert(im.b.end(), body.b.begin(), body.b.end());
    return im.b;
}

void expect_bytes(const Bytes &got, const Bytes &want)
{
    ASSERT_EQ(got.size(), want.size());
    for (size_t k = 0; k < want.size(); ++k)
        ASSERT_EQ(got[k], want[k]) << "byte " << k;
}

class HeaderTypeImage : public ::testing::Test {
protected:
    EnvVar fo{"FIELD_ORDER", nullptr};
    EnvVar al{"ZUNA_ALIGN", nullptr};
    EnvVar na{"ZUNA_NOALIGN", nullptr};
    TempDir dir;
};

// An SD header with zero/pole functions, the three texts, a source name and
// source header, and items of several types: every parameter in its place.
TEST_F(HeaderTypeImage, SdHeaderWithEveryParameter)
{
    header *h = dated(new_header(FT_SD));
    sd_header *s = h->hd.sd;
    s->equip = 1;
    s->max_value = 100.5f;
    s->sf = 8000.f;
    s->src_sf = 16000.f;
    s->synt_method = 2;
    s->scale = 0.5f;
    s->dcrem = 1.25f;
    s->q_method = 3;
    s->v_excit_method = 4;
    s->uv_excit_method = 5;
    s->spare1 = 6;
    s->nchan = 1;
    s->synt_interp = 7;
    s->synt_pwr = 8;
    s->synt_rc = 9;
    s->synt_order = 10;
    s->start = 11;
    s->nan = 12;
    s->spares[0] = 13;
    s->spares[15] = 14;
    const float z[] = {1.f, 2.f}, p[] = {3.f}, d[] = {0.5f};
    s->prefilter = new_zfunc(2, 1, z, p);
    s->de_emp = new_zfunc(0, 1, nullptr, d);
    h->common.nshort = 1;
    h->variable.typtxt = savestring("type text");
    h->variable.refer = savestring("r");
    add_comment(h, "hello\n");
    add_genhd("n", LONG, 2, heap<int32_t>({7, -1}), nullptr, h);
    const char *codes[] = {"lo", "hi", nullptr};
    add_genhd("e", CODED, 1, heap<int16_t>({1}), codes, h);
    add_genhd("c", CHAR, 3, heap<char>({'a', 'b', 0}), nullptr, h);
    add_genhd("d", DOUBLE, 1, heap<double>({-2.5}), nullptr, h);
    header *sub = dated(make_fea(), "sub");
    add_source_file(h, "src.sd", sub);

    Bytes got = write_file_header(h, dir.file("sd"));

    // hsize: 40 + source header 89 + W("src.sd") 2 + W(typtxt) 3 + W(comment) 2
    // + W(refer) 1 + items (15 + 9 + 10 + 15) + SD 24 + zfuncs 4 + 2, then + 1.
    Image im;
    fixed_part(im, FT_SD, Counts{.nshort = 1}, 217, login_name());
    im.s(1).s(0).f(100.5f).f(8000.f).f(16000.f).s(2).s(0).f(0.5f).f(1.25f);
    im.s(3).s(4).s(5).s(6).s(1).s(7).s(8).s(9).s(10).s(0).l(11).l(12);
    im.s(13).zeros(28).s(14).l(0).l(0);
    std::map<std::string, std::function<void(Image &)>> item = {
        {"n", [](Image &m) { m.par(13, "n").i(2).s(LONG).l(7).l(-1); }},
        {"e", [](Image &m) {
             m.par(13, "e").i(1).s(CODED).s(3).chars(std::string("lo", 3));
             m.s(3).chars(std::string("hi", 3)).s(0).s(1);
         }},
        {"c", [](Image &m) { m.par(13, "c").i(3).s(CHAR).chars(std::string("ab", 3)); }},
        {"d", [](Image &m) { m.par(13, "d").i(1).s(DOUBLE).d(-2.5); }},
    };
    // Items go in the order of the item table.
    for (int b = 0; b < GENTABSIZ; ++b)
        for (gen_hd *g = h->variable.gentab[b]; g; g = g->next)
            item.at(g->name)(im);
    im.par(2, "type text").par(3, "r").par(11, "hello\n").par(15, expected_path());
    im.par(1, "src.sd");
    im.s(4).s(89);
    fea_body(im, FeaSpec{.user = "sub"});
    im.zeros(4);
    zfunc_par(im, 9, {1.f, 2.f}, {3.f});
    zfunc_par(im, 12, {}, {0.5f});
    im.zeros(4);
    expect_bytes(got, with_preamble(im, 2));
    EXPECT_EQ(h->common.hsize, 217);

    header *back = read_file_header(dir.file("sd"));
    ASSERT_NE(back, nullptr) << head_errtxt;
    EXPECT_EQ(back->hd.sd->synt_order, 10);
    EXPECT_EQ(back->hd.sd->spares[15], 14);
    ASSERT_NE(back->hd.sd->de_emp, nullptr);
    EXPECT_EQ(back->hd.sd->de_emp->poles[0], 0.5f);
    ASSERT_NE(back->variable.srchead[0], nullptr);
    EXPECT_STREQ(back->variable.srchead[0]->hd.fea->names[0], "x");
    ASSERT_NE(genhd_codes("e", back), nullptr);
    EXPECT_STREQ(genhd_codes("e", back)[1], "hi");
    EXPECT_EQ(*static_cast<int16_t *>(get_genhd("e", back)), 1);
    free_header(back);
    free_header(h);
}

TEST_F(HeaderTypeImage, SpecHeaderWithPreEmphasis)
{
    header *h = dated(new_header(FT_SPEC));
    spec_header *s = h->hd.spec;
    s->start = 1;
    s->nan = 2;
    s->frmlen = 3;
    s->order_vcd = 4;
    s->order_unvcd = 5;
    s->win_type = 6;
    s->sf = 7.5f;
    s->spec_an_meth = 8;
    s->dcrem = 9.25f;
    s->post_proc = 10;
    s->frame_meth = 2;
    s->voicing = 1;
    s->freq_format = 1;
    s->spec_type = 0;
    s->contin = 12;
    s->num_freqs = 3;
    s->spares[19] = 21;
    const float z[] = {0.9f}, p[] = {0.1f};
    s->pre_emp = new_zfunc(1, 1, z, p);

    Bytes got = write_file_header(h, dir.file("spec"));

    // Counts: nfloat 3 + 1, nshort 1 (frame method) + 1 (voicing): records of 20 bytes.
    // hsize: 40 + 23 + 3, then + 1.
    Image im;
    fixed_part(im, FT_SPEC, Counts{.nfloat = 4, .nshort = 2}, 67, login_name());
    im.l(1).l(2).s(3).s(4).s(5).s(6).f(7.5f).s(8).s(0).f(9.25f);
    im.s(10).s(2).s(1).s(1).s(0).s(12).l(3).zeros(38).s(21).l(0).l(0);
    im.par(15, expected_path());
    zfunc_par(im, 5, {0.9f}, {0.1f});
    im.zeros(4);
    expect_bytes(got, with_preamble(im, 20));

    header *back = read_file_header(dir.file("spec"));
    ASSERT_NE(back, nullptr) << head_errtxt;
    EXPECT_EQ(back->hd.spec->contin, 12);
    EXPECT_EQ(back->hd.spec->spares[19], 21);
    ASSERT_NE(back->hd.spec->pre_emp, nullptr);
    EXPECT_EQ(back->hd.spec->pre_emp->zeros[0], 0.9f);
    free_header(back);
    free_header(h);
}

TEST_F(HeaderTypeImage, FiltHeaderWithItsArrays)
{
    header *h = dated(new_header(FT_FILT));
    filt_header *f = h->hd.filt;
    f->max_num = 2;
    f->max_den = 3;
    f->func_spec = 1;
    f->nbands = 2;
    f->npoints = 1;
    f->g_size = 5;
    f->nbits = 6;
    f->type = 7;
    f->method = 8;
    f->spares[0] = 9;
    f->bandedges = heap<float>({0.f, 0.1f, 0.2f, 0.5f});
    f->points = heap<float>({0.3f});
    f->gains = heap<float>({1.f, 0.f});
    f->wts = heap<float>({1.f, 2.f});

    Bytes got = write_file_header(h, dir.file("filt"));

    // Counts: tag 1, nshort 22, nfloat 2 + 3: records of 4 + 44 + 20 bytes.
    // hsize: 40 + 19 + 8 * 2 + 4 * 1 + 4 * 2 + 4 * 2, then + 1.
    Image im;
    fixed_part(im, FT_FILT, Counts{.nfloat = 5, .nshort = 22, .tag = 1}, 96, login_name());
    im.s(2).s(3).s(1).s(2).s(1).s(5).s(6).s(7).s(8).s(9).zeros(38).s(0);
    im.l(0).l(0).l(0).l(0);
    im.f(0.f).f(0.1f).f(0.2f).f(0.5f).f(0.3f).f(1.f).f(0.f).f(1.f).f(2.f);
    im.par(15, expected_path());
    im.zeros(4);
    expect_bytes(got, with_preamble(im, 68));

    header *back = read_file_header(dir.file("filt"));
    ASSERT_NE(back, nullptr) << head_errtxt;
    EXPECT_EQ(back->hd.filt->method, 8);
    EXPECT_EQ(back->hd.filt->points[0], 0.3f);
    EXPECT_EQ(back->hd.filt->wts[1], 2.f);
    free_header(back);
    free_header(h);
}

TEST_F(HeaderTypeImage, ScbkHeader)
{
    header *h = dated(new_header(FT_SCBK));
    scbk_header *s = h->hd.scbk;
    s->num_items = 100;
    s->distortion = 2;
    s->num_cdwds = 4;
    s->convergence = 0.01f;
    s->codebook_type = 3;
    s->element_num = 5;
    s->spares[1] = 6;

    Bytes got = write_file_header(h, dir.file("scbk"));

    // Counts: one record of 13 floats, 4 longs and 4 shorts; hsize 40 + 14 + 1.
    Image im;
    fixed_part(im, FT_SCBK, Counts{.nfloat = 13, .nlong = 4, .nshort = 4, .ndrec = 1}, 55,
               login_name());
    im.l(100).s(2).s(4).f(0.01f).s(3).s(5).s(0).s(6).zeros(36);
    im.par(15, expected_path());
    im.zeros(4);
    expect_bytes(got, with_preamble(im, 76));
    free_header(h);
}

// The reference header is written after the source headers, as a
// parameter 14 holding its size, and without its own sources.
TEST_F(HeaderTypeImage, ReferenceHeaderWithoutItsSources)
{
    header *h = dated(make_fea());
    header *ref = dated(make_fea("y", 3), "ref");
    add_source_file(ref, "hidden", nullptr);
    h->variable.refhd = ref;

    Bytes got = write_file_header(h, dir.file("ref"));

    // Each FEA part: 29 + 14 + 1 + 4; the top adds the reference's 89.
    Image im;
    FeaSpec top;
    top.user = login_name();
    top.hsize = 40 + 89 + 48 + 1;
    fea_body(im, top);
    im.par(15, expected_path());
    im.s(14).s(89);
    fea_body(im, FeaSpec{.user = "ref", .nfloat = 3, .name = "y", .size = 3, .dim = 3,
                         .group_nfloat = 3});
    im.zeros(4);
    im.zeros(4);
    expect_bytes(got, with_preamble(im, 8));
    ASSERT_EQ(ref->variable.nnames, 1);
    EXPECT_STREQ(ref->variable.source[0], "hidden");
    free_header(h);
}

} // namespace

namespace {

// Turns the diagnostics on through the key, and off again afterwards (the
// library keeps them on once it has seen the key).
struct Diagnostics {
    Diagnostics() : key("ZUNADEBUG", "1") {}
    struct Off {   // destroyed after the key is gone
        ~Off() { ZunaDebug = 0; }
    } off;
    EnvVar key;
};

// The diagnostic lines of the pad decision: the key is reported as absent
// whether or not a pad follows; with the key set nothing is said.
TEST(HeaderReaderTrace, PadDecisionLines)
{
    struct Row {
        const char *hdvers;
        const char *noalign;
        int pad;
        const char *want;
    } rows[] = {
        {"1.97", nullptr, 4,
         "read_header: NOALIGN not set\nread_header: skipping alignment pad\n"},
        {"1.97", nullptr, 0,
         "read_header: NOALIGN not set\nread_header: old_version or alignpad_size == 0\n"},
        {"1.73", nullptr, 4,
         "read_header: NOALIGN not set\nread_header: old_version or alignpad_size == 0\n"},
        {"1.97", "1", 4, ""},
    };
    Diagnostics diag;
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.hdvers) + " pad " + std::to_string(r.pad));
        EnvVar na("ZUNA_NOALIGN", r.noalign);
        FeaSpec p;
        p.hdvers = r.hdvers;
        Image im;
        im.preamble(4, 0, 8, 0, r.pad);
        fea_body(im, p);
        im.zeros(4 + static_cast<size_t>(r.pad));
        testing::internal::CaptureStderr();
        header *got = read_mem_header(im.b);
        std::string err = testing::internal::GetCapturedStderr();
        ASSERT_NE(got, nullptr) << head_errtxt;
        free_header(got);
        // Only the lines of the pad decision, in their order.
        std::string lines;
        for (size_t at = 0; at < err.size();) {
            size_t nl = err.find('\n', at);
            std::string line = err.substr(at, nl - at + 1);
            if (line.find("NOALIGN") != std::string::npos ||
                line.find("alignment pad") != std::string::npos ||
                line.find("alignpad_size") != std::string::npos)
                lines += line;
            at = nl == std::string::npos ? err.size() : nl + 1;
        }
        EXPECT_EQ(lines, r.want);
    }
}

// Under the writer's diagnostics, the foreign header gets no line of its own.
TEST(HeaderWriterTrace, NoForeignLengthLine)
{
    Diagnostics diag;
    TempDir dir;
    header *h = dated(make_fea());
    testing::internal::CaptureStderr();
    write_file_header(h, dir.file("t"));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("foreign_hd_length"), std::string::npos) << err;
    EXPECT_NE(err.find("write_header: calling recursive_wh\n"), std::string::npos);
    free_header(h);
}

} // namespace
