// Typed field access through an SP_FILE: type checks, the rules of the
// standard fields per open mode, and mirroring into the status.
#include "sp_fixtures.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using namespace spfix;

// Checks typed get, set and delete calls on an SP_FILE in read, write and update mode. file_in
// builds the starting point: the same three fields go into the caller's header and into the
// status's file_header of the side the mode works on, and update mode gives the read side copies
// of both. The tests then make one call at a time and compare its return code, the message and
// return type the library keeps for the latest call, the two headers and the mirrored status
// values. The message getters take no file, so they have to be read before another library call.
SP_FILE *file_in(SP_file_open_mode mode)
{
    SP_FILE *sp = hand_file(mode, Form{});
    SPIFR *side = mode == SP_mode_read ? sp->read_spifr : sp->write_spifr;
    int32_t i = 8000;
    double d = 1.5;
    for (SP_HEADER *h : {side->header, side->status->file_header}) {
        h_set_field(h, "sample_rate", T_INTEGER, &i);
        h_set_field(h, "real_field", T_REAL, &d);
        h_set_field(h, "database_id", T_STRING, "alpha");
    }
    if (mode == SP_mode_update) {
        sp->read_spifr->header = sp_dup_header(side->header);
        sp->read_spifr->status->file_header = sp_dup_header(side->header);
    }
    return sp;
}

TEST(GetField, TypesAndWrappedMessages)
{
    SP_FILE *sp = file_in(SP_mode_read);
    int32_t i = 0;
    double d = 0;
    char *s = nullptr;
    EXPECT_EQ(sp_h_get_field(sp, "sample_rate", T_INTEGER, &i), 0);
    EXPECT_EQ(i, 8000);
    EXPECT_EQ(sp_h_get_field(sp, "real_field", T_REAL, &d), 0);
    EXPECT_DOUBLE_EQ(d, 1.5);
    ASSERT_EQ(sp_h_get_field(sp, "database_id", T_STRING, &s), 0);
    EXPECT_STREQ(s, "alpha");
    // A T_STRING get hands back a block that the caller owns and releases with mtrf_free, whereas
    // the INTEGER and REAL gets fill the caller's own variable.
    mtrf_free(s);

    struct Case {
        const char *name;
        int type;
        int code;
        const char *inner;
    };
    // The code depends on the requested type as well as on the failure: a missing field gives 105,
    // 110 or 115 for INTEGER, STRING and REAL. An unknown type such as 9 gives 104 even though
    // sample_rate exists.
    const Case cases[] = {
        {"absent", T_INTEGER, 105, "Non-Existing INTEGER field"},
        {"real_field", T_INTEGER, 109, "Illegal INTEGER access of a REAL Field"},
        {"database_id", T_INTEGER, 108, "Illegal INTEGER access of a STRING Field"},
        {"absent", T_STRING, 110, "Non-Existing STRING field"},
        {"sample_rate", T_STRING, 111, "Illegal STRING access of an INTEGER Field"},
        {"real_field", T_STRING, 112, "Illegal STRING access of a REAL Field"},
        {"absent", T_REAL, 115, "Non-Existing REAL field"},
        {"sample_rate", T_REAL, 116, "Illegal REAL access of an INTEGER Field"},
        {"database_id", T_REAL, 117, "Illegal REAL access of a STRING Field"},
        {"sample_rate", 9, 104, "Illegal field type"},
    };
    for (const auto &c : cases) {
        char buf[16];
        EXPECT_EQ(sp_h_get_field(sp, c.name, c.type, buf), c.code) << c.name;
        // Return type 1 goes with a refused call; the warnings further down report 2.
        EXPECT_EQ(sp_get_return_type(), 1);
        // The text comes from the inner h_get_field, wrapped with its name, while the subordinated
        // message names the outer sp_h_get_field. A change to either version string breaks these
        // comparisons.
        EXPECT_EQ(std::string(get_return_status_message()),
                  std::string("Child 'h_get_field V2.6' returns message '") + c.inner + "'");
        EXPECT_NE(std::string(get_subordinated_message()).find("sp_h_get_field V2.6"), std::string::npos);
    }
    // Null arguments have their own codes: 100 for the file, 102 for the name and 103 for the
    // value. The header-level function reports its null header as 101.
    EXPECT_EQ(sp_h_get_field(nullptr, "x", T_INTEGER, &i), 100);
    EXPECT_EQ(sp_h_get_field(sp, nullptr, T_INTEGER, &i), 102);
    EXPECT_EQ(sp_h_get_field(sp, "x", T_INTEGER, nullptr), 103);
    EXPECT_EQ(h_get_field(nullptr, "x", T_INTEGER, &i), 101);
    free_sphere_t(sp);
}

