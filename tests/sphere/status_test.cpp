// Return status, formatting buffer and memory layer.
#include "sphere/sphere.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The memstream's buffer and size are settled by fclose, so they are read after it. The buffer
// belongs to the caller and is freed once its text has been copied.
std::string printed_status()
{
    char *text = nullptr;
    size_t size = 0;
    FILE *f = open_memstream(&text, &size);
    print_return_status(f);
    std::fclose(f);
    std::string s(text, size);
    std::free(text);
    return s;
}

TEST(ReturnStatus, ScriptedOutcomesThroughGettersAndPrinter)
{
    // The last argument is the type: 1 is an error, 2 a warning, 3 a success and 4 a wrap of the
    // outcome recorded before. The record is shared by the whole program, so each call replaces
    // what the getters return.
    set_return_util("sp_open V2.6", 0, "ok", 3);
    EXPECT_EQ(sp_get_return_status(), 0);
    EXPECT_EQ(sp_get_return_type(), 3);
    EXPECT_STREQ(get_return_status_message(), "ok");
    EXPECT_STREQ(get_subordinated_message(), "sp_open V2.6 Success Code: 0 Message: ok");
    EXPECT_EQ(printed_status(), "Procedure: sp_open V2.6\n"
                                "   Status Code:     0\n"
                                "   Status Type:     Success\n"
                                "   Message:         ok\n");

    set_return_util("sp_open V2.6", 104, "Unable to open file\n", 1);
    EXPECT_EQ(return_status(), 104);
    EXPECT_EQ(return_type(), 1);
    // The getters drop the trailing newline, but the stored message keeps it. That is why the wrap
    // below shows a newline inside its quotes, where it is no longer the last character.
    EXPECT_STREQ(get_return_status_message(), "Unable to open file");
    EXPECT_STREQ(get_subordinated_message(),
                 "sp_open V2.6 Error Code: 104 Message: Unable to open file");

    // A wrap keeps the inner code and type under the outer name.
    set_return_util("sp_fp_open V2.6", 0, "ignored", 4);
    EXPECT_EQ(return_status(), 104);
    EXPECT_EQ(return_type(), 1);
    EXPECT_STREQ(get_return_status_message(),
                 "Child 'sp_open V2.6' returns message 'Unable to open file\n'");
    // Wrapping again nests the messages, while the code 104 and the error type of the innermost
    // call pass through unchanged.
    set_return_util("sphere_to_feasd V2.6", 0, nullptr, 4);
    EXPECT_STREQ(get_return_status_message(),
                 "Child 'sp_fp_open V2.6' returns message 'Child 'sp_open V2.6' returns "
                 "message 'Unable to open file\n''");
    EXPECT_EQ(printed_status(),
              "Procedure: sphere_to_feasd V2.6\n"
              "   Status Code:     104\n"
              "   Status Type:     Error\n"
              "   Message:         Child 'sp_fp_open V2.6' returns message 'Child 'sp_open "
              "V2.6' returns message 'Unable to open file\n''\n");

    set_return_util("sp_h_set_field V2.6", 3, "field changed", 2);
    EXPECT_STREQ(get_subordinated_message(),
                 "sp_h_set_field V2.6 Warning Code: 3 Message: field changed");
    // A type outside the known ones is recorded as given and printed as UNKNOWN.
    set_return_util("odd V2.6", 5, "x", 9);
    EXPECT_STREQ(get_subordinated_message(), "odd V2.6 UNKNOWN Code: 5 Message: x");
    EXPECT_NE(printed_status().find("Status Type:     UNKNOWN\n"), std::string::npos);
}

TEST(ReturnStatus, OnlyOneTrailingNewlineIsRemoved)
{
    set_return_util("p V2.6", 1, "two\n\n", 2);
    EXPECT_STREQ(get_return_status_message(), "two\n");
}

TEST(ReturnStatus, TextsAreCutAt199Characters)
{
    std::string long_name(250, 'p'), long_msg(300, 'm');
    set_return_util(long_name.c_str(), 7, long_msg.c_str(), 1);
    EXPECT_EQ(std::string(get_return_status_message()), std::string(199, 'm'));
    // The 250-character name alone fills the line, so neither the code nor the message appears in
    // it.
    EXPECT_EQ(std::string(get_subordinated_message()), std::string(199, 'p'));

    set_return_util("inner V2.6", 7, long_msg.c_str(), 1);
    set_return_util("outer V2.6", 0, "", 4);
    std::string wrap = get_return_status_message();
    EXPECT_EQ(wrap.size(), 199u);
    // The text before the inner message takes 36 characters, leaving room for 163 of its letters
    // and none for the closing quote.
    EXPECT_EQ(wrap.substr(0, 38), "Child 'inner V2.6' returns message 'mm");

    set_return_util("sp_open V2.6", 12, std::string(180, 'z').c_str(), 1);
    std::string sub = get_subordinated_message();
    // The prefix is 37 characters and the message 180, together 217, so the joined line is cut
    // although each part fits by itself.
    EXPECT_EQ(sub.size(), 199u);
    EXPECT_EQ(sub.substr(0, 37), "sp_open V2.6 Error Code: 12 Message: ");
}

TEST(ReturnStatus, MessageMayComeFromTheStatusBuffersThemselves)
{
    set_return_util("a V2.6", 1, "first", 1);
    // The argument points into the storage this call is about to replace, so the new message has
    // to be built before the old one is overwritten.
    set_return_util("b V2.6", 2, get_return_status_message(), 1);
    EXPECT_STREQ(get_return_status_message(), "first");
    set_return_util("c V2.6", 3, get_subordinated_message(), 1);
    EXPECT_STREQ(get_return_status_message(), "b V2.6 Error Code: 2 Message: first");
}

