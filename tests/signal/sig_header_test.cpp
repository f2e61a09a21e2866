// The mirel text header: appending and padding, the keyword scanner and its
// queries, the printers and the quoting round trip, building from a Signal,
// and the byte image that put_header writes.
#include "signal/sig_header.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "signal/signal.h"
#include "support/fuzz_seeds.h"
#include "support/tempdir.h"
#include "zuna/header.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Owns one MirelHeader made by malloc-style allocation and frees its text and the struct, but not
// zuna_hdr, so a test that attaches one must free it itself. Each header may sit in only one
// HeaderPtr at a time, since the destructor frees unconditionally.
struct HeaderPtr {
    MirelHeader *h;
    explicit HeaderPtr(MirelHeader *p = w_new_header(0)) : h(p) {}
    ~HeaderPtr()
    {
        if (h) {
            std::free(h->text);
            std::free(h);
        }
    }
    // The length comes from nbytes rather than strlen, so embedded NULs and trailing pad blanks
    // show up in comparisons.
    std::string text() const { return h->text ? std::string(h->text, h->nbytes) : std::string(); }
    // Replaces the text with an exact copy. The closing NUL is not counted in nbytes, the length
    // is not rounded up to four, and npad becomes 0 even if the copied text ends in pad blanks.
    void set(const std::string &t)
    {
        std::free(h->text);
        h->text = static_cast<char *>(std::malloc(t.size() + 1));
        std::memcpy(h->text, t.data(), t.size());
        h->text[t.size()] = '\0';
        h->nbytes = static_cast<int>(t.size());
        h->npad = 0;
    }
};

// Tests hang strdup'd and calloc'd memory on the signal and leave its release to free_signal, so
// fields such as name and identifiers must be given heap memory, not literals.
struct SignalPtr {
    Signal *s;
    SignalPtr() : s(new_signal(nullptr, -1, nullptr, nullptr, 0, 0.0, 0)) {}
    ~SignalPtr() { free_signal(s); }
};

std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// Reads a SIG file as the file-kind reader does: magic, "%7d\n", the text.
std::string sig_text(const std::string &bytes)
{
    EXPECT_GE(bytes.size(), 12u);
    EXPECT_EQ(bytes.substr(0, 4), "SIG\n");
    EXPECT_EQ(bytes[11], '\n');
    // The 12-byte prefix is 4 bytes of magic, 7 of right-aligned count and a newline. atoi skips
    // the leading blanks, so "    180" gives 180.
    int n = std::atoi(bytes.substr(4, 7).c_str());
    return bytes.substr(12, static_cast<size_t>(n));
}

TEST(SignalMagic, IsSigNewlineBigEndian)
{
    // The four bytes are 'S' 0x53, 'I' 0x49, 'G' 0x47 and newline 0x0A, most significant first.
    EXPECT_EQ(signal_magic(), 0x5349470A);
    HeaderPtr h;
    EXPECT_EQ(h.h->magic, 0x5349470A);
    EXPECT_EQ(h.h->nbytes, 0);
    EXPECT_EQ(h.h->text, nullptr);
}

// nbytes includes the pad, so the next append starts at nbytes - npad. Ten bytes become 12 with 2
// blanks; three more start at 10, reach 13 and are padded to 16 with 3 blanks. A zero length or a
// null header returns 0.
TEST(HeadAppend, PadsToMultipleOfFourAndOverwritesPad)
{
    HeaderPtr h;
    EXPECT_EQ(head_append(h.h, "0123456789", 10), 1);
    EXPECT_EQ(h.h->nbytes, 12);
    EXPECT_EQ(h.h->npad, 2);
    EXPECT_EQ(h.text(), "0123456789  ");
    EXPECT_EQ(head_append(h.h, "abc", 3), 1);
    EXPECT_EQ(h.h->nbytes, 16);
    EXPECT_EQ(h.h->npad, 3);
    EXPECT_EQ(h.text(), "0123456789abc   ");
    EXPECT_EQ(head_append(h.h, "x", 0), 0);
    EXPECT_EQ(head_append(nullptr, "x", 1), 0);
}

TEST(HeadIdent, PicksFirstUnusedDelimiter)
{
    HeaderPtr h;
    // The value contains ';', so the next candidate '*' is taken. The line is exactly 20 bytes,
    // already a multiple of four, so no pad follows it.
    EXPECT_EQ(head_ident(h.h, "a;b"), 20);
    EXPECT_EQ(h.text(), "identifiers * a;b *\n");
    CaptureStdout();
    // This value contains every candidate delimiter, which leaves none to choose.
    EXPECT_EQ(head_ident(h.h, ";*#!|%@$^&()_:+/?="), 0);
    EXPECT_EQ(GetCapturedStdout(), "Couldn't find a unique delimiter from the set "
                                   ";*#!|%@$^&()_:+/?= in head_list()\n");
    CaptureStdout();
    EXPECT_EQ(head_ident(h.h, ""), 0);
    EXPECT_EQ(GetCapturedStdout(), "Bad arguments to head_ident()\n");
}

