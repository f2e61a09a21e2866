// Keyword/value parser: word stepping, unique-prefix matching, every value
// format with the position it returns, bounded destinations and the record
// of changed entries.
#include "signal/keyvalue.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zuna/host.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Entries that get_args appended after `last`; the parser leaves them to us.
void free_created(Selector *last)
{
    // Cutting the chain at last before freeing leaves the test's own entries in a list that ends
    // where it ended before parsing. last must be the final entry the test itself owns, because
    // whatever hangs behind it goes to std::free, and a stack entry there would be fatal. With
    // nothing appended the loop does not run, so the call also suits rows that create no entry.
    Selector *e = last->next;
    last->next = nullptr;
    while (e) {
        // The link is read before the node goes, since e->next is gone after std::free(e).
        Selector *n = e->next;
        std::free(const_cast<char *>(e->name));
        std::free(const_cast<char *>(e->format));
        std::free(e->destination);
        std::free(e);
        e = n;
    }
}

// Copies the texts of a word list in order, so a list can be compared with a vector in one
// expectation. A null list gives an empty vector.
std::vector<std::string> words(const NameNode *n)
{
    std::vector<std::string> w;
    for (; n; n = n->next)
        w.push_back(n->text);
    return w;
}

// A node and its text are separate heap blocks, so both are freed, and the link is saved first.
void free_list(NameNode *n)
{
    while (n) {
        NameNode *next = n->next;
        std::free(n->text);
        std::free(n);
        n = next;
    }
}

TEST(WordStepping, FunctionsStopWhereDocumented)
{
    const char *t = "  ab\tcd\n ef";
    // Two blanks, "ab" at 2 and 3, and the tab at 4 put the next item at offset 5. Leading blanks
    // are skipped before the item, trailing white space after it.
    EXPECT_EQ(get_next_item(t), t + 5);           // past "ab" and the tab
    EXPECT_EQ(get_next_item(t + 5), t + 9);       // past "cd", newline, blank
    const char *u = "ab\ncd ef";
    // The item runs through "ab\ncd" (offsets 0 to 4) and the blank at 5 ends it, where
    // get_next_item would already stop at "cd".
    EXPECT_EQ(get_line_item(u), u + 6);           // a newline does not end the item
    EXPECT_STREQ(get_next_line("one\ntwo"), "two");
    const char *no_nl = "one";
    // Without a newline the result is the terminating NUL rather than null, so a caller can go on
    // reading an empty string. Null comes back just for null input, as the next check shows.
    EXPECT_EQ(get_next_line(no_nl), no_nl + 3);
    EXPECT_EQ(get_next_line(nullptr), nullptr);
}

TEST(WordStepping, StrnscanCopiesOneWordAndReportsCuts)
{
    // The x filling makes a missing terminator visible: the result would then read "wordxxx".
    char w[8] = "xxxxxxx";
    EXPECT_EQ(strnscan(" \n word rest", w, sizeof w), 4);
    EXPECT_STREQ(w, "word");
    // A null source copies nothing and does not even clear the buffer, so the word from the call
    // before is still there.
    EXPECT_EQ(strnscan(nullptr, w, sizeof w), 0);
    EXPECT_STREQ(w, "word");

    std::string kw(250, 'k');
    char big[200];
    CaptureStderr();
    // Of 250 characters 199 fit beside the terminator. The return value counts what was copied,
    // not the length of the word, and the message quotes the cut word.
    EXPECT_EQ(strnscan(kw.c_str(), big, sizeof big), 199);
    std::string err = GetCapturedStderr();
    EXPECT_EQ(std::string(big), kw.substr(0, 199));
    EXPECT_EQ(err, "strnscan: truncated word " + kw.substr(0, 199) + "\n");

    // One byte has room for the terminator alone, so nothing is copied and the message ends in an
    // empty word.
    char one[1];
    CaptureStderr();
    EXPECT_EQ(strnscan("abc", one, 1), 0);
    EXPECT_EQ(GetCapturedStderr(), "strnscan: truncated word \n");
}

