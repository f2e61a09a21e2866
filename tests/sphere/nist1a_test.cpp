// NIST_1A header reader and writer.
#include "sphere/sphere.h"

#include "support/fuzz_seeds.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

// Scratch files of the writer go to a directory the test can inspect.
class Nist1a : public testing::Test {
protected:
    // Points the global temp_path at this test's own directory. The old string is released first,
    // and the new one comes from mtrf_strdup so that it pairs with mtrf_free.
    void SetUp() override
    {
        mtrf_free(sphere::temp_path);
        sphere::temp_path = mtrf_strdup(scratch.path().c_str());
    }
    // Checks for leftovers while the directory still exists, since scratch is destroyed only after
    // this call. Setting the pointer to null keeps the next SetUp from freeing the same string
    // twice.
    void TearDown() override
    {
        EXPECT_TRUE(std::filesystem::is_empty(scratch.path())) << "scratch file left behind";
        mtrf_free(sphere::temp_path);
        sphere::temp_path = nullptr;
    }
    TempDir scratch;
};

// Runs the writer into memory and returns its bytes, or the text (failed) when it refuses. Real
// output starts with NIST_1A, so the two cannot be confused. The size and end offset are passed on
// in both cases and stay -1 if the writer does not set them.
std::string written(SP_HEADER *h, int *size = nullptr, int *end = nullptr)
{
    char *text = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&text, &len);
    int s = -1, e = -1;
    int rc = sp_write_header(f, h, &s, &e);
    // text and len are only sure to be current after a flush or close, so the stream is closed
    // before the string is built. The buffer then belongs to this function and is freed below.
    std::fclose(f);
    std::string out = rc == 0 ? std::string(text, len) : std::string("(failed)");
    std::free(text);
    if (size)
        *size = s;
    if (end)
        *end = e;
    return out;
}

// Reads bytes as a header; gives the message, or "" on success.
std::string read_text(const std::string &bytes, SP_HEADER **out = nullptr, int *size = nullptr,
                      long *pos = nullptr)
{
    // fmemopen wants a writable buffer, and a size of zero may be refused. Empty input therefore
    // becomes a one-byte stream whose byte is consumed before the reader starts.
    std::string copy = bytes.empty() ? std::string(1, '\0') : bytes;
    FILE *f = fmemopen(copy.data(), bytes.size() ? bytes.size() : 1, "rb");
    if (bytes.empty())
        std::fgetc(f); // an empty stream
    const char *err = nullptr;
    int s = -1;
    int rc = spx_read_header(f, &s, 1, &err);
    // Taken before the rewind below, so it is the place where spx_read_header itself left the
    // stream.
    if (pos)
        *pos = std::ftell(f);
    // On failure the reader must have set err, as a string cannot be built from a null pointer.
    std::string result = rc == 0 ? "" : err;
    if (rc == 0 && out) {
        // The first pass only judged the text. The fields come from a second pass through
        // sp_open_header, so the stream has to go back to its start. The caller closes the header
        // stored in out; on a refusal out is left as it was.
        std::rewind(f);
        *out = sp_open_header(f, 1, &err);
    }
    std::fclose(f);
    if (size)
        *size = s;
    return result;
}

// Puts a correct 16-byte label in front of body, so that a refusal comes from the body and not
// from the size. For the 9 bytes of end_head and its newline the size field reads 25, after five
// blanks.
std::string labelled(const std::string &body)
{
    char label[32];
    std::snprintf(label, sizeof label, "NIST_1A\n%7zu\n", body.size() + 16);
    return label + body;
}