// One sp_h_set_field call on a fresh file with its expected outcome. The type decides whether text
// or number is passed, and the other one is ignored.
struct SetCase {
    SP_file_open_mode mode;
    const char *name;
    int type;
    const char *text; // T_STRING value
    int32_t number;   // T_INTEGER value
    int code;
    const char *message;
    std::function<bool(const SP_STATUS &)> after; // null: no status check
};

TEST(SetField, RulesPerMode)
{
    // Builds a check that the user and the file sample width both equal n. In the row that sets 0,
    // nb(2) proves that the refused value did not reach the status.
    auto nb = [](int n) { return [n](const SP_STATUS &s) { return s.user_sample_n_bytes == n && s.file_sample_n_bytes == n; }; };
    // Rows do not build on each other, because the loop makes a new file for each. That is why
    // format "1" fails with 201 right after a row that set the width to 1: its own file still has
    // two-byte samples. The checksum row shows a 16-bit wrap, 70000 - 65536 = 4464. Format "zz" is
    // accepted but leaves both byte formats at SP_sbf_null.
    const SetCase cases[] = {
        {SP_mode_read, "sample_rate", T_INTEGER, nullptr, 8000, 112,
         "Field 'sample_rate' should not be set on a file opened for reading", nullptr},
        {SP_mode_read, "sample_coding", T_STRING, "ulaw", 0, 111,
         "On READ Field 'sample_coding' should be set using the 'set_data_mode' function", nullptr},
        {SP_mode_read, "sample_n_bytes", T_INTEGER, nullptr, 2, 111,
         "On READ Field 'sample_n_bytes' should be set using the 'set_data_mode' function", nullptr},
        {SP_mode_read, "database_id", T_STRING, "set", 0, 0, "ok", nullptr},
        {SP_mode_read, "sample_count", T_STRING, "5", 0, 115,
         "Illegal field type for the 'sample_count' field not T_INTEGER", nullptr},
        {SP_mode_write, "sample_byte_format", T_INTEGER, nullptr, 1, 112,
         "Illegal field type for the 'sample_byte_format' field not T_STRING", nullptr},
        {SP_mode_write, "sample_n_bytes", T_INTEGER, nullptr, 0, 106,
         "Illegal value 0 for 'sample_n_bytes' field", nb(2)},
        {SP_mode_write, "sample_n_bytes", T_INTEGER, nullptr, 1, 0, "ok", nb(1)},
        {SP_mode_write, "sample_byte_format", T_STRING, "1", 0, 201,
         "Illegal sample_n_bytes field for a 1-byte sample_byte_format", nullptr},
        {SP_mode_write, "sample_byte_format", T_STRING, "10", 0, 0, "ok",
         [](const SP_STATUS &s) { return s.user_sbf == SP_sbf_10 && s.file_sbf == SP_sbf_10; }},
        {SP_mode_write, "sample_byte_format", T_STRING, "zz", 0, 0, "ok",
         [](const SP_STATUS &s) { return s.user_sbf == SP_sbf_null && s.file_sbf == SP_sbf_null; }},
        {SP_mode_write, "sample_byte_format", T_STRING, "shortpack-v0", 0, 105,
         "Illegal value 'shortpack-v0' for 'sample_byte_format' field", nullptr},
        {SP_mode_write, "sample_checksum", T_INTEGER, nullptr, 70000, 0, "ok",
         [](const SP_STATUS &s) { return s.file_checksum == 4464; }},
        {SP_mode_write, "sample_coding", T_STRING, "ulaw", 0, 0, "ok",
         [](const SP_STATUS &s) {
             // A coding name without a suffix sets the encoding for user and file together and
             // leaves both compressions at none. In the next row the suffix gzip makes the whole
             // value fail, so user_encoding is still pcm2.
             return s.user_encoding == SP_se_ulaw && s.file_encoding == SP_se_ulaw &&
                    s.user_compress == SP_wc_none && s.file_compress == SP_wc_none;
         }},
        {SP_mode_write, "sample_coding", T_STRING, "pcm,gzip", 0, 107,
         "Illegal value 'pcm,gzip' for 'sample_coding' field",
         [](const SP_STATUS &s) { return s.user_encoding == SP_se_pcm2; }},
        {SP_mode_update, "sample_count", T_INTEGER, nullptr, 77, 0, "ok",
         [](const SP_STATUS &s) { return s.user_sample_count == 77 && s.file_sample_count == 77; }},
        {SP_mode_update, "channel_count", T_INTEGER, nullptr, 3, 0, "ok",
         [](const SP_STATUS &s) { return s.user_channel_count == 3 && s.file_channel_count == 3; }},
        {SP_mode_write, "sample_rate", T_INTEGER, nullptr, 11025, 0, "ok",
         [](const SP_STATUS &s) { return s.user_sample_rate == 11025 && s.file_sample_rate == 11025; }},
    };
    for (const auto &c : cases) {
        SP_FILE *sp = file_in(c.mode);
        SPIFR *side = c.mode == SP_mode_read ? sp->read_spifr : sp->write_spifr;
        // A string is passed as the character pointer itself, an integer as the address of the
        // row's number. This differs from a T_STRING get, which takes the address of a char
        // pointer.
        const void *value = c.type == T_STRING ? static_cast<const void *>(c.text) : &c.number;
        EXPECT_EQ(sp_h_set_field(sp, c.name, c.type, value), c.code) << c.name;
        EXPECT_EQ(std::string(get_return_status_message()), c.message) << c.name;
        // Runs for refused rows too, so a row can show that a failed set left the status as it
        // was.
        if (c.after) {
            EXPECT_TRUE(c.after(*side->status)) << c.name;
        }
        if (c.code == 0) {
            // Into the caller's header; on the write side also into the
            // header for the file, which a read-side set leaves alone.
            int type, size;
            // type and size are just places for the results; the return value 0, meaning the field
            // is present, is what counts.
            EXPECT_EQ(sp_get_field(side->header, c.name, &type, &size), 0);
            if (c.mode == SP_mode_read) {
                // This works because the one read-mode row that succeeds sets database_id, whose
                // starting value is "alpha". A new successful read row for another field needs a
                // different expectation here.
                EXPECT_EQ(str_field(side->status->file_header, c.name), "alpha");
            } else {
                EXPECT_EQ(sp_get_field(side->status->file_header, c.name, &type, &size), 0);
            }
        }
        free_sphere_t(sp);
    }
}

