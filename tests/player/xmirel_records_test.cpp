// Command, reply and registry bytes of the X send mechanism, without a
// server: byte images worked out from the wire format, and the registry
// edits on a registry held in memory.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "player/xmirel_records.h"
#include "player/xsend.h"
#include "support/fuzz_seeds.h"
#include "zuna/host.h"

using namespace std::string_literals;
using xmirel::CommCommand;

namespace {

struct RecordCase {
    const char *what;
    std::string dest;
    int type;
    unsigned long window;
    int serial;
    std::string msg;
    std::string bytes;
};

// The s suffix keeps the embedded NULs; a plain literal would convert to an empty string, as each
// image starts with a NUL. The window is written in hex and the serial in decimal, so 0xabc and 12
// give "abc 12". Records sent as type 9 carry neither -R nor -r, which is why window and serial
// are absent from the first three images.
TEST(CommandRecord, ByteImages)
{
    const RecordCase cases[] = {
        {"stop report, no reply", "xmirel", 9, 0x1a0003c, 3, "set da_location 800\n",
         "\0c\0-n xmirel\0-s set da_location 800\n\0"s},
        {"type 12 is sent as 9", "xmirel", 12, 0x1a0003c, 3, "x", "\0c\0-n xmirel\0-s x\0"s},
        {"negative type is sent as 9", "a", -1, 5, 1, "x", "\0c\0-n a\0-s x\0"s},
        {"reply wanted", "xmirel", 6, 0x1a0003c, 7, "hello",
         "\0c\0-n xmirel\0-R 6\0-r 1a0003c 7\0-s hello\0"s},
        {"type 0 is written", "b", 0, 0xabc, 12, "m", "\0c\0-n b\0-R 0\0-r abc 12\0-s m\0"s},
        {"window above 32 bits", "b", 6, 0xfedcba9876543210UL, 1, "m",
         "\0c\0-n b\0-R 6\0-r fedcba9876543210 1\0-s m\0"s},
    };
    for (const RecordCase &c : cases) {
        EXPECT_EQ(xmirel::command_record(c.dest, c.type, c.window, c.serial, c.msg), c.bytes)
            << c.what;
        // The expected images also serve as fuzzing seeds, with the case text as their name.
        write_fuzz_seed("xmirel_records", c.what, c.bytes.data(), c.bytes.size());
    }
}

// The serial is signed decimal. An empty text still writes its option, so "-r " keeps the trailing
// space.
TEST(ReplyRecord, ByteImages)
{
    EXPECT_EQ(xmirel::reply_record(42, "done"), "\0r\0-s 42\0-r done\0"s);
    EXPECT_EQ(xmirel::reply_record(-3, ""), "\0r\0-s -3\0-r \0"s);
}

TEST(CommandParse, RoundTripsWhatIsSent)
{
    // Two records are joined as they would be in one property. The second is sent as type 9, so
    // its window is not written and reads back as 0.
    const std::string prop = xmirel::command_record("xmirel", 6, 0xfedcba9876543210UL, 77, "m 1") +
                             xmirel::command_record("other", 9, 0, 0, "-reply 5");
    const auto cmds = xmirel::parse_commands(prop);
    ASSERT_EQ(cmds.size(), 2u);
    EXPECT_EQ(cmds[0].type, 6);
    EXPECT_EQ(cmds[0].name, "xmirel");
    EXPECT_EQ(cmds[0].window, 0xfedcba9876543210UL);
    EXPECT_EQ(cmds[0].serial, 77);
    EXPECT_EQ(cmds[0].message, "m 1");
    // "-reply " marks a reply; the message is what follows it.
    EXPECT_EQ(cmds[1].type, 5);
    EXPECT_EQ(cmds[1].name, "other");
    EXPECT_EQ(cmds[1].window, 0u);
    EXPECT_EQ(cmds[1].message, "5");
}

struct ParseCase {
    const char *what;
    std::string prop;
    int type;
    unsigned long window;
    int serial;
    // nullopt means that the record had no usable -s, which is different from an empty message.
    std::optional<std::string> message;
};

// Whatever cannot be read falls back to type 9, window 0 and serial 0, and the rest of the record
// is still used. Window and serial stand or fall together: "zz 3" does not yield serial 3, and
// "1a" without a serial does not yield window 0x1a.
TEST(CommandParse, MalformedPropertiesStayWithinTheirLength)
{
    const ParseCase cases[] = {
        {"record cut before its final NUL", "\0c\0-n x\0-s hel"s, 9, 0, 0, "hel"},
        {"junk before the record", "junk\0\0\0c\0-s m\0"s, 9, 0, 0, "m"},
        {"window not hex", "\0c\0-r zz 3\0-s m\0"s, 9, 0, 0, "m"},
        {"window without serial", "\0c\0-r 1a\0-s m\0"s, 9, 0, 0, "m"},
        {"window overflowing unsigned long", "\0c\0-r 1ffffffffffffffff 3\0-s m\0"s, 9, 0, 0, "m"},
        {"type not a number", "\0c\0-R abc\0-s m\0"s, 9, 0, 0, "m"},
        {"no message", "\0c\0-n x\0"s, 9, 0, 0, std::nullopt},
        {"option ends the property", "\0c\0-s"s, 9, 0, 0, std::nullopt},
        {"unknown options are passed over", "\0c\0-q zz\0-s m\0"s, 9, 0, 0, "m"},
    };
    for (const ParseCase &c : cases) {
        const auto cmds = xmirel::parse_commands(c.prop);
        // Has to be an ASSERT, because cmds[0] is read next.
        ASSERT_EQ(cmds.size(), 1u) << c.what;
        EXPECT_EQ(cmds[0].type, c.type) << c.what;
        EXPECT_EQ(cmds[0].window, c.window) << c.what;
        EXPECT_EQ(cmds[0].serial, c.serial) << c.what;
        EXPECT_EQ(cmds[0].message, c.message) << c.what;
    }
    EXPECT_TRUE(xmirel::parse_commands(""s).empty());
    EXPECT_TRUE(xmirel::parse_commands("\0\0\0"s).empty());
    // Commands and replies can share a property, so the command parser has to pass over reply
    // records.
    EXPECT_TRUE(xmirel::parse_commands(xmirel::reply_record(1, "r")).empty());
}

TEST(ReplyParse, FindsTheWantedSerial)
{
    // The leading command must be skipped although it also has an -s option: there it holds the
    // message, while in a reply it holds the serial. The last record has a serial but no -r.
    const std::string prop = xmirel::command_record("me", 9, 0, 0, "r") + xmirel::reply_record(4, "four") +
                             xmirel::reply_record(5, "five") + "\0r\0-s 6\0"s;
    EXPECT_EQ(xmirel::find_reply(prop, 5), "five");
    EXPECT_EQ(xmirel::find_reply(prop, 4), "four");
    // -1 accepts the first reply whatever its serial is, here 4. A record with no serial at all is
    // not matched even by -1, as the check further down shows.
    EXPECT_EQ(xmirel::find_reply(prop, -1), "four");
    EXPECT_EQ(xmirel::find_reply(prop, 6), "") << "a reply without text";
    EXPECT_EQ(xmirel::find_reply(prop, 7), std::nullopt);
    EXPECT_EQ(xmirel::find_reply("\0r\0-r text\0"s, -1), std::nullopt) << "no serial";
    EXPECT_EQ(xmirel::find_reply("\0r\0-s 9\0-r cut"s, 9), "cut");
}

// A registry held in memory, edited through the specified functions.
class Registry {
public:
    explicit Registry(const std::string &text)
    {
        r_.propLength = static_cast<int>(text.size());
        // Comes from malloc because the destructor releases it with free, also after the edit
        // functions have changed the registry. The extra byte keeps the size above zero for an
        // empty text and is left unset, so a last entry without its NUL really has no terminator.
        r_.property = static_cast<char *>(std::malloc(text.size() + 1));
        std::memcpy(r_.property, text.data(), text.size());
    }
    ~Registry() { std::free(r_.property); }
    NameRegistry *get() { return &r_; }
    std::string text() const { return std::string(r_.property, r_.propLength); }

private:
    // The braces start plain fields at zero; the edit tests rely on this when they expect modified
    // to be 0 after a delete that found nothing.
    NameRegistry r_{};
};

// An entry is a hex window, white space and a name, and 0 stands for not found. The name must
// match in full, so neither "xmire" nor "xmirel2" finds "xmirel", and the first of two equal names
// wins. An unreadable or too large window also gives 0. The literals are split after \0 because
// "\020" would be read as a single octal escape.
TEST(RegistryFind, EntriesAsTheyAreWritten)
{
    struct Case {
        std::string text;
        const char *name;
        Window want;
    } cases[] = {
        {"1a0003c xmirel\0"s, "xmirel", 0x1a0003c},
        {"1a0003c xmirel\0"s, "xmire", 0},
        {"1a0003c xmirel\0"s, "xmirel2", 0},
        {"1a0003c xmirel\0"s, "", 0},
        {"10 a\0" "20 a\0"s, "a", 0x10},
        {"10 a\0" "20 b"s, "b", 0x20},
        {"1A\txmirel\0"s, "xmirel", 0x1a},
        {"1a0003c\0"s, "1a0003c", 0},
        {"zz xmirel\0"s, "xmirel", 0},
        {"1ffffffffffffffff xmirel\0"s, "xmirel", 0},
        {"fedcba9876543210 big\0"s, "big", 0xfedcba9876543210UL},
        {""s, "xmirel", 0},
    };
    // Numbering gives each seed its own name: registry0, registry1 and so on.
    int seed = 0;
    for (const Case &c : cases) {
        Registry reg(c.text);
        EXPECT_EQ(RegFindName(reg.get(), c.name), c.want)
            << xmirel::show_nulls(c.text) << " / " << c.name;
        write_fuzz_seed("xmirel_records", "registry" + std::to_string(seed++), c.text.data(),
                        c.text.size());
    }
}

// Deleting goes by name alone: "zz a" is removed although its window is unreadable, where a lookup
// would give 0. Only the first match goes, so the later "30 a" stays. The return value and
// modified agree in every case, 1 for a removal and 0 for none.
TEST(RegistryEdit, DeleteRemovesTheFirstEntryOfTheName)
{
    struct Case {
        std::string text;
        const char *name;
        int removed;
        std::string after;
    } cases[] = {
        {"10 a\0" "20 b\0" "30 a\0"s, "a", 1, "20 b\0" "30 a\0"s},
        {"10 a\0" "20 b\0"s, "b", 1, "10 a\0"s},
        {"10 a\0" "20 b"s, "b", 1, "10 a\0"s},
        {"10 a\0" "20 b\0"s, "c", 0, "10 a\0" "20 b\0"s},
        {"10 ab\0"s, "a", 0, "10 ab\0"s},
        {"zz a\0" "20 a\0"s, "a", 1, "20 a\0"s},
        {""s, "a", 0, ""s},
    };
    for (const Case &c : cases) {
        Registry reg(c.text);
        EXPECT_EQ(RegDeleteName(reg.get(), c.name), c.removed) << xmirel::show_nulls(c.text);
        EXPECT_EQ(reg.text(), c.after) << xmirel::show_nulls(c.text);
        EXPECT_EQ(reg.get()->modified, c.removed);
    }
}

TEST(RegistryEdit, AddPutsTheNewEntryFirst)
{
    Registry reg("10 a\0"s);
    reg.get()->allocedByX = 0;
    RegAddName(reg.get(), "xmirel", 0x1a0003c);
    EXPECT_EQ(reg.text(), "1a0003c xmirel\0" "10 a\0"s);
    EXPECT_EQ(reg.get()->modified, 1);
    // The largest window value has the longest hex form, so this checks that the new entry gets
    // enough room and reads back unchanged.
    RegAddName(reg.get(), "big", ULONG_MAX);
    EXPECT_EQ(RegFindName(reg.get(), "big"), ULONG_MAX);
    EXPECT_EQ(RegFindName(reg.get(), "xmirel"), 0x1a0003cUL);
    // One call removes one entry, so clearing a name means repeating the call until it returns 0.
    // The registry must then be back to its text from before "big" was added.
    while (RegDeleteName(reg.get(), "big"))
        ;
    EXPECT_EQ(reg.text(), "1a0003c xmirel\0" "10 a\0"s);
}

// The result points into the argument. EXPECT_EQ on these pointers compares addresses, so b and e
// must come back untouched: the word has to be "returned" in lower case. One more character is
// skipped whatever it is, which turns "returnedX7" into "7", but a bare "returned" stops at its
// terminator.
TEST(StripReturn, RemovesTheReturnedWord)
{
    char a[] = "returned 42";
    char b[] = "return 42";
    char c[] = "returned";
    char d[] = "returnedX7";
    char e[] = "Returned 1";
    EXPECT_STREQ(StripReturn(a), "42");
    EXPECT_EQ(StripReturn(b), b);
    EXPECT_STREQ(StripReturn(c), "") << "never past the terminator";
    EXPECT_STREQ(StripReturn(d), "7");
    EXPECT_EQ(StripReturn(e), e);
    EXPECT_EQ(StripReturn(nullptr), nullptr);
}

// Blanks and tabs do not separate words. An empty text succeeds with a count of 0, while a null
// text fails with 0 as the return value. The caller frees the array but not the words in it.
TEST(SplitList, TheWholeTextIsOneWord)
{
    char text[] = "a b\tc";
    // Starts at a value no split can give, so a count that was never written would show.
    int count = -1;
    char **words = nullptr;
    ASSERT_EQ(SplitList(text, &count, &words), 1);
    ASSERT_EQ(count, 1);
    EXPECT_STREQ(words[0], "a b\tc");
    std::free(words);

    char empty[] = "";
    ASSERT_EQ(SplitList(empty, &count, &words), 1);
    EXPECT_EQ(count, 0);
    std::free(words);

    EXPECT_EQ(SplitList(nullptr, &count, &words), 0);
}

TEST(Diagnostics, ShownOnlyUnderADebugLevel)
{
    const std::string reg = "10 a\0" "20 b"s;
    testing::internal::CaptureStderr();
    // Both printers run once at level 0 and once at level 1 under a single capture. The expected
    // text holds one set of output, which shows that the first pair printed nothing. The last
    // entry, "20 b", has no NUL and still gets its own line.
    print_data("a\0b", 3);
    print_prop(reg.data(), static_cast<int>(reg.size()));
    debug_level = 1;
    print_data("a\0b", 3);
    print_prop(reg.data(), static_cast<int>(reg.size()));
    // debug_level is global; left at 1 it could add output to later tests that expect an empty
    // stderr.
    debug_level = 0;
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "print_data: len: 3\na<null>b:end:\n"
              "10 a\n20 b\n");
}

