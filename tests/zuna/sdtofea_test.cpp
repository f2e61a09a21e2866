/*
 * Converts old SD headers with sdtofea and checks the FEA_SD header that results: which type-part
 * fields become items, what is copied and what is shared, and whether samples read the same
 * through either header. Two tests start from a header with many fields filled in, the others from
 * a bare one, so set and unset fields are both covered. The old header is handed over with
 * release() in each successful conversion, since the new one keeps it as its source header. Tests
 * that compare old and new hold a plain pointer to the old header, which is good for as long as
 * the new one lives.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "feasd_fixtures.h"
#include "header_fixtures.h"
#include "zuna/fea.h"
#include "zuna/feasd.h"
#include "zuna/genhd.h"
#include "zuna/header.h"
#include "zuna/types.h"

using namespace sdfx;

namespace {

// An SD header with every type-part field set, items, texts and a reference.
Header full_sd_header()
{
    Header h = sd_header_of(SHORT);
    sd_header &s = *h->hd.sd;
    s.equip = 2;
    s.max_value = 1234.5f;
    s.sf = 8000.0f;
    s.src_sf = 16000.0f;
    s.synt_method = 1;
    s.scale = 0.5f;
    s.dcrem = -3.25f;
    s.q_method = 3;
    s.v_excit_method = 1;
    s.uv_excit_method = 2;
    s.synt_interp = 1;
    s.synt_pwr = 2;
    s.synt_rc = 1;
    s.synt_order = 10;
    s.start = 100;
    s.nan = 5000;
    s.nchan = 1;
    // The prefilter takes both zeros and the one pole; the de-emphasis filter below uses just the
    // first element of z for each side. Their sizes, 2 and 1, tell the two apart after conversion.
    const float z[2] = {1.0f, -0.9f}, p[1] = {0.5f};
    s.prefilter = new_zfunc(2, 1, z, p);
    s.de_emp = new_zfunc(1, 1, z, z);
    h->common.ndrec = 5000;
    h->common.tag = 0;
    h->common.machine_code = 7;
    h->common.obx = 0;
    std::strcpy(h->common.prog, "oldprog");
    std::strcpy(h->common.user, "someone");
    set_long_item(h.get(), "my_item", 42);
    auto *st = static_cast<double *>(std::malloc(sizeof(double)));
    *st = 1.25;
    add_genhd_d("start_time", st, 1, h.get());
    h->variable.typtxt = savestring("type text");
    h->variable.refer = savestring("ref.sd");
    h->variable.current_path = savestring("host:/dir");
    add_comment(h.get(), "old comment\n");
    add_source_file(h.get(), "older.sd", new_header(FT_SD));
    h->variable.refhd = new_header(FT_SPEC);
    return h;
}

TEST(Sdtofea, TypePartFieldsBecomeItems)
{
    Header sd = full_sd_header();
    // sdtofea keeps this very header, not a copy, as the source of the new one. Leaving it in sd
    // as well would give it two owners.
    Header fea(sdtofea(sd.release()));
    header *h = fea.get();
    struct Row {
        const char *name;
        int type;
        double value;
        const char *code;   // CODED: the name of the value
    };
    // Each row gives the item's name, its type and its value after conversion. my_item and
    // start_time were items already and come across unchanged, while record_freq carries the old
    // sf of 8000.
    const Row rows[] = {
        {"equip", CODED, 2, equip_codes[2]},
        {"max_value", FLOAT, 1234.5, nullptr},
        {"src_sf", FLOAT, 16000, nullptr},
        {"synt_method", CODED, 1, synt_methods[1]},
        {"scale", FLOAT, 0.5, nullptr},
        {"dcrem", FLOAT, -3.25, nullptr},
        {"q_method", CODED, 3, quant_methods[3]},
        {"v_excit_method", CODED, 1, excit_methods[1]},
        {"uv_excit_method", CODED, 2, excit_methods[2]},
        {"synt_interp", CODED, 1, synt_inter_methods[1]},
        {"synt_pwr", CODED, 2, synt_pwr_codes[2]},
        {"synt_rc", CODED, 1, synt_ref_methods[1]},
        {"synt_order", SHORT, 10, nullptr},
        {"start", LONG, 100, nullptr},
        {"nan", LONG, 5000, nullptr},
        {"my_item", LONG, 42, nullptr},
        {"start_time", DOUBLE, 1.25, nullptr},
        {"record_freq", DOUBLE, 8000, nullptr},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        int size = 0;
        EXPECT_EQ(genhd_type(r.name, &size, h), r.type);
        EXPECT_EQ(size, 1);
        // A coded item stores a 16-bit index, so both the number and the name it selects are
        // checked.
        if (r.type == CODED) {
            EXPECT_EQ(*static_cast<int16_t *>(get_genhd(r.name, h)), r.value);
            const char **names = get_genhd_coded(r.name, h);
            ASSERT_NE(names, nullptr);
            EXPECT_STREQ(names[0], r.code);
            // The array of names is allocated for the caller; only the array is freed, not the
            // strings it points to.
            std::free(names);
        } else {
            // No numeric row expects the default of -1, so a missing item cannot pass as a match.
            EXPECT_EQ(get_genhd_val(r.name, h, -1), r.value);
        }
    }
    // get_genzfunc builds a new filter from the items, and the caller frees it.
    zfunc *pre = get_genzfunc("prefilter", h);
    ASSERT_NE(pre, nullptr);
    EXPECT_EQ(pre->nsiz, 2);
    EXPECT_EQ(pre->poles[0], 0.5f);
    free_zfunc(pre);
    zfunc *de = get_genzfunc("de_emp", h);
    ASSERT_NE(de, nullptr);
    EXPECT_EQ(de->nsiz, 1);
    free_zfunc(de);
    // sf, nchan and spare1 give none.
    for (const char *absent : {"sf", "nchan", "spare1"})
        EXPECT_EQ(genhd_type(absent, nullptr, h), UNDEF) << absent;
}

TEST(Sdtofea, FixedPartSourceCommentAndField)
{
    Header sd = full_sd_header();
    // Kept for the comparisons below, after ownership has moved into the new header.
    header *old = sd.get();
    Header fea(sdtofea(sd.release()));
    header *h = fea.get();
    EXPECT_EQ(h->common.type, FT_FEA);
    EXPECT_EQ(h->hd.fea->fea_type, FEA_SD);
    EXPECT_STREQ(h->common.hdvers, "1.97");
    EXPECT_STREQ(h->common.prog, "oldprog");
    EXPECT_STREQ(h->common.user, "someone");
    EXPECT_EQ(h->common.ndrec, 5000);
    EXPECT_EQ(h->common.tag, 0);
    EXPECT_EQ(h->common.machine_code, 7);
    EXPECT_EQ(h->common.obx, 0);
    // The counts now describe the one SHORT field.
    EXPECT_EQ(h->common.nshort, 1);
    // Counts for other types, left over from the old header, would make this sum differ from zero.
    EXPECT_EQ(h->common.ndouble + h->common.nfloat + h->common.nlong + h->common.nchar, 0);
    EXPECT_EQ(get_fea_type("samples", h), SHORT);
    EXPECT_EQ(get_fea_siz("samples", h, nullptr, nullptr), 1);
    EXPECT_EQ(h->hd.fea->field_count, 1);

    ASSERT_EQ(h->variable.nnames, 1);
    ASSERT_EQ(h->variable.nheads, 1);
    EXPECT_STREQ(h->variable.source[0], "Original old style SD header");
    EXPECT_EQ(h->variable.srchead[0], old);
    EXPECT_STREQ(h->variable.comment, "Old SD header converted to FEA_SD header by sdtofea.3");
    // Texts and the reference header are copies of the new header's own.
    EXPECT_STREQ(h->variable.typtxt, "type text");
    EXPECT_NE(h->variable.typtxt, old->variable.typtxt);
    EXPECT_STREQ(h->variable.refer, "ref.sd");
    EXPECT_NE(h->variable.refer, old->variable.refer);
    EXPECT_STREQ(h->variable.current_path, "host:/dir");
    EXPECT_NE(h->variable.current_path, old->variable.current_path);
    ASSERT_NE(h->variable.refhd, nullptr);
    EXPECT_NE(h->variable.refhd, old->variable.refhd);
    EXPECT_EQ(h->variable.refhd->common.type, FT_SPEC);
    // Compares the head of each bucket in the item table. A shared pointer would mean that both
    // headers held the same item; an empty bucket proves nothing and is passed over.
    for (int b = 0; b < GENTABSIZ; ++b) {
        if (h->variable.gentab[b]) {
            EXPECT_NE(h->variable.gentab[b], old->variable.gentab[b]);
        }
    }
    // The old header keeps its own sources and comment.
    EXPECT_STREQ(old->variable.source[0], "older.sd");
    EXPECT_STREQ(old->variable.comment, "old comment\n");
}

TEST(Sdtofea, UnsetFieldsGiveNoItems)
{
    Header sd = sd_header_of(FLOAT);
    sd->hd.sd->sf = 8000.0f;
    // A quiet NaN compares unequal to everything, zero included, so a test against zero takes the
    // field as set.
    sd->hd.sd->max_value = std::numeric_limits<float>::quiet_NaN();
    Header fea(sdtofea(sd.release()));
    header *h = fea.get();
    for (const char *absent : {"equip", "src_sf", "synt_method", "scale", "dcrem", "q_method",
                               "v_excit_method", "uv_excit_method", "synt_interp", "synt_pwr",
                               "synt_rc", "synt_order", "start", "nan", "prefilter_siz", "de_emp_siz"})
        EXPECT_EQ(genhd_type(absent, nullptr, h), UNDEF) << absent;
    // Not a number counts as set.
    EXPECT_EQ(genhd_type("max_value", nullptr, h), FLOAT);
    EXPECT_TRUE(std::isnan(get_genhd_val("max_value", h, 0)));
    // The old header had no start_time, yet the item exists with value 0: the default of -1 would
    // show if it did not.
    EXPECT_EQ(get_genhd_val("start_time", h, -1), 0.0);
    EXPECT_EQ(get_fea_type("samples", h), FLOAT);
}

TEST(Sdtofea, SamplesReadTheSameThroughBothHeaders)
{
    for (int t : {SHORT, FLOAT, DOUBLE, LONG}) {
        SCOPED_TRACE(type_codes[t]);
        // The file holds samples alone, with no header in front. Packing 300.5 in an integer type
        // leaves 300, while FLOAT and DOUBLE keep the half.
        const Bytes bytes = packed(t, {1, -2, 300.5, -32768, 7});
        Header sd = sd_header_of(t);
        File a = file_with(bytes);
        // Six samples are asked for and five exist. Both vectors begin with the same fill, so
        // comparing them whole also requires the sixth slot to be treated alike.
        std::vector<double> via_sd(6, -1), via_fea(6, -1);
        EXPECT_EQ(get_sd_recd(via_sd.data(), 6, sd.get(), a.get()), 5);

        Header fea(sdtofea(sd.release()));
        File b = file_with(bytes);
        EXPECT_EQ(get_sd_recd(via_fea.data(), 6, fea.get(), b.get()), 5);
        EXPECT_EQ(via_sd, via_fea);

        // The read above used up the samples, so the player needs the stream back at its start.
        std::rewind(b.get());
        int16_t s[5];
        EXPECT_EQ(read_any_file(s, 2, 5, b.get(), fea.get(), -1), 5);
        // FLOAT and DOUBLE still hold 300.5 here, which is rounded to 301 for 16-bit output; the
        // integer types had 300 all along.
        EXPECT_EQ(s[2], t == SHORT ? 300 : t == LONG ? 300 : 301);
    }
}

TEST(SdtofeaDeath, OnlyFtSd)
{
    Header fea(new_header(FT_FEA));
    // The statement runs in a child process, so fea is still whole and owned here afterwards. The
    // parentheses are escaped because the text is a regular expression.
    EXPECT_DEATH(sdtofea(fea.get()), "sdtofea\\(\\): src must be FT_SD");
}

} // namespace