// Codes 1 to 5 are warnings: the call reports return type 2, and for sample_n_bytes the test shows
// that the new value is stored all the same.
TEST(SetField, WarningsAfterModeAndTransfers)
{
    SP_FILE *sp = file_in(SP_mode_write);
    SP_STATUS *st = sp->write_spifr->status;
    // The flag is set by hand to reach the state after set_data_mode without calling it.
    st->set_data_mode_occured_flag = 1;
    int32_t one = 1;
    EXPECT_EQ(sp_h_set_field(sp, "sample_n_bytes", T_INTEGER, &one), 1);
    EXPECT_STREQ(get_return_status_message(), "Field 'sample_n_bytes' set after set_data_mode occured");
    EXPECT_EQ(sp_get_return_type(), 2);
    EXPECT_EQ(st->file_sample_n_bytes, 1);
    EXPECT_EQ(int_field(st->file_header, "sample_n_bytes"), 1);
    // Format "1" gets as far as the warning because the call above has already set the width to 1.
    // With two-byte samples it would return 201, so the order of these calls matters.
    EXPECT_EQ(sp_h_set_field(sp, "sample_byte_format", T_STRING, "1"), 2);
    EXPECT_EQ(sp_h_set_field(sp, "sample_checksum", T_INTEGER, &one), 2);
    EXPECT_EQ(sp_h_set_field(sp, "sample_coding", T_STRING, "ulaw"), 3);
    // sample_rate draws no warning after set_data_mode. The same call returns 4 once
    // write_occured_flag is set.
    EXPECT_EQ(sp_h_set_field(sp, "sample_rate", T_INTEGER, &one), 0);
    st->write_occured_flag = 1;
    EXPECT_EQ(sp_h_set_field(sp, "sample_rate", T_INTEGER, &one), 4);
    EXPECT_STREQ(get_return_status_message(), "Call executed after WRITE occured");
    free_sphere_t(sp);

    sp = file_in(SP_mode_read);
    sp->read_spifr->status->read_occured_flag = 1;
    // database_id may be set on a file opened for reading, as the table above shows, but once
    // reading has begun the same kind of call returns warning 5.
    EXPECT_EQ(sp_h_set_field(sp, "database_id", T_STRING, "x"), 5);
    EXPECT_EQ(sp_get_return_type(), 2);
    free_sphere_t(sp);

    EXPECT_EQ(sp_h_set_field(nullptr, "a", T_INTEGER, &one), 100);
    sp = file_in(SP_mode_write);
    EXPECT_EQ(sp_h_set_field(sp, nullptr, T_INTEGER, &one), 102);
    EXPECT_EQ(sp_h_set_field(sp, "a", T_INTEGER, nullptr), 103);
    EXPECT_EQ(sp_h_set_field(sp, "a", 7, &one), 104);
    EXPECT_EQ(h_set_field(nullptr, "a", T_INTEGER, &one), 101);
    free_sphere_t(sp);
}