TEST_F(Nist1a, HandBuiltHeaderByteForByte)
{
    SP_HEADER *h = sp_create_header();
    int32_t count = 32000, min = -2048;
    double rate = 16000.0;
    sp_add_field(h, "sample_count", T_INTEGER, &count);
    sp_add_field(h, "sample_rate", T_REAL, &rate);
    sp_add_field(h, "database_id", T_STRING, "demo base");
    sp_add_field(h, "sample_min", T_INTEGER, &min);

    const std::string lines = "sample_count -i 32000\n"
                              "sample_rate -r 16000.000000\n"
                              "database_id -s9 demo base\n"
                              "sample_min -i -2048\n";
    std::string expect = "NIST_1A\n   1024\n" + lines + "end_head\n" + std::string(24, '\n');
    // 16 label bytes, 96 bytes of field lines and 9 for end_head with its newline put the end
    // offset at 121. The 24 newlines do not count towards it. They bring the text to 145 bytes,
    // and 879 blanks fill it up to 1024.
    const int end_offset = 16 + static_cast<int>(lines.size()) + 9;
    expect += std::string(1024 - expect.size(), ' ');

    int size = 0, end = 0;
    std::string got = written(h, &size, &end);
    EXPECT_EQ(got, expect);
    EXPECT_EQ(size, 1024);
    EXPECT_EQ(end, end_offset);
    EXPECT_EQ(sp_header_size(h), 1024);
    write_fuzz_seed("sphere_header", "hand_built", got.data(), got.size());

    SP_HEADER *back = nullptr;
    long pos = 0;
    // The four extra bytes stand for sample data. The reader must go by the size in the label and
    // stop at 1024, although the stream holds 1028 bytes.
    ASSERT_EQ(read_text(got + "DATA", &back, &size, &pos), "");
    EXPECT_EQ(size, 1024);
    EXPECT_EQ(pos, 1024); // at the first sample byte
    ASSERT_EQ(sp_get_nfields(back), 4);
    int32_t v = 0;
    // Each call writes the copied length back to n. It stays 4 for the integers, so the second
    // call can reuse it, but it has to be set again for the 8-byte real and the string buffer.
    int n = 4;
    sp_get_data(back, "sample_count", &v, &n);
    EXPECT_EQ(v, 32000);
    sp_get_data(back, "sample_min", &v, &n);
    EXPECT_EQ(v, -2048);
    double d = 0;
    n = 8;
    sp_get_data(back, "sample_rate", &d, &n);
    EXPECT_EQ(d, 16000.0);
    char s[16] = {};
    n = 16;
    sp_get_data(back, "database_id", s, &n);
    // Built from the returned length, 9, since the copied value is not relied on to be terminated.
    EXPECT_EQ(std::string(s, n), "demo base");
    sp_close_header(back);
    sp_close_header(h);
}

TEST_F(Nist1a, PaddingBoundary)
{
    // One field "x -s<L> <L bytes>\n": E = 16 + 8 + L + 1 + 9.
    struct Case { int len; int end; int total; int spaces; };
    // With 965 value bytes the end is at 999; 24 newlines reach 1023 and a single blank completes
    // the block. One byte more and the newlines reach exactly 1024, yet the writer adds a whole
    // block of blanks. The padding thus has at least one blank, and the size is not simply the
    // text rounded up to 1024.
    for (Case c : {Case{965, 999, 1024, 1}, Case{966, 1000, 2048, 1024}}) {
        SP_HEADER *h = sp_create_header();
        sp_add_field(h, "x", T_STRING, std::string(c.len, 'v').c_str());
        int size = 0, end = 0;
        std::string got = written(h, &size, &end);
        EXPECT_EQ(end, c.end);
        EXPECT_EQ(size, c.total);
        ASSERT_EQ(got.size(), static_cast<size_t>(c.total));
        EXPECT_EQ(got.substr(end - 9, 9 + 24), "end_head\n" + std::string(24, '\n'));
        EXPECT_EQ(got.substr(end + 24), std::string(c.spaces, ' '));
        // sp_header_size must predict the same total without writing to a stream of the caller's.
        EXPECT_EQ(sp_header_size(h), c.total);
        EXPECT_EQ(read_text(got), "");
        sp_close_header(h);
    }
}