TEST(SendXmirel, NoDestinationSendsNothingWithoutConnecting)
{
    // A display that cannot exist: connecting would print the connect message.
    testing::internal::CaptureStderr();
    EXPECT_EQ(SendXmirelNoReply("nohost.invalid:9", nullptr, nullptr, "set da_location 1\n"), 0);
    EXPECT_EQ(SendXmirelReply("nohost.invalid:9", nullptr, nullptr, "x", 3), nullptr);
    EXPECT_EQ(OpenXmirel("nohost.invalid:9", nullptr, nullptr), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Here the destination is given but the message is null, and again nothing is sent.
    EXPECT_EQ(SendXmirelNoReply(nullptr, "xmirel", nullptr, nullptr), 0);
}

TEST(XSendPreconditions, EndTheProcessWithTheirText)
{
    // This style starts the test binary afresh for each death check instead of continuing from a
    // fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A non-null display that is never used: the checks come first.
    Display *fake = reinterpret_cast<Display *>(16);
    XEvent ev{};
    char buf[4];
    EXPECT_DEATH(Setup_X_Comm(nullptr, fake, 1), "QRV assertion failed: Setup_X_Comm name is NULL");
    EXPECT_DEATH(Setup_X_Comm("a", nullptr, 1), "QRV assertion failed: Setup_X_Comm display is NULL");
    EXPECT_DEATH(Setup_X_Comm("a", fake, 0), "QRV assertion failed: Setup_X_Comm w is NULL");
    EXPECT_DEATH(Get_X_Comm_Win(fake, nullptr), "Get_X_Comm_Win display or name NULL");
    EXPECT_DEATH(Close_X_Comm(nullptr, "a"), "Close_X_Comm: display is NULL");
    EXPECT_DEATH(Close_X_Comm(fake, nullptr), "Close_X_Comm: name is NULL");
    // These two calls need both the name and the window to be missing, so null and 0 are passed
    // together.
    EXPECT_DEATH(Send_X_Msg(fake, nullptr, 0, 9, "m", 1), "destname and win NULL");
    EXPECT_DEATH(Send_X_Reply(fake, nullptr, 0, 1, "m", 1), "destname and win NULL");
    EXPECT_DEATH(Read_X_Comm(nullptr, 1, &ev, 0, buf, 4, nullptr), "Read_X_Comm: display is NULL");
    EXPECT_DEATH(Read_X_Comm(fake, 0, &ev, 0, buf, 4, nullptr), "Read_X_Comm: window is NULL");
    EXPECT_DEATH(Read_X_Reply(fake, 1, nullptr, 1), "Read_X_Comm: xevent is NULL");
    EXPECT_DEATH(UpdateCommWindow(nullptr, 1, "a"), "UpdateCommWindow: display is NULL");
    EXPECT_DEATH(UpdateCommWindow(fake, 0, "a"), "UpdateCommWindow: window is NULL");
    EXPECT_DEATH(UpdateCommWindow(fake, 1, nullptr), "UpdateCommWindow: name is NULL");
    EXPECT_DEATH(RegOpen(nullptr, 0), "RegOpen: display is NULL");
    EXPECT_DEATH(ValidateName(nullptr, "a", 1), "ValidateName: display is NULL");
    EXPECT_DEATH(ValidateName(fake, nullptr, 1), "ValidateName: name is NULL");
    EXPECT_DEATH(ValidateName(fake, "a", 0), "ValidateName: window is zero");
}

} // namespace