TEST(PathNames, BasenameKeepsTrailingSlashWithLastComponent)
{
    // A slash at the very end does not separate: the result starts after the last slash that still
    // has text behind it, so "a/b/" gives "b/" and "a/" stays whole. Both functions must agree on
    // these rows.
    struct { const char *path, *base; } rows[] = {
        {"a/b/c", "c"}, {"abc", "abc"}, {"a/", "a/"}, {"a/b/", "b/"}, {"/x", "x"}, {"", ""},
    };
    for (auto &r : rows) {
        EXPECT_STREQ(sig::basename(r.path), r.base) << r.path;
        EXPECT_STREQ(sig::basename2(r.path), r.base) << r.path;
    }
    EXPECT_EQ(sig::basename(nullptr), nullptr);
    EXPECT_EQ(sig::basename2(nullptr), nullptr);
    std::string longpath = "dir/" + std::string(300, 'n');
    // The last component has 300 characters, but basename2 hands back 199 of them. It therefore
    // does not simply point at the end of its argument, and callers with long names get a cut one.
    EXPECT_EQ(std::strlen(sig::basename2(longpath.c_str())), 199u);
}

// Two linked entries, first then second, where one name is a prefix of the other. The -1 start
// values show which destination was written. The entries point at members of the same object, so a
// copy would still point into the original; build a new one instead.
struct IntEntries {
    int a = -1, b = -1;
    Selector second{"time_step", "%d", &b, nullptr, 0};
    Selector first{"time", "%d", &a, &second, 0};
};

TEST(KeywordMatching, ExactPrefixAndAmbiguous)
{
    // "time" is an exact name and wins although "time_step" also begins with it. "time_" fits one
    // name alone and so selects it. "tim" fits both, which counts the same as fitting none. The
    // count is 1 in each row because a value stored in a new entry counts too.
    struct Row { const char *text; int a, b, count; bool created; } rows[] = {
        {"time 5", 5, -1, 1, false},
        {"time_ 7", -1, 7, 1, false},
        {"time_step 8", -1, 8, 1, false},
        {"tim 3", -1, -1, 1, true},     // ambiguous: a new entry takes it
        {"zzz 3", -1, -1, 1, true},     // matches nothing
    };
    for (auto &r : rows) {
        // Fresh entries for each row keep values and appended entries of one row out of the next.
        IntEntries e;
        EXPECT_EQ(get_args(r.text, &e.first), r.count) << r.text;
        EXPECT_EQ(e.a, r.a) << r.text;
        EXPECT_EQ(e.b, r.b) << r.text;
        // New entries are linked behind the last one, so a non-null second.next is the sign that
        // one was made.
        ASSERT_EQ(e.second.next != nullptr, r.created) << r.text;
        if (r.created) {
            // A created entry keeps its value as text, not as a number, under the format "#qstr".
            EXPECT_STREQ(static_cast<char *>(e.second.next->destination), "3");
            EXPECT_STREQ(e.second.next->format, "#qstr");
        }
        free_created(&e.second);
    }
}

// List order matters. In the test above the exact name "time" stood before the longer one and won;
// here "duration" comes first, "dur" already fits it as a prefix, and the exact name behind it no
// longer settles the match. Neither number is set, and the second "dur" does not reuse the entry
// made for the first.
TEST(KeywordMatching, ProperPrefixOfEarlierNameStaysAmbiguous)
{
    double duration = 0;
    int dur = 0;
    Selector later{"dur", "%d", &dur, nullptr, 0};
    Selector first{"duration", "%lf", &duration, &later, 0};
    EXPECT_EQ(get_args("dur 1 dur 2", &first), 2);
    EXPECT_EQ(dur, 0);
    ASSERT_NE(later.next, nullptr);
    ASSERT_NE(later.next->next, nullptr);  // one more entry for each occurrence
    EXPECT_STREQ(later.next->name, "dur");
    EXPECT_STREQ(later.next->next->name, "dur");
    free_created(&later);
}