TEST(ReturnStatus, NullStreamIsRecordedAsError)
{
    set_return_util("sp_open V2.6", 0, "ok", 3);
    // A null stream becomes an outcome of its own and replaces the success recorded just before,
    // so a caller that prints to null loses the earlier status.
    EXPECT_EQ(sp_print_return_status(nullptr), 100);
    EXPECT_EQ(sp_get_return_status(), 100);
    EXPECT_EQ(sp_get_return_type(), 1);
    EXPECT_STREQ(get_subordinated_message(),
                 "sp_print_return_status V2.6 Error Code: 100 Message: Null File pointer");
    FILE *f = std::tmpfile();
    EXPECT_EQ(sp_print_return_status(f), 0);
    EXPECT_EQ(sp_get_return_status(), 100); // printing changes nothing
    std::fclose(f);
}

TEST(ReturnStatus, DebugFlagTracesEveryOutcome)
{
    EXPECT_EQ(set_error_util_debug(1), 1);
    testing::internal::CaptureStderr();
    set_return_util("sp_open V2.6", 104, "bad", 1);
    // The call passes code 0 and type 4, but the trace shows 104 and 1: it prints the outcome
    // after the wrap has been resolved.
    set_return_util("sp_fp_open V2.6", 0, "", 4);
    std::string err = testing::internal::GetCapturedStderr();
    // The flag is global; left on, it would add trace lines to the standard error of later tests.
    set_error_util_debug(0);
    EXPECT_EQ(err, "set_return_util: proc_name sp_open V2.6 code 104 message bad type 1\n"
                   "set_return_util: proc_name sp_fp_open V2.6 code 104 message Child "
                   "'sp_open V2.6' returns message 'bad' type 1\n");
}

TEST(Fmtbuf, FormatsCutsAndAcceptsItsOwnBuffer)
{
    EXPECT_STREQ(fmtbuf("Unable to open %s (%d)", "x.sph", 3), "Unable to open x.sph (3)");
    std::string big(400, 'q');
    EXPECT_EQ(std::string(fmtbuf("%s", big.c_str())), std::string(199, 'q'));
    // The result points into the shared buffer, so the next call reads its arguments from the
    // place it writes to. Formatting straight into that buffer would spoil the second %s.
    char *first = fmtbuf("abc");
    EXPECT_STREQ(fmtbuf("%s-%s", first, first), "abc-abc");
}

TEST(Memory, SizesAndSwitches)
{
    // A request for zero bytes still yields a block that can hold one, as the write below relies
    // on, while a negative size gives null.
    char *p = static_cast<char *>(mtrf_malloc(0));
    ASSERT_NE(p, nullptr);
    p[0] = 'x';
    mtrf_free(p);
    EXPECT_EQ(mtrf_malloc(-1), nullptr);

    char *e = mtrf_strdup("");
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e, "");
    mtrf_free(e);
    EXPECT_EQ(mtrf_strdup(nullptr), nullptr);

    // realloc to zero keeps a block rather than freeing behind the caller.
    char *r = static_cast<char *>(mtrf_realloc(mtrf_malloc(10), 0));
    ASSERT_NE(r, nullptr);
    mtrf_free(r);

    // With releases off, mtrf_free still returns 1 but leaves the block alone. The switch is
    // global and must be turned on again before the second call, or the block would stay
    // allocated.
    EXPECT_EQ(mtrf_set_dealloc(0), 0);
    EXPECT_EQ(mtrf_get_dealloc(), 0);
    char *kept = static_cast<char *>(mtrf_malloc(4));
    EXPECT_EQ(mtrf_free(kept), 1);
    std::memcpy(kept, "abc", 4); // still ours: the release was switched off
    mtrf_set_dealloc(1);
    EXPECT_EQ(mtrf_free(kept), 1);
}

TEST(Memory, TraceLines)
{
    mtrf_set_verbose(1);
    EXPECT_EQ(mtrf_get_verbose(), 1);
    testing::internal::CaptureStderr();
    void *p = mtrf_malloc(12);
    char *s = mtrf_strdup("");
    mtrf_free(s);
    mtrf_free(p);
    std::string err = testing::internal::GetCapturedStderr();
    mtrf_set_verbose(0);
    char expect[200];
    // An empty string is traced with 2 bytes, not the 1 its terminator needs, whereas "abcd" below
    // takes the usual length plus one, 5. The expected text is built last because the addresses
    // are known only after the calls.
    std::snprintf(expect, sizeof expect, "Malloc %p 12\nMalloc %p 2\nFree %p\nFree %p\n", p,
                  static_cast<void *>(s), static_cast<void *>(s), p);
    EXPECT_EQ(err, expect);

    // With releases off, strdup traces whatever the verbose switch says.
    mtrf_set_dealloc(0);
    testing::internal::CaptureStderr();
    char *t = mtrf_strdup("abcd");
    err = testing::internal::GetCapturedStderr();
    // Releases must be back on before the final mtrf_free, which would otherwise leave t
    // allocated.
    mtrf_set_dealloc(1);
    std::snprintf(expect, sizeof expect, "Malloc %p 5\n", static_cast<void *>(t));
    EXPECT_EQ(err, expect);
    mtrf_free(t);
}

} // namespace