TEST(Nist1aReader, AcceptedAndRefusedTexts)
{
    struct Case { std::string bytes; std::string message; };
    // 19 bytes given explicitly, so that the zero byte inside the three-byte value survives.
    const std::string nul_string("a -s3 x\0y\nend_head\n", 19);
    // The first rows break the fixed 16 bytes piece by piece: too short at 15 bytes, label line,
    // label, size line, size digits, then a size below 16 or beyond the data. The remaining rows
    // keep a correct label and break the fields. String lengths are measured against the bytes
    // left, even for a 20-digit length that no 64-bit integer holds. Integers must fit 32 signed
    // bits, so -2147483648 passes and 2147483648 does not. A comment after a value needs its
    // newline.
    const std::vector<Case> cases = {
        {"NIST_1A\n   1024", "Fread for fixed part of header failed"},
        {"NIST_1AX   1024\n", "Bad header label line"},
        {"NIST_1B\n   1024\n", "Bad header label"},
        {"NIST_1A\n   1024X", "Bad header size line"},
        {"NIST_1A\n  +1024\n", "Bad header size specifier"},
        {"NIST_1A\n       \n", "Bad header size specifier"},
        {"NIST_1A\n     15\n", "Specified header size is too small"},
        {"NIST_1A\n     16\n", "Can't read entire header into memory"},
        {"NIST_1A\n   1024\nend_head\n", "Can't read entire header into memory"},
        {"NIST_1A\n1024   \nend_head\n" + std::string(1024 - 25, ' '), ""},
        {labelled("end_head\n") + "anything \x01 after", ""},
        {labelled("a -i 1\nend_head rest of the line"), ""},
        {labelled("a -i 1\nend"), "Bad header end"},
        {labelled("9a -i 1\nend_head\n"), "Bad character at beginning of line"},
        {labelled("abcdefgh\nend_head\n"), "space expected after field name"},
        {labelled("abc -i\nend_head\n"), "space expected after type specifier"},
        {labelled("a.b -i 1\nend_head\n"), "space expected after field name"},
        {labelled("a +i 1\nend_head\n"), "dash expected in type specifier"},
        {labelled("a -x 1\nend_head\n"), "unknown type specifier"},
        {labelled("a -s 1\nend_head\n"), "bad string length"},
        {labelled("a -s0 x\nend_head\n"), "bad string length"},
        {labelled("a -s3x abc\nend_head\n"), "space expected after type specifier"},
        {labelled("a -s99 abc\nend_head\n"), "string value runs past end of header"},
        // A string value that ends the body exactly is taken whole (and then
        // lacks its line end); one byte more runs past the body.
        {labelled("a -i 1\nb -s5 hello"), "bad character after triple"},
        {labelled("a -i 1\nb -s6 hello"), "string value runs past end of header"},
        {labelled("a -s99999999999999999999 abc\nend_head\n"), "string value runs past end of header"},
        {labelled("a -i \nend_head\n"), "Malloc for triple failed"},
        {labelled("a -r 1.6e4\nend_head\n"), "bad character after triple"},
        {labelled("a -r 16000.0\nend_head\n"), ""},
        {labelled("a -i 5 x\nend_head\n"), "bad character after triple and space(s)"},
        {labelled("a -i 5  ;no newline"), "bad character after triple and space(s)"},
        {labelled("a -i 5;no newline"), "bad character after triple"},
        {labelled("a -i 5 ;c\nb -i 6;c\nend_head\n"), ""},
        {labelled("a -i 5   \nb -s2 xy \nend_head\n"), ""},
        {labelled("a -i 2147483648\nend_head\n"), "integer value out of range"},
        {labelled("a -i -2147483649\nend_head\n"), "integer value out of range"},
        {labelled("a -i -2147483648\nend_head\n"), ""},
        {labelled("a -s11 hello\nworld\nend_head\n"), ""},
        {labelled(nul_string), ""},
        {labelled("; comment\na -i 1\nend_head\n"), ""},
        {labelled("abc -i 1\n"), ""},
        {labelled("a -i 1\n"), "Bad header end"},
        {labelled("a -i 1\nend_head"), ""},
    };
    // The expected message is compared in full, so the table also fixes which check reports first.
    // Accepted texts become fuzz seeds named after their row index, so a row inserted in the
    // middle shifts the seed names that follow.
    for (const Case &c : cases) {
        EXPECT_EQ(read_text(c.bytes), c.message) << c.bytes;
        if (c.message.empty())
            write_fuzz_seed("sphere_header", "accepted_" + std::to_string(&c - cases.data()),
                            c.bytes.data(), c.bytes.size());
    }
    const char *err = nullptr;
    EXPECT_EQ(spx_read_header(nullptr, nullptr, 1, &err), -1);
    EXPECT_STREQ(err, "File pointer is null");
}

TEST(Nist1aReader, FieldsInFileOrderWithExactStringBytes)
{
    SP_HEADER *h = nullptr;
    // The value of b holds a newline, so its end must come from the length 11 and not from the
    // line. The second a must stay a field of its own, in its place.
    ASSERT_EQ(read_text(labelled("a -i 1\nb -s11 hello\nworld\na -r -2.5 ; note\nend_head\n"), &h),
              "");
    ASSERT_EQ(sp_get_nfields(h), 3);
    EXPECT_STREQ(h->field_vector[0]->name, "a");
    EXPECT_EQ(std::string(h->field_vector[1]->value_text, h->field_vector[1]->value_len),
              "hello\nworld");
    EXPECT_EQ(h->field_vector[2]->type, T_REAL);
    // The reader keeps the number as it stood in the text, without adding decimals, and leaves out
    // the blank and the comment behind it.
    EXPECT_STREQ(h->field_vector[2]->value_text, "-2.5");
    sp_close_header(h);
}