TEST(GetArgs, EmptyInputsGiveZeroAndTerminatedRecord)
{
    int v = 0;
    Selector e{"v", "%d", &v, nullptr, 0};
    // Puts one entry into the record, so the next check shows that even an empty text clears it
    // instead of leaving the old result.
    get_args("v 1", &e);
    EXPECT_EQ(get_args("", &e), 0);
    EXPECT_EQ(get_changed_items()[0], nullptr);
    EXPECT_EQ(get_args(nullptr, &e), 0);
    EXPECT_EQ(get_args("v 1", nullptr), 0);
    EXPECT_EQ(get_changed_items()[0], nullptr);
}

TEST(GetArgs, KeywordAtEndReportsAndKeepsCount)
{
    int v = 0;
    Selector e{"v", "%d", &v, nullptr, 0};
    CaptureStderr();
    // "v 4" is stored and counted before the parser finds that "lonely" has no value. The error
    // undoes nothing and adds nothing to the count.
    EXPECT_EQ(get_args("v 4 lonely", &e), 1);
    EXPECT_EQ(GetCapturedStderr(), "No argument for selector lonely\n");
    EXPECT_EQ(v, 4);
}

TEST(GetArgs, FormatWordDropsValueOtherwiseNewEntry)
{
    int v = 0;
    Selector e{"v", "%d", &v, nullptr, 0};
    // A format word after an unknown keyword tells the parser how to step over the value: "red" is
    // read as "#qstr" and dropped, no entry is made, and only v counts.
    EXPECT_EQ(get_args("color #qstr red v 2", &e), 1);
    EXPECT_EQ(v, 2);
    EXPECT_EQ(e.next, nullptr);
    // Without the format word the same unknown keyword gets an entry of its own.
    EXPECT_EQ(get_args("color red", &e), 1);
    ASSERT_NE(e.next, nullptr);
    EXPECT_STREQ(static_cast<char *>(e.next->destination), "red");
    // get_args starts its record afresh, so the new entry is in slot 0 and v, set by the call
    // before, no longer counts as changed.
    EXPECT_EQ(get_changed_items()[0], e.next);
    EXPECT_EQ(was_changed("color"), 1);
    EXPECT_EQ(was_changed("v"), 0);
    free_created(&e);
}

TEST(GetArgs, OlderVariantIgnoresUnknownKeywords)
{
    int v = 0;
    Selector e{"v", "%d", &v, nullptr, 0};
    CaptureStderr();
    // Here an unknown keyword loses its argument too, so "v 3" is still read as a pair. No entry
    // is appended and nothing needs freeing.
    EXPECT_EQ(get_args_raw_orig("color red v 3", &e), 1);
    EXPECT_EQ(GetCapturedStderr(), "Unknown or non-unique selector color; argument red ignored\n");
    EXPECT_EQ(v, 3);
    EXPECT_EQ(e.next, nullptr);
}

TEST(GetArgs, RecordHoldsThreeHundredAndStaysTerminated)
{
    int a = 0, b = 0;
    Selector eb{"b", "%d", &b, nullptr, 0};
    Selector ea{"a", "%d", &a, &eb, 0};
    std::string text;
    for (int i = 0; i < MAX_CHANGED_ITEMS; ++i)
        text += "a 1 ";
    text += "b 9";
    // The count covers each stored value, repeats of the same entry included, and is not limited
    // by the record. b receives its 9 but finds no free slot, which is why was_changed denies it.
    EXPECT_EQ(get_args(text.c_str(), &ea), MAX_CHANGED_ITEMS + 1);
    EXPECT_EQ(b, 9);
    EXPECT_EQ(get_changed_items()[MAX_CHANGED_ITEMS - 1], &ea);
    // Index MAX_CHANGED_ITEMS must be readable: the record has one slot more than it has entries,
    // kept for the null that ends it.
    EXPECT_EQ(get_changed_items()[MAX_CHANGED_ITEMS], nullptr);
    EXPECT_EQ(was_changed("b"), 0);
    // get_args_raw adds to the existing record where get_args would restart it. Had it started
    // afresh, "b" would be listed now.
    EXPECT_EQ(get_args_raw("b 1", &ea), 1);   // adds nothing to a full record
    EXPECT_EQ(was_changed("b"), 0);
    reset_changed_items();
    EXPECT_EQ(get_changed_items()[0], nullptr);
    EXPECT_EQ(was_changed("a"), 0);
}