TEST(ScanHeader, LastOccurrenceWinsAndUnknownWordsAreSkipped)
{
    SignalPtr s;
    HeaderPtr h;
    h.set("samples 100\nodd value\nsamples 200\nfrequency 8000.5\n");
    // get_header_args takes no signal argument: setup_access ties the scan to this signal's fields
    // and has to run first.
    setup_access(s.s);
    CaptureStdout();
    // The count covers both samples lines and the frequency line, including the value later
    // overridden, but not the unknown keyword.
    EXPECT_EQ(get_header_args(h.h->text, head_a0, h.h->nbytes), 3);
    EXPECT_EQ(GetCapturedStdout(), "Unknown selector odd; argument value ignored\n");
    EXPECT_EQ(s.s->file_size, 200);
    EXPECT_DOUBLE_EQ(s.s->freq, 8000.5);
}

TEST(ScanHeader, CstrValueKeepsNewlineAndScanGoesOnAfterNul)
{
    HeaderPtr h;
    const char *title = "My title";
    head_printf(h.h, "title", title);
    int v = 3;
    head_printf(h.h, "version", &v);
    std::string t = h.text();
    // The line is 5 + 1 + 8 + 1 bytes plus a stored NUL, 16 in all. The explicit length keeps that
    // NUL in the expected string; without it the comparison text would stop at the newline.
    EXPECT_EQ(t.substr(0, 16), std::string("title My title\n\0", 16));
    char *got = static_cast<char *>(get_header_item(h.h, "title", nullptr));
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got, "My title\n");
    // The version line lies after the NUL stored with the title, so finding it shows that the scan
    // is bounded by nbytes and not by the first NUL.
    int *ver = static_cast<int *>(get_header_item(h.h, "version", nullptr));
    ASSERT_NE(ver, nullptr);
    EXPECT_EQ(*ver, 3);
}

TEST(KeywordQueries, FormatsAndHoldersByKind)
{
    HeaderPtr h;
    double f = 16000;
    head_printf(h.h, "frequency", &f);
    head_printf(h.h, "identifiers", "left right");
    double gain = 3.5;
    // A free-format line carries its format between keyword and value: "gain %lf 3.500000\n" is 18
    // bytes. The return value is that length without padding.
    EXPECT_EQ(head_printfx(h.h, "gain", "%lf", &gain), 18);
    head_printfx(h.h, "note", "#qstr", "hello");
    EXPECT_NE(h.text().find("gain %lf 3.500000\n"), std::string::npos);

    char format[10];
    // The frequency line has no format in its text, unlike gain, yet the query still reports one
    // through the format buffer.
    double *freq = static_cast<double *>(get_header_item(h.h, "frequency", format));
    ASSERT_NE(freq, nullptr);
    EXPECT_STREQ(format, "%lf");
    EXPECT_DOUBLE_EQ(*freq, 16000);
    auto *ids = static_cast<NameNode *>(get_header_item(h.h, "identifiers", format));
    ASSERT_NE(ids, nullptr);
    EXPECT_STREQ(ids->text, "left");
    ASSERT_NE(ids->next, nullptr);
    EXPECT_STREQ(ids->next->text, "right");
    EXPECT_STREQ(get_keyword_format(h.h, "gain"), "%lf");
    double *g = static_cast<double *>(get_header_item(h.h, "gain", format));
    ASSERT_NE(g, nullptr);
    EXPECT_DOUBLE_EQ(*g, 3.5);
    // A null result does not by itself mean that the keyword is absent: for "#qstr" the format is
    // still filled in. get_keyword_format tells the cases apart, returning null for a keyword that
    // is not there.
    EXPECT_EQ(get_header_item(h.h, "note", format), nullptr);
    EXPECT_STREQ(format, "#qstr");
    EXPECT_EQ(get_keyword_format(h.h, "absent"), nullptr);
}

