/*
 * Exercises parameter-file parsing, typed symbol lookup, opening of FEA files and the small header
 * and command-line helpers around them. Lookups take only a key, so load_params and read_params
 * fill a table shared by the whole process, and a test has to load its own text before it queries.
 * Definitions are read back through one helper that picks the getter from the stored type, while
 * malformed text is checked by its exact message. Paths that end the process run as death tests in
 * a child process, so the parent's table and pointers stay as they were.
 */
#include "distortion/params.h"

#include "spec_fixtures.h"
#include "support/fuzz_seeds.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

// One symbol as read back from the table. Numbers of either type widen to double, so a single
// comparison serves int and float, scalar and array.
struct Loaded {
    int type;
    int size;
    std::vector<double> values;  // as numbers; a string's text in `text`
    std::string text;
};

// Asks for type and size first, then calls the getter that matches, since a getter of another type
// would refuse the key. An undefined key matches no branch and comes back with empty values and
// text.
Loaded query(const char *key)
{
    Loaded l{symtype(key), symsize(key), {}, {}};
    if (l.type == ST_INT) {
        l.values.push_back(getsym_i(key));
    } else if (l.type == ST_FLOAT) {
        l.values.push_back(getsym_d(key));
    } else if (l.type == ST_IARRAY) {
        std::vector<int> b(static_cast<size_t>(l.size));
        // The getter must return the full element count here because the buffer was sized from
        // symsize. EXPECT is needed rather than ASSERT: a fatal assertion returns without a value,
        // which does not compile in a function returning Loaded.
        EXPECT_EQ(getsym_ia(key, b.data(), l.size), l.size);
        l.values.assign(b.begin(), b.end());
    } else if (l.type == ST_FARRAY) {
        std::vector<float> b(static_cast<size_t>(l.size));
        EXPECT_EQ(getsym_fa(key, b.data(), l.size), l.size);
        l.values.assign(b.begin(), b.end());
    } else if (l.type == ST_STRING) {
        // The returned string belongs to the caller and is released with free, so its text is
        // copied out first.
        char *s = getsym_s(key);
        l.text = s;
        std::free(s);
    }
    return l;
}

TEST(ParamFile, DefinitionsGiveTypeSizeAndValues)
{
    struct Case {
        const char *line;
        int type, size;
        std::vector<double> values;
        const char *text;
    } cases[] = {
        {"int nan = 25;", ST_INT, 1, {25}, ""},
        {"int nan=-3;", ST_INT, 1, {-3}, ""},
        {"float threshold = 1.5e2;", ST_FLOAT, 1, {150}, ""},
        {"float threshold = 2;", ST_FLOAT, 1, {2}, ""},
        {"int start = {2, 3};", ST_IARRAY, 2, {2, 3}, ""},
        {"int start = {7};", ST_IARRAY, 1, {7}, ""},
        {"float perceptual_weights = {1.0, 2.5 ,3};", ST_FARRAY, 3, {1, 2.5, 3}, ""},
        {"string distortion_type = \"BSD\";", ST_STRING, 1, {}, "BSD"},
        {"string s = \"a # b \\\" c\"; # comment", ST_STRING, 1, {}, "a # b \" c"},
        {"  int x = 1 ;   # trailing comment", ST_INT, 1, {1}, ""},
    };
    // Numbers the fuzz seeds in table order, giving definition0, definition1 and so on; reordering
    // the cases changes which text each seed name holds.
    int seed = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        std::string error, text = std::string("# leading comment\n\n") + c.line + "\n";
        ASSERT_TRUE(load_params(text, "p", &error)) << error;
        write_fuzz_seed("params", "definition" + std::to_string(seed++), text.data(), text.size());
        // The key is the line's second word.
        std::string s(c.line);
        // Skips indentation, then the type word. For "  int x = 1 ;" b goes from 2 to 6 and e is
        // 7, giving "x"; for "int nan=-3;" b is 4 and the "=" at 7 ends the key, as no space
        // follows the name.
        size_t b = s.find_first_not_of(' ');
        b = s.find(' ', b) + 1;
        size_t e = s.find_first_of(" =", b);
        Loaded l = query(s.substr(b, e - b).c_str());
        EXPECT_EQ(l.type, c.type);
        EXPECT_EQ(l.size, c.size);
        EXPECT_EQ(l.values, c.values);
        EXPECT_EQ(l.text, c.text);
    }
}