TEST(CreateNewVariable, RefusesBadAndHugeItemsAndCutsLongQuotedValues)
{
    int v = 0;
    Selector e{"v", "%d", &v, nullptr, 0};
    const char *cursor = "x rest";
    CaptureStderr();
    // A refused item is still stepped over, so the caller's cursor stands at "rest" and parsing
    // can go on.
    EXPECT_EQ(create_new_variable(&e, &cursor, ""), nullptr);
    EXPECT_EQ(GetCapturedStderr(), "Bad args passed to create_new_variable\n");
    EXPECT_STREQ(cursor, "rest");

    std::string huge(1200, 'h');
    huge += " next";
    cursor = huge.c_str();
    CaptureStderr();
    EXPECT_EQ(create_new_variable(&e, &cursor, "n"), nullptr);
    // Only the start of the message is compared, up to the opening bracket. The 1200-character
    // word is refused whole rather than cut, again with the cursor moved on.
    EXPECT_NE(GetCapturedStderr().find("Questionable args passed to create_new_variable ("),
              std::string::npos);
    EXPECT_STREQ(cursor, "next");

    // A quoted value with blanks passes the item check but can be any length.
    std::string quoted = "\"";
    // 400 times three characters make 1200, as long as the refused word above, but the blanks keep
    // each single word short.
    for (int i = 0; i < 400; ++i)
        quoted += "ab ";
    quoted += "\" after";
    cursor = quoted.c_str();
    Selector *made = create_new_variable(&e, &cursor, "q");
    ASSERT_NE(made, nullptr);
    // The stored text is cut to leave room for its terminator, while the cursor passes the whole
    // quoted value and its closing quote, so the lost tail is not taken for keywords.
    EXPECT_EQ(std::strlen(static_cast<char *>(made->destination)), SIG_VALUE_SIZE - 1);
    EXPECT_STREQ(cursor, "after");
    EXPECT_EQ(e.next, made);
    free_created(&e);
}

struct Scalar {
    const char *text, *format;
    std::string value;  // as printed back
    int offset;         // of the returned position
};

// Prints what a format stored, reading the memory as the type that format writes; a new row with
// another format needs a branch here, or its bytes are shown as text. Hex and octal values are
// printed in decimal, so "ff" becomes "255".
std::string scalar_value(const char *format, const void *d)
{
    std::string f = format;
    char out[64];
    if (f == "%d")
        std::snprintf(out, sizeof out, "%d", *static_cast<const int *>(d));
    else if (f == "%x" || f == "%o")
        std::snprintf(out, sizeof out, "%u", *static_cast<const unsigned *>(d));
    else if (f == "%hd")
        std::snprintf(out, sizeof out, "%d", *static_cast<const short *>(d));
    else if (f == "%hx" || f == "%ho")
        std::snprintf(out, sizeof out, "%u", *static_cast<const unsigned short *>(d));
    else if (f == "%lf")
        std::snprintf(out, sizeof out, "%g", *static_cast<const double *>(d));
    else if (f == "%f")
        std::snprintf(out, sizeof out, "%g", static_cast<double>(*static_cast<const float *>(d)));
    else if (f == "%c")
        std::snprintf(out, sizeof out, "%c", *static_cast<const char *>(d));
    else
        std::snprintf(out, sizeof out, "%s", static_cast<const char *>(d));
    return out;
}