TEST(KeywordQueries, LineWithOtherFormatNeverReachesVariable)
{
    // The last line says "%lf"; an older "%s" line of the same keyword must
    // not be copied into the double.
    HeaderPtr h;
    // The 300-character value is far larger than the double passed below, so copying it would
    // overrun the variable. Only the matching line counts, hence the result 1.
    h.set("gain %s " + std::string(300, 'A') + "\ngain %lf 2.5\n");
    double d = 0;
    EXPECT_EQ(head_scanf(h.h, "gain", &d), 1);
    EXPECT_DOUBLE_EQ(d, 2.5);

    h.set("gain %lf 2.5\ngain %s " + std::string(800, 'B') + "\n");
    char format[10];
    char *s = static_cast<char *>(get_header_item(h.h, "gain", format));
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(format, "%s");
    // The 800-character value is cut to 499 characters plus the closing NUL.
    EXPECT_EQ(std::strlen(s), 499u);

    // The word after the keyword is not a format, so the line is reported and ignored, and the
    // scan counts 0 matches.
    h.set("gain oops 1.0\n");
    CaptureStdout();
    EXPECT_EQ(head_scanf(h.h, "gain", &d), 0);
    EXPECT_NE(GetCapturedStdout().find(
                  "Free-format keyword gain without format spec.; oops ignored\n"),
              std::string::npos);
}