TEST(DeleteField, BothHeadersPerMode)
{
    for (SP_file_open_mode mode : {SP_mode_read, SP_mode_write, SP_mode_update}) {
        SP_FILE *sp = file_in(mode);
        EXPECT_EQ(sp_h_delete_field(sp, "database_id"), 0);
        for (SPIFR *side : {sp->read_spifr, sp->write_spifr}) {
            // Update mode must change both sides, the other modes just their own. For write mode
            // and the write side the comparison is false == false, so the side counts as touched;
            // for write mode and the read side it is false == true, so it is skipped.
            bool touched = mode == SP_mode_update || (mode == SP_mode_read) == (side == sp->read_spifr);
            if (!touched || !side->header)
                continue;
            EXPECT_EQ(str_field(side->header, "database_id"), "(absent)") << mode;
            EXPECT_EQ(str_field(side->status->file_header, "database_id"), "(absent)") << mode;
        }
        EXPECT_EQ(sp_h_delete_field(sp, "database_id"), 0); // absent is no failure
        free_sphere_t(sp);
    }
    SP_HEADER *h = sp_create_header();
    // At header level a missing field is a warning with code 1, while sp_h_delete_field above
    // turns the same situation into 0.
    EXPECT_EQ(h_delete_field(h, "gone"), 1);
    EXPECT_STREQ(get_return_status_message(), "Header field 'gone' does not exist");
    EXPECT_EQ(sp_get_return_type(), 2);
    EXPECT_EQ(h_delete_field(nullptr, "gone"), 101);
    sp_close_header(h);
    EXPECT_EQ(sp_h_delete_field(nullptr, "x"), 100);
}

} // namespace