TEST(ReadAllTypes, PercentConversionsReadOneWord)
{
    // The offset is the word plus the white space behind it: "word\n  z" gives 4 + 1 + 2 = 7. "17"
    // in octal is 1 * 8 + 7 = 15. In "12abc z" the number ends at 12, yet the whole word is
    // passed, so the offset is 6.
    Scalar rows[] = {
        {"42 rest", "%d", "42", 3},      {"ff rest", "%x", "255", 3},
        {"17 rest", "%o", "15", 3},      {"-7\tz", "%hd", "-7", 3},
        {"7fff z", "%hx", "32767", 5},   {"2.5 z", "%lf", "2.5", 4},
        {"0.25 z", "%f", "0.25", 5},     {"q z", "%c", "q", 2},
        {"word\n  z", "%s", "word", 7},  {"12abc z", "%d", "12", 6},
    };
    for (auto &r : rows) {
        // The same bytes are read back as int, short, float or double, so the array needs the
        // strictest alignment among them.
        alignas(double) char dest[64] = {};
        const char *p = read_all_types(r.text, r.format, dest);
        ASSERT_NE(p, nullptr) << r.format;
        EXPECT_EQ(p - r.text, r.offset) << r.format;
        EXPECT_EQ(scalar_value(r.format, dest), r.value) << r.format;
    }
}

TEST(ReadAllTypes, TextFormatsGiveValueAndPosition)
{
    // "#str" takes the rest of the line. "#qstr" takes one word or a quoted text, and resolves
    // backslashes inside quotes only, so plain\word keeps its own. A tab ends even a quoted value,
    // leaving y" n to be read next. "#strq" acts like "#qstr" on a quote and like "#str"
    // otherwise.
    struct Row { const char *text, *format, *value; const char *rest; } rows[] = {
        {"rest of line\nnext", "#str", "rest of line", "next"},
        {"no newline", "#str", "no newline", ""},
        {"\"a \\\"b\\\" c\" next", "#qstr", "a \"b\" c", "next"},
        {"\"back\\\\slash\" n", "#qstr", "back\\slash", "n"},
        {"plain\\word next", "#qstr", "plain\\word", "next"},
        {"\"x\ty\" n", "#qstr", "x", "y\" n"},
        {"\"open", "#qstr", "open", ""},
        {"\"q\" n", "#strq", "q", "n"},
        {"two words\nn", "#strq", "two words", "n"},
    };
    for (auto &r : rows) {
        char dest[64] = "untouched";
        // Some rows provoke quote messages. They are swallowed here, and their wording is checked
        // in QuoteMessages.
        CaptureStderr();
        const char *p = read_all_types(r.text, r.format, dest);
        GetCapturedStderr();
        ASSERT_NE(p, nullptr) << r.text;
        EXPECT_STREQ(dest, r.value) << r.text;
        EXPECT_STREQ(p, r.rest) << r.text;
    }
}

TEST(ReadAllTypes, QuoteMessages)
{
    char dest[16];
    CaptureStderr();
    read_all_types("\"a\tb\"", "#qstr", dest);
    EXPECT_EQ(GetCapturedStderr(), "read_all_types: unmatched quotes.\n");
    CaptureStderr();
    read_all_types("\"a\\qb\"", "#qstr", dest);
    EXPECT_EQ(GetCapturedStderr(), "read_all_types: unrecognized escape \"\\q\"\n");
    // An unknown escape loses its backslash and keeps its letter.
    EXPECT_STREQ(dest, "aqb");
}