// Writes the value as a quoted string into a fresh header and reads it back, requiring one match
// and silence on stderr.
std::string round_trip_qstr(const std::string &value)
{
    HeaderPtr h;
    head_printfx(h.h, "note", "#qstr", value.c_str());
    // The starting text differs from every tested value, so an empty result proves that the scan
    // really stored an empty string.
    char out[SIG_VALUE_SIZE] = "unset";
    testing::internal::CaptureStderr();
    EXPECT_EQ(head_scanf(h.h, "note", out), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << value;
    return out;
}

TEST(Quoting, ValuesSurviveRepeatedWriteReadCycles)
{
    // "\x01" is split from "ctl" because the hex escape would otherwise swallow the 'c'. The last
    // entry is a backslash followed by the digits 101, which must return as those four characters
    // and not as the octal escape for 'A'.
    const char *values[] = {
        "plain",    "with blank", "",          "\"leading quote", "back\\slash", "end\\",
        "tab\there", "new\nline", "in\"side",  "mixed \\\" \t\\", "\x01" "ctl",  "high\xe9",
        "\\101",
    };
    for (const char *v : values) {
        std::string once = round_trip_qstr(v);
        EXPECT_EQ(once, v);
        // The second cycle starts from the first one's output, which catches escapes that pile up
        // or get stripped a little on each pass.
        EXPECT_EQ(round_trip_qstr(once), v);
    }
}

TEST(Quoting, NameWithNewlineCannotInjectLines)
{
    SignalPtr s;
    // The name holds a newline followed by what would read as a samples line, and ends in a
    // backslash.
    s.s->name = strdup("evil\nsamples 999\\");
    s.s->header = w_new_header(0);
    update_hdr_for_mod(s.s);
    SignalPtr fresh;
    // The scan is pointed at a fresh signal, so a file_size other than 0 could only have come from
    // the header text.
    setup_access(fresh.s);
    get_header_args(s.s->header->text, head_a0, s.s->header->nbytes);
    EXPECT_EQ(fresh.s->file_size, 0);
    char *op = static_cast<char *>(get_header_item(s.s->header, "operation", nullptr));
    ASSERT_NE(op, nullptr);
    // Both halves of the name must still be inside the operation value: the newline is neutralised
    // without dropping what follows it.
    EXPECT_NE(std::string(op).find("modify_signal: signal evil"), std::string::npos);
    EXPECT_NE(std::string(op).find("samples 999"), std::string::npos);
}

// With ';' as delimiter, the word ";x" would end the list early, so listpr moves on to '*'.
// Reading the printed value back must give the same words.
TEST(Printers, ListDelimiterAvoidsWordsThatWouldCloseIt)
{
    NameNode b{const_cast<char *>(";x"), nullptr};
    NameNode a{const_cast<char *>("a"), &b};
    NameNode *list = &a;
    Selector e{"identifiers", "#list", &list, nullptr, 0};
    // The printers take the buffer and its capacity by address because they may grow it. It
    // therefore has to come from malloc, and must be freed through the current value of buf.
    char *buf = static_cast<char *>(std::malloc(501));
    int cap = 500;
    int n = listpr(&buf, &cap, &e);
    EXPECT_EQ(std::string(buf, n), "identifiers * a ;x *\n");
    NameNode *back = nullptr;
    // Skips "identifiers ", 11 letters and a blank, to reach the value. The nodes read back are
    // heap copies freed below, unlike the stack nodes a and b.
    read_all_types(buf + 12, "#list", &back);
    ASSERT_NE(back, nullptr);
    ASSERT_NE(back->next, nullptr);
    EXPECT_STREQ(back->next->text, ";x");
    std::free(back->next->text);
    std::free(back->next);
    std::free(back->text);
    std::free(back);
    std::free(buf);
}

TEST(Printers, NumericAndCountedLines)
{
    char *buf = static_cast<char *>(std::malloc(501));
    int cap = 500;
    short sv = -1;
    int iv = 255;
    Selector s{"k", "%hx", &sv, nullptr, 0};
    // The short -1 is widened to int with its sign before printing, hence eight f digits. These
    // one-line checks read buf in the same argument list as the printer call, in unspecified
    // order, so they rely on short lines fitting without the buffer moving.
    EXPECT_EQ(std::string(buf, shexpr(&buf, &cap, &s)), "k ffffffff\n");
    Selector o{"k", "%o", &iv, nullptr, 0};
    EXPECT_EQ(std::string(buf, loctpr(&buf, &cap, &o)), "k 377\n");
    char *held = strdup("5 hello");
    // The selector holds the address of held, so pointing held at another string below changes
    // what c prints. A counted line ends after its last counted character, with no newline added.
    Selector c{"description", "#string", &held, nullptr, 0};
    EXPECT_EQ(std::string(buf, stringpr(&buf, &cap, &c)), "description 5 hello");
    std::free(held);
    held = strdup("9 abc");  // count beyond the value: only what is there
    EXPECT_EQ(std::string(buf, stringpr(&buf, &cap, &c)), "description 3 abc");
    std::free(held);
    std::string longword(2000, 'w');
    Selector l{"k", "%s", longword.data(), nullptr, 0};
    // 2000 letters plus "k " and a newline make 2003, well beyond the starting capacity of 500.
    EXPECT_EQ(strpr(&buf, &cap, &l), 2003);  // the scratch buffer grows
    EXPECT_GE(cap, 2003);
    std::free(buf);
}

TEST(PutHeader, ByteImageOfSigFile)
{
    TempDir dir;
    HeaderPtr h;
    std::string text(180, 'x');
    h.set(text);
    std::string path = dir.file("a.sig");
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(put_header(h.h, fd), 1);
    ::close(fd);
    std::string bytes = read_file(path);
    // 12 bytes of prefix plus 180 of text; the text is written as it stands, with nothing after
    // it.
    EXPECT_EQ(bytes.size(), 192u);
    EXPECT_EQ(bytes.substr(0, 12), "SIG\n    180\n");
    EXPECT_EQ(bytes.substr(12), text);
}

TEST(PutHeader, Refusals)
{
    HeaderPtr h;
    CaptureStdout();
    EXPECT_EQ(put_header(h.h, -1), 0);
    // Descriptor 1 is open, so this call gets past the descriptor check and is refused for its
    // null text. Stdout is being captured, so any header bytes written would also upset the exact
    // comparison below.
    EXPECT_EQ(put_header(h.h, 1), 0);   // a SIG header without text
    h.h->magic = ZUNA_MAGIC;
    EXPECT_EQ(put_header(h.h, -1), 0);
    EXPECT_EQ(GetCapturedStdout(), "File is not open in put_header()\n"
                                   "Bad header in put_header()\n"
                                   "File is not open in put_header()\n");
}

// dup_header copies the text but shares the zuna_hdr pointer, and clears the ownership flag on the
// source as well as on the copy. Neither header will then free it, which leaves that to the
// caller.
TEST(DupHeader, CopyAndSourceShareZunaHeaderWithoutOwnership)
{
    HeaderPtr h;
    h.set("version 2\n");
    header *z = new_header(FT_FEA);
    h.h->magic = ZUNA_MAGIC;
    h.h->zuna_hdr = z;
    h.h->owns_zuna_hdr = 1;
    h.h->zuna_nbytes = 77;
    HeaderPtr c(dup_header(h.h));
    ASSERT_NE(c.h, nullptr);
    EXPECT_EQ(c.text(), "version 2\n");
    EXPECT_EQ(c.h->zuna_hdr, z);
    EXPECT_EQ(c.h->zuna_nbytes, 77);
    EXPECT_EQ(c.h->owns_zuna_hdr, 0);
    EXPECT_EQ(h.h->owns_zuna_hdr, 0);
    // Freed exactly once, by hand. Both wrappers still hold the pointer, but their destructors do
    // not touch it.
    free_header(z);
    CaptureStdout();
    EXPECT_EQ(dup_header(nullptr), nullptr);
    EXPECT_EQ(GetCapturedStdout(), "Error in dup_header\n");
}

// Sets fields to values that print and parse back exactly, so the round trip can compare them
// directly. The one identifier is also a keyword, "samples", which must not be taken for a samples
// line.
void fill_signal(Signal *s)
{
    s->type = 4;
    s->freq = 16000;
    s->file_size = 32000;
    s->start_time = 0.5;
    s->end_time = 2.5;
    s->band = 8000;
    s->dim = 1;
    s->version = 3;
    s->max[0] = 1234;
    s->min[0] = -4321;
    // calloc leaves next null, which ends the list after this node.
    s->identifiers = static_cast<NameNode *>(std::calloc(1, sizeof(NameNode)));
    s->identifiers->text = strdup("samples");
}

TEST(WriteHeader, SignalToTextToFileToSignal)
{
    SignalPtr a;
    fill_signal(a.s);
    HeaderPtr h(w_write_header(a.s));
    ASSERT_NE(h.h, nullptr);
    std::string t = h.text();
    EXPECT_EQ(t.size() % 4, 0u);
    EXPECT_EQ(t.find("version 3\ntype_code 4\nfrequency 16000.000000\nsamples 32000\n"
                     "start_time 0.500000\nend_time 2.500000\nbandwidth 8000.000000\n"
                     "dimensions 1\nmaximum 1234.000000\nminimum -4321.000000\n"
                     "identifiers ; samples ;\n"),
              0u);
    // The search starts at the identifiers line because "start_time " and "end_time " also contain
    // "time ".
    size_t time_at = t.find("time ", t.find("identifiers"));
    ASSERT_NE(time_at, std::string::npos);
    // The last non-blank character is the newline closing the time line, so nothing but pad blanks
    // may follow it.
    EXPECT_EQ(t.find_last_not_of(' '), t.find('\n', time_at));
    write_fuzz_seed("scan_header", "signal_header", t.data(), t.size());

    TempDir dir;
    std::string path = dir.file("b.sig");
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(put_header(h.h, fd), 1);
    ::close(fd);
    HeaderPtr back;
    back.set(sig_text(read_file(path)));
    EXPECT_EQ(back.text(), t);

    SignalPtr b;
    // Points the scan at b, which starts empty, so the values checked below come from the file's
    // text.
    setup_access(b.s);
    get_header_args(back.h->text, head_a0, back.h->nbytes);
    EXPECT_EQ(b.s->type, 4);
    EXPECT_EQ(b.s->version, 3);
    EXPECT_EQ(b.s->file_size, 32000);
    EXPECT_DOUBLE_EQ(b.s->freq, 16000);
    EXPECT_DOUBLE_EQ(b.s->start_time, 0.5);
    EXPECT_DOUBLE_EQ(b.s->end_time, 2.5);
    EXPECT_DOUBLE_EQ(b.s->band, 8000);
    EXPECT_DOUBLE_EQ(b.s->max[0], 1234);
    EXPECT_DOUBLE_EQ(b.s->min[0], -4321);
    ASSERT_NE(b.s->identifiers, nullptr);
    EXPECT_STREQ(b.s->identifiers->text, "samples");

    // Written again, the text keeps the old lines (without their pad) first.
    b.s->header = w_new_header(0);
    // set() cleared npad although the text read back still ends in h's pad blanks. Restoring the
    // count tells the writer how many trailing bytes are not content.
    back.h->npad = h.h->npad;
    // Lends the header read back to b as its existing header for one write. The swap after the
    // write returns each header to its owner; without it, free_signal and HeaderPtr would each get
    // the other's.
    std::swap(b.s->header, back.h);
    HeaderPtr again(w_write_header(b.s));
    std::swap(b.s->header, back.h);
    ASSERT_NE(again.h, nullptr);
    EXPECT_EQ(again.text().substr(0, t.size() - h.h->npad), t.substr(0, t.size() - h.h->npad));
    EXPECT_EQ(again.h->nbytes % 4, 0);
}

// Stores three more texts, named text0 to text2, beside the seed from the write test. They cover
// delimited lists, free-format values, an escaped quote and a backslash-continued line. Nothing is
// asserted about the texts.
TEST(FuzzSeeds, SmallHeaderTexts)
{
    const std::string seeds[] = {
        "samples 100\ntitle a title\n\0description 5 helloversion 2\n",
        "identifiers | a b |\ngain %lf 1.5\nnote #qstr \"q \\\" t\"\n",
        "text line\\\ncontinued\nremark r\ntype_name short\nburst 7\n",
    };
    int i = 0;
    for (const auto &s : seeds) {
        std::string name = "text" + std::to_string(i++);
        write_fuzz_seed("scan_header", name, s.data(), s.size());
    }
    SUCCEED();
}

} // namespace
