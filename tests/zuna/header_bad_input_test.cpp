// The reader against broken and hostile headers: every cut of a valid file,
// and one row per check of what a file may claim.
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "support/fuzz_seeds.h"
#include "support/tempdir.h"
#include "zuna/header_io_fixtures.h"

using namespace hio;

namespace {

// Every cut of a valid header fails cleanly: a message and null.
void sweep(const Bytes &b, const char *what)
{
    // DEF_HEADER is given no value, so that a setting in the caller's environment cannot affect
    // what the reader does with a broken header.
    EnvVar d("DEF_HEADER", nullptr);
    SCOPED_TRACE(what);
    // Starts at 1, as the empty file has its own test, and stops one short of the full size, which
    // is read after the loop.
    for (size_t k = 1; k < b.size(); ++k) {
        Bytes cut(b.begin(), b.begin() + static_cast<long>(k));
        header *h = read_mem_header(cut);
        EXPECT_EQ(h, nullptr) << "cut at " << k;
        // EXPECT does not leave the loop, so a header that was accepted against expectation is
        // still released here.
        free_header(h);
    }
    // The uncut bytes must be readable. Otherwise the cuts might fail for some other reason and
    // the sweep would prove nothing.
    header *whole = read_mem_header(b);
    EXPECT_NE(whole, nullptr) << head_errtxt;
    free_header(whole);
}

// A header with a bit of everything, in the given byte order.
Bytes rich_image(bool big, int mc, int long_width)
{
    // Builds a complete image: preamble, fixed and FEA parts, three generic items, a comment, a
    // source name and one embedded header with a source name of its own. The variety gives the
    // cuts many kinds of field to fall into. The machine code, byte order and long width must suit
    // each other, since the reader goes by the machine code.
    Image im;
    im.big = big;
    im.long_width = long_width;
    im.preamble(mc, 0, 8, 0, 0);
    fea_body(im, FeaSpec{});
    im.par(13, "gains").i(2).s(DOUBLE).d(0.5).d(-1.0);
    im.par(13, "n").i(1).s(LONG).l(-7);
    // A CODED item carries its code list before its values: each name has its length with the NUL,
    // so "lo" takes 3, then a length of 0 ends the list. The final 1 is the value, which selects
    // "hi".
    im.par(13, "mode").i(1).s(CODED).s(3).chars(std::string("lo", 3)).s(3).chars(std::string("hi", 3)).s(0).s(1);
    im.par(11, "a comment");
    im.par(1, "src.fea");
    // Code 4 opens an embedded header; its own fixed part follows directly, without another
    // preamble.
    im.s(4).s(89);
    fea_body(im, FeaSpec{});
    im.par(2, "inner");
    // Four zero bytes end a parameter list. The first four close the embedded header, the next
    // four the outer one.
    im.zeros(4);
    im.zeros(4);
    return im.b;
}

TEST(HeaderTruncation, EveryCutOfAWrittenHeaderFails)
{
    TempDir dir;
    header *h = make_fea();
    add_comment(h, "comment");
    // The header takes over this storage and frees it with the item, so it comes from calloc and
    // not from the stack.
    add_genhd("d", DOUBLE, 1, static_cast<double *>(std::calloc(1, sizeof(double))), nullptr, h);
    add_source_file(h, "in.fea", make_fea());
    Bytes b = write_file_header(h, dir.file("w"));
    sweep(b, "written");
    free_header(h);
}

TEST(HeaderTruncation, EveryCutInEveryByteOrderFails)
{
    // Cuts inside a value of a byte-swapped file must not reach the value
    // layer's exit for values cut short.
    sweep(rich_image(true, 4, 4), "big-endian");
    sweep(rich_image(false, 24, 4), "little-endian");
    sweep(rich_image(false, 22, 8), "8-byte longs");
    for (int mc : {4, 24, 22}) {
        Bytes b = rich_image(mc == 4, mc, mc == 22 ? 8 : 4);
        // The three images swept above are built again with the same settings and stored as seeds
        // for fuzzing the reader.
        write_fuzz_seed("read_header", "rich_" + std::to_string(mc), b.data(), b.size());
    }
}

TEST(HeaderTruncation, EmptyFileFails)
{
    EnvVar d("DEF_HEADER", nullptr);
    TempDir dir;
    put_file(dir.file("e"), Bytes{});
    EXPECT_EQ(read_file_header(dir.file("e")), nullptr);
    // Compared in full, as nothing precedes the preamble and so no other message can come first.
    EXPECT_STREQ(head_errtxt, "read_header: error reading preamble\n");
}

// One broken image and the message it must cause. The three functions act at different stages:
// spec changes the fields before they are encoded, params adds entries to the parameter list, and
// patch edits the finished bytes. A row normally breaks one thing, so that the check it names is
// the one that refuses it.
struct Hostile {
    const char *name;
    std::function<void(FeaSpec &)> spec;
    std::function<void(Image &)> params;
    // Matched as a substring, so a row may give only the telling part of the message.
    const char *error;                       // expected in head_errtxt
    std::function<void(Bytes &)> patch = {};  // applied to the finished image
};

// Stand in for a stage that a row leaves alone, so that build can call spec and params without
// testing them.
void no_spec(FeaSpec &) {}
void no_params(Image &) {}

// An FT_SD type part of zeros (96 bytes) for the zero/pole rows.
void sd_part(Image &im) { im.zeros(96); }

Bytes build(const Hostile &r)
{
    // Starts from a valid description, so what a row does not touch stays acceptable and the
    // reader gets as far as the claim under test.
    FeaSpec p;
    r.spec(p);
    Image im;
    im.preamble(4, 0, 8, 0, 0);
    fea_body(im, p);
    r.params(im);
    im.zeros(4);
    if (r.patch)
        r.patch(im.b);
    // The patch runs after the end mark is written, which is how the "no end mark" row can cut off
    // the last four bytes.
    return im.b;
}

// Writes only the head of an item: name, count and type. The caller adds the data, or leaves it
// out where the reader must refuse the head before reaching any.
void item(Image &im, const char *name, int32_t count, int type) { im.par(13, name).i(count).s(type); }

const double nan_value = std::numeric_limits<double>::quiet_NaN();
const double inf_value = std::numeric_limits<double>::infinity();

// Claims that v bytes of a foreign header follow, but writes none. A length that passes the range
// checks therefore runs into the end of the file.
void foreign_length(Image &im, double v) { item(im, "foreign_hd_length", 1, DOUBLE); im.d(v); }

TEST(HeaderHostile, EveryClaimIsChecked)
{
    EnvVar d("DEF_HEADER", nullptr);
    // The patches count from the start of the file, where machine 4 stores big-endian four-byte
    // numbers. Setting the last byte of one, as in b[27] = 16, gives that small value; four bytes
    // of 0xff give -1. Rows run in file order: preamble, fixed part, FEA part, parameter list,
    // generic items, foreign header, embedded headers.
    const Hostile rows[] = {
        // Preamble.
        {"obx flag 2", no_spec, no_params, "bad obx flag", [](Bytes &b) { b[23] = 2; }},
        {"pad of 16", no_spec, no_params, "bad alignment pad", [](Bytes &b) { b[27] = 16; }},
        {"negative pad", no_spec, no_params, "bad alignment pad",
         [](Bytes &b) { b[24] = b[25] = b[26] = b[27] = 0xff; }},
        {"refused machine", no_spec, no_params, "unreadable machine code", [](Bytes &b) { b[3] = 23; }},
        {"machine outside the table", no_spec, no_params, "unreadable machine code",
         [](Bytes &b) { b[0] = 0x7f; }},
        // Fixed part.
        {"check 27161", [](FeaSpec &p) { p.check = 27161; }, no_params, "read_header: bad check value\n"},
        {"hsize equal to fixpartsiz", [](FeaSpec &p) { p.hsize = 40; }, no_params, "bad header size"},
        {"fixpartsiz below 36", [](FeaSpec &p) { p.fixpartsiz = 20; }, no_params, "bad header size"},
        {"unterminated hdvers", [](FeaSpec &p) { p.hdvers = "1.970000"; }, no_params,
         "unterminated text in fixed part"},
        {"unterminated user", [](FeaSpec &p) { p.user = "abcdefgh"; }, no_params,
         "unterminated text in fixed part"},
        {"negative count", [](FeaSpec &p) { p.nfloat = -1; }, no_params, "bad element counts"},
        {"absurd count", [](FeaSpec &p) { p.nfloat = 0x7fffffff; }, no_params, "bad element counts"},
        {"unknown type", [](FeaSpec &p) { p.type = 77; }, no_params, "unknown header type"},
        // FEA part.
        {"no fields", [](FeaSpec &p) { p.field_count = 0; }, no_params, "no fields"},
        {"more fields than bytes", no_spec, no_params, "error trying to read long vector",
         [](Bytes &b) { b[32 + 156 + 4] = 0xea; b[32 + 156 + 5] = 0x60; }},
        {"negative name length", [](FeaSpec &p) { p.name_len = -3; }, no_params, "len of fea name"},
        {"empty name", [](FeaSpec &p) { p.name_len = 0; }, no_params, "len of fea name"},
        {"negative rank", [](FeaSpec &p) { p.rank = -1; }, no_params, "fea ranks"},
        {"extents not the size", [](FeaSpec &p) { p.dim = 3; }, no_params, "fea ranks"},
        {"start past the group", [](FeaSpec &p) { p.start = 1; }, no_params, "layout"},
        {"field size 0", [](FeaSpec &p) { p.size = 0; p.dim = 0; }, no_params, "layout"},
        {"not a field type", [](FeaSpec &p) { p.ftype = EFILE; }, no_params, "layout"},
        {"overlapping fields",
         [](FeaSpec &p) { p.field_count = 2; p.field_order = 1; p.size = 1; p.dim = 1; p.group_nfloat = 1; },
         no_params, "layout"},
        {"group beyond the fixed count", [](FeaSpec &p) { p.group_nfloat = 3; p.start = 1; }, no_params,
         "layout"},
        // Parameter list.
        {"code 16", no_spec, [](Image &im) { im.s(16).s(1); }, "illegal parameter code"},
        {"code -1", no_spec, [](Image &im) { im.s(-1).s(1); }, "illegal parameter code"},
        {"text of size 0", no_spec, [](Image &im) { im.s(11).s(0); }, "optional parameter too short"},
        {"text of 6001 words", no_spec, [](Image &im) { im.s(11).s(6001); }, "optional parameter too long"},
        {"text cut short", no_spec, [](Image &im) { im.s(11).s(100).chars("abcd"); }, "read error: opt"},
        {"code 6", no_spec, [](Image &im) { im.s(6).s(1); }, "bad optional parameter type"},
        {"code 10", no_spec, [](Image &im) { im.s(10).s(1); }, "wrong zfunc"},
        {"prefilter in FEA", no_spec, [](Image &im) { im.s(9).s(1); }, "wrong zfunc"},
        {"negative zfunc size", [](FeaSpec &p) { p.type = FT_SD; },
         [](Image &im) { sd_part(im); im.s(9).s(1).s(-1).s(0); }, "zfunc read error"},
        {"zfunc cut short", [](FeaSpec &p) { p.type = FT_SD; },
         [](Image &im) { sd_part(im); im.s(12).s(4).s(2).s(1).f(1.f); }, "zfunc read error"},
        {"negative filter bands", [](FeaSpec &p) { p.type = FT_FILT; },
         [](Image &im) { im.s(0).s(0).s(1).s(-1); im.zeros(76 - 8); }, "bad specfic part -filt"},
        {"no end mark", no_spec, no_params, "read error: code",
         [](Bytes &b) { b.erase(b.end() - 4, b.end()); }},
        // Generic items.
        {"item count 0", no_spec, [](Image &im) { item(im, "a", 0, DOUBLE); }, "bad item size"},
        {"negative item count", no_spec, [](Image &im) { item(im, "a", -5, DOUBLE); }, "bad item size"},
        {"BYTE item", no_spec, [](Image &im) { item(im, "a", 1, BYTE); im.chars("x"); }, "bad item type"},
        {"UNDEF item", no_spec, [](Image &im) { item(im, "a", 1, UNDEF); }, "bad item type"},
        {"complex item", no_spec, [](Image &im) { item(im, "a", 1, FLOAT_CPLX); }, "bad item type"},
        {"item type 99", no_spec, [](Image &im) { item(im, "a", 1, 99); }, "bad item type"},
        {"absurd item count", no_spec, [](Image &im) { item(im, "a", 0x7fffffff, DOUBLE); im.d(1); },
         "read_genhd read error"},
        {"negative code name length", no_spec,
         [](Image &im) { item(im, "a", 1, CODED); im.s(-2); }, "bad code name length"},
        {"code name without NUL", no_spec,
         [](Image &im) { item(im, "a", 1, CODED); im.s(2).chars("ab").s(0).s(0); },
         "code name without terminator"},
        // Foreign header.
        {"foreign length NaN", no_spec, [](Image &im) { foreign_length(im, nan_value); },
         "bad foreign header length"},
        {"foreign length infinite", no_spec, [](Image &im) { foreign_length(im, inf_value); },
         "bad foreign header length"},
        {"foreign length huge", no_spec, [](Image &im) { foreign_length(im, 1e12); },
         "bad foreign header length"},
        {"foreign header cut short", no_spec, [](Image &im) { foreign_length(im, 100000.0); },
         "error reading foreign header"},
        // Embedded headers.
        {"error in a source header", no_spec,
         [](Image &im) {
             // The outer header is valid and only the embedded one has a wrong check value, so the
             // message must end with "in included header".
             FeaSpec bad;
             bad.check = 1;
             im.s(4).s(89);
             fea_body(im, bad);
         },
         "read_header: bad check value in included header\n"},
        {"embedding 70 deep", no_spec,
         [](Image &im) {
             // The image is well formed apart from its depth: 70 headers are opened, 70 end marks
             // close them, and build adds the one for the outermost. Only the nesting limit can
             // refuse it, which keeps the reader from recursing as deep as a file asks.
             for (int k = 0; k < 70; ++k) {
                 im.s(4).s(89);
                 fea_body(im, FeaSpec{});
             }
             for (int k = 0; k < 70; ++k)
                 im.zeros(4);
         },
         "headers nested too deeply in included header"},
    };
    for (const Hostile &r : rows) {
        SCOPED_TRACE(r.name);
        Bytes b = build(r);
        header *h = read_mem_header(b);
        EXPECT_EQ(h, nullptr);
        // head_errtxt must be read before the next call to the reader, since every row checks the
        // same buffer.
        EXPECT_NE(std::strstr(head_errtxt, r.error), nullptr) << head_errtxt;
        free_header(h);
        write_fuzz_seed("read_header", std::string("hostile_") + r.name, b.data(), b.size());
    }
}

TEST(HeaderHostile, FixedPartSizeBounds)
{
    // The fixed part is at least 36 bytes and smaller than the header; the
    // Alpha's writer (machine 22) gave both the same size, which is let through.
    EnvVar d("DEF_HEADER", nullptr);
    struct Row {
        const char *name;
        int mc;
        int32_t fixpartsiz, hsize;
        // Whether the reader must take the header; a refused row must also give the "bad header
        // size" message.
        bool accepted;
    };
    // 35 is below the minimum and 36 is the first size let through. A fixed part of 89 in a header
    // of 89 is not smaller, so machine 4 is refused and machine 22 accepted with the same numbers.
    const Row rows[] = {
        {"35 bytes", 4, 35, 89, false},
        {"36 bytes", 4, 36, 89, true},
        {"header size", 4, 89, 89, false},
        {"header size on machine 22", 22, 89, 89, true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        FeaSpec p;
        p.fixpartsiz = r.fixpartsiz;
        p.hsize = r.hsize;
        Image im;
        // Machine 22 is little-endian with 8-byte longs, so both settings must change along with
        // the code or the numbers would be misread.
        im.big = r.mc != 22;
        im.long_width = r.mc == 22 ? 8 : 4;
        im.preamble(r.mc, 0, 8, 0, 0);
        fea_body(im, p);
        im.zeros(4);
        header *h = read_mem_header(im.b);
        EXPECT_EQ(h != nullptr, r.accepted) << head_errtxt;
        if (!r.accepted) {
            EXPECT_NE(std::strstr(head_errtxt, "bad header size"), nullptr) << head_errtxt;
        }
        free_header(h);
    }
}

TEST(HeaderHostile, ForeignLengthBelowOneMeansNone)
{
    EnvVar d("DEF_HEADER", nullptr);
    // All are below 1 and none may fail the read. The large negative ones would not fit a 32-bit
    // count, so the comparison has to come before any conversion to an integer.
    for (double v : {-1e72, -3e9, -0.5, 0.99}) {
        SCOPED_TRACE(v);
        Bytes b = build({"", no_spec, [v](Image &im) { foreign_length(im, v); }, ""});
        header *h = read_mem_header(b);
        ASSERT_NE(h, nullptr) << head_errtxt;
        // The getter returns its default of -1, which shows that no foreign_hd_ptr item was
        // stored.
        EXPECT_EQ(get_genhd_val("foreign_hd_ptr", h, -1.0), -1.0);
        free_header(h);
    }
}

TEST(HeaderHostile, WhatTheHeaderCannotHoldIsDropped)
{
    EnvVar d("DEF_HEADER", nullptr);
    Image im;
    im.preamble(4, 0, 8, 0, 0);
    fea_body(im, FeaSpec{});
    // Twelve names for a list that keeps ten. The first ten stay, so slot 9 holds "s9", and the
    // last two are read and dropped without an error.
    for (int k = 0; k < 12; ++k)
        im.par(1, "s" + std::to_string(k));
    for (int k = 0; k < 12; ++k) {
        im.s(4).s(89);
        fea_body(im, FeaSpec{});
        // Every embedded header is complete with its own end mark. The two beyond the limit must
        // still be read to their end, or the outer list would go on from the wrong place.
        im.zeros(4);
    }
    // Ids of open objects from a file would name objects of this process.
    for (const char *name : {"sphere_hd_ptr", "kaveril_hd_ptr", "foreign_hd_ptr"}) {
        item(im, name, 1, LONG);
        // A plausible small id. After reading, ngen must be 0, so none of these three items may
        // reach the table.
        im.l(1);
    }
    // The same text twice: the later one wins, nothing leaks.
    im.par(11, "first").par(11, "second");
    im.zeros(4);
    header *h = read_mem_header(im.b);
    ASSERT_NE(h, nullptr) << head_errtxt;
    EXPECT_EQ(h->variable.nnames, 10);
    EXPECT_STREQ(h->variable.source[9], "s9");
    EXPECT_EQ(h->variable.nheads, 10);
    EXPECT_EQ(h->variable.ngen, 0);
    EXPECT_STREQ(h->variable.comment, "second");
    free_header(h);
    write_fuzz_seed("read_header", "overfull", im.b.data(), im.b.size());
}

TEST(HeaderHostile, TextValuesOfItemsAreTerminated)
{
    EnvVar d("DEF_HEADER", nullptr);
    Image im;
    im.preamble(4, 0, 8, 0, 0);
    fea_body(im, FeaSpec{});
    // The count says 3 and exactly three characters follow, so the text fills the item and leaves
    // no room for a terminator.
    item(im, "file", 3, EFILE);
    im.chars("abc");   // no NUL in the file
    im.zeros(4);
    header *h = read_mem_header(im.b);
    ASSERT_NE(h, nullptr) << head_errtxt;
    int size = 0;
    EXPECT_EQ(genhd_type("file", &size, h), EFILE);
    // The reported size stays the file's count, although the comparison below needs a NUL after
    // the third character.
    EXPECT_EQ(size, 3);
    EXPECT_STREQ(get_genhd_efile_name("file", h), "abc");
    free_header(h);
}

TEST(HeaderHostile, PipeIsNotRewoundForFallbacks)
{
    EnvVar d("DEF_HEADER", nullptr);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    Bytes junk(300, 'j');
    // 300 bytes fit into an empty pipe, so this write does not block although nobody is reading
    // yet.
    ASSERT_EQ(write(fds[1], junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));
    // Without closing the write end, the counting loop below would wait for more data and not see
    // the end of the file.
    close(fds[1]);
    FILE *p = fdopen(fds[0], "r");
    EXPECT_EQ(read_header(p), nullptr);
    // The old fixed part was tried: 160 bytes consumed, nothing more.
    int left = 0;
    // Counts through the same stream, so bytes already held in its buffer are included.
    while (std::fgetc(p) != EOF)
        ++left;
    // 300 written less the 160 consumed. A pipe cannot seek back, so a further attempt at another
    // format would have to eat into these.
    EXPECT_EQ(left, 140);
    std::fclose(p);
}

} // namespace

namespace {

TEST(HeaderHostile, KaverilMagicGoesToTheBridgeOnly)
{
    EnvVar d("DEF_HEADER", nullptr);
    Bytes b{'K', 'a', 'v', 'e', 'r', 'i', 'l', '\n'};
    // Padded to 200 bytes, well past the length of a preamble, so that the refusal does not come
    // from a file that is merely too short.
    b.resize(200, 'k');
    header *h = read_mem_header(b);
    EXPECT_EQ(h, nullptr);   // no Kaveril library yet: not a header
    free_header(h);
}

} // namespace