TEST(Nist1aReader, FieldLimit)
{
    std::string body;
    for (int i = 0; i < 8000; i++)
        body += "a -i 1\n";
    // 8000 fields are still accepted; the limit is reported at field 8001.
    EXPECT_EQ(read_text(labelled(body + "end_head\n")), "");
    EXPECT_EQ(read_text(labelled(body + "a -i 1\nend_head\n")), "too many fields");
}

TEST(Nist1aReader, TruncationAtEveryLength)
{
    SP_HEADER *h = sp_create_header();
    int32_t v = 7;
    sp_add_field(h, "channel_count", T_INTEGER, &v);
    sp_add_field(h, "note", T_STRING, "line one\nline two");
    std::string full = written(h);
    sp_close_header(h);
    ASSERT_EQ(full.size(), 1024u);
    // Each shorter prefix must fail, including those that hold all fields and end_head and lack
    // only some padding, because the label still promises 1024 bytes. Length 0 goes through the
    // empty stream in read_text.
    for (size_t n = 0; n < full.size(); n++)
        EXPECT_NE(read_text(full.substr(0, n)), "") << n;
    EXPECT_EQ(read_text(full), "");
}

TEST(Nist1aReader, OpenWithoutParsingValidatesAndPositions)
{
    std::string bytes = labelled("a -i 1\nend_head\n") + "SAMPLES";
    FILE *f = fmemopen(bytes.data(), bytes.size(), "rb");
    const char *err = nullptr;
    // With 0 no fields are built, but the stream must still move past the whole header. Here that
    // is 16 + 16 = 32 bytes, so the next byte read is the S of SAMPLES.
    SP_HEADER *h = sp_open_header(f, 0, &err);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->field_count, 0);
    EXPECT_EQ(std::fgetc(f), 'S');
    sp_close_header(h);
    // Closing the header leaves the stream open, so it is closed separately.
    std::fclose(f);
    EXPECT_EQ(sp_open_header(nullptr, 1, &err), nullptr);
    EXPECT_STREQ(err, "File pointer is null");
}

TEST_F(Nist1a, RandomRoundTrips)
{
    // The fixed seed makes a failing round repeatable. Adding or removing a call of pick changes
    // all values drawn after it.
    std::mt19937 rng(1234);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    const std::string first = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    const std::string rest = first + "0123456789_";
    for (int round = 0; round < 40; round++) {
        SP_HEADER *h = sp_create_header();
        int fields = pick(30);
        for (int i = 0; i < fields; i++) {
            // Starts with a letter because the reader refuses a digit at the beginning of a line.
            std::string name(1, first[pick(first.size())]);
            for (int k = pick(12); k > 0; k--)
                name += rest[pick(rest.size())];
            // The index keeps names apart, which sp_add_field insists on, and also rules out the
            // reserved name end_head.
            name += "_" + std::to_string(i); // unique
            int type = pick(3);
            if (type == T_INTEGER) {
                int32_t v = static_cast<int32_t>(rng());
                ASSERT_EQ(sp_add_field(h, name.c_str(), T_INTEGER, &v), 0);
            } else if (type == T_REAL) {
                // Scales a 32-bit integer by a power of two from -40 to 19, so the value stays
                // finite and below 2^51. Tiny values may lose their digits in the six decimals;
                // that does no harm, as the comparison below is between stored texts.
                double d = std::ldexp(static_cast<double>(static_cast<int32_t>(rng())), pick(60) - 40);
                ASSERT_EQ(sp_add_field(h, name.c_str(), T_REAL, &d), 0);
            } else {
                std::string s;
                // One to 40 bytes, because an empty value is refused. About a third are picked
                // from the characters that matter to the format: blank, newline, zero byte,
                // semicolon and dash among them.
                for (int k = 1 + pick(40); k > 0; k--) {
                    const char special[] = {' ', '\n', '\0', ';', '-', '\t', '\xff'};
                    s += pick(3) ? static_cast<char>(pick(256)) : special[pick(sizeof special)];
                }
                // sp_add_field takes a string without a length and so cannot carry a zero byte.
                // The field is made with its explicit size and appended by hand.
                SP_FIELD *f = spx_allocate_field(T_STRING, name.c_str(), s.data(), s.size());
                ASSERT_NE(f, nullptr);
                // The new vector has one place more. The old entries are copied before the old
                // array is freed, and the count goes up last. An empty header has a null vector,
                // hence the test before the copy.
                SP_FIELD **vec = spx_get_field_vector(h->field_count + 1);
                if (h->field_count)
                    spx_copy_field_vector(h->field_vector, vec, h->field_count);
                vec[h->field_count] = f;
                mtrf_free(h->field_vector);
                h->field_vector = vec;
                h->field_count++;
            }
        }
        int size = 0;
        std::string bytes = written(h, &size);
        ASSERT_NE(bytes, "(failed)");
        EXPECT_EQ(size % 1024, 0);
        EXPECT_EQ(bytes.size(), static_cast<size_t>(size));
        if (round < 8)
            write_fuzz_seed("sphere_header", "round_trip_" + std::to_string(round), bytes.data(),
                            bytes.size());
        SP_HEADER *back = nullptr;
        ASSERT_EQ(read_text(bytes, &back), "");
        ASSERT_EQ(back->field_count, h->field_count);
        for (int i = 0; i < h->field_count; i++) {
            const SP_FIELD *a = h->field_vector[i], *b = back->field_vector[i];
            EXPECT_STREQ(a->name, b->name);
            EXPECT_EQ(a->type, b->type);
            // Compared by length so that bytes behind a zero byte count too.
            EXPECT_EQ(std::string(a->value_text, a->value_len),
                      std::string(b->value_text, b->value_len));
        }
        sp_close_header(back);
        sp_close_header(h);
    }
}

