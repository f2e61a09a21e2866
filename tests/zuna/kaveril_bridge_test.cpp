// The Kaveril bridge over real Kaveril files: header conversion, its
// failures, records in every encoding, binding, skipping and samples.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bridges/kaveril_bridge.h"
#include "header_fixtures.h"
#include "kaveril_fixtures.h"
#include "support/fuzz_seeds.h"
#include "zuna/fea.h"
#include "zuna/feasd.h"
#include "zuna/genhd.h"
#include "zuna/handles.h"
#include "zuna/header.h"
#include "zuna/header_io.h"
#include "zuna/types.h"

namespace {

namespace kv = kaveril;

// The parameterized tests run once for each of these. ASCII is the odd one out: its records vary
// in size, so it reports a record size of -1 and has to skip by reading.
const int kEncodings[] = {kv::OBX1, kv::OBX2, kv::NATIVE, kv::ASCII};

// Records from allo_fea_rec must go back through free_fea_rec; the default deleter of unique_ptr
// would call delete on them.
struct RecDeleter {
    void operator()(fea_data *r) const { free_fea_rec(r); }
};
using Rec = std::unique_ptr<fea_data, RecDeleter>;

// kaveril_to_fea the way the header reader calls it: 20 bytes in hand.
struct Bridged {
    // Members are destroyed in reverse order, so hd goes before the stream it was read from.
    File file;
    Header hd;
    std::string err;  // what the bridge printed
};

// Reads the first count bytes, at most 64, and hands them to kaveril_to_fea with the stream placed
// just after them, as a reader does that has looked ahead to recognise the format. Messages are
// captured with ZunaDebug set to debug, and the old setting is put back before returning.
Bridged bridge(const std::string &bytes, int count = 20, int debug = 1)
{
    Bridged b{File(stream_of_text(bytes)), nullptr, {}};
    char prefix[64] = {};
    const size_t n = std::fread(prefix, 1, size_t(std::min(count, 64)), b.file.get());
    const int saved = ZunaDebug;
    ZunaDebug = debug;
    ::testing::internal::CaptureStderr();
    // If the file holds fewer bytes than asked for, the count passed on is the number really read,
    // so the bridge is never told of bytes that are not in prefix.
    b.hd.reset(kaveril_to_fea(prefix, count > int(n) ? int(n) : count, b.file.get()));
    b.err = ::testing::internal::GetCapturedStderr();
    ZunaDebug = saved;
    return b;
}

// Matches whole lines only. The newline put in front of text lets its first line match as well; a
// last line without a newline does not match.
bool has_line(const std::string &text, const std::string &line)
{
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// Makes six lines of eight bytes, seven right-aligned characters and a newline, 48 bytes in all.
// The fifth line is 48 plus the list size, so a 24-byte list gives 72. The width in %7s is only a
// minimum, so a value of more than seven characters would shift the lines after it.
std::string preamble(const char *arch, long list_size, long record_size)
{
    char b[64];
    std::string s;
    for (const std::string &v : {std::string("Kaveril"), std::string("0.0B"), std::string(arch),
                                 std::to_string(48), std::to_string(48 + list_size),
                                 std::to_string(record_size)}) {
        std::snprintf(b, sizeof b, "%7s\n", v.c_str());
        s += b;
    }
    return s;
}

// samples (SHORT) and recordFreq 8000: the plainest sampled-data file.
std::string samples_file(int arch, std::vector<int16_t> values, bool tagged = false)
{
    FieldList list = kav_list({with_data<double>(make_spec("recordFreq", kv::DOUBLE, kv::GLOBAL), {8000}),
                               make_spec("samples", kv::SHORT, kv::REQUIRED)});
    // Tag comes after samples in the list, so a tagged file stores the sample first within a
    // record.
    if (tagged)
        AddField(&list, make_spec("Tag", kv::LONG, kv::REQUIRED));
    return kaveril_bytes(list, arch, [&](FILE *f, FieldList fields) {
        if (!tagged) {
            WriteSamples(values.data(), int32_t(values.size()), fields, arch, f, nullptr);
            return;
        }
        int32_t tag;
        int16_t s;
        // The fields are pointed at these locals once; the loop then just changes the locals
        // before each write. Record i gets tag 100 + i, which lets a test tell from the tag alone
        // which record it has read.
        point(fields, "Tag", &tag);
        point(fields, "samples", &s);
        for (size_t i = 0; i < values.size(); i++) {
            tag = int32_t(100 + i);
            s = values[i];
            WriteRecord(fields, arch, f, nullptr);
        }
        // Done before tag and s go out of scope, so the field list is not left with addresses on
        // the stack.
        unpoint(fields);
    });
}

class KaverilBridgeFile : public ::testing::TestWithParam<int> {};

TEST_P(KaverilBridgeFile, ReadHeaderHandsTheFileToTheBridge)
{
    const int arch = GetParam();
    // These bytes serve only as fuzz seeds, and only the OBX2 one is tagged. The file read below
    // is built afresh without tags, which is why single_field is expected to be 1 in every
    // encoding.
    const std::string bytes = samples_file(arch, {5, -6, 7}, arch == kv::OBX2);
    const std::string name = "kaveril_" + std::to_string(arch);
    write_fuzz_seed("read_header", name, bytes.data(), bytes.size());
    write_fuzz_seed("fea_records", name, bytes.data(), bytes.size());
    // The read_any_file seed has six zero bytes in front of the Kaveril file; the other two seeds
    // begin with the file itself.
    const std::string with_options = std::string(6, '\0') + bytes;
    write_fuzz_seed("read_any_file", name, with_options.data(), with_options.size());
    File f(stream_of_text(samples_file(arch, {5, -6, 7})));
    Header hd(read_header(f.get()));
    ASSERT_NE(hd, nullptr);
    kaveril_hd *k = get_kaveril_hdr(hd.get());
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->arch, arch);
    EXPECT_EQ(k->single_field, 1);
    // A record is a single short, 2 bytes, in the three binary encodings; ASCII records have no
    // fixed size.
    EXPECT_EQ(k->record_size, arch == kv::ASCII ? -1 : 2);
    EXPECT_EQ(kaveril_rec_size(k), k->record_size);
    EXPECT_EQ(hd->common.type, FT_FEA);
    EXPECT_EQ(hd->hd.fea->fea_type, FEA_SD);
    EXPECT_STREQ(hd->common.prog, "kaveril_to_fea");
    EXPECT_STREQ(hd->variable.comment, "Converted from Kaveril header");
    // The frequency is there twice: as record_freq, the name the ZUNA side uses, and under the
    // recordFreq name it has in the file.
    EXPECT_EQ(get_genhd_val("record_freq", hd.get(), 0), 8000.0);
    EXPECT_EQ(get_genhd_val("recordFreq", hd.get(), 0), 8000.0);
    EXPECT_EQ(get_fea_type("samples", hd.get()), SHORT);
    EXPECT_EQ(get_fea_siz("samples", hd.get(), nullptr, nullptr), 1);
    int16_t buf[4] = {};
    // Asks for four records where three exist, so the return value is the number read and not the
    // number wanted.
    EXPECT_EQ(kaveril_getsd_recs(buf, 4, k, f.get()), 3);
    EXPECT_EQ(buf[1], -6);
    EXPECT_EQ(buf[2], 7);
}

// Records of several fields, tagged, in the file's order, with a field the
// header cannot carry read along into storage of its own.
TEST_P(KaverilBridgeFile, RecordsFillTheFeaRecord)
{
    const int arch = GetParam();
    // The list mixes what the conversion treats differently: Tag becomes the record tag, pcm, gain
    // and z become FEA fields, and u has no FEA type but still takes up room in the records.
    FieldList list = kav_list({make_spec("Tag", kv::LONG, kv::REQUIRED),
                               make_spec("pcm", kv::SHORT, kv::REQUIRED, {2}),
                               make_spec("gain", kv::DOUBLE, kv::REQUIRED),
                               make_spec("u", kv::ULONG, kv::REQUIRED),
                               make_spec("z", kv::SCHAR_COMPLEX, kv::REQUIRED)});
    std::string bytes = kaveril_bytes(list, arch, [&](FILE *f, FieldList fields) {
        int32_t tag;
        int16_t pcm[2];
        double gain;
        uint32_t u;
        kv::ScharComplex z;
        point(fields, "Tag", &tag);
        point(fields, "pcm", pcm);
        point(fields, "gain", &gain);
        point(fields, "u", &u);
        point(fields, "z", &z);
        for (int i = 0; i < 3; i++) {
            // 4000000000 is above 2147483647, the largest signed 32-bit value, so a trip through a
            // signed type would show. The other values change with i, so a record read twice or
            // missed is noticed.
            tag = 10 + i, pcm[0] = int16_t(i), pcm[1] = int16_t(-i), gain = 0.5 * i, u = 4000000000u;
            z = {kv::Schar(i), kv::Schar(-1)};
            WriteRecord(fields, arch, f, nullptr);
        }
        unpoint(fields);
    });
    write_fuzz_seed("fea_records", "kaveril_fields_" + std::to_string(arch), bytes.data(), bytes.size());
    File f(stream_of_text(bytes));
    Header hd(read_header(f.get()));
    ASSERT_NE(hd, nullptr);
    EXPECT_EQ(hd->common.tag, 1);
    EXPECT_EQ(hd->hd.fea->fea_type, 0) << "no samples field";
    EXPECT_EQ(get_fea_type("u", hd.get()), UNDEF) << "ULONG has no FEA counterpart";
    EXPECT_EQ(get_fea_type("z", hd.get()), BYTE_CPLX);
    // One record is filled again and again, so the pointers bound on the first read have to stay
    // good for the later ones.
    Rec r(allo_fea_rec(hd.get()));
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(get_fea_rec(r.get(), hd.get(), f.get()), 1) << i;
        EXPECT_EQ(r->tag, 10 + i);
        auto *pcm = static_cast<int16_t *>(get_fea_ptr(r.get(), "pcm", hd.get()));
        EXPECT_EQ(pcm[1], -i);
        EXPECT_EQ(*static_cast<double *>(get_fea_ptr(r.get(), "gain", hd.get())), 0.5 * i);
        auto *z = static_cast<byte_cplx *>(get_fea_ptr(r.get(), "z", hd.get()));
        EXPECT_EQ(z->real, i);
        EXPECT_EQ(z->imag, -1);
    }
    // After the three records the next read reports the end with -1.
    EXPECT_EQ(get_fea_rec(r.get(), hd.get(), f.get()), -1);
    kaveril_hd *k = get_kaveril_hdr(hd.get());
    const FieldSpec *u = FindField(k->field_list, "u");
    // Since fea_data has no place for u, the bridge gives the field storage of its own. It has to
    // be read along, or the fields after it would be taken from the wrong bytes.
    ASSERT_NE(u->data, nullptr);
    EXPECT_EQ(*static_cast<const uint32_t *>(u->data), 4000000000u);
}

