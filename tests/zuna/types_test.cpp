/*
 * Pins down the behaviour of the name tables, type-code queries, range parser, string helpers and
 * array allocator declared in zuna/types.h. Table contents and numeric codes are checked together,
 * because a name's position is its code. Most tests loop over local rows of inputs and expected
 * results, with a trace naming the row that failed. Fatal paths run as death tests, where the call
 * ends a child process and its error output is matched. Heap results are released within the test
 * that obtained them, and no state passes from one test to another.
 */
#include "zuna/types.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Counts the entries before the null pointer that ends a table. An empty string is still an entry,
// so the unnamed slots 1 to 4 of file_type do not stop the count, which comes to 14.
int table_length(const char *const *t)
{
    int n = 0;
    while (t[n])
        ++n;
    return n;
}

// One table with its expected names in code order. The texts are std::string so that comparing
// them with table entries compares characters, not pointers.
struct TableCase {
    const char *label;
    const char *const *table;
    std::vector<std::string> texts;
};

TEST(NameTables, EveryTableHoldsItsTextsInOrderAndEndsWithNull)
{
    // Position matters here: inserting or reordering a name shifts the code of each name after it.
    // The empty texts in file_type hold the places that put FT_SPEC at 5 and FT_FEA at 13.
    const std::vector<TableCase> cases = {
        {"type_codes", type_codes, {"NONE", "DOUBLE", "FLOAT", "LONG", "SHORT", "CHAR", "UNDEF",
                                    "CODED", "BYTE", "EFILE", "AFILE", "DOUBLE_CPLX",
                                    "FLOAT_CPLX", "LONG_CPLX", "SHORT_CPLX", "BYTE_CPLX"}},
        {"file_type", file_type, {"NONE", "", "", "", "", "FT_SPEC", "FT_SPECT_DB", "FT_ANA",
                                  "FT_PIT", "FT_SD", "FT_ROS", "FT_FILT", "FT_SCBK", "FT_FEA"}},
        {"fea_file_type", fea_file_type, {"NONE", "FEA_VQ", "FEA_ANA", "FEA_STAT", "FEA_QHIST",
                                          "FEA_DST", "FEA_2KB", "FEA_SPEC", "FEA_SD",
                                          "FEA_FILT"}},
        {"machine_codes", machine_codes,
         {"Invalid", "Concurrent", "Sun3", "Convex", "Sun4", "HP300", "Sun386i", "DS3100",
          "Mac2", "SGI", "HP800", "DEC_Vax", "DG_Aviion", "Apollo_68K", "Apollo_10000", "HP400",
          "Cray", "Sony_RISC", "Sony_68K", "Stardent_3000", "IBM_RS6000", "HP700", "Alpha",
          "Solaris86", "Linux"}},
        {"spfmt_names", spfmt_names, {"NONE", "SYM_CTR", "SYM_EDGE", "ASYM_CTR", "ASYM_EDGE",
                                      "ARB_VAR", "ARB_FIXED"}},
        {"sptyp_names", sptyp_names, {"NONE", "PWR", "DB", "REAL", "CPLX"}},
        {"spfrm_names", spfrm_names, {"NONE", "FIXED", "VARIABLE"}},
        {"equip_codes", equip_codes, {"NONE", "EF12M", "AD12F", "DSC", "LPA11", "AD12FA", "AD12",
                                      "AD16M", "LOCALad1", "LOCALad2", "RTI-732"}},
        {"quant_methods", quant_methods,
         {"NONE", "LPC10", "MULAW", "LPC10PA", "LPC10PB", "ROSA", "AVGROSA", "ROSPA", "ROSPB",
          "ROSPWRA", "ROSPWRB", "ROSB", "JND", "LPC10PC", "ROS1", "ROS1B", "ROS2", "ROS1C",
          "ROS1D", "ROS1E", "ROS2B", "ROS2C", "VQ", "SPAREqm1", "SPAREqm2", "SPAREqm3"}},
        {"synt_methods", synt_methods, {"NONE", "PSYNCH"}},
        {"excit_methods", excit_methods, {"NONE", "WHITE", "IMPULSE"}},
        {"synt_inter_methods", synt_inter_methods, {"NONE", "PULSE", "SAMPLE"}},
        {"synt_ref_methods", synt_ref_methods, {"NONE", "ANA", "SINX"}},
        {"synt_pwr_codes", synt_pwr_codes, {"NONE", "RAWPULSE", "LPCPULSE"}},
        {"win_type_codes", win_type_codes, {"NONE", "HAMMING"}},
        {"coh_est_methods", coh_est_methods, {"NONE", "STR2_COH", "AUTO_COH"}},
        {"spec_ana_methods", spec_ana_methods, {"NONE", "AUTO_SAM", "BURG_SAM", "COV_SAM",
                                                "MBURG_SAM", "STRCOV_SAM", "VBURG_SAM"}},
        {"pitch_methods", pitch_methods, {"NONE", "C_PDM"}},
        {"coh_data_codes", coh_data_codes, {"NONE", "RAW", "RESIDUAL", "BOTH"}},
        {"frame_methods", frame_methods, {"FM_NONE", "FM_FIXED", "FM_VARIABLE"}},
        {"freq_format_codes", freq_format_codes, {"NONE", "SYM_CTR", "SYM_EDGE", "ASYM_CEN",
                                                  "ASYM_EDGE", "ARB_VAR", "ARB_FIXED"}},
        {"spec_type_codes", spec_type_codes, {"NONE", "ST_PWR", "ST_DB", "ST_REAL", "ST_CPLX"}},
        {"spec_an_methods", spec_an_methods, {"NONE"}},
        {"post_proc_codes", post_proc_codes, {"NONE"}},
        {"ros_tf_method", ros_tf_method, {"NONE", "HAM1"}},
        {"filt_func_spec", filt_func_spec, {"NONE", "BAND", "POINT", "IIR"}},
        {"scbk_distortion", scbk_distortion, {"NONE", "SQUARED_ERROR"}},
        {"scbk_codebook_type", scbk_codebook_type,
         {"NONE", "RC_CBK", "RC_UNVD_CBK", "RC_VCD_CBK", "PP_CBK", "PD_CBK", "FL_CBK", "EP_CBK",
          "PPR_CBK", "PDD_CBK", "LAR_VCD_CBK", "LAR_UNVCD_CBK", "LAR_CBK"}},
        {"filt_type", filt_type, {"NONE", "FILT_LP", "FILT_HP", "FILT_BP", "FILT_BS",
                                  "FILT_ARB"}},
        {"filt_method", filt_method, {"NONE", "PZ_PLACE", "PARKS_MC", "WMSE", "BUTTERWORTH",
                                      "BESSEL", "CHEBYSHEV1", "CHEBYSHEV2", "ELLIPTICAL"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        // The lengths must agree before the entries are read: a shorter table would make the loop
        // below compare a null pointer with a string or read past the end. A mismatch leaves the
        // whole test, so later tables go unchecked in that run.
        ASSERT_EQ(table_length(c.table), static_cast<int>(c.texts.size()));
        for (size_t i = 0; i < c.texts.size(); ++i)
            EXPECT_EQ(c.table[i], c.texts[i]) << "entry " << i;
    }
}

// Ties the named constants to the tables, so a constant and its text cannot drift apart unnoticed.
TEST(NameTables, CodeConstantsIndexTheirNames)
{
    EXPECT_STREQ(file_type[FT_SD], "FT_SD");
    EXPECT_STREQ(file_type[FT_FEA], "FT_FEA");
    EXPECT_STREQ(fea_file_type[FEA_SPEC], "FEA_SPEC");
    EXPECT_STREQ(fea_file_type[FEA_SD], "FEA_SD");
    EXPECT_STREQ(type_codes[BYTE_CPLX], "BYTE_CPLX");
    EXPECT_STREQ(machine_codes[SUN4_CODE], "Sun4");
    // The constant counts the 25 names from "Invalid" to "Linux" and excludes the terminating
    // null.
    EXPECT_EQ(table_length(machine_codes), NUM_MACHINE_CODES);
}

TEST(NameTables, SearchesAndIndexChecks)
{
    // lin_search ignores case while lin_search2 needs an exact match, so "short" finds entry 4
    // only through the first.
    EXPECT_EQ(lin_search(type_codes, "short"), 4);
    EXPECT_EQ(lin_search(type_codes, "Byte_Cplx"), 15);
    EXPECT_EQ(lin_search2(type_codes, "short"), -1);
    EXPECT_EQ(lin_search2(type_codes, "SHORT"), 4);
    // Neither a longer nor a shorter text may match SHORT: the search compares whole names, not
    // prefixes.
    EXPECT_EQ(lin_search(type_codes, "SHORTER"), -1);
    EXPECT_EQ(lin_search(type_codes, "SHOR"), -1);
    EXPECT_EQ(lin_search(file_type, ""), 1);  // the first empty name

    // Validity depends on the terminator and not on the name, so index 2 passes although its text
    // is empty. The last good index is 13, and 14 is the null itself.
    EXPECT_EQ(idx_ok(2, file_type), 1);
    EXPECT_EQ(idx_ok(13, file_type), 1);
    EXPECT_EQ(idx_ok(14, file_type), 0);
    EXPECT_EQ(idx_ok(-1, file_type), 0);
    EXPECT_EQ(idx_ok(0, spec_an_methods), 1);
    EXPECT_EQ(idx_ok(1, spec_an_methods), 0);
}

TEST(NameTablesDeathTest, NullArgumentsAreFatal)
{
    // The two calls cover the two arguments: a null table in one search, a null name in the other.
    EXPECT_DEATH(lin_search(nullptr, "x"), "QRV assertion failed");
    EXPECT_DEATH(lin_search2(type_codes, nullptr), "QRV assertion failed");
}

TEST(TypeCodes, SizesAndClasses)
{
    // Both arrays are indexed by type code. A size of -1 marks codes 0 and 6, for which typesiz
    // ends the process, so the loop skips that call and the death test below covers them. LONG is
    // 4 bytes, and a complex code takes twice its component's size, as in 16 for DOUBLE_CPLX.
    const int sizes[16] = {-1, 8, 4, 4, 2, 1, -1, 2, 1, 1, 1, 16, 8, 8, 4, 2};
    const int numeric[16] = {0, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 1, 1, 1, 1, 1};
    for (int t = 0; t < 16; ++t) {
        SCOPED_TRACE(t);
        if (sizes[t] > 0) {
            EXPECT_EQ(typesiz(t), sizes[t]);
        }
        EXPECT_EQ(is_type_numeric(t), numeric[t]);
        // The complex codes are the unbroken run from 11 to 15, which is why one comparison is
        // enough.
        EXPECT_EQ(is_type_complex(t), t >= 11 ? 1 : 0);
    }
    // The structs must have no padding, so that their sizes equal what typesiz reports for the
    // same codes.
    EXPECT_EQ(sizeof(double_cplx), 16u);
    EXPECT_EQ(sizeof(long_cplx), 8u);
    EXPECT_EQ(sizeof(byte_cplx), 2u);
}

TEST(TypeCodesDeathTest, SizeOfNonValueTypesIsFatal)
{
    // Codes 0 and 6 have names but no size; -1 and 16 lie just outside the table on either side.
    for (int t : {0, 6, -1, 16})
        EXPECT_DEATH(typesiz(t), "QRV assertion failed: typesiz: unrecognized type code");
}

// One parse of text. The _in values are what the caller's variables hold beforehand, which shows
// whether an omitted bound is left alone; dash_ok says whether '-' may separate the bounds as ':'
// does.
struct RangeCase {
    const char *text;
    int dash_ok;
    int32_t first_in, last_in;
    int32_t first_out, last_out;
};

TEST(RangeSwitch, ParsesEveryForm)
{
    // A lone number sets both bounds, and a missing side keeps its old value. A '+' makes the
    // second number an offset, so "5:+3" ends at 8, but "3:+" without digits gives 0, not 3. Text
    // without digits also reads as 0. With dash_ok 0, "5-10" stops after the 5, and a leading '-'
    // is a sign. Results saturate: 2000000000 plus 2000000000 gives 2147483647.
    const RangeCase cases[] = {
        {"5-10", 1, -7, -7, 5, 10},
        {"-10", 1, -7, -7, -7, 10},
        {"5:+3", 1, -7, -7, 5, 8},
        {"7", 1, -7, -7, 7, 7},
        {"5-10", 0, -7, -7, 5, 5},
        {"100:", 0, 0, 2147483647, 100, 2147483647},
        {"", 1, 3, 4, 3, 4},
        {"-", 1, 3, 4, 3, 4},
        {"5-", 1, 3, 4, 5, 4},
        {":", 0, 3, 4, 3, 4},
        {":20", 0, 3, 4, 3, 20},
        {"2:9", 0, 3, 4, 2, 9},
        {"  12:x", 0, 3, 4, 12, 0},
        {"abc", 0, 3, 4, 0, 0},
        {"3:+", 0, 1, 1, 3, 0},
        {"99999999999999999999", 0, 0, 0, 2147483647, 2147483647},
        {"2000000000:+2000000000", 0, 0, 0, 2000000000, 2147483647},
        {"-5:-99999999999", 0, 0, 0, -5, -2147483647 - 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("'") + c.text + "' dash_ok=" + std::to_string(c.dash_ok));
        int32_t first = c.first_in, last = c.last_in;
        lrange_switch(c.text, &first, &last, c.dash_ok);
        EXPECT_EQ(first, c.first_out);
        EXPECT_EQ(last, c.last_out);
    }
    int32_t first = 1, last = 2;
    // A null text acts like an empty one and changes neither bound.
    lrange_switch(nullptr, &first, &last, 1);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(last, 2);
}

// The copy is a separate allocation that the caller releases with free; null in gives null out.
TEST(Strings, SavestringCopies)
{
    const char text[] = "hello";
    char *copy = savestring(text);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, text);
    EXPECT_STREQ(copy, "hello");
    std::free(copy);
    EXPECT_EQ(savestring(nullptr), nullptr);
}

TEST(Strings, UniqNameRules)
{
    const char *gain_list[] = {"gain", "gain2", "other", nullptr};
    const char *name = "fresh";
    // A name absent from the list comes back as the caller's own pointer, so there is nothing to
    // free in this case.
    EXPECT_EQ(uniq_name(name, gain_list), name);  // the very pointer

    struct Case {
        const char *name;
        std::vector<const char *> list;
        const char *expect;
    };
    // On a clash the trailing digits are dropped and the result takes one more than the highest
    // number found on the same stem. For "gain" that is 12, compared as a number and not as text,
    // giving "gain13"; "gainx4" and "gai9" have other stems. "42" is all digits, so its stem is
    // empty and it becomes "43".
    const Case cases[] = {
        {"gain", {"gain", "gain2", nullptr}, "gain3"},
        {"gain7", {"gain7", nullptr}, "gain8"},
        {"gain", {"gain", "gain12", "gain3", "gainx4", "gai9", nullptr}, "gain13"},
        {"42", {"42", "7", nullptr}, "43"},
        {"a1", {"a1", "a", nullptr}, "a2"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        char *r = uniq_name(c.name, c.list.data());
        // Must hold before the free below, since only a newly built name is heap memory and c.name
        // is a literal.
        ASSERT_NE(r, c.name);
        EXPECT_STREQ(r, c.expect);
        std::free(r);
    }
}

TEST(Arrays, RankTwoFloatLayout)
{
    const int32_t dims[] = {3, 4};
    auto **a = static_cast<float **>(arr_alloc(2, dims, FLOAT, 0));
    ASSERT_NE(a, nullptr);
    for (int i = 0; i < 3; ++i) {
        // The row pointers step through a single zero-filled block, 4 floats apart. Element [2][3]
        // is therefore at 2 * 4 + 3 = 11 from the start.
        EXPECT_EQ(a[i], a[0] + 4 * i);
        for (int j = 0; j < 4; ++j)
            EXPECT_EQ(a[i][j], 0.0f);
    }
    a[2][3] = 5.0f;
    EXPECT_EQ(a[0][11], 5.0f);  // one contiguous block of 12
    arr_free(a, 2, FLOAT, 0);
}

TEST(Arrays, RankThreeAndPointerLevels)
{
    const int32_t dims[] = {2, 3, 5};
    auto ***a = static_cast<double ***>(arr_alloc(3, dims, DOUBLE, 0));
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 5; ++k)
                a[i][j][k] = i * 100 + j * 10 + k;
    // Element [1][2][4] lies at 1 * 15 + 2 * 5 + 4 = 29 and was given 100 + 20 + 4 = 124. The
    // middle pointers are contiguous too, three for each first index.
    EXPECT_EQ(a[0][0][29], 124.0);
    EXPECT_EQ(a[1], a[0] + 3);
    arr_free(a, 3, DOUBLE, 0);

    // Rank 1 has no pointer tables, so the result is the data itself.
    const int32_t one[] = {7};
    auto *v = static_cast<short *>(arr_alloc(1, one, SHORT, 0));
    v[6] = 1;
    arr_free(v, 1, SHORT, 0);

    // Level 1: a table of pointers; the pointed-to objects are not freed.
    const int32_t pdims[] = {2, 2};
    auto ***p = static_cast<char ***>(arr_alloc(2, pdims, CHAR, 1));
    // An automatic array on purpose: if arr_free released what the elements point to, it would be
    // freeing stack memory.
    char owned[] = "x";
    p[1][1] = owned;
    EXPECT_EQ(p[1], p[0] + 2);
    arr_free(p, 2, CHAR, 1);
    // A null array with rank 0 is accepted, whereas a negative rank is fatal even for null, as the
    // next test shows.
    arr_free(nullptr, 0, FLOAT, 0);
}

TEST(ArraysDeathTest, BadArgumentsExitWithTheirMessage)
{
    const int32_t dims[] = {3, 4};
    EXPECT_EXIT(arr_alloc(0, dims, FLOAT, 0), testing::ExitedWithCode(1), "arr_alloc: rank < 1");
    EXPECT_EXIT(arr_alloc(2, dims, FLOAT, -1), testing::ExitedWithCode(1), "arr_alloc: level < 0");
    // EFILE has a size in typesiz, yet it is refused as an element type.
    EXPECT_EXIT(arr_alloc(2, dims, EFILE, 0), testing::ExitedWithCode(1),
                "arr_alloc: unrecognized type");
    EXPECT_EXIT(arr_free(nullptr, -1, FLOAT, 0), testing::ExitedWithCode(1), "arr_free: rank < 0");
    EXPECT_EXIT(marg_index(nullptr, 0, dims, FLOAT, 0), testing::ExitedWithCode(1),
                "marg_index: rank < 1");

    // A zero extent, a negative extent and a product too large for 64 bits all end with the same
    // allocation message.
    const int32_t bad[][3] = {{3, 0, 2}, {-1, 4, 2}, {2147483647, 2147483647, 2147483647}};
    for (const auto &d : bad)
        EXPECT_EXIT(arr_alloc(3, d, DOUBLE, 0), testing::ExitedWithCode(1),
                    "arr_alloc: unable to allocate storage");
}

} // namespace
