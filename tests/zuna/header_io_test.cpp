// The header writer's byte image, reading it back in every byte order, round
// trips of every type part, and the writer's stamps, pads and failures.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "support/fuzz_seeds.h"
#include "support/tempdir.h"
#include "zuna/fea.h"
#include "zuna/handles.h"
#include "zuna/miio.h"
#include "zuna/header_io_fixtures.h"

using namespace hio;

namespace {

// Builds headers in memory or lays out their bytes by hand, sends them through the writer or the
// reader, and compares bytes, fields or error text. Hand-laid images let the reader be checked
// without the writer; headers built in memory are filled by shared helpers, written, read back and
// compared by a routine that recurses into source headers. The writer changes the header it is
// given, for example its path and size, so a round trip compares against the header as it stands
// after the write. Environment keys steer both sides, so a test that depends on one sets or clears
// it before the first call. Many of the images are also handed on as fuzz seeds for the reader.
char **strlist(std::initializer_list<const char *> v)
{
    // The one slot beyond the strings stays null from calloc and ends the list, which is what the
    // list walks below stop at; {"a", "bb"} gives three slots.
    char **p = static_cast<char **>(std::calloc(v.size() + 1, sizeof(char *)));
    size_t k = 0;
    for (const char *s : v)
        p[k++] = savestring(s);
    return p;
}

// The byte image of FeaSpec's header as the writer must produce it: the
// preamble, fixed part, FEA part, current-path parameter and end mark, then
// the pad to a multiple of 16 when asked for.
Bytes expected_small_image(bool align)
{
    FeaSpec p;
    // The writer stamps the login name over the user field. When there is none to be had, the name
    // already in the header stays, so the spec's own user is left as it is.
    if (!expected_user().empty())
        p.user = expected_user();
    Image im;
    // The data offset and the pad go in as zeros and are patched at the end, since neither is
    // known until the last parameter has been laid down.
    im.preamble(4, 0, 8, 0, 0);
    fea_body(im, p);
    im.par(15, expected_path());
    im.zeros(4);
    int32_t end = static_cast<int32_t>(im.b.size());
    // An end of 300 leaves 300 % 16 = 12, so the pad is 4 and the data offset 304. An end already
    // on a multiple of 16 gets no pad, not a full 16 bytes.
    int32_t pad = align && end % 16 ? 16 - end % 16 : 0;
    im.zeros(static_cast<size_t>(pad));
    // The offset at byte 8 counts the pad, because the data starts after it; byte 24 holds the pad
    // alone.
    im.put_long_at(8, end + pad);
    im.put_long_at(24, pad);
    return im.b;
}

// Gives the plain FEA header a known date and user, so that its bytes can be foretold. The date is
// 25 characters with its trailing space, which together with the null fills the 26-byte field
// exactly.
header *small_fea()
{
    header *h = make_fea();
    set_text(h->common.date, 26, "Thu Jan  1 00:00:00 1970 ");
    set_text(h->common.user, 8, "tester");
    return h;
}

TEST(HeaderImage, SmallFeaHeaderIsWrittenByteForByte)
{
    // A FIELD_ORDER inherited from the shell would change the field order flag written in the FEA
    // part, and with it the image.
    EnvVar fo("FIELD_ORDER", nullptr);
    for (bool align : {false, true}) {
        SCOPED_TRACE(align ? "ZUNA_ALIGN" : "no pad");
        EnvVar a("ZUNA_ALIGN", align ? "1" : nullptr);
        TempDir dir;
        header *h = small_fea();
        Bytes got = write_file_header(h, dir.file("small.fea"));
        Bytes want = expected_small_image(align);
        // The sizes must agree before the loop, which indexes both images up to want.size(). The
        // loop then stops at the first byte that differs and names its offset.
        ASSERT_EQ(got.size(), want.size());
        for (size_t k = 0; k < want.size(); ++k)
            ASSERT_EQ(got[k], want[k]) << "byte " << k;
        // Both of these were filled in by the write. The size is the same with and without the
        // pad.
        EXPECT_EQ(h->common.hsize, 89);
        EXPECT_STREQ(h->variable.current_path, expected_path().c_str());
        write_fuzz_seed("read_header", align ? "small_aligned" : "small", got.data(), got.size());
        free_header(h);
    }
}

// Checks a header read from small_image, whose gain item, comment and path are not those of
// small_fea. The machine code is passed in because it differs from row to row, while the other
// values must come out the same whatever the byte order. A failed ASSERT leaves this function but
// not the test that called it.
void expect_small_header(const header *h, int mc)
{
    ASSERT_NE(h, nullptr) << head_errtxt;
    EXPECT_EQ(h->common.type, FT_FEA);
    EXPECT_EQ(h->common.obx, 0);
    EXPECT_EQ(h->common.machine_code, mc);
    EXPECT_EQ(h->common.check, 27162);
    EXPECT_EQ(h->common.hsize, 89);
    EXPECT_EQ(h->common.nfloat, 2);
    EXPECT_STREQ(h->common.hdvers, "1.97");
    EXPECT_STREQ(h->common.date, "Thu Jan  1 00:00:00 1970 ");
    const fea_header *f = h->hd.fea;
    ASSERT_EQ(f->field_count, 1);
    EXPECT_STREQ(f->names[0], "x");
    // The name list is null-ended as well as counted, so code may walk it either way.
    EXPECT_EQ(f->names[1], nullptr);
    EXPECT_EQ(f->sizes[0], 2);
    EXPECT_EQ(f->types[0], FLOAT);
    EXPECT_EQ(f->ranks[0], 1);
    EXPECT_EQ(f->dimens[0][0], 2);
    EXPECT_EQ(f->nfloat, 2);
    // A field without source fields has a null list, not an empty one.
    EXPECT_EQ(f->srcfields[0], nullptr);
    EXPECT_STREQ(h->variable.current_path, "host:/dir");
    EXPECT_STREQ(h->variable.comment, "a comment");
    // The lookup takes a header that is not const, hence the cast. The last argument is the value
    // handed back when there is no such item, and 0.0 cannot be mistaken for -2.5.
    EXPECT_EQ(get_genhd_val("gain", const_cast<header *>(h), 0.0), -2.5);
}

// The same header with its preamble and values in the order of a
// little-endian machine, optionally with its 8-byte longs.
Bytes small_image(bool big, int mc, int long_width, int preamble_obx)
{
    Image im;
    // Order and long width have to be set before the first value is appended, as each append puts
    // its bytes straight into the image.
    im.big = big;
    im.long_width = long_width;
    im.preamble(mc, 0, 8, preamble_obx, 0);
    fea_body(im, FeaSpec{});
    // A parameter of code 13 is a named item: after the name come the element count, the type code
    // and then the values, here one DOUBLE. Codes 11 and 15 carry the comment and the current path
    // as bare text.
    im.par(13, "gain").i(1).s(DOUBLE).d(-2.5);
    im.par(11, "a comment");
    im.par(15, "host:/dir");
    im.zeros(4);
    return im.b;
}

TEST(HeaderImage, ReadsBackInEveryByteOrder)
{
    // Each row gives the machine code, the width of a long on that machine and the obx put in the
    // preamble. The code must come back unchanged, while obx must read as 0 even where the file
    // says 1.
    struct Row {
        const char *name;
        bool big;
        int mc;
        int long_width;
        int preamble_obx;
    } rows[] = {
        {"big-endian", true, 4, 4, 0},
        {"little-endian", false, 24, 4, 1},   // the preamble's obx is not used
        {"little-endian Sun386i", false, 6, 4, 0},
        {"8-byte longs", false, 22, 8, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        TempDir dir;
        Bytes b = small_image(r.big, r.mc, r.long_width, r.preamble_obx);
        put_file(dir.file("h"), b);
        long pos = 0;
        header *h = read_file_header(dir.file("h"), &pos);
        expect_small_header(h, r.mc);
        // The image has no pad and no records, so the reader must stop exactly at its end and
        // count no records.
        EXPECT_EQ(pos, static_cast<long>(b.size()));
        EXPECT_EQ(h->common.ndrec, 0);
        write_fuzz_seed("read_header", std::string("order_") + std::to_string(r.mc), b.data(), b.size());
        free_header(h);
    }
}

TEST(HeaderImage, OldFixedPartWithoutPreambleIsReadInHostOrder)
{
    // 160-byte raw image: the 136 bytes as usual, then obx and machine code.
    Image im;
    // Host order is taken to be little-endian here, so this test expects to run on such a machine.
    im.big = false;
    FeaSpec p;
    p.type = 0;
    Image fixed = im;
    fea_body(fixed, p);
    // A FEA header is laid out first just to borrow its leading 136 bytes; the part after them is
    // replaced by the older tail.
    Bytes b(fixed.b.begin(), fixed.b.begin() + 136);
    Image tail;
    // 2 + 2 + 20 = 24 bytes, which brings the fixed part to 160.
    tail.big = false;
    tail.s(1).s(24).zeros(20);   // obx (ignored), machine code, spares
    b.insert(b.end(), tail.b.begin(), tail.b.end());
    // An FT_SD type part of zeros and an end mark.
    b[0] = FT_SD;
    Bytes rest(96, 0);
    b.insert(b.end(), rest.begin(), rest.end());
    b.insert(b.end(), 4, 0);
    header *h = read_mem_header(b);
    ASSERT_NE(h, nullptr) << head_errtxt;
    EXPECT_EQ(h->common.type, FT_SD);
    // The file says 1 for obx, yet the reader must report 0.
    EXPECT_EQ(h->common.obx, 0);
    EXPECT_EQ(h->common.machine_code, 24);
    // 89 is the value held in the borrowed fixed part. The image itself is 160 + 96 + 4 = 260
    // bytes, so the number is not a measure of it.
    EXPECT_EQ(h->common.hsize, 89);
    write_fuzz_seed("read_header", "old_fixed_part", b.data(), b.size());
    free_header(h);
}

TEST(HeaderImage, VersionRulesOfTheFeaPart)
{
    // field_order is what the image holds and want_order what the reader must report. At 1.57 the
    // stored 1 is to be read as 0; at 1.97 it is kept.
    struct Row {
        const char *hdvers;
        int16_t field_order;
        int16_t want_order;
        bool derived;
    } rows[] = {
        {"1.97", 1, 1, true},
        {"1.70", 0, 0, true},    // no element counts on disk
        {"1.57", 1, 0, true},
        {"1.34", 0, 0, false},   // no derived flags or source fields
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.hdvers);
        FeaSpec p;
        p.hdvers = r.hdvers;
        p.field_order = r.field_order;
        Image im;
        im.preamble(4, 0, 8, 0, 0);
        fea_body(im, p);
        im.zeros(4);
        header *h = read_mem_header(im.b);
        ASSERT_NE(h, nullptr) << head_errtxt;
        EXPECT_EQ(h->hd.fea->field_order, r.want_order);
        // At 1.70 the counts are not on disk, so the 2 has to be worked out from the fields: one
        // FLOAT field of size 2.
        EXPECT_EQ(h->hd.fea->nfloat, 2);
        EXPECT_EQ(h->hd.fea->derived != nullptr, r.derived);
        free_header(h);
    }
}

// ---- round trips ----

void fill_common(header *h, int salt)
{
    set_text(h->common.prog, 16, "roundtrip");
    set_text(h->common.vers, 8, "2.0");
    set_text(h->common.progdate, 26, "1/2/03");
    // The salt makes a nested header differ from the one that holds it: salt 0 gives 7 and -5,
    // salt 1 gives 8 and -6. If the reader mixed up the two, the comparison would show it.
    h->common.nd1 = static_cast<int16_t>(7 + salt);
    h->common.spares[3] = static_cast<int16_t>(-5 - salt);
    // One item of each kind follows, scalars as well as arrays, with 2147483647 and -32768 at the
    // ends of their ranges so that a lost byte or sign shows up.
    add_genhd("d", DOUBLE, 2, heap<double>({1.5, -2.25}), nullptr, h);
    add_genhd("f", FLOAT, 1, heap<float>({3.5f}), nullptr, h);
    add_genhd("l", LONG, 3, heap<int32_t>({1, -2, 2147483647}), nullptr, h);
    add_genhd("s", SHORT, 1, heap<int16_t>({-32768}), nullptr, h);
    add_genhd_c("t", savestring("text value"), 0, h);
    const char *codes[] = {"NONE", "ONE", "TWO", nullptr};
    // The values of a CODED item are indexes into its null-ended code list, so {2, 0} stands for
    // TWO and NONE.
    add_genhd("e", CODED, 2, heap<int16_t>({2, 0}), codes, h);
    add_genhd_efile("ef", "/some/file.fea", h);
    add_genhd_afile("af", "/some/file.txt", h);
    h->variable.typtxt = savestring("type text");
    h->variable.refer = savestring("reference");
    add_comment(h, "comment line\n");
}

// Fills an FT_SD header with values other than zero, so that a member dropped on the way to disk
// or back does not pass as a cleared one.
header *make_sd()
{
    header *h = new_header(FT_SD);
    sd_header *s = h->hd.sd;
    s->equip = 3;
    s->max_value = 32767.f;
    s->sf = 16000.f;
    s->src_sf = 8000.f;
    s->synt_method = 1;
    s->scale = 0.5f;
    s->dcrem = -1.f;
    s->nchan = 2;
    s->synt_order = 12;
    s->start = 100;
    s->nan = -1;
    s->spares[15] = 9;
    const float zeros[] = {1.f, 2.f}, poles[] = {-1.f, 0.5f, 0.25f};
    s->prefilter = new_zfunc(2, 3, zeros, poles);
    // A zfunc with no poles has a count of 0 and a null array, which covers the case of one empty
    // side next to the full filter above.
    s->de_emp = new_zfunc(1, 0, zeros, nullptr);
    h->common.nshort = 2;
    return h;
}

// Fills an FT_SPEC header for the round trip and for the record layout counts. A freq_format of 5
// is one the writer accepts; FatalHeaders changes it to 6 to make the writer give up.
header *make_spec()
{
    header *h = new_header(FT_SPEC);
    spec_header *s = h->hd.spec;
    s->start = 1;
    s->nan = 2;
    s->frmlen = 256;
    s->order_vcd = 10;
    s->win_type = 1;
    s->sf = 8000.f;
    s->frame_meth = 2;
    s->voicing = 1;
    s->freq_format = 5;
    s->spec_type = 4;
    s->num_freqs = 10;
    const float z[] = {0.9f};
    s->pre_emp = new_zfunc(1, 1, z, z);
    return h;
}

// Fills an FT_FILT header, whose arrays must be as long as its counts say: two edges for each of
// the 2 bands, 3 points, and one gain and one weight per band. expect_same_header takes its
// lengths from those counts.
header *make_filt()
{
    header *h = new_header(FT_FILT);
    filt_header *f = h->hd.filt;
    f->max_num = 4;
    f->max_den = 3;
    f->func_spec = 1;
    f->nbands = 2;
    f->npoints = 3;
    f->method = 2;
    f->bandedges = heap<float>({0.f, 0.1f, 0.2f, 0.5f});
    f->points = heap<float>({1.f, 2.f, 3.f});
    f->gains = heap<float>({1.f, 0.f});
    f->wts = heap<float>({10.f, 20.f});
    return h;
}

// Fills an FT_SCBK header, the one type part here that is compared as a whole struct. num_cdwds
// also feeds the record layout counts checked further down.
header *make_scbk()
{
    header *h = new_header(FT_SCBK);
    scbk_header *s = h->hd.scbk;
    s->num_items = 1000;
    s->distortion = 1;
    s->num_cdwds = 64;
    s->convergence = 0.01f;
    s->codebook_type = 3;
    s->element_num = 2;
    return h;
}

// FEA fields: a derived FLOAT vector, a CODED scalar and a rank-2 complex.
header *make_rich_fea()
{
    header *h = new_header(FT_FEA);
    fea_header *f = h->hd.fea;
    f->fea_type = FEA_SPEC;
    f->segment_labeled = 1;
    // The arrays that follow run in parallel, with one entry per field, so each needs three.
    f->field_count = 3;
    f->names = strlist({"x", "c", "z"});
    // The size of a field is the product of its dimensions: z is 2 by 3, hence 6.
    f->sizes = heap<int32_t>({2, 1, 6});
    f->starts = heap<int32_t>({0, 0, 0});
    f->ranks = heap<int16_t>({1, 0, 2});
    f->types = heap<int16_t>({FLOAT, CODED, SHORT_CPLX});
    f->derived = heap<int16_t>({1, 0, 0});
    // The entry of the scalar c stays null, as a field of rank 0 has no dimensions to list.
    f->dimens = static_cast<int32_t **>(std::calloc(3, sizeof(int32_t *)));
    f->dimens[0] = heap<int32_t>({2});
    f->dimens[2] = heap<int32_t>({2, 3});
    // Code names exist just for the CODED field and source names just for the derived one; the
    // other entries stay null from calloc.
    f->enums = static_cast<char ***>(std::calloc(3, sizeof(char **)));
    f->enums[1] = strlist({"off", "on"});
    f->srcfields = static_cast<char ***>(std::calloc(3, sizeof(char **)));
    f->srcfields[0] = strlist({"a", "bb"});
    // Two floats come from x, one short from c, since coded values are held as shorts, and six
    // complex values from z.
    f->nfloat = 2;
    f->nshort = 1;
    f->nscplx = 6;
    h->common.nfloat = 2;
    // In the common part a short complex counts as two shorts, so the total is 1 + 6 * 2 = 13.
    h->common.nshort = 13;
    h->common.tag = 1;
    return h;
}

// Compares the generic items of two headers by name, type, size and raw bytes. The names are
// matched index by index, so the reader must also keep the order in which the items were listed.
void expect_same_items(header *a, header *b)
{
    int na = 0, nb = 0;
    char **la = genhd_list(&na, a);
    char **lb = genhd_list(&nb, b);
    ASSERT_EQ(na, nb);
    for (int k = 0; k < na; ++k) {
        ASSERT_STREQ(la[k], lb[k]);
        int sa = 0, sb = 0;
        int ta = genhd_type(la[k], &sa, a), tb = genhd_type(lb[k], &sb, b);
        ASSERT_EQ(ta, tb) << la[k];
        ASSERT_EQ(sa, sb) << la[k];
        if (std::strcmp(la[k], "foreign_hd_ptr") == 0)
            continue;   // a registry id, new in every process
        // Type and size are already known to agree, which keeps the comparison within both arrays:
        // the item d, with two doubles, compares 16 bytes.
        EXPECT_EQ(std::memcmp(get_genhd(la[k], a), get_genhd(lb[k], b),
                              static_cast<size_t>(sa) * typesiz(ta)),
                  0)
            << la[k];
        if (ta == CODED) {
            char **ca = genhd_codes(la[k], a), **cb = genhd_codes(lb[k], b);
            // The walk goes on until both lists have ended, so a list that is a prefix of the
            // other fails instead of passing.
            for (; *ca || *cb; ++ca, ++cb)
                ASSERT_TRUE(*ca && *cb && std::strcmp(*ca, *cb) == 0);
        }
    }
    // The arrays of names are the caller's to free; the names in them are left alone.
    std::free(la);
    std::free(lb);
}

// Two null filters count as equal, while one null against one present fails. The sizes are
// asserted before the loops, which index both filters by the counts of the first.
void expect_same_zfunc(const zfunc *a, const zfunc *b)
{
    ASSERT_EQ(a == nullptr, b == nullptr);
    if (!a)
        return;
    ASSERT_EQ(a->nsiz, b->nsiz);
    ASSERT_EQ(a->dsiz, b->dsiz);
    for (int k = 0; k < a->nsiz; ++k)
        EXPECT_EQ(a->zeros[k], b->zeros[k]);
    for (int k = 0; k < a->dsiz; ++k)
        EXPECT_EQ(a->poles[k], b->poles[k]);
}

// Compares two null-ended lists. Both may be null, and since the ASSERT settles that the two agree
// on this, the loop need only test a.
void expect_same_list(char **a, char **b)
{
    ASSERT_EQ(a == nullptr, b == nullptr);
    for (; a && (*a || *b); ++a, ++b)
        ASSERT_TRUE(*a && *b && std::strcmp(*a, *b) == 0);
}

// Tells a missing text from an empty one: null matches null alone.
void expect_same_text(const char *a, const char *b)
{
    ASSERT_EQ(a == nullptr, b == nullptr);
    if (a) {
        EXPECT_STREQ(a, b);
    }
}

// Compares the leading plain members of two structs as bytes. Callers pass the offset of the first
// pointer member as the length, because pointers differ between two headers even when what they
// point to is equal.
template <typename T>
void expect_same_prefix(const T *a, const T *b, size_t bytes)
{
    ASSERT_TRUE(a && b);
    EXPECT_EQ(std::memcmp(a, b, bytes), 0);
}

// Everything the file carries; `written` is the header as write_header
// left it, `got` the one read back.
void expect_same_header(header *written, header *got)
{
    const fixpart &a = written->common, &b = got->common;
    EXPECT_EQ(a.type, b.type);
    // The compare stops short of ndrec and takes up again at tag, leaving out obx and the machine
    // code as well. The reader sets the record count from the length of the file, and obx from the
    // order it found.
    EXPECT_EQ(std::memcmp(&a, &b, offsetof(fixpart, ndrec)), 0);
    EXPECT_EQ(std::memcmp(&a.tag, &b.tag, offsetof(fixpart, obx) - offsetof(fixpart, tag)), 0);
    EXPECT_EQ(std::memcmp(a.spares, b.spares, sizeof a.spares), 0);
    switch (a.type) {
    case FT_SD:
        expect_same_prefix(written->hd.sd, got->hd.sd, offsetof(sd_header, prefilter));
        expect_same_zfunc(written->hd.sd->prefilter, got->hd.sd->prefilter);
        expect_same_zfunc(written->hd.sd->de_emp, got->hd.sd->de_emp);
        break;
    case FT_SPEC:
        expect_same_prefix(written->hd.spec, got->hd.spec, offsetof(spec_header, freqs));
        expect_same_zfunc(written->hd.spec->pre_emp, got->hd.spec->pre_emp);
        break;
    case FT_FILT: {
        const filt_header &x = *written->hd.filt, &y = *got->hd.filt;
        expect_same_prefix(&x, &y, offsetof(filt_header, bandedges));
        // Two 4-byte edges per band make 8 bytes each, so 2 bands compare 16 bytes, the four edges
        // make_filt gives.
        EXPECT_EQ(std::memcmp(x.bandedges, y.bandedges, 8u * x.nbands), 0);
        EXPECT_EQ(std::memcmp(x.points, y.points, 4u * x.npoints), 0);
        EXPECT_EQ(std::memcmp(x.gains, y.gains, 4u * x.nbands), 0);
        EXPECT_EQ(std::memcmp(x.wts, y.wts, 4u * x.nbands), 0);
        break;
    }
    case FT_SCBK:
        expect_same_prefix(written->hd.scbk, got->hd.scbk, sizeof(scbk_header));
        break;
    case FT_FEA: {
        const fea_header &x = *written->hd.fea, &y = *got->hd.fea;
        EXPECT_EQ(x.fea_type, y.fea_type);
        EXPECT_EQ(x.segment_labeled, y.segment_labeled);
        EXPECT_EQ(x.field_order, y.field_order);
        ASSERT_EQ(x.field_count, y.field_count);
        EXPECT_EQ(std::memcmp(x.spares, y.spares, sizeof x.spares), 0);
        // Ten int32_t counts are compared in one go starting at ndouble, so they must stay next to
        // each other in fea_header.
        EXPECT_EQ(std::memcmp(&x.ndouble, &y.ndouble, 10 * sizeof(int32_t)), 0);
        for (int i = 0; i < x.field_count; ++i) {
            SCOPED_TRACE(x.names[i]);
            EXPECT_STREQ(x.names[i], y.names[i]);
            EXPECT_EQ(x.sizes[i], y.sizes[i]);
            EXPECT_EQ(x.starts[i], y.starts[i]);
            EXPECT_EQ(x.ranks[i], y.ranks[i]);
            EXPECT_EQ(x.types[i], y.types[i]);
            EXPECT_EQ(x.derived[i], y.derived[i]);
            for (int k = 0; k < x.ranks[i]; ++k)
                EXPECT_EQ(x.dimens[i][k], y.dimens[i][k]);
            // Code lists mean something for CODED fields alone, so the other types are not looked
            // at.
            if (x.types[i] == CODED)
                expect_same_list(x.enums[i], y.enums[i]);
            expect_same_list(x.srcfields[i], y.srcfields[i]);
        }
        EXPECT_EQ(y.names[y.field_count], nullptr);
        break;
    }
    default:
        break;
    }
    const varsize &v = written->variable, &w = got->variable;
    expect_same_text(v.typtxt, w.typtxt);
    expect_same_text(v.comment, w.comment);
    expect_same_text(v.refer, w.refer);
    expect_same_text(v.current_path, w.current_path);
    ASSERT_EQ(v.nnames, w.nnames);
    for (int k = 0; k < v.nnames; ++k)
        EXPECT_STREQ(v.source[k], w.source[k]);
    expect_same_items(written, got);
    ASSERT_EQ(v.nheads, w.nheads);
    // Each source header goes through the same full comparison, which reaches the source of a
    // source that with_everything adds.
    for (int k = 0; k < v.nheads; ++k)
        expect_same_header(v.srchead[k], w.srchead[k]);
    // The reference header is checked for presence and no deeper: its sources are dropped on the
    // way to disk, so a full comparison would fail.
    ASSERT_EQ(v.refhd == nullptr, w.refhd == nullptr);
}

// Loads a header with all the optional parts and returns that same header. The sources nest two
// deep, one entry has neither name nor header, and the reference header has a source of its own
// that must not reach the file.
header *with_everything(header *h)
{
    fill_common(h, 0);
    header *src1 = make_fea();
    fill_common(src1, 1);
    add_source_file(src1, "deeper.fea", make_sd());   // a source of a source
    add_source_file(h, "first.fea", src1);
    add_source_file(h, "second.sd", make_sd());
    add_source_file(h, nullptr, nullptr);
    header *ref = make_fea("r", 1);
    add_source_file(ref, "hidden.fea", make_fea());
    h->variable.refhd = ref;
    return h;
}

TEST(HeaderRoundTrip, EveryTypePartReadsBackEqual)
{
    // Both keys are cleared because an inherited value would alter the order flag or add a pad to
    // the bytes compared here.
    EnvVar fo("FIELD_ORDER", nullptr);
    EnvVar al("ZUNA_ALIGN", nullptr);
    struct Row {
        const char *name;
        header *(*make)();
    } rows[] = {
        {"sd", make_sd}, {"spec", make_spec}, {"filt", make_filt},
        {"scbk", make_scbk}, {"fea", make_rich_fea},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        TempDir dir;
        header *h = with_everything(r.make());
        Bytes first = write_file_header(h, dir.file("a"));
        // The reference header keeps its sources, but the file does not.
        EXPECT_EQ(h->variable.refhd->variable.nnames, 1);
        // The writer leaves out the sources of the reference header without detaching them from
        // the header in memory.
        EXPECT_NE(h->variable.refhd->variable.srchead[0], nullptr);
        long pos = 0;
        header *got = read_file_header(dir.file("a"), &pos);
        ASSERT_NE(got, nullptr) << head_errtxt;
        EXPECT_EQ(pos, static_cast<long>(first.size()));
        expect_same_header(h, got);
        EXPECT_EQ(got->variable.refhd->variable.nnames, 0);
        EXPECT_EQ(got->variable.refhd->variable.nheads, 0);
        // An ordinary source keeps its own source, unlike the reference header just above.
        EXPECT_EQ(got->variable.srchead[0]->variable.nheads, 1);
        // Written again, the header read back gives the same bytes.
        Bytes second = write_file_header(got, dir.file("b"));
        EXPECT_EQ(first, second);
        write_fuzz_seed("read_header", std::string("rich_") + r.name, first.data(), first.size());
        free_header(got);
        free_header(h);
    }
}

TEST(HeaderRoundTrip, ForeignHeaderFollowsTheHeaderAndComesBack)
{
    EnvVar al("ZUNA_ALIGN", "1");
    TempDir dir;
    header *h = small_fea();
    add_genhd("foreign_hd_length", LONG, 1, heap<int32_t>({5}), nullptr, h);
    // The bytes live in a registry and the header carries just the id, with the length in an item
    // of its own. The writer needs both to find and place them.
    int32_t id = zuna::register_foreign_header("ABCDE", 5);
    add_genhd("foreign_hd_ptr", LONG, 1, heap<int32_t>({id}), nullptr, h);
    Bytes b = write_file_header(h, dir.file("f"));
    // The file is big-endian, so the offsets are put together from the highest byte down: the
    // foreign header's place is at byte 28 and the start of the data at byte 8.
    int32_t foreign_at = static_cast<int32_t>(b[28] << 24 | b[29] << 16 | b[30] << 8 | b[31]);
    int32_t data_offset = static_cast<int32_t>(b[8] << 24 | b[9] << 16 | b[10] << 8 | b[11]);
    // The preamble takes the first 32 bytes, so a real offset lies beyond it; zero would mean that
    // no foreign header was recorded.
    ASSERT_GT(foreign_at, 32);
    EXPECT_EQ(std::memcmp(&b[static_cast<size_t>(foreign_at)], "ABCDE", 5), 0);
    EXPECT_EQ(data_offset % 16, 0);
    // The foreign bytes and the pad both come before the data offset, and with no records behind
    // them the file ends there.
    EXPECT_EQ(data_offset, static_cast<int32_t>(b.size()));
    long pos = 0;
    header *got = read_file_header(dir.file("f"), &pos);
    ASSERT_NE(got, nullptr) << head_errtxt;
    EXPECT_EQ(pos, data_offset);
    size_t n = 0;
    // The reader registers the bytes anew, so they are looked up by the id in the header read back
    // and not by the one used for writing.
    const unsigned char *back = zuna::foreign_header_bytes(get_genhd_val_l("foreign_hd_ptr", got, 0), &n);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(n, 5u);
    EXPECT_EQ(std::memcmp(back, "ABCDE", 5), 0);
    write_fuzz_seed("read_header", "foreign", b.data(), b.size());
    free_header(got);
    free_header(h);
}

TEST(HeaderRoundTrip, OpenFileItemsAreNotWrittenButForeignPointerIs)
{
    TempDir dir;
    header *h = small_fea();
    add_genhd("sphere_hd_ptr", LONG, 1, heap<int32_t>({7}), nullptr, h);
    add_genhd("kaveril_hd_ptr", LONG, 1, heap<int32_t>({8}), nullptr, h);
    // The id 9 is not registered by this test and no length goes with it, so the item has no
    // foreign bytes behind it.
    add_genhd("foreign_hd_ptr", LONG, 1, heap<int32_t>({9}), nullptr, h);
    Bytes b = write_file_header(h, dir.file("f"));
    // Built from the two iterators, the string keeps the null bytes of the image, so the searches
    // cover the whole file and not just its start.
    std::string s(b.begin(), b.end());
    EXPECT_EQ(s.find("sphere_hd_ptr"), std::string::npos);
    EXPECT_EQ(s.find("kaveril_hd_ptr"), std::string::npos);
    EXPECT_NE(s.find("foreign_hd_ptr"), std::string::npos);
    // Read back, the file's id is dropped: a file never chooses a handle.
    header *got = read_file_header(dir.file("f"));
    ASSERT_NE(got, nullptr) << head_errtxt;
    EXPECT_EQ(get_genhd("foreign_hd_ptr", got), nullptr);
    free_header(got);
    free_header(h);
}

// ---- writer stamps, switches and failures ----

TEST(HeaderWriter, DateIsKeptOnceAfterInhibitThenStamped)
{
    TempDir dir;
    header *h = small_fea();
    FILE *f = std::fopen(dir.file("d").c_str(), "w+b");
    // This holds for the next write alone. The first write therefore keeps the 1970 date, and the
    // second must stamp a new one.
    inhibit_hdr_date();
    write_header(h, f);
    EXPECT_STREQ(h->common.date, "Thu Jan  1 00:00:00 1970 ");
    // The second write has to begin at the start of the file again, since the header belongs at
    // offset 0.
    std::rewind(f);
    write_header(h, f);
    std::fclose(f);
    // The stamp is the 24 characters of a ctime date with a space in place of the newline.
    EXPECT_EQ(std::strlen(h->common.date), 25u);
    EXPECT_EQ(h->common.date[24], ' ');
    EXPECT_STRNE(h->common.date, "Thu Jan  1 00:00:00 1970 ");
    free_header(h);
}

TEST(HeaderWriter, FieldOrderKeySetsDefinitionOrder)
{
    // A key set to the empty string counts as on; unset and "off" both give 0.
    struct Row {
        const char *value;
        int16_t want;
    } rows[] = {{nullptr, 0}, {"off", 0}, {"on", 1}, {"", 1}};
    for (const Row &r : rows) {
        EnvVar fo("FIELD_ORDER", r.value);
        TempDir dir;
        header *h = small_fea();
        testing::internal::CaptureStderr();
        write_file_header(h, dir.file("o"));
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(h->hd.fea->field_order, r.want) << (r.value ? r.value : "unset");
        // The comparison works both ways: the warning must appear when the order is 1 and must be
        // absent when it is 0.
        EXPECT_EQ(err.find("FIELD_ORDER environment variable is set") != std::string::npos, r.want == 1);
        free_header(h);
    }
}

// Calls the layout routines directly, without a write, on the headers from the builders. Some
// counts can be traced to their members: the 7 floats of the filter equal max_num 4 plus max_den
// 3, and the 64 longs of the codebook equal num_cdwds.
TEST(HeaderWriter, RecordLayoutCountsOfOldTypes)
{
    header *s = make_spec();
    set_spec_type(s);
    EXPECT_EQ(s->common.nfloat, 31);
    EXPECT_EQ(s->common.nlong, 1);
    EXPECT_EQ(s->common.nshort, 2);
    header *f = make_filt();
    set_filt_type(f);
    EXPECT_EQ(f->common.tag, 1);
    EXPECT_EQ(f->common.nshort, 22);
    EXPECT_EQ(f->common.nfloat, 7);
    header *c = make_scbk();
    set_scbk_type(c);
    EXPECT_EQ(c->common.nfloat, 193);
    EXPECT_EQ(c->common.nlong, 64);
    EXPECT_EQ(c->common.ndrec, 1);
    free_header(s);
    free_header(f);
    free_header(c);
}

TEST(HeaderWriter, EmptyTypeZeroHeaderIsWrittenWithoutParametersAndRefused)
{
    TempDir dir;
    header *h = new_header(0);
    Bytes b = write_file_header(h, dir.file("z"));
    // The file holds the 32-byte preamble and the 156-byte fixed part, without even the 4-byte end
    // mark that closes the other headers.
    EXPECT_EQ(b.size(), 32u + 156u);
    EXPECT_EQ(h->common.hsize, 40);
    header *got = read_file_header(dir.file("z"));
    EXPECT_EQ(got, nullptr);
    EXPECT_STREQ(head_errtxt, "read_header: bad header size\n");
    free_header(h);
}

// A pipe cannot be rewound, so the values the writer patches in on a second pass stay zero: data
// offset at byte 8, pad at 24 and foreign offset at 28. With nowhere to record a pad, none is
// added even though ZUNA_ALIGN is set.
TEST(HeaderWriter, PipeKeepsFirstPassPreambleAndNoPad)
{
    EnvVar al("ZUNA_ALIGN", "1");
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    FILE *w = fdopen(fds[1], "w");
    header *h = small_fea();
    // Nothing reads from the pipe yet, so the whole header has to fit in its buffer or the write
    // would block for good.
    write_header(h, w);
    // Closing the write end is what lets the reading loop below see EOF.
    std::fclose(w);
    FILE *r = fdopen(fds[0], "r");
    Bytes b;
    int c;
    while ((c = std::fgetc(r)) != EOF)
        b.push_back(static_cast<uint8_t>(c));
    std::fclose(r);
    ASSERT_GE(b.size(), 32u);
    // The four bytes OR to zero just when each of them is zero.
    for (int at : {8, 24, 28})
        EXPECT_EQ(b[at] | b[at + 1] | b[at + 2] | b[at + 3], 0) << at;
    Bytes want = expected_small_image(false);
    EXPECT_EQ(b.size(), want.size());
    free_header(h);
}

// The user field has 8 bytes, which leaves seven characters and the null. Without a login name the
// "tester" set by small_fea must survive.
TEST(HeaderWriter, LongLoginNameIsCutToSeven)
{
    header *h = small_fea();
    TempDir dir;
    write_file_header(h, dir.file("u"));
    EXPECT_LE(std::strlen(h->common.user), 7u);
    EXPECT_EQ(std::string(h->common.user), expected_user().empty() ? "tester" : expected_user());
    free_header(h);
}

TEST(HeaderWriterDeath, WriteErrorsEndTheProcess)
{
    // Writes to /dev/full fail for lack of space. A small header may sit in the stdio buffer until
    // a flush, so the error can surface later than the write call itself. The exit(0) is reached
    // just when write_header returns, and then fails the test, which wants status 1.
    EXPECT_EXIT(
        {
            FILE *f = std::fopen("/dev/full", "w");
            header *h = small_fea();
            write_header(h, f);
            std::exit(0);
        },
        testing::ExitedWithCode(1), "internal header routine error:\nheader: ");
}

TEST(HeaderWriterDeath, FatalHeaders)
{
    TempDir dir;
    std::string path = dir.file("x");
    // An FT_FEA header straight from new_header has no fields yet, and the writer refuses it.
    EXPECT_EXIT(
        {
            header *h = new_header(FT_FEA);
            FILE *f = std::fopen(path.c_str(), "wb");
            write_header(h, f);
            std::exit(0);
        },
        testing::ExitedWithCode(1), "header: cannot write null fea header");
    EXPECT_EXIT(
        {
            header *h = make_spec();
            h->hd.spec->freq_format = 6;
            FILE *f = std::fopen(path.c_str(), "wb");
            write_header(h, f);
            std::exit(0);
        },
        testing::ExitedWithCode(1), "ARB_FIXED type not implemented yet -- seek help.");
    // The reader refuses texts of more than 6000 words: never write one.
    EXPECT_EXIT(
        {
            header *h = small_fea();
            h->variable.typtxt = static_cast<char *>(std::calloc(24001, 1));
            std::memset(h->variable.typtxt, 'a', 24000);
            FILE *f = std::fopen(path.c_str(), "wb");
            write_header(h, f);
            std::exit(0);
        },
        testing::ExitedWithCode(1), "header: write_par: text too long");
    // Nor a field name of no characters (add_fea_fld refuses one; a name
    // emptied afterwards must not reach the file).
    EXPECT_EXIT(
        {
            header *h = new_header(FT_FEA);
            add_fea_fld("x", 1, 0, nullptr, FLOAT, nullptr, h);
            h->hd.fea->names[0][0] = '\0';
            FILE *f = std::fopen(path.c_str(), "wb");
            write_header(h, f);
            std::exit(0);
        },
        testing::ExitedWithCode(1), "header: cannot write an empty fea field name");
    EXPECT_EXIT(set_scbk_type(make_sd()), testing::ExitedWithCode(1),
                "set_scbk_type: called with non-SCBK header.");
    // EXPECT_DEATH accepts a signal as well as a nonzero exit status, so this pins the message of
    // the failed assertion but not how the process ends.
    EXPECT_DEATH(set_spec_type(make_sd()), "QRV assertion failed: set_spec_type: file not SPEC");
}

TEST(HeaderWriter, LongestTextIsReadBack)
{
    TempDir dir;
    header *h = small_fea();
    // The longest text allowed must pass both the writer and the reader, while the 24000
    // characters tried above end the process.
    std::string t(MAX_TEXT_LENGTH, 'q');
    h->variable.typtxt = savestring(t.c_str());
    write_file_header(h, dir.file("t"));
    header *got = read_file_header(dir.file("t"));
    ASSERT_NE(got, nullptr) << head_errtxt;
    EXPECT_EQ(std::string(got->variable.typtxt), t);
    free_header(got);
    free_header(h);
}

// ---- record count, skipping and recognition ----

TEST(HeaderReader, RecordCountFromFileSize)
{
    TempDir dir;
    header *h = make_fea("v", 1);   // one float: 4-byte records
    Bytes b = write_file_header(h, dir.file("n"));
    // 1000 bytes at 4 per record make 250 records. 1001 leave one byte over, so the count is given
    // as -1 with a warning, but the header is still returned.
    for (int extra : {1000, 1001}) {
        // Each round starts from a fresh copy of the header bytes, so the extra bytes do not add
        // up.
        Bytes with = b;
        with.insert(with.end(), static_cast<size_t>(extra), 0);
        put_file(dir.file("n"), with);
        testing::internal::CaptureStderr();
        header *got = read_file_header(dir.file("n"));
        std::string err = testing::internal::GetCapturedStderr();
        ASSERT_NE(got, nullptr) << head_errtxt;
        EXPECT_EQ(got->common.ndrec, extra == 1000 ? 250 : -1);
        EXPECT_EQ(err.find("Warning: inconsistent file size, offset, and record size.") !=
                      std::string::npos,
                  extra == 1001);
        free_header(got);
    }
    free_header(h);
}

TEST(HeaderReader, SkipHeaderUsesOnlyThePreamble)
{
    TempDir dir;
    header *h = small_fea();
    Bytes b = write_file_header(h, dir.file("s"));
    // One marker byte stands where the data would begin. Reading it right after the skip shows
    // that the stream stopped exactly at the end of the header.
    b.push_back(0x5a);
    put_file(dir.file("s"), b);
    FILE *f = std::fopen(dir.file("s").c_str(), "rb");
    EXPECT_EQ(skip_header(f), 1);
    EXPECT_EQ(std::fgetc(f), 0x5a);
    std::fclose(f);
    // On a pipe the header is read and dropped.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], b.data(), b.size()), static_cast<ssize_t>(b.size()));
    // With the write end closed, a reader that asks for too much gets EOF instead of hanging.
    close(fds[1]);
    FILE *p = fdopen(fds[0], "r");
    EXPECT_EQ(skip_header(p), 1);
    EXPECT_EQ(std::fgetc(p), 0x5a);
    std::fclose(p);
    // Failures.
    Bytes none(40, 0);
    // 40 bytes are more than the 32 of a preamble, so the refusal comes from what they hold and
    // not from a short read.
    FILE *m = mem_stream(none);
    testing::internal::CaptureStderr();
    EXPECT_EQ(skip_header(m), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "skip_header: no preamble.\n");
    std::fclose(m);
    free_header(h);
}

TEST(HeaderReader, ByteSwappedPreambleForSkipping)
{
    Bytes b = small_image(false, 24, 4, 1);
    FILE *m = mem_stream(b);
    // The image is little-endian with obx 1 in its preamble. The values must come back in host
    // order and obx must be 0.
    preamble pre{};
    ASSERT_EQ(read_preamble(&pre, m), 1);
    EXPECT_EQ(pre.check, 27162);
    EXPECT_EQ(pre.machine_code, 24);
    EXPECT_EQ(pre.obx, 0);
    std::fclose(m);
}

TEST(HeaderReader, IsAnZunaHeaderRestoresTheOffset)
{
    TempDir dir;
    header *h = small_fea();
    write_file_header(h, dir.file("z"));
    put_file(dir.file("sig"), Bytes{'S', 'I', 'G', '\n', 'x'});
    int fd = open(dir.file("z").c_str(), O_RDONLY);
    // The check reads from the descriptor, so a caller who goes on to read the header relies on
    // the offset being put back where it was.
    lseek(fd, 0, SEEK_SET);
    EXPECT_EQ(is_an_zuna_header(fd), 1);
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 0);
    close(fd);
    fd = open(dir.file("sig").c_str(), O_RDONLY);
    EXPECT_EQ(is_an_zuna_header(fd), 0);
    close(fd);
    // A descriptor that cannot be read counts as no header.
    EXPECT_EQ(is_an_zuna_header(-1), 0);
    free_header(h);
}