// Skipping: fixed sizes seek, variable sizes read; the next record is right.
TEST_P(KaverilBridgeFile, SkipTable)
{
    const int arch = GetParam();
    // The samples are 0 to 4, so the value read after a skip equals the number of records skipped.
    // Skipping 5 lands exactly at the end: the skip itself succeeds and the next read fails.
    // Skipping 7 runs past the end.
    struct Row {
        int32_t skip;
        int next;  // value of the record read after it; -1 none
        const char *message;
    };
    const Row rows[] = {
        {0, 0, nullptr},
        {2, 2, nullptr},
        {4, 4, nullptr},
        {5, -1, nullptr},
        {7, -1, "kaveril_skip_recs: ReadRecord failed."},
    };
    for (const Row &row : rows) {
        // The row with a message applies to ASCII only. There the skip reads records one by one
        // and notices the end, whereas the fixed-size encodings just move the file position.
        if (arch != kv::ASCII && row.message)
            continue;  // a seek past the end says nothing
        File f(stream_of_text(samples_file(arch, {0, 1, 2, 3, 4})));
        ::testing::internal::CaptureStderr();
        const int saved = ZunaDebug;
        // The skip failure is printed only while debugging is on. Capture is already running, so
        // the messages from read_header land in err too, and the check looks for one line instead
        // of comparing the whole text.
        ZunaDebug = 1;
        Header hd(read_header(f.get()));
        ASSERT_NE(hd, nullptr);
        Rec r(allo_fea_rec(hd.get()));
        fea_skiprec(f.get(), row.skip, hd.get());
        int got = get_fea_rec(r.get(), hd.get(), f.get());
        std::string err = ::testing::internal::GetCapturedStderr();
        ZunaDebug = saved;
        if (row.next < 0) {
            EXPECT_EQ(got, -1) << row.skip;
        } else {
            ASSERT_EQ(got, 1) << row.skip;
            EXPECT_EQ(*static_cast<int16_t *>(get_fea_ptr(r.get(), "samples", hd.get())), row.next);
        }
        if (row.message) {
            EXPECT_TRUE(has_line(err, row.message)) << err;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Encodings, KaverilBridgeFile, ::testing::ValuesIn(kEncodings));

TEST(KaverilBridge, FailureTable)
{
    const std::string ok = samples_file(kv::OBX1, {1});
    // Four LONG values make a 16-byte record, and the size line is then changed to 12 to disagree
    // with the field list.
    const std::string list16 = kaveril_bytes(
        kav_list({make_spec("a", kv::LONG, kv::REQUIRED, {4})}), kv::OBX1);  // 16-byte records
    std::string wrong_size = list16;
    // Offset 40 is the start of the sixth eight-byte line, the record size. The replacement is
    // also eight bytes long, so nothing after it moves.
    wrong_size.replace(40, 8, "     12\n");
    const std::string empty = preamble("ASCII", 0, -1) + "1 2\n";
    // A fieldOrder item that is DOUBLE with the value 1.5 cannot serve as a list of field
    // positions. The header itself is well formed, so the failure comes at the ordering step and
    // not in reading the header.
    const std::string bad_order = kaveril_bytes(
        kav_list({with_data<double>(make_spec("fieldOrder", kv::DOUBLE, kv::GLOBAL), {1.5}),
                  make_spec("samples", kv::SHORT, kv::REQUIRED)}),
        kv::ASCII);
    // A damaged occurrence code, in the native encoding where it is a plain short.
    FieldList dl = kav_list({with_data<int16_t>(make_spec("x", kv::SHORT, kv::GLOBAL), {5})});
    std::string damaged = kaveril_bytes(dl, kv::NATIVE);
    // The tail of the file is two bytes of occurrence, two of value and four of subfield count, so
    // the occurrence starts 8 bytes from the end. The assertion confirms this before the byte is
    // overwritten.
    const size_t at = damaged.size() - 8;  // occurrence, value, empty subfield count
    ASSERT_EQ(damaged[at], char(kv::GLOBAL));
    damaged[at] = 9;
    // With the unknown occurrence the SHORT field x counts toward the record, so the stated size
    // must be 2. Otherwise the record size check would fail first and the occurrence code would
    // never be looked at.
    damaged.replace(40, 8, "      2\n");  // such a field counts in the records
    struct Row {
        const char *name;
        std::string bytes;
        int count;
        std::vector<std::string> lines;
    };
    // The rows follow the order in which the bridge finds trouble: first the 48-byte preamble,
    // then the field list, the record size, the field ordering and last the conversion. For
    // too_far, 49 bytes in hand already reach past the preamble; for short, 30 bytes cannot
    // complete it.
    const Row rows[] = {
        {"too_far", ok, 49, {"GetHeader: read too far ahead.", "kaveril_to_fea: get header failed."}},
        {"short", ok.substr(0, 30), 20,
         {"GetHeader: couldn't read rest of Kaveril preamble.", "kaveril_to_fea: get header failed."}},
        {"bad_line", "Kaveril\n0.0B   \n" + ok.substr(16), 20, {"kaveril_to_fea: get header failed."}},
        {"other_host", preamble("Sun4", 4, 0) + std::string(4, '\0'), 20,
         {"kaveril_to_fea: get header failed."}},
        {"no_fields", empty, 20, {"kaveril_to_fea: get header failed."}},
        {"bad_name", preamble("ASCII", 24, -1) + "x: LONG <r>\nx: LONG <r>\n", 20,
         {"ReadAsciiFieldList: bad name length.", "kaveril_to_fea: get header failed."}},
        {"record_size", wrong_size, 20, {"kaveril_to_fea: inconsistent record size."}},
        {"field_order", bad_order, 20,
         {"Bad field \"fieldOrder\".", "kaveril_to_fea: can't get field ordering of input."}},
        {"occurrence", damaged, 20,
         {"FieldList_to_fea: unrecognized occurrence code.",
          "failure converting Kaveril field list to ZUNA header."}},
    };
    for (const Row &row : rows) {
        // Every row must yield a null header. The listed lines have to appear in the output, but
        // other messages may stand beside them.
        Bridged b = bridge(row.bytes, row.count);
        EXPECT_EQ(b.hd, nullptr) << row.name;
        for (const std::string &l : row.lines)
            EXPECT_TRUE(has_line(b.err, l)) << row.name << ": " << b.err;
    }
    // The same failures are silent without ZUNADEBUG.
    EXPECT_EQ(bridge(ok, 49, 0).err, "");
    // With all 48 bytes in hand nothing more is read before the field list.
    Bridged whole = bridge(ok, 48);
    ASSERT_NE(whole.hd, nullptr);
    int16_t v;
    // Reading the one sample correctly shows that the stream stands exactly at the first record
    // once the header has been taken in.
    EXPECT_EQ(kaveril_getsd_recs(&v, 1, get_kaveril_hdr(whole.hd.get()), whole.file.get()), 1);
    EXPECT_EQ(v, 1);
}

TEST(KaverilBridge, ConversionTable)
{
    // enumStrings: three rows of eight characters, the last without a NUL.
    FieldSpec *coded = make_spec("vowel", kv::SHORT, kv::REQUIRED);
    FieldSpec *names = make_spec("enumStrings", kv::CHAR, kv::GLOBAL, {3, 8});
    names->data = std::malloc(24);
    // The 24 bytes are three rows of eight. The third uses its whole row, so the conversion must
    // add a terminator of its own and must not copy up to a NUL that is not there.
    std::memcpy(names->data, "a\0\0\0\0\0\0\0ee\0\0\0\0\0\0abcdefgh", 24);
    AddSubfield(coded, names);
    // A VIRTUAL CHAR field named source_1 carries the name of a source file. Its five bytes also
    // lack a NUL; the name is expected back as "a.wav" in the header's source list.
    FieldSpec *source = make_spec("source_1", kv::CHAR, kv::VIRTUAL, {5});
    source->data = std::malloc(5);
    std::memcpy(source->data, "a.wav", 5);
    FieldList list = kav_list({
        with_data<uint8_t>(make_spec("startTime", kv::UCHAR, kv::GLOBAL), {3}),
        with_data<int16_t>(make_spec("FeaSubtype", kv::SHORT, kv::GLOBAL), {7}),
        coded,
        with_data<double>(make_spec("g", kv::DOUBLE, kv::GLOBAL, {2, 2}), {1, 2, 3, 4}),
        make_spec("opt", kv::SHORT, kv::OPTIONAL),
        with_data<int16_t>(make_spec("inc", kv::SHORT, kv::INCLUDED), {1}),
        source,
        make_spec("Tag", kv::SHORT, kv::REQUIRED),
        with_data<uint32_t>(make_spec("ug", kv::ULONG, kv::GLOBAL), {1}),
    });
    Bridged b = bridge(kaveril_bytes(list, kv::ASCII));
    ASSERT_NE(b.hd, nullptr);
    header *hd = b.hd.get();
    // A UCHAR global is stored as a CHAR item under its own name. No start_time item is made from
    // it, unlike recordFreq, which also gives record_freq.
    EXPECT_EQ(genhd_type("startTime", nullptr, hd), CHAR);
    EXPECT_EQ(genhd_type("start_time", nullptr, hd), UNDEF);
    EXPECT_EQ(hd->hd.fea->fea_type, 7);
    EXPECT_EQ(get_fea_type("vowel", hd), CODED);
    char **codes = get_fea_codes("vowel", hd);
    ASSERT_NE(codes, nullptr);
    EXPECT_STREQ(codes[0], "a");
    EXPECT_STREQ(codes[1], "ee");
    EXPECT_STREQ(codes[2], "abcdefgh");
    EXPECT_EQ(codes[3], nullptr);
    int size = 0;
    // The 2 by 2 global is flattened to four values instead of being dropped, so index 3 holds
    // 4.0. The message about rank 2 is therefore a notice and not a failure.
    EXPECT_EQ(genhd_type("g", &size, hd), DOUBLE);
    EXPECT_EQ(size, 4);
    EXPECT_EQ(get_genhd_val_array("g", 3, hd, 0), 4.0);
    EXPECT_EQ(get_fea_type("opt", hd), UNDEF);
    EXPECT_EQ(genhd_type("inc", nullptr, hd), UNDEF);
    EXPECT_EQ(genhd_type("ug", nullptr, hd), UNDEF);
    // Only a LONG field named Tag sets the header's tag flag. The SHORT one here goes through as a
    // normal field.
    EXPECT_EQ(hd->common.tag, 0) << "a SHORT Tag is an ordinary field";
    EXPECT_EQ(get_fea_type("Tag", hd), SHORT);
    ASSERT_EQ(hd->variable.nnames, 1);
    EXPECT_STREQ(hd->variable.source[0], "a.wav");
    // These notes tell which fields were changed or left out while the conversion as a whole
    // succeeded; bridge runs with debugging on by default, so they are printed.
    for (const char *note : {"FieldList_to_fea: global field[0]: \"startTime\".",
                             "FieldList_to_fea: rank 2 globals not supported in ZUNA FEA files.",
                             "FieldList_to_fea: optional fields not supported in ZUNA FEA files.",
                             "FieldList_to_fea: included fields not supported in ZUNA FEA files.",
                             "FieldIsTag: type of field named \"Tag\" not LONG.",
                             "FieldList_to_fea: global type 6 not supported in ZUNA FEA files.",
                             "making type-ordered field array."})
        EXPECT_TRUE(has_line(b.err, note)) << note << "\n" << b.err;
}

// Content that cannot become ZUNA fields is left out; the process goes on.
TEST(KaverilBridge, HostileFieldsAreSkipped)
{
    // The enumStrings subfield is REQUIRED and carries no values, so it cannot supply code names,
    // and s is expected to stay a plain LONG.
    FieldSpec *sub_short = make_spec("s", kv::LONG, kv::REQUIRED);
    AddSubfield(sub_short, make_spec("enumStrings", kv::CHAR, kv::REQUIRED, {2, 4}));
    // Holds a name with a blank, an empty name, a field of size 0 and a name used twice, plus
    // globals that use the names of the handle items. The file is native and well formed; just the
    // content is unsuitable for a ZUNA header.
    FieldList list = kav_list({
        make_spec("bad name", kv::SHORT, kv::REQUIRED),
        make_spec("", kv::DOUBLE, kv::REQUIRED),
        make_spec("empty", kv::SHORT, kv::REQUIRED, {0}),
        make_spec("dup", kv::SHORT, kv::REQUIRED),
        make_spec("dup", kv::LONG, kv::REQUIRED),
        with_data<int32_t>(make_spec("kaveril_hd_ptr", kv::LONG, kv::GLOBAL), {12345}),
        with_data<int32_t>(make_spec("foreign_hd_ptr", kv::LONG, kv::GLOBAL), {77}),
        with_data<int16_t>(make_spec("FeaSubtype", kv::SHORT, kv::GLOBAL), {FEA_SD}),
        sub_short,
        make_spec("ok", kv::FLOAT, kv::REQUIRED),
    });
    Bridged b = bridge(kaveril_bytes(list, kv::NATIVE));
    ASSERT_NE(b.hd, nullptr) << b.err;
    header *hd = b.hd.get();
    EXPECT_EQ(hd->hd.fea->field_count, 3) << "dup, s and ok";
    // The first field with a repeated name wins: dup stays SHORT and the later LONG one gets no
    // place in the header.
    EXPECT_EQ(get_fea_type("dup", hd), SHORT);
    EXPECT_EQ(get_fea_type("s", hd), LONG);
    EXPECT_EQ(hd->hd.fea->fea_type, 0) << "FEA_SD needs a samples field";
    // Handle items are meaningful only inside the running process, so a number from a file must
    // not become one. 77 is left out here, and 12345 must not replace the handle that the bridge
    // registers itself.
    EXPECT_EQ(genhd_type("foreign_hd_ptr", nullptr, hd), UNDEF);
    kaveril_hd *k = get_kaveril_hdr(hd);
    ASSERT_NE(k, nullptr) << "the handle item is the bridge's own";
    EXPECT_EQ(FieldListLength(k->record_fields), 8) << "every record field is still read";
}

// The header's items and the field list share no storage (ASan sees a
// double release when the header goes, and the bridge record with it).
TEST(KaverilBridge, GlobalItemsOwnTheirValues)
{
    Bridged b = bridge(samples_file(kv::ASCII, {1, 2}));
    ASSERT_NE(b.hd, nullptr);
    kaveril_hd *k = get_kaveril_hdr(b.hd.get());
    FieldSpec *freq = FindField(k->field_list, "recordFreq");
    // The item has its own copy of the value. Overwriting the field's copy with 1 must leave the
    // header at 8000.
    EXPECT_NE(get_genhd("recordFreq", b.hd.get()), freq->data);
    *static_cast<double *>(freq->data) = 1;
    EXPECT_EQ(get_genhd_val("recordFreq", b.hd.get(), 0), 8000.0);
    // The number is saved before the reset because k and freq point into storage that goes with
    // the header. Afterwards the lookup finds nothing, which shows that the handle was withdrawn
    // too.
    const int32_t id = get_genhd_val_l("kaveril_hd_ptr", b.hd.get(), 0);
    b.hd.reset();
    EXPECT_EQ(zuna::lookup_handle(zuna::handle_kind::kaveril, id), nullptr);
}

// Rebinding: another record, reallocated arrays, samples and skips in
// between; ASan sees any spec left pointing into a freed record.
TEST(KaverilBridge, BindAndRebind)
{
    // Value i * 3 and tag 100 + i identify the record: tag 106 goes with sample 18 and tag 109
    // with 27. Twelve records are just enough for all the reads and skips below.
    std::vector<int16_t> values;
    for (int i = 0; i < 12; i++)
        values.push_back(int16_t(i * 3));
    // OBX1 has records of fixed size and ASCII does not, so the skip below is tested both by
    // seeking and by reading.
    for (int arch : {kv::OBX1, kv::ASCII}) {
        File f(stream_of_text(samples_file(arch, values, true)));
        Header hd(read_header(f.get()));
        ASSERT_NE(hd, nullptr);
        kaveril_hd *k = get_kaveril_hdr(hd.get());
        ASSERT_EQ(k->single_field, 0);
        auto sample = [&](fea_data *r) {
            return *static_cast<int16_t *>(get_fea_ptr(r, "samples", hd.get()));
        };
        Rec a(allo_fea_rec(hd.get()));
        ASSERT_EQ(get_fea_rec(a.get(), hd.get(), f.get()), 1);
        EXPECT_EQ(a->tag, 100);
        EXPECT_EQ(sample(a.get()), 0);
        EXPECT_EQ(k->bound_record, a.get());
        // Allocated while a is still alive, so the two records have different addresses and the
        // bridge has to notice the change of target.
        Rec c(allo_fea_rec(hd.get()));
        ASSERT_EQ(get_fea_rec(c.get(), hd.get(), f.get()), 1);
        EXPECT_EQ(c->tag, 101);
        EXPECT_EQ(sample(a.get()), 0) << "a is no longer written";
        // a goes while c is the bound record. A field still pointing into a would write to freed
        // memory on the next read.
        a.reset();
        ASSERT_EQ(get_fea_rec(c.get(), hd.get(), f.get()), 1);
        EXPECT_EQ(sample(c.get()), 6);
        // Reallocated arrays of the same record bind again.
        std::free(c->s_data);
        // The record keeps its address but its sample array is replaced, so comparing the record
        // pointer alone is not enough to tell whether the binding still holds.
        c->s_data = static_cast<int16_t *>(std::calloc(1, sizeof(int16_t)));
        ASSERT_EQ(get_fea_rec(c.get(), hd.get(), f.get()), 1);
        EXPECT_EQ(sample(c.get()), 9);
        // Samples between records go to the buffer only.
        int16_t buf[2];
        EXPECT_EQ(kaveril_getsd_recs(buf, 2, k, f.get()), 2);
        EXPECT_EQ(buf[0], 12);
        EXPECT_EQ(buf[1], 15);
        // Reading samples directly ends the binding. The two records it took, 12 and 15, went to
        // buf, and c still shows 9 until the next get_fea_rec fills it with the seventh record.
        EXPECT_EQ(k->bound_record, nullptr);
        EXPECT_EQ(sample(c.get()), 9);
        ASSERT_EQ(get_fea_rec(c.get(), hd.get(), f.get()), 1);
        EXPECT_EQ(c->tag, 106);
        EXPECT_EQ(sample(c.get()), 18);
        // After a skip the same record binds again and is filled.
        fea_skiprec(f.get(), 2, hd.get());
        // Seven records are used up before the skip and two are passed over, so this is the tenth,
        // index 9.
        ASSERT_EQ(get_fea_rec(c.get(), hd.get(), f.get()), 1);
        EXPECT_EQ(c->tag, 109);
        EXPECT_EQ(sample(c.get()), 27);
        // c is released while it is the bound record, and the sample reads that follow must not
        // write to it. They return the last two records, 30 and 33, and then 0 at the end.
        c.reset();
        EXPECT_EQ(kaveril_getsd_recs(buf, 2, k, f.get()), 2);
        EXPECT_EQ(buf[1], 33);
        EXPECT_EQ(kaveril_getsd_recs(buf, 2, k, f.get()), 0);
    }
}

TEST(KaverilBridge, RecordOperationMessages)
{
    const int saved_level = DebugMsgLevel;
    auto saved_func = DebugMsgFunc;
    // Static because the handler below is a lambda without captures, as it must be to convert to a
    // plain function pointer, so it cannot reach an ordinary local. The clear after it empties the
    // list if the test runs more than once in a process.
    static std::vector<std::string> got;
    got.clear();
    DebugMsgLevel = 1;
    DebugMsgFunc = [](const char *m) { got.push_back(m); };
    int16_t buf[1];
    EXPECT_EQ(kaveril_rec_size(nullptr), -1);
    // stdin serves here just as a stream that is not null. The calls give up on their other
    // arguments, and the messages compared below are listed in the order of the calls.
    kaveril_skip_recs(stdin, 1, nullptr);
    EXPECT_EQ(kaveril_get_rec(nullptr, nullptr, nullptr, stdin), -1);
    EXPECT_EQ(kaveril_getsd_recs(buf, 1, nullptr, stdin), 0);
    // A bridge record with nothing filled in passes the null check but has no record fields, which
    // is the second way kaveril_getsd_recs can return 0.
    kaveril_hd none{};
    EXPECT_EQ(kaveril_getsd_recs(buf, 1, &none, stdin), 0);
    EXPECT_EQ(got, (std::vector<std::string>{"kaveril_rec_size: Kaveril header pointer is NULL.",
                                              "kaveril_skip_recs: Kaveril header pointer is NULL.",
                                              "kaveril_get_rec: NULL argument.",
                                              "kaveril_getsd_recs: NULL arguments.",
                                              "kaveril_getsd_recs: no fields to be read."}));
    DebugMsgLevel = saved_level;
    // The saved handler is back before the next part, so the message about backing up goes to
    // stderr, where it is captured, and not to got.
    DebugMsgFunc = saved_func;

    Bridged b = bridge(samples_file(kv::ASCII, {1, 2}));
    ASSERT_NE(b.hd, nullptr);
    ::testing::internal::CaptureStderr();
    DebugMsgLevel = 1;
    // A negative skip would need the size of the earlier records. ASCII records have none that is
    // fixed, so the request is refused with a message.
    kaveril_skip_recs(b.file.get(), -1, get_kaveril_hdr(b.hd.get()));
    DebugMsgLevel = saved_level;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "kaveril_skip_recs: Can't back up in file with variable record size.\n");
}

// A tagged Kaveril FEA_SD file is sampled data like any other.
TEST(KaverilBridge, TaggedSamplesThroughTheRecordLibrary)
{
    // Two samples per record with a tag in front: the sampled-data readers must pick out the pairs
    // and leave the tag out of the data.
    FieldList list = kav_list({with_data<double>(make_spec("recordFreq", kv::DOUBLE, kv::GLOBAL), {8000}),
                               make_spec("Tag", kv::LONG, kv::REQUIRED),
                               make_spec("samples", kv::SHORT, kv::REQUIRED, {2})});
    std::string bytes = kaveril_bytes(list, kv::OBX2, [](FILE *f, FieldList fields) {
        int32_t tag;
        int16_t s[2];
        point(fields, "Tag", &tag);
        point(fields, "samples", s);
        for (int i = 0; i < 4; i++) {
            tag = i, s[0] = int16_t(i), s[1] = int16_t(-i);
            WriteRecord(fields, kv::OBX2, f, nullptr);
        }
        unpoint(fields);
    });
    File f(stream_of_text(bytes));
    Header hd(read_header(f.get()));
    ASSERT_NE(hd, nullptr);
    EXPECT_EQ(hd->common.tag, 1);
    // The file has no FeaSubtype item, so the type comes from its content, a recordFreq global and
    // a samples field.
    EXPECT_EQ(hd->hd.fea->fea_type, FEA_SD);
    feasd *rec = allo_feasd_recs(hd.get(), SHORT, 4, nullptr, 0);
    EXPECT_EQ(get_feasd_recs(rec, 0, 4, hd.get(), f.get()), 4);
    auto *d = static_cast<int16_t *>(rec->data);
    // Four records of two channels give eight interleaved values, i and then -i for record i. The
    // tags run from 0 to 3 as well, so a tag that slipped into the data would shift the sequence.
    EXPECT_EQ(std::vector<int16_t>(d, d + 8), (std::vector<int16_t>{0, 0, 1, -1, 2, -2, 3, -3}));
    // The data array and the record are separate allocations and are freed one after the other,
    // the array first because its address is kept in the record.
    std::free(rec->data);
    std::free(rec);
    // The first pass used up the stream, so it is rewound and the header read again; the second
    // header gets its own bridge state. buf[7] is the second channel of the last record.
    std::rewind(f.get());
    Header again(read_header(f.get()));
    int16_t buf[8] = {};
    EXPECT_EQ(read_any_file(buf, 4, 4, f.get(), again.get(), -1), 4);
    EXPECT_EQ(buf[7], -3);
}

} // namespace
