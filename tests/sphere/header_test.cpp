// Header object and field API.
#include "sphere/sphere.h"

#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Builds a header around body and parses it through sp_open_header. This is how a test gets fields
// that sp_add_field would refuse, such as two with one name. The caller closes the result, which
// is null when the text is refused.
SP_HEADER *parse_text(const std::string &body)
{
    // The label is 8 bytes, the size 7 characters aligned right and the newline 1, so 16 is added
    // to the body length. A 34-byte body gives five blanks and 50.
    std::string bytes = "NIST_1A\n" + std::string(7 - std::to_string(16 + body.size()).size(), ' ') +
                        std::to_string(16 + body.size()) + "\n" + body;
    FILE *f = fmemopen(bytes.data(), bytes.size(), "rb");
    const char *err = nullptr;
    // The 1 asks for the fields to be parsed. The stream and its buffer end with this function, so
    // the tests rely on the header holding its own copies.
    SP_HEADER *h = sp_open_header(f, 1, &err);
    std::fclose(f);
    return h;
}

// Uses value_len instead of a terminator, because a string value may contain a zero byte.
std::string value_of(SP_HEADER *h, int i)
{
    return std::string(h->field_vector[i]->value_text, h->field_vector[i]->value_len);
}

TEST(FieldApi, AddStoresTextAndRefusesDuplicatesAndEmpty)
{
    SP_HEADER *h = sp_create_header();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->field_vector, nullptr);
    int32_t count = -32000;
    double rate = 16000.0;
    EXPECT_EQ(sp_add_field(h, "sample_count", T_INTEGER, &count), 0);
    EXPECT_EQ(sp_add_field(h, "sample_rate", T_REAL, &rate), 0);
    EXPECT_EQ(sp_add_field(h, "database_id", T_STRING, "demo set"), 0);
    // Values are held as text: the integer in plain decimal, the real with six decimals.
    EXPECT_EQ(value_of(h, 0), "-32000");
    EXPECT_EQ(value_of(h, 1), "16000.000000");
    EXPECT_EQ(value_of(h, 2), "demo set");

    // The name alone decides a duplicate; a different type does not help.
    EXPECT_EQ(sp_add_field(h, "sample_rate", T_INTEGER, &count), -1);
    EXPECT_EQ(sp_add_field(h, "empty", T_STRING, ""), -1);
    EXPECT_EQ(sp_add_field(h, "bad", 7, &count), -1);
    EXPECT_EQ(sp_add_field(h, nullptr, T_INTEGER, &count), -1);
    EXPECT_EQ(sp_add_field(h, "x", T_INTEGER, nullptr), -1);
    // None of the five refused calls above may leave a field behind.
    EXPECT_EQ(sp_get_nfields(h), 3);
    EXPECT_EQ(sp_get_nfields(nullptr), -1);
    sp_close_header(h);
}

TEST(FieldApi, GetDataCopiesTheRequestedWidth)
{
    SP_HEADER *h = sp_create_header();
    int32_t count = 0x01020304;
    double rate = 16000.0;
    sp_add_field(h, "sample_count", T_INTEGER, &count);
    sp_add_field(h, "sample_rate", T_REAL, &rate);
    sp_add_field(h, "s", T_STRING, "abc");

    double d = 0;
    // The last argument works both ways: it gives the room in the buffer and comes back as the
    // number of bytes copied.
    int n = 8;
    EXPECT_EQ(sp_get_data(h, "sample_rate", &d, &n), 0);
    EXPECT_EQ(d, 16000.0);
    EXPECT_EQ(n, 8);

    char buf[16] = {};
    n = 2;
    EXPECT_EQ(sp_get_data(h, "s", buf, &n), 0);
    EXPECT_EQ(n, 2);
    // The zeroed buffer shows that a request for two bytes of abc writes no third byte and no
    // terminator of its own.
    EXPECT_EQ(std::string(buf, 3), std::string("ab\0", 3));
    n = 10;
    EXPECT_EQ(sp_get_data(h, "s", buf, &n), 0);
    EXPECT_EQ(n, 3);

    // All bits are set beforehand, so any write past the four integer bytes would show in the
    // upper half. The shift below and the 0x0304 further down hold where the least significant
    // byte comes first.
    int64_t wide = -1;
    n = 10;
    EXPECT_EQ(sp_get_data(h, "sample_count", &wide, &n), 0);
    EXPECT_EQ(n, 4);
    int32_t low;
    std::memcpy(&low, &wide, 4);
    EXPECT_EQ(low, 0x01020304);
    EXPECT_EQ(wide >> 32, -1); // nothing beyond the four bytes touched
    uint16_t half = 0;
    n = 2;
    EXPECT_EQ(sp_get_data(h, "sample_count", &half, &n), 0);
    EXPECT_EQ(half, 0x0304);

    n = 0;
    EXPECT_EQ(sp_get_data(h, "s", buf, &n), -1);
    n = 4;
    EXPECT_EQ(sp_get_data(h, "absent", buf, &n), -1);
    sp_close_header(h);
}