TEST(ReadAllTypes, HolderFormats)
{
    char *h = nullptr;
    // A backslash before the newline carries the value on to the next line. Both newlines and the
    // backslash stay in the result, and the blanks before "next" are skipped.
    const char *t = "line one\\\ncont\n  next";
    EXPECT_STREQ(read_all_types(t, "#astr", &h), "next");
    EXPECT_STREQ(h, "line one\\\ncont\n");
    CaptureStderr();
    EXPECT_EQ(read_all_types("no end", "#astr", &h), nullptr);
    EXPECT_EQ(GetCapturedStderr(),
              "Newline not found while processing #astr type in read_all_types()\n");
    // The failed read leaves null in the holder, not the string of the read before.
    EXPECT_EQ(h, nullptr);

    // The leading number says how many characters follow it, here the five of "hello". The holder
    // receives the number as well.
    EXPECT_STREQ(read_all_types("5 hello world", "#string", &h), "world");
    EXPECT_STREQ(h, "5 hello");
    EXPECT_STREQ(read_all_types("0 rest", "#string", &h), "rest");
    EXPECT_EQ(h, nullptr);
    // A count larger than the remaining text stops at its end: offset 5 is the terminating NUL of
    // "9 abc".
    const char *shortv = "9 abc";
    EXPECT_EQ(read_all_types(shortv, "#string", &h), shortv + 5);  // ends with the text
    EXPECT_STREQ(h, "9 abc");

    // A "#cstr" value runs to a NUL byte inside the text and scanning goes on.
    const char cs[] = "multi\nline\n\0 next";
    // sizeof also counts the literal's closing NUL, so one is taken off. An explicit end is needed
    // because the NUL inside the text would otherwise look like its end.
    const char *end = cs + sizeof cs - 1;
    EXPECT_STREQ(read_all_types_n(cs, end, "#cstr", &h, 0), "next");
    EXPECT_STREQ(h, "multi\nline\n");
    const char *plain = "to the end";
    EXPECT_EQ(read_all_types(plain, "#cstr", &h), plain + 10);
    EXPECT_STREQ(h, "to the end");
    std::free(h);
}

TEST(ReadAllTypes, WordLists)
{
    // The first character is the delimiter and closes the list when it comes again, so between
    // bars a semicolon is an ordinary word. Newlines separate words like blanks. A list without
    // its closing delimiter runs to the end of the text.
    struct Row { const char *text; std::vector<std::string> words; const char *rest; } rows[] = {
        {";a b ; next", {"a", "b"}, "next"},
        {"| x ; y | n", {"x", ";", "y"}, "n"},
        {";\n a\n b ;", {"a", "b"}, ""},
        {"; a b", {"a", "b"}, ""},
    };
    // The same holder serves all rows: a read replaces the words of the row before instead of
    // adding to them, so one free at the end is enough for the last list.
    NameNode *list = nullptr;
    for (auto &r : rows) {
        const char *p = read_all_types(r.text, "#list", &list);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(words(list), r.words) << r.text;
        EXPECT_STREQ(p, r.rest) << r.text;
    }
    free_list(list);
}

TEST(ReadAllTypes, UnknownFormatsLeavePositionAndDestination)
{
    const char *t = "value next";
    char dest[8] = "same";
    // Widths and length modifiers count as unknown formats too. The returned position equals the
    // one passed in, so a caller has to step on by itself or it would read the same word again.
    for (const char *f : {"#nope", "%5s", "%ld"}) {
        CaptureStderr();
        EXPECT_EQ(read_all_types(t, f, dest), t);
        EXPECT_EQ(GetCapturedStderr(),
                  std::string("Type ") + f + " is unknown to this program.Parsing continues ...\n");
        EXPECT_STREQ(dest, "same");
    }
    EXPECT_EQ(read_all_types(t, "%ld", nullptr), t + 6);  // dropped: one word skipped
    EXPECT_EQ(read_all_types("", "%d", dest), nullptr);
    EXPECT_EQ(read_all_types(nullptr, "%d", dest), nullptr);
}

TEST(ReadAllTypes, CharacterArraysAreBounded)
{
    char small[6];
    std::memset(small, 'z', sizeof small);
    // The last field is the size of the destination in bytes, terminator included: 6 leaves five
    // letters, 4 leaves three, 5 leaves four. The z filling above exposes a missing terminator.
    Selector s{"s", "%s", small, nullptr, sizeof small};
    Selector q{"q", "#qstr", nullptr, &s, 4};
    char qdest[4];
    q.destination = qdest;
    Selector l{"l", "#str", nullptr, &q, 5};
    char ldest[5];
    l.destination = ldest;
    // A count of 3 shows that a cut value is still consumed whole; leftovers such as "ongword"
    // would otherwise be parsed as keywords.
    EXPECT_EQ(get_args("s verylongword q \"quoted long\" l a whole line\n", &l), 3);
    EXPECT_STREQ(small, "veryl");
    EXPECT_STREQ(qdest, "quo");
    EXPECT_STREQ(ldest, "a wh");
}

} // namespace