TEST(HeaderReader, SigFileGivesNullWithoutMessage)
{
    // A default header named by this key would be used for a file without one of its own, so it
    // has to be unset for null to be the answer.
    EnvVar d("DEF_HEADER", nullptr);
    TempDir dir;
    put_file(dir.file("sig"), Bytes{'S', 'I', 'G', '\n', 'a', 'b', 'c'});
    testing::internal::CaptureStderr();
    EXPECT_EQ(read_file_header(dir.file("sig")), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(HeaderReader, DefaultHeaderDescribesHeaderlessData)
{
    TempDir dir;
    header *h = make_fea("v", 1);
    write_file_header(h, dir.file("def"));
    // 400 bytes of data with the default header's 4-byte records give 100 records.
    Bytes data(400, 1);
    put_file(dir.file("raw"), data);
    {
        // The block ends this setting before the next one is made.
        EnvVar d("DEF_HEADER", dir.file("def").c_str());
        long pos = -1;
        header *got = read_file_header(dir.file("raw"), &pos);
        ASSERT_NE(got, nullptr) << head_errtxt;
        // The raw file has no header to skip, so its data starts at 0. The -1 set beforehand shows
        // that the position was really stored.
        EXPECT_EQ(pos, 0);
        EXPECT_EQ(got->common.ndrec, 100);
        free_header(got);
    }
    {
        // The file named as the default has no header itself, so the read gives null and says why.
        EnvVar d("DEF_HEADER", dir.file("raw").c_str());
        testing::internal::CaptureStderr();
        EXPECT_EQ(read_file_header(dir.file("raw")), nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "DEF_HEADER not ZUNA\n");
    }
    free_header(h);
}

TEST(HeaderReader, AlignmentPadByVersionAndKey)
{
    struct Row {
        const char *hdvers;
        const char *noalign;
        bool skipped;
    } rows[] = {{"1.97", nullptr, true}, {"1.73", nullptr, false}, {"1.97", "1", false}};
    for (const Row &r : rows) {
        EnvVar na("ZUNA_NOALIGN", r.noalign);
        FeaSpec p;
        p.hdvers = r.hdvers;
        Image im;
        // The last argument announces a pad of 4 bytes, which is laid down after the end mark.
        im.preamble(4, 0, 8, 0, 4);
        fea_body(im, p);
        im.zeros(4);
        size_t end = im.b.size();
        im.zeros(4);
        FILE *m = mem_stream(im.b);
        header *got = read_header(m);
        ASSERT_NE(got, nullptr) << head_errtxt;
        // When the pad is honoured the stream stops behind it, at end + 4. For version 1.73, or
        // with ZUNA_NOALIGN set, the pad is left unread and the stream stops at the end mark.
        EXPECT_EQ(static_cast<size_t>(std::ftell(m)), r.skipped ? end + 4 : end) << r.hdvers;
        std::fclose(m);
        free_header(got);
    }
}

TEST(HeaderReader, EncodedSamplesArePresentedAsShorts)
{
    FeaSpec p;
    p.fea_type = FEA_SD;
    p.name = "samples";
    // The samples are single bytes on disk, so the float counts are cleared and the byte counts
    // are patched in further down.
    p.ftype = BYTE;
    p.group_nfloat = 0;
    p.nfloat = 0;
    Image im;
    im.preamble(4, 0, 2, 0, 0);
    fea_body(im, p);
    // Offsets count from the start of the image, so the 32-byte preamble comes first: this one is
    // 148, and the next is 32 + 156 + 76 + 12 + 16 = 292.
    im.put_long_at(32 + 116, 2);                 // the fixed part's nchar
    im.put_long_at(32 + 156 + 76 + 12 + 16, 2);  // the FEA part's nbyte
    im.par(13, "encoding").i(1).s(SHORT).s(1);
    im.zeros(4);
    header *h = read_mem_header(im.b);
    ASSERT_NE(h, nullptr) << head_errtxt;
    // The encoding item makes the reader show the BYTE field as SHORT. The two elements move from
    // the byte counts to the short counts in both the FEA part and the common part, and leave
    // zeros behind.
    EXPECT_EQ(h->hd.fea->types[0], SHORT);
    EXPECT_EQ(h->hd.fea->nshort, 2);
    EXPECT_EQ(h->hd.fea->nbyte, 0);
    EXPECT_EQ(h->common.nshort, 2);
    EXPECT_EQ(h->common.nchar, 0);
    write_fuzz_seed("read_header", "encoded", im.b.data(), im.b.size());
    free_header(h);
}

} // namespace