TEST(ParamFile, MalformedLinesNameFileAndLine)
{
    struct Case {
        const char *text;
        const char *error;
    } cases[] = {
        {"int a = 1;\nint b = 2.5;\n", "pf:2: \"2.5\" is not an int"},
        {"long a = 1;\n", "pf:1: unknown type \"long\""},
        {"int a 1;\n", "pf:1: expected \"=\" after a"},
        {"int a = 1\n", "pf:1: expected \";\" after the value"},
        {"string s = BSD;\n", "pf:1: a string value must be in double quotes"},
        {"string s = \"BSD;\n", "pf:1: unterminated string"},
        {"int s = \"BSD\";\n", "pf:1: \"\"BSD\"\" is not an int"},
        {"int a = {};\n", "pf:1: \"\" is not an int"},
        {"int a = {1 2};\n", "pf:1: expected \",\" or \"}\" in the list"},
        {"float a = {1, x};\n", "pf:1: \"x\" is not a number"},
        {"int a = 99999999999;\n", "pf:1: \"99999999999\" is not an int"},
        {"int a = 1; int b = 2;\n", "pf:1: text after \";\""},
        {"\n\nint a = 1;\nfloat a = 2;\n", "pf:4: a defined twice"},
        {"int 9a = 1;\n", "pf:1: expected a name"},
        {"= 1;\n", "pf:1: expected a type"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        EXPECT_FALSE(load_params(c.text, "pf", &error));
        EXPECT_EQ(error, c.error);
        // The first case matters most here: its "int a = 1;" is valid and precedes the bad line,
        // yet must not survive the failed load.
        EXPECT_EQ(symtype("a"), ST_UNDEF);  // a refused file leaves no keys
    }
}

TEST(ParamFile, TypeMismatchIsNotAConversion)
{
    std::string error;
    ASSERT_TRUE(load_params("float f = 2.0;\nint i = 3;\nint ia = {1, 2, 3};\n", "p", &error));
    // The mismatched getters report on stderr, so capture has to begin before the first of them
    // and end before the text is searched.
    testing::internal::CaptureStderr();
    EXPECT_EQ(getsym_i("f"), 0);
    EXPECT_EQ(getsym_d("i"), 0.0);
    EXPECT_EQ(getsym_s("i"), nullptr);
    // The -1 fill shows whether the refused call wrote anything to the buffer; zeros could not be
    // told from a cleared one.
    float fb[2] = {-1, -1};
    EXPECT_EQ(getsym_fa("ia", fb, 2), 0);
    EXPECT_EQ(fb[0], -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("getsym_i: symbol \"f\" is not an int"), std::string::npos) << err;
    // getsym_ia reports the array's size, filling only the room given.
    int ib[2] = {0, 0};
    // A return value above the room passed in tells the caller that the array was cut short: 3
    // elements exist, 2 were stored.
    EXPECT_EQ(getsym_ia("ia", ib, 2), 3);
    EXPECT_EQ(ib[0], 1);
    EXPECT_EQ(ib[1], 2);
    EXPECT_EQ(symtype("missing"), ST_UNDEF);
    EXPECT_EQ(symsize("missing"), 0);
}

TEST(ParamFile, ReadParamsLoadsAFileAndNoNameMeansNoKeys)
{
    TempDir dir;
    std::string path = dir.file("params");
    // The temporary stream closes at the end of this statement, so the text is on disk before
    // read_params opens the file.
    std::ofstream(path) << "int nan = 4;\n";
    read_params(path.c_str(), 1, nullptr);
    EXPECT_EQ(getsym_i("nan"), 4);
    // A null name still acts on the table: it drops the key loaded by the call before.
    read_params(nullptr, 1, nullptr);
    EXPECT_EQ(symtype("nan"), ST_UNDEF);
}

TEST(ParamFileDeath, UnreadableOrMalformedFileEndsTheProcess)
{
    TempDir dir;
    std::string bad = dir.file("bad");
    std::ofstream(bad) << "int a = 1;\nint b == 2;\n";
    EXPECT_EXIT(read_params(bad.c_str(), 1, nullptr), testing::ExitedWithCode(1),
                "read_params: .*/bad:2: ");
    std::string none = dir.file("none");
    EXPECT_EXIT(read_params(none.c_str(), 1, nullptr), testing::ExitedWithCode(1),
                "read_params: can't open parameter file \".*/none\": No such file");
}

TEST(Eopen, ReadsAFeaSpecHeaderAndNamesStandardStreams)
{
    TempDir dir;
    std::string path = dir.file("a.spec");
    write_spec(path, SpecLayout{}, {SpecFrame{{1, 2, 3, 4, 5}}});
    header *hd = nullptr;
    FILE *fp = nullptr;
    char *name = eopen("prog", path.c_str(), "r", FT_FEA, FEA_SPEC, &hd, &fp);
    EXPECT_EQ(name, path);
    ASSERT_NE(hd, nullptr);
    EXPECT_EQ(get_genhd_val_l("num_freqs", hd, 0), 5);
    fea_data *rec = allo_fea_rec(hd);
    EXPECT_EQ(get_fea_rec(rec, hd, fp), 1);  // the stream is at the first record
    free_fea_rec(rec);
    std::fclose(fp);
    free_header(hd);
    std::free(name);

    FILE *out = nullptr;
    // The stream is the process's own stdout, so only the name is freed and the stream is left
    // open.
    name = eopen("prog", "-", "w", 0, 0, nullptr, &out);
    EXPECT_STREQ(name, "<stdout>");
    EXPECT_EQ(out, stdout);
    std::free(name);
}

TEST(EopenDeath, RefusesWhatItCannotOpenOrIsNotFeaSpec)
{
    TempDir dir;
    std::string text = dir.file("text");
    std::ofstream(text) << "not a header at all\n";
    std::string sd = dir.file("sd");
    {
        // Right file type but another subtype, so this file gets past the type check and fails on
        // the subtype. The next file, of type FT_SD, already fails on the type.
        header *hd = new_header(FT_FEA);
        hd->hd.fea->fea_type = FEA_SD;
        add_fea_fld("samples", 1, 0, nullptr, SHORT, nullptr, hd);
        FILE *fp = std::fopen(sd.c_str(), "wb");
        write_header(hd, fp);
        std::fclose(fp);
        free_header(hd);
    }
    std::string sdfile = dir.file("sdfile");
    {
        header *hd = new_header(FT_SD);
        FILE *fp = std::fopen(sdfile.c_str(), "wb");
        write_header(hd, fp);
        std::fclose(fp);
        free_header(hd);
    }
    header *hd = nullptr;
    FILE *fp = nullptr;
    struct Case {
        std::string path;
        const char *message;
    } cases[] = {
        {dir.file("missing"), "prog: .*/missing: No such file or directory - exiting"},
        {text, "prog: .*/text: not a ZUNA file - exiting"},
        {sdfile, "prog: .*/sdfile: wrong file type - exiting"},
        {sd, "prog: .*/sd: wrong FEA file subtype - exiting"},
    };
    for (const auto &c : cases)
        EXPECT_EXIT(eopen("prog", c.path.c_str(), "r", FT_FEA, FEA_SPEC, &hd, &fp),
                    testing::ExitedWithCode(1), c.message);
    EXPECT_EXIT(eopen("prog", dir.file("no/such/dir").c_str(), "w", 0, 0, nullptr, &fp),
                testing::ExitedWithCode(1), "prog: .*: No such file or directory - exiting");
}

TEST(CommandLine, JoinsTheArgumentsAndEndsWithANewline)
{
    char a0[] = "barkdiff", a1[] = "-a", a2[] = "x.spec";
    char *argv[] = {a0, a1, a2, nullptr};
    char *line = get_cmd_line(3, argv);
    EXPECT_STREQ(line, "barkdiff -a x.spec\n");
    std::free(line);
}

TEST(MirelItems, StartTimeAndRecordFreqFollowTheFirstRecord)
{
    header *in = new_header(FT_FEA);
    header *out = new_header(FT_FEA);
    *add_genhd_d("record_freq", nullptr, 1, in) = 100.0;
    *add_genhd_d("start_time", nullptr, 1, in) = 0.5;
    update_mirel_gen(in, out, 11.0, 1.0);
    EXPECT_DOUBLE_EQ(get_genhd_val("record_freq", out, 0), 100.0);
    EXPECT_DOUBLE_EQ(get_genhd_val("start_time", out, 0), 0.6);  // 10 records at 100 Hz later
    // Record 1 adds no offset, so the start stays 0.5, and a step of 2 halves the rate to 100 / 2
    // = 50. Using the same output header again shows that the items from the first call are
    // replaced.
    update_mirel_gen(in, out, 1.0, 2.0);
    EXPECT_DOUBLE_EQ(get_genhd_val("record_freq", out, 0), 50.0);
    EXPECT_DOUBLE_EQ(get_genhd_val("start_time", out, 0), 0.5);
    free_header(in);
    free_header(out);
}

} // namespace