TEST_F(Nist1a, WriterRefusesWhatTheReaderCannotReadBack)
{
    // Builds a header, tries to write it and tells whether the writer refused. The results of
    // sp_add_field are not checked, but if an add had failed the header would be empty, and an
    // empty header is written without complaint. A true result therefore shows that the field was
    // stored and the writer turned it down.
    auto refuses = [](void (*build)(SP_HEADER *)) {
        SP_HEADER *h = sp_create_header();
        build(h);
        std::string out = written(h);
        sp_close_header(h);
        return out == "(failed)";
    };
    // Static because the lambdas are passed as plain function pointers and cannot capture a local
    // variable.
    static int32_t one = 1;
    EXPECT_TRUE(refuses([](SP_HEADER *h) { sp_add_field(h, "9lives", T_INTEGER, &one); }));
    EXPECT_TRUE(refuses([](SP_HEADER *h) { sp_add_field(h, "two words", T_INTEGER, &one); }));
    EXPECT_TRUE(refuses([](SP_HEADER *h) { sp_add_field(h, "end_head", T_INTEGER, &one); }));
    EXPECT_TRUE(refuses([](SP_HEADER *h) { sp_add_field(h, "", T_INTEGER, &one); }));
    // sp_add_field stores such a value as text, but that text is no decimal number the reader
    // could take.
    EXPECT_TRUE(refuses([](SP_HEADER *h) {
        double nan = std::nan("");
        sp_add_field(h, "r", T_REAL, &nan);
    }));
    EXPECT_TRUE(refuses([](SP_HEADER *h) {
        double inf = HUGE_VAL;
        sp_add_field(h, "r", T_REAL, &inf);
    }));
    // One field above the reader's limit; the same loop with 8000 must pass further down.
    EXPECT_TRUE(refuses([](SP_HEADER *h) {
        for (int i = 0; i < 8001; i++)
            sp_add_field(h, ("f" + std::to_string(i)).c_str(), T_INTEGER, &one);
    }));
    // Ten million value bytes need an eight-digit total, and the size field of the label holds
    // seven characters.
    EXPECT_TRUE(refuses([](SP_HEADER *h) {
        sp_add_field(h, "big", T_STRING, std::string(10000000, 'b').c_str());
    }));
    EXPECT_FALSE(refuses([](SP_HEADER *h) {
        for (int i = 0; i < 8000; i++)
            sp_add_field(h, ("f" + std::to_string(i)).c_str(), T_INTEGER, &one);
    }));
    // Only the exact name end_head is reserved, not names that begin with it.
    EXPECT_FALSE(refuses([](SP_HEADER *h) { sp_add_field(h, "end_headx", T_INTEGER, &one); }));
    EXPECT_FALSE(refuses([](SP_HEADER *) {})); // an empty header is 1024 bytes
    int s, e;
    EXPECT_EQ(sp_write_header(nullptr, nullptr, &s, &e), -1);
    EXPECT_EQ(sp_header_size(nullptr), -1);
}