TEST(FieldApi, QueriesActOnTheFirstOfAName)
{
    // Parsed from text because the reader keeps both fields named a, while sp_add_field refuses
    // the second. The integer comes first, so the queries must report type integer and size 4, not
    // the real.
    SP_HEADER *h = parse_text("a -i 1\nb -s3 xyz\na -r 2.5\nend_head\n");
    ASSERT_NE(h, nullptr);
    int type = -1, size = -1;
    EXPECT_EQ(sp_get_field(h, "a", &type, &size), 0);
    EXPECT_EQ(type, T_INTEGER);
    EXPECT_EQ(size, 4);
    EXPECT_EQ(sp_get_size(h, "b"), 3);
    EXPECT_EQ(sp_get_type(h, "b"), T_STRING);
    EXPECT_EQ(sp_get_type(h, "zz"), -1);
    EXPECT_EQ(sp_get_field(h, "zz", &type, &size), -1);

    char *names[8];
    EXPECT_EQ(sp_get_fieldnames(h, 0, names), 0);
    EXPECT_EQ(sp_get_fieldnames(h, 8, names), 3);
    EXPECT_STREQ(names[2], "a");
    EXPECT_EQ(sp_get_fieldnames(h, 8, nullptr), -1);

    // A name present twice can be neither changed nor deleted.
    int32_t v = 5;
    EXPECT_EQ(sp_change_field(h, "a", T_INTEGER, &v), -1);
    EXPECT_EQ(sp_delete_field(h, "a"), -1);
    EXPECT_EQ(sp_get_nfields(h), 3);

    // Puts in a type code that no call would accept, to show that the queries check it.
    h->field_vector[1]->type = 9;
    EXPECT_EQ(sp_get_type(h, "b"), -1);
    EXPECT_EQ(sp_get_size(h, "b"), -1);
    sp_close_header(h);
}

TEST(FieldApi, ChangeKeepsPositionAndDeleteKeepsOrder)
{
    SP_HEADER *h = sp_create_header();
    int32_t one = 1;
    for (const char *n : {"a", "b", "c"})
        sp_add_field(h, n, T_INTEGER, &one);
    double r = -0.5;
    EXPECT_EQ(sp_change_field(h, "b", T_REAL, &r), 0);
    EXPECT_EQ(sp_get_type(h, "b"), T_REAL);
    EXPECT_EQ(value_of(h, 1), "-0.500000");
    // A refused change must leave the old field in place; the delete of b below still finds it.
    EXPECT_EQ(sp_change_field(h, "b", T_STRING, ""), -1);
    EXPECT_EQ(sp_change_field(h, "zz", T_STRING, "x"), -1);

    EXPECT_EQ(sp_delete_field(h, "b"), 0);
    ASSERT_EQ(sp_get_nfields(h), 2);
    EXPECT_STREQ(h->field_vector[0]->name, "a");
    EXPECT_STREQ(h->field_vector[1]->name, "c");
    EXPECT_EQ(sp_delete_field(h, "zz"), -1);
    EXPECT_EQ(sp_delete_field(h, "a"), 0);
    EXPECT_EQ(sp_delete_field(h, "c"), 0);
    EXPECT_EQ(h->field_count, 0);
    // Removing the last field brings the vector back to null, the same state as in a new header.
    EXPECT_EQ(h->field_vector, nullptr);
    EXPECT_EQ(sp_delete_field(h, "c"), -1);
    sp_close_header(h);
}

TEST(FieldApi, DupIsDeepAndClearEmpties)
{
    SP_HEADER *empty = sp_create_header();
    SP_HEADER *e2 = sp_dup_header(empty);
    ASSERT_NE(e2, nullptr);
    EXPECT_EQ(e2->field_count, 0);
    EXPECT_EQ(sp_dup_header(nullptr), nullptr);

    // The explicit length of 26 keeps the zero byte inside the value; built from the bare literal,
    // the string would end at x.
    std::string body("a -s3 x\0y\nb -i 7\nend_head\n", 26);
    SP_HEADER *h = parse_text(body);
    ASSERT_NE(h, nullptr);
    SP_HEADER *d = sp_dup_header(h);
    ASSERT_EQ(d->field_count, 2);
    EXPECT_EQ(value_of(d, 0), std::string("x\0y", 3));
    EXPECT_NE(d->field_vector[0]->value_text, h->field_vector[0]->value_text);
    EXPECT_EQ(sp_clear_fields(h), 0);
    EXPECT_EQ(h->field_count, 0);
    // The copy is read after the original has been cleared, so shared storage would show here.
    EXPECT_EQ(value_of(d, 1), "7");
    EXPECT_EQ(sp_clear_fields(nullptr), -1);
    for (SP_HEADER *x : {empty, e2, h, d})
        sp_close_header(x);
}

TEST(FieldApi, StandardFields)
{
    int n = 0;
    // The table ends with a null pointer, and its 11 names take indexes 0 to 10.
    while (std_fields[n])
        n++;
    EXPECT_EQ(n, 11);
    EXPECT_STREQ(std_fields[0], "database_id");
    EXPECT_STREQ(std_fields[10], "sample_sig_bits");
    EXPECT_EQ(sp_is_std("sample_byte_format"), 1);
    EXPECT_EQ(sp_is_std("sample_coding"), 0);
    EXPECT_EQ(sp_is_std(nullptr), 0);
}

TEST(FieldApi, BuildingBlocks)
{
    EXPECT_EQ(spx_allocate_field_str(T_STRING, "a", "x", 0), nullptr);
    EXPECT_EQ(spx_allocate_field(T_STRING, "a", "x", 0), nullptr);
    EXPECT_EQ(spx_allocate_field(5, "a", "x", 1), nullptr);
    // No fields means no vector, which matches the null field_vector of an empty header.
    EXPECT_EQ(spx_get_field_vector(0), nullptr);
    EXPECT_EQ(spx_copy_field_vector(nullptr, nullptr, 0), -1);
    EXPECT_EQ(spx_deallocate_field(nullptr), -1);
    EXPECT_EQ(spx_deallocate_header(nullptr), -1);
    EXPECT_EQ(spx_tp(T_INTEGER), 'i');
    EXPECT_EQ(spx_tp(T_REAL), 'r');
    EXPECT_EQ(spx_tp(T_STRING), 's');
    EXPECT_EQ(spx_tp(3), '?');
}

} // namespace
