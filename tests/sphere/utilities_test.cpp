// Temporary names, strings, enumeration names and byte order.
#include "sphere/sphere.h"

#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>

namespace {

// Calls the small helpers directly: temporary file names, dash-suffixed names, string comparison,
// enumeration names, byte order and the verbosity level. The temporary-name tests share two
// library globals, sphere::temp_path and sphere::call, so the fixture points the path at a fresh
// directory and zeroes the counter before a test, then frees the path and nulls it. That makes
// expected names exact, from spt0.sph up. The environment test has no fixture and sets and clears
// the same globals by hand.
class TempNames : public testing::Test {
protected:
    void SetUp() override
    {
        mtrf_free(sphere::temp_path);
        sphere::temp_path = mtrf_strdup(dir.path().c_str());
        sphere::call = 0;
    }
    void TearDown() override
    {
        mtrf_free(sphere::temp_path);
        sphere::temp_path = nullptr;
    }
    // Copies the name and releases the C string, so tests compare plain values and own nothing. A
    // null result turns into "(null)", which no dir.file() path equals.
    std::string next()
    {
        char *name = sptemp_dirfile();
        std::string s = name ? name : "(null)";
        mtrf_free(name);
        return s;
    }
    // The stream is a temporary, closed at the end of the statement, so the content is on disk
    // before the next name is requested.
    void touch(int k, const char *content = "")
    {
        std::ofstream(dir.file("spt" + std::to_string(k) + ".sph")) << content;
    }
    TempDir dir;
};

TEST_F(TempNames, CountsUpAndCreatesPrivateEmptyFiles)
{
    std::string a = next();
    EXPECT_EQ(a, dir.file("spt0.sph"));
    struct stat st;
    ASSERT_EQ(stat(a.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    // st_mode also carries the file type; the mask leaves the permission bits.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(next(), dir.file("spt1.sph"));
}

TEST_F(TempNames, ExistingFilesAreSkippedAndLeftAlone)
{
    touch(0, "keep");
    touch(1, "keep");
    EXPECT_EQ(next(), dir.file("spt2.sph"));
    std::ifstream in(dir.file("spt1.sph"));
    std::string content;
    in >> content;
    EXPECT_EQ(content, "keep");
    // Taken candidates use up numbers too: 0 and 1 were skipped, 2 was handed out, so the counter
    // stands at 3.
    EXPECT_EQ(sphere::call, 3);
}

TEST_F(TempNames, CounterWrapsAfter9999)
{
    sphere::call = 9999;
    // 9999 is still a usable number; the counter goes back to 0 instead of reaching 10000.
    EXPECT_EQ(next(), dir.file("spt9999.sph"));
    EXPECT_EQ(sphere::call, 0);
    EXPECT_EQ(next(), dir.file("spt0.sph"));
}

TEST_F(TempNames, GivesUpAfter999TakenCandidates)
{
    // Numbers 0 to 998 are taken. One call tries them all and gives up with the counter at 999, so
    // the following call starts at the first free name.
    for (int k = 0; k < 999; k++)
        touch(k);
    EXPECT_EQ(next(), "(null)");
    EXPECT_EQ(sphere::call, 999);
    EXPECT_EQ(next(), dir.file("spt999.sph"));
}

TEST_F(TempNames, MissingDirectoryGivesNull)
{
    // The fixture's path must be freed before it is replaced; TearDown frees the new one.
    mtrf_free(sphere::temp_path);
    sphere::temp_path = mtrf_strdup((dir.path() / "absent").c_str());
    EXPECT_EQ(next(), "(null)");
}

TEST(TempNamesEnv, DirectoryComesFromZunaTempPathOnFirstUse)
{
    TempDir dir;
    // A null path makes the next call read the environment. The name tests leave it null, but this
    // test does not rely on that.
    mtrf_free(sphere::temp_path);
    sphere::temp_path = nullptr;
    sphere::call = 0;
    setenv("ZUNA_TEMP_PATH", dir.path().c_str(), 1);
    char *name = sptemp_dirfile();
    unsetenv("ZUNA_TEMP_PATH");
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(std::string(name), dir.file("spt0.sph"));
    mtrf_free(name);
    name = sptemp_dirfile(); // kept for the process, whatever the environment says now
    EXPECT_EQ(std::string(name), dir.file("spt1.sph"));
    mtrf_free(name);
    // No fixture cleans up here, and a path left behind would point later tests at this test's
    // directory.
    mtrf_free(sphere::temp_path);
    sphere::temp_path = nullptr;
}

TEST(Sptemp, AppendsDash)
{
    char *t = sptemp("/data/a.sph");
    // The result is a new string that the caller frees; the input is not modified.
    EXPECT_STREQ(t, "/data/a.sph-");
    mtrf_free(t);
    EXPECT_EQ(sptemp(nullptr), nullptr);
}

TEST(Strings, SameAndDiff)
{
    EXPECT_EQ(strsame("ab", "ab"), 1);
    EXPECT_EQ(strsame("ab", "abc"), 0);
    // strdiff is the opposite of strsame, not an ordering: it gives 1 for different and 0 for
    // equal.
    EXPECT_EQ(strdiff("ab", "abc"), 1);
    EXPECT_EQ(strdiff("", ""), 0);
}

TEST(EnumNames, EveryEnumeratorAndUnknown)
{
    struct Case { const char *(*fn)(int); int value; const char *name; };
    // enum_str functions return the enumerator's own spelling, header_str_SP_sample_byte_fmt the
    // bare order text. SP_sbf_orig therefore has a name in the first group and is UNKNOWN in the
    // second.
    const Case cases[] = {
        {enum_str_SP_file_open_mode, SP_mode_null, "SP_mode_null"},
        {enum_str_SP_file_open_mode, SP_mode_update, "SP_mode_update"},
        {enum_str_SP_file_open_mode, 104, "UNKNOWN"},
        {enum_str_SP_sample_encoding, SP_se_pcm2, "SP_se_pcm2"},
        {enum_str_SP_sample_encoding, SP_se_pculaw, "SP_se_pculaw"},
        {enum_str_SP_sample_encoding, SP_se_raw, "SP_se_raw"},
        {enum_str_SP_sample_encoding, 299, "UNKNOWN"},
        {enum_str_SP_waveform_comp, SP_wc_shorten, "SP_wc_shorten"},
        {enum_str_SP_waveform_comp, SP_wc_none, "SP_wc_none"},
        {enum_str_SP_waveform_comp, 0, "UNKNOWN"},
        {enum_str_SP_sample_byte_fmt, SP_sbf_01, "SP_sbf_01"},
        {enum_str_SP_sample_byte_fmt, SP_sbf_orig, "SP_sbf_orig"},
        {enum_str_SP_sample_byte_fmt, 210, "UNKNOWN"},
        {enum_str_SP_data_format, SP_df_raw, "SP_df_raw"},
        {enum_str_SP_data_format, SP_df_array, "SP_df_array"},
        {enum_str_SP_data_format, 503, "UNKNOWN"},
        {header_str_SP_sample_byte_fmt, SP_sbf_01, "01"},
        {header_str_SP_sample_byte_fmt, SP_sbf_10, "10"},
        {header_str_SP_sample_byte_fmt, SP_sbf_1, "1"},
        {header_str_SP_sample_byte_fmt, SP_sbf_0123, "0123"},
        {header_str_SP_sample_byte_fmt, SP_sbf_1032, "1032"},
        {header_str_SP_sample_byte_fmt, SP_sbf_2301, "2301"},
        {header_str_SP_sample_byte_fmt, SP_sbf_3210, "3210"},
        {header_str_SP_sample_byte_fmt, SP_sbf_N, "N"},
        {header_str_SP_sample_byte_fmt, SP_sbf_orig, "UNKNOWN"},
        {header_str_SP_sample_byte_fmt, SP_sbf_null, "UNKNOWN"},
    };
    for (const Case &c : cases)
        EXPECT_STREQ(c.fn(c.value), c.name) << c.value;
}

TEST(ByteOrder, ThisLittleEndianHost)
{
    EXPECT_EQ(get_natural_sbf(1), SP_sbf_1);
    EXPECT_EQ(get_natural_sbf(2), SP_sbf_01);
    EXPECT_EQ(get_natural_sbf(4), SP_sbf_0123);
    // A width of 3 has no natural order, so the answer is SP_sbf_N.
    EXPECT_EQ(get_natural_sbf(3), SP_sbf_N);
    EXPECT_STREQ(get_natural_byte_order(2), "01");
    EXPECT_STREQ(get_natural_byte_order(4), "0123");
}

TEST(ByteOrder, NetworkConversions)
{
    const unsigned char wire[4] = {0x12, 0x34, 0x56, 0x78};
    int32_t raw;
    // Copying the bytes gives the integer exactly as it would arrive from the wire, in whatever
    // order the host then reads it.
    std::memcpy(&raw, wire, 4);
    EXPECT_EQ(netswapl(raw), 0x12345678);
    const unsigned char neg[4] = {0xFF, 0xFF, 0xFF, 0xFE};
    std::memcpy(&raw, neg, 4);
    EXPECT_EQ(netswapl(raw), -2);

    EXPECT_EQ(sp_htons(0x1234), 0x3412);
    EXPECT_EQ(sp_htons(0x0080), -32768); // sign-extended
    EXPECT_EQ(sp_htons(0x00FF), -256);
    // The first swap gives 0xBC7A, negative once sign-extended. The second must ignore those upper
    // bits to get back to 0x7ABC.
    EXPECT_EQ(sp_htons(sp_htons(0x7ABC)) & 0xFFFF, 0x7ABC);
}

TEST(Verbosity, SetReturnsLevel)
{
    EXPECT_EQ(sp_set_verbose(17), 17);
    EXPECT_EQ(sp_verbose, 17);
    // The level is global, so it goes back to 0 to keep later tests quiet.
    sp_set_verbose(0);
}

} // namespace