TEST(Nist1aListing, FormatAndPrintLines)
{
    SP_HEADER *h = sp_create_header();
    int32_t v = 42;
    sp_add_field(h, "sample_count", T_INTEGER, &v);
    sp_add_field(h, "a_name_that_is_longer_than_thirty", T_STRING, "x\x01y\tz\n");

    char *text = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&text, &len);
    EXPECT_EQ(sp_format_lines(h, f), 0);
    // A flush is enough to bring text and len up to date while the stream is still open.
    std::fflush(f);
    // The value is six bytes long: x, byte 1, y, tab, z and newline. This listing passes them
    // through unchanged, so the value's own newline comes before the one that ends the line.
    EXPECT_EQ(std::string(text, len), "sample_count -i 42\n"
                                      "a_name_that_is_longer_than_thirty -s6 x\x01y\tz\n\n");
    std::fclose(f);
    std::free(text);

    f = open_memstream(&text, &len);
    EXPECT_EQ(sp_print_lines(h, f), 0);
    std::fclose(f);
    // This listing numbers the fields and pads the names; a name wider than the column just pushes
    // its value along. Byte 1 is shown as a backslash and 1, while tab and newline stay as they
    // are.
    EXPECT_EQ(std::string(text, len), "    0: i sample_count                   42\n"
                                      "    1: s a_name_that_is_longer_than_thirty x\\1y\tz\n\n");
    std::free(text);
    EXPECT_EQ(sp_print_lines(nullptr, stderr), -1);
    EXPECT_EQ(sp_format_lines(h, nullptr), -1);
    sp_close_header(h);
}

TEST(Nist1aFiles, HeaderSizeCopyAndOverwrite)
{
    TempDir dir;
    std::string path = dir.file("a.sph");
    // The unnamed stream is destroyed at the end of the statement, which flushes the file before
    // the next call opens it.
    std::ofstream(path, std::ios::binary) << labelled("end_head\n") << "samples";
    EXPECT_EQ(sp_file_header_size(path.c_str()), 25);
    // Only 12 bytes, less than the 16 of the fixed part.
    std::ofstream(dir.file("short"), std::ios::binary) << "NIST_1A\n  10";
    EXPECT_EQ(sp_file_header_size(dir.file("short").c_str()), -1);
    EXPECT_EQ(sp_file_header_size(dir.file("absent").c_str()), -1);
    EXPECT_EQ(sp_file_header_size(nullptr), -1);

    std::string src = dir.file("src");
    std::ofstream(src, std::ios::binary) << "NEWHEAD";
    // src holds 7 bytes, and the size passed must agree with that.
    EXPECT_EQ(sp_overwrite_header(src.c_str(), path.c_str(), 6), -1); // size mismatch
    EXPECT_EQ(sp_overwrite_header(src.c_str(), path.c_str(), 7), 0);
    std::ifstream in(path, std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Just the first 7 bytes are replaced. The newline behind them, the size, end_head and the
    // samples stay in place, and the file keeps its length.
    EXPECT_EQ(all, "NEWHEAD\n     25\nend_head\nsamples");
    EXPECT_EQ(sp_overwrite_header(src.c_str(), dir.file("absent").c_str(), 7), -1);
    EXPECT_EQ(sp_overwrite_header(src.c_str(), path.c_str(), 0), -1);

    FILE *a = std::tmpfile(), *b = std::tmpfile();
    std::string big(5000, 'q');
    // A different last byte shows whether the tail of the data was really copied.
    big[4999] = 'e';
    std::fwrite(big.data(), 1, big.size(), a);
    std::rewind(a);
    EXPECT_EQ(sp_fpcopy(a, b), 0);
    std::rewind(b);
    // Larger than the 5000 bytes expected, so surplus output would show as well.
    std::string copy(6000, '\0');
    copy.resize(std::fread(copy.data(), 1, copy.size(), b));
    EXPECT_EQ(copy, big);
    std::fclose(a);
    std::fclose(b);
}

} // namespace
