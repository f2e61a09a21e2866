/*
 * Checks how sampled-data frames are read, converted, shifted and written, from the block routines
 * up to the player's read_any_file. A typical test builds a header in memory, packs the file's
 * bytes by hand, reads them through the header into a block or plain array, and compares the
 * result with values worked out independently. In most tests the stream holds bare records with no
 * header in front, so the header object alone decides how the bytes are taken. The stream position
 * is shared state: consecutive reads continue where the last one stopped, and tests rewind before
 * reading the same bytes again. Death tests run their statement in a child process, so the
 * parent's headers and streams stay usable.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/sphere_file.h"
#include "feasd_fixtures.h"
#include "g711_reference.h"
#include "header_fixtures.h"
#include "zuna/convert.h"
#include "zuna/fea.h"
#include "zuna/feasd.h"
#include "zuna/genhd.h"
#include "zuna/header.h"
#include "zuna/header_io.h"
#include "zuna/types.h"

using namespace sdfx;

namespace {

// Gives a header the "encoding" item that makes the record reader treat samples as coded bytes.
// The value sits in malloc storage that is not released here, so the pointer handed over stays
// valid after this helper returns.
void set_encoding(header *hd, int16_t code)
{
    auto *v = static_cast<int16_t *>(std::malloc(sizeof(int16_t)));
    *v = code;
    add_genhd_s("encoding", v, 1, hd);
}

// ---- FEA_SD headers and blocks ----

TEST(FeasdHeader, InitAddsItemsFieldAndSubtype)
{
    Header h(new_header(FT_FEA));
    // The argument after the start times is the highest index, not a count: passing 1 with these
    // two values gives an item of size 2, as the genhd_type check shows.
    double st[2] = {1.5, 2.5};
    ASSERT_EQ(init_feasd_hd(h.get(), FLOAT, 2, st, 1, 16000.0), 0);
    EXPECT_EQ(h->hd.fea->fea_type, FEA_SD);
    EXPECT_EQ(get_fea_type("samples", h.get()), FLOAT);
    EXPECT_EQ(get_fea_siz("samples", h.get(), nullptr, nullptr), 2);
    EXPECT_EQ(get_genhd_val("record_freq", h.get(), 0), 16000.0);
    int size = 0;
    EXPECT_EQ(genhd_type("start_time", &size, h.get()), DOUBLE);
    EXPECT_EQ(size, 2);
    EXPECT_EQ(get_genhd_val_array("start_time", 1, h.get(), 0), 2.5);

    // A second call keeps the subtype as it was but adds the items.
    Header g(new_header(FT_FEA));
    // With "samples" already defined, init_feasd_hd cannot add its own field. It reports this by
    // returning 1 and leaves fea_type at 0, yet start_time and record_freq are still set. The
    // capture only keeps the expected message out of the test output.
    ASSERT_EQ(add_fea_fld("samples", 1, 1, nullptr, SHORT, nullptr, g.get()), 0);
    double one = 3.0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(init_feasd_hd(g.get(), SHORT, 1, &one, 0, 8000.0), 1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(g->hd.fea->fea_type, 0);
    EXPECT_EQ(get_genhd_val("start_time", g.get(), 0), 3.0);
    EXPECT_EQ(get_genhd_val("record_freq", g.get(), 0), 8000.0);
}

TEST(FeasdBlock, RowPointersAndCallerStorage)
{
    // The block takes its channel count from the header (3) but its data type from the caller
    // (LONG), so 4 records give 12 zeroed int32 values. Row r starts at element 3 * r: row 2
    // points at d + 6.
    Header h = feasd_header(SHORT, 3);
    feasd *b = allo_feasd_recs(h.get(), LONG, 4, nullptr, 1);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->data_type, LONG);
    EXPECT_EQ(b->num_records, 4);
    EXPECT_EQ(b->num_channels, 3);
    auto *d = static_cast<int32_t *>(b->data);
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(d[i], 0);
    ASSERT_NE(b->ptrs, nullptr);
    for (int r = 0; r < 4; ++r)
        EXPECT_EQ(b->ptrs[r], d + 3 * r);
    // Row pointers, data and the record are three separate allocations. The record goes last
    // because the other two pointers are read out of it.
    std::free(b->ptrs);
    std::free(b->data);
    std::free(b);

    // With storage supplied by the caller, 2 records of 3 channels need 6 doubles. The block
    // merely points at them, so only the record itself is freed and the vector keeps its data.
    std::vector<double> mine(6);
    feasd *c = allo_feasd_recs(h.get(), DOUBLE, 2, mine.data(), 0);
    EXPECT_EQ(c->data, mine.data());
    EXPECT_EQ(c->ptrs, nullptr);
    std::free(c);
}

TEST(FeasdBlockDeath, Preconditions)
{
    Header h = feasd_header(SHORT, 1);
    EXPECT_DEATH(allo_feasd_recs(h.get(), CHAR, 1, nullptr, 0),
                 "allo_feasd_recs: data type unknown or not numeric.");
    // Each step removes one obstacle to reach the next check: first the subtype is missing, then
    // it is set by hand while the "samples" field is still absent.
    Header fea(new_header(FT_FEA));
    EXPECT_DEATH(allo_feasd_recs(fea.get(), SHORT, 1, nullptr, 0),
                 "allo_feasd_recs: file not FEA or not FEA_SD");
    fea->hd.fea->fea_type = FEA_SD;
    EXPECT_DEATH(allo_feasd_recs(fea.get(), SHORT, 1, nullptr, 0),
                 "allo_feasd_recs: no \"samples\" field defined in header.");
}

// ---- reading frames: stored type x block type ----

struct ConvRow {
    int stored, block;
    std::vector<double> in;     // two channels
    std::vector<double> out;    // what the block holds
};

TEST(FeasdRead, StoredTypeByBlockType)
{
    // Conversions to integers round halves away from zero (1.5 to 2, -2.5 to -3, -0.5 to -1) and
    // saturate at the ends of the target type (40000 to 32767, 300 to 127 in a BYTE). The value
    // 0.49999999 must give 0: as a float it would become 0.5 and round to 1, so DOUBLE data may
    // not pass through FLOAT on its way to SHORT.
    const std::vector<ConvRow> rows = {
        {SHORT, SHORT, {1, -2, 32767, -32768}, {1, -2, 32767, -32768}},
        {SHORT, FLOAT, {1, -2, 32767, -32768}, {1, -2, 32767, -32768}},
        {SHORT, BYTE, {300, -300, 127, -1}, {127, -128, 127, -1}},
        {FLOAT, SHORT, {1.5, -2.5, 2.4, -0.5}, {2, -3, 2, -1}},
        {FLOAT, SHORT, {40000, -40000, 32767.4f, -32768.6f}, {32767, -32768, 32767, -32768}},
        {FLOAT, DOUBLE, {0.25, -1e30, 3, 4}, {0.25, static_cast<double>(-1e30f), 3, 4}},
        {DOUBLE, SHORT, {0.49999999, -0.49999999, 1e300, -2.5000001}, {0, 0, 32767, -3}},
        {LONG, SHORT, {70000, -70000, -5, 65535}, {32767, -32768, -5, 32767}},
        {LONG, DOUBLE, {2147483647, -2147483647 - 1.0, 0, 1}, {2147483647, -2147483648.0, 0, 1}},
        {BYTE, SHORT, {-128, 127, 0, -1}, {-128, 127, 0, -1}},
        {BYTE, FLOAT, {-128, 127, 0, -1}, {-128, 127, 0, -1}},
        {DOUBLE, FLOAT, {1.0 / 3, -7, 0, 1e-3}, {static_cast<float>(1.0 / 3), -7, 0, 1e-3f}},
    };
    for (const ConvRow &r : rows) {
        SCOPED_TRACE(testing::Message() << type_codes[r.stored] << " -> " << type_codes[r.block]
                                        << " first " << r.in[0]);
        Header h = feasd_header(r.stored, 2);
        File f = file_with(packed(r.stored, r.in));
        // Frames 1..4 of a 6-frame block: 2 frames in the file, so 2 zero
        // filled; frames 0 and 5 are not touched.
        Block b(h.get(), r.block, 6);
        // Marks frames 0 and 5 with 9. With two channels, these are values 0, 1 and 10, 11 of the
        // 12 in the block, and type_convert stores the 9 in whatever type the block has.
        for (int i : {0, 1, 10, 11})
            type_convert(1, std::vector<double>{9}.data(), DOUBLE,
                         static_cast<char *>(b.get()->data) + i * typesiz(r.block), r.block, nullptr);
        EXPECT_EQ(get_feasd_recs(b.get(), 1, 4, h.get(), f.get()), 2);
        EXPECT_EQ(b.at(0), 9);
        EXPECT_EQ(b.at(1), 9);
        // Frame 1 begins at value 2, so the two frames read occupy values 2 to 5 and the zero fill
        // covers 6 to 9.
        for (size_t i = 0; i < 4; ++i)
            EXPECT_EQ(b.at(2 + i), r.out[i]) << "value " << i;
        for (size_t i = 6; i < 10; ++i)
            EXPECT_EQ(b.at(i), 0) << "value " << i;
        EXPECT_EQ(b.at(10), 9);
        // The next read continues at the end of the data.
        EXPECT_EQ(get_feasd_recs(b.get(), 0, 1, h.get(), f.get()), 0);
        // A read that finds no data still clears the frames it was asked for: the 9 in frame 0 is
        // replaced by 0 although the count returned is 0.
        EXPECT_EQ(b.at(0), 0);
    }
}

TEST(FeasdRead, LittleEndianMachineFile)
{
    // The fixture makes big-endian headers, so both the byte-order flag and the machine code are
    // overridden. Bytes 34 12 must then read as 0x1234, and ff ff as -1, which also shows the sign
    // being extended into the LONG block.
    Header h = feasd_header(SHORT, 1);
    h->common.obx = 0;
    h->common.machine_code = 7;   // a little-endian machine
    File f = file_with({0x34, 0x12, 0xff, 0xff});
    Block b(h.get(), LONG, 2);
    EXPECT_EQ(get_feasd_recs(b.get(), 0, 2, h.get(), f.get()), 2);
    EXPECT_EQ(b.at(0), 0x1234);
    EXPECT_EQ(b.at(1), -1);
}

TEST(FeasdRead, PartialLastFrameIsWarnedAndDropped)
{
    Header h = feasd_header(FLOAT, 2);
    // Three floats are 12 bytes and a frame is 8, so one whole frame is followed by half of
    // another. The stray 3 must not appear in the block: its place, value 2, is zero like the rest
    // of the missing frame.
    File f = file_with(packed(FLOAT, {1, 2, 3}));
    Block b(h.get(), FLOAT, 2);
    testing::internal::CaptureStderr();
    EXPECT_EQ(get_feasd_recs(b.get(), 0, 2, h.get(), f.get()), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "get_feasd_recs: Warning--partial record read.\n");
    EXPECT_EQ(b.at(1), 2);
    EXPECT_EQ(b.at(2), 0);
    EXPECT_EQ(b.at(3), 0);
}

TEST(FeasdRead, SeveralFieldsTakeSamplesFromEachRecord)
{
    // A record here is 8 bytes: one float, then two shorts. Although "samples" was added to the
    // header before "gain", the float comes first in the file, so the reader has to locate the
    // samples by type and offset and skip the gain.
    Header h = feasd_header(SHORT, 2);
    ASSERT_EQ(add_fea_fld("gain", 1, 0, nullptr, FLOAT, nullptr, h.get()), 0);
    // Records: the FLOAT group first, then the SHORT group.
    Bytes bytes;
    for (int r = 0; r < 3; ++r) {
        pack(bytes, FLOAT, 100.0 + r);
        pack(bytes, SHORT, 10 * r);
        pack(bytes, SHORT, -10 * r - 1);
    }
    File f = file_with(bytes);
    Block b(h.get(), DOUBLE, 4);
    EXPECT_EQ(get_feasd_recs(b.get(), 0, 4, h.get(), f.get()), 3);
    // The gains 100 to 102 must not show up in the block. The last two zeros are the fourth frame,
    // asked for but not in the file.
    const double want[8] = {0, -1, 10, -11, 20, -21, 0, 0};
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(b.at(i), want[i]) << i;
}

TEST(FeasdReadDeath, Preconditions)
{
    Header h = feasd_header(SHORT, 2);
    File f = file_with({});
    // Four frames are available. Starting at 2 and asking for 3 would need frame index 4, one past
    // the end.
    Block b(h.get(), SHORT, 4);
    EXPECT_DEATH(get_feasd_recs(b.get(), 2, 3, h.get(), f.get()),
                 "get_feasd_recs: requested samples overrun end of data array.");
    EXPECT_DEATH(get_feasd_recs(b.get(), -1, 1, h.get(), f.get()),
                 "get_feasd_recs: negative starting record.");
    h->common.tag = 1;
    EXPECT_DEATH(get_feasd_recs(b.get(), 0, 1, h.get(), f.get()),
                 "get_feasd_recs: tagged FEA_SD files not supported.");
    // The tag is cleared again so that the following call fails on the channel count, 3 in the
    // other header against 2 in the block, and not on tagging.
    h->common.tag = 0;
    Header other = feasd_header(SHORT, 3);
    EXPECT_DEATH(get_feasd_recs(b.get(), 0, 1, other.get(), f.get()),
                 "get_feasd_recs: data array num_channels inconsistent with header.");
}

// ---- byte-coded samples ----

// What each encoding gives, from the G.711 rules.
int expected_decoding(int encoding, int b)
{
    using namespace g711;
    // The reference decoders work on a 16-bit scale, so mu-law results are divided by 4 and A-law
    // results by 8. For example, mu-law byte 0x80 decodes to 32124 and is expected as 8031.
    // Encodings 2 and 4 reverse the bit order of the byte first; 5 and 6 differ only in the XOR
    // with 0xD5.
    switch (encoding) {
    case 1: return g711_mu_decode(b) / 4;
    case 2: return g711_mu_decode(reverse8(b)) / 4;
    case 3: return mu2_reference(b);
    case 4: return mu2_reference(reverse8(b));
    case 5: return g711_a_decode(b ^ 0xD5) / 8;
    case 6: return g711_a_decode(b) / 8;
    default: return 0;
    }
}

TEST(FeasdEncoding, SixEncodingsFollowG711)
{
    // Holds each possible byte once, in order, so the value at index i is the decoding of byte i.
    Bytes all(256);
    for (int i = 0; i < 256; ++i)
        all[i] = static_cast<uint8_t>(i);
    for (int enc = 1; enc <= 6; ++enc) {
        for (int block_type : {SHORT, FLOAT}) {
            SCOPED_TRACE(testing::Message() << "encoding " << enc << " block " << block_type);
            // The reader presents the coded field as SHORT; 2 channels.
            Header h = feasd_header(SHORT, 2);
            set_encoding(h.get(), static_cast<int16_t>(enc));
            File f = file_with(all);
            Block b(h.get(), block_type, 130);
            // The encoding item makes each sample one byte wide even though the field is declared
            // SHORT: 256 bytes in two channels are 128 frames, not 64.
            EXPECT_EQ(get_feasd_recs(b.get(), 0, 130, h.get(), f.get()), 128);
            for (int i = 0; i < 256; ++i)
                ASSERT_EQ(b.at(i), expected_decoding(enc, i)) << "byte " << i;
            // The two missing frames must hold a plain 0. Filling the gap with zero bytes before
            // decoding would go wrong, since mu-law byte 0 stands for -8031.
            for (int i = 256; i < 260; ++i)
                EXPECT_EQ(b.at(i), 0);
        }
    }
}

TEST(FeasdEncoding, ByteBlockAndUnknownCodeKeepTheBytes)
{
    // A BYTE block is too narrow for decoded mu-law, whose values reach 8031. The reader warns,
    // and the stored bytes arrive unchanged as signed values, 0x80 as -128.
    Header h = feasd_header(SHORT, 1);
    set_encoding(h.get(), 1);
    File f = file_with({0x80, 0xff, 0x01});
    Block b(h.get(), BYTE, 3);
    testing::internal::CaptureStderr();
    EXPECT_EQ(get_feasd_recs(b.get(), 0, 3, h.get(), f.get()), 3);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Warning (get_feasd_recs): cannot decode mu-law data into BYTE format\n"
              "                          the data will not be converted.\n");
    EXPECT_EQ(b.at(0), -128);
    EXPECT_EQ(b.at(1), -1);
    EXPECT_EQ(b.at(2), 1);

    // An unrecognised code leaves the values undecoded but the samples are still one byte each: 3
    // bytes give 3 frames, sign-extended into the SHORT block.
    Header u = feasd_header(SHORT, 1);
    set_encoding(u.get(), 7);
    File g = file_with({0x80, 0xff, 0x01});
    Block s(u.get(), SHORT, 4);
    testing::internal::CaptureStderr();
    EXPECT_EQ(get_feasd_recs(s.get(), 0, 4, u.get(), g.get()), 3);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Warning (get_feasd_recs): unknown value for header item encoding ignored\n");
    EXPECT_EQ(s.at(0), -128);
    EXPECT_EQ(s.at(1), -1);
    EXPECT_EQ(s.at(2), 1);
    EXPECT_EQ(s.at(3), 0);
}

// ---- SPHERE-backed files ----

TEST(FeasdSphere, FramesComeFromTheSphereLibrary)
{
    SphereFile sp({1, -1, 2, -2, 3, -3, 4, -4, 5, -5, 6, -6}, 2);
    // The header says FLOAT and carries "encoding": the library still
    // delivers 16-bit samples, two per frame.
    Header h = feasd_header(FLOAT, 2);
    set_encoding(h.get(), 1);
    sp.attach(h.get());
    // The ordinary stream is empty, so any sample that arrives must have come from the SPHERE
    // side.
    File f = file_with({});
    Block b(h.get(), DOUBLE, 10);
    EXPECT_EQ(get_feasd_recs(b.get(), 0, 10, h.get(), f.get()), 6);
    EXPECT_EQ(sp.position(), 6);
    // Recomputes the source list: even indexes are the first channel and positive, odd ones the
    // second and negative. Index 5 gives -(5 / 2 + 1), which is -3.
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(b.at(i), (i % 2 ? -1 : 1) * (i / 2 + 1)) << i;
    for (int i = 12; i < 20; ++i)
        EXPECT_EQ(b.at(i), 0);
}

TEST(FeasdSphere, AFailedReadDeliversNothing)
{
    // Data is present but reading it is made to fail. The count must then be 0, the same answer as
    // at the end of the data.
    SphereFile sp({1, 2, 3, 4}, 1);
    sp.fail_reads();
    Header h = feasd_header(SHORT, 1);
    sp.attach(h.get());
    File f = file_with({});
    Block b(h.get(), SHORT, 3);
    EXPECT_EQ(get_feasd_recs(b.get(), 0, 3, h.get(), f.get()), 0);
}

// ---- analysis frames ----

// Frames of a 2-channel file: frame i is (i + 1, -(i + 1)).
Bytes ramp(int frames)
{
    std::vector<double> v;
    for (int i = 0; i < frames; ++i) {
        // Counting from 1 keeps real samples distinct from the 0 used as fill, so a missing frame
        // cannot pass for data.
        v.push_back(i + 1);
        v.push_back(-(i + 1));
    }
    return packed(SHORT, v);
}

TEST(FeasdOverlap, MatchesTheWindowOracle)
{
    // The steps cover the distinct cases for a window of 8 frames: 0 does not move, 3 keeps 5 old
    // frames and reads 3, 8 replaces the whole window, and 11 also skips 3 frames of the file
    // between windows.
    constexpr int N = 50, L = 8, start = 2;
    for (int step : {0, 3, 8, 11}) {
        SCOPED_TRACE(testing::Message() << "step " << step);
        Header h = feasd_header(SHORT, 2);
        File f = file_with(ramp(N));
        // The window occupies frames 2 to 9 of 11. Guard values of 99 go into both channels of
        // frame 0 and the first channel of frame 10, to catch a shift or a read that strays
        // outside the window.
        Block b(h.get(), SHORT, start + L + 1);
        auto *d = static_cast<int16_t *>(b.get()->data);
        d[0] = d[1] = d[2 * (start + L)] = 99;
        // The window has to be filled once beforehand, because the overlapping reader reuses the
        // frames already in the block when the step is smaller than the window.
        ASSERT_EQ(get_feasd_recs(b.get(), start, L, h.get(), f.get()), L);
        int64_t w = 0;                       // file frame at the window's start
        for (int call = 0; call < 12; ++call) {
            // End of the window before the move, capped at the file length. The new frames of an
            // overlapping step come from here on, so N minus this is how many are left to read.
            const int64_t end_before = std::min<int64_t>(w + L, N);
            const int32_t got = get_feasd_orecs(b.get(), start, L, step, h.get(), f.get());
            // The model moves after the call, and the expected count depends on the step. Without
            // overlap it is what the file still has at the new position: with step 11 the fourth
            // call puts w at 44, leaving 6 of 50 frames. With overlap, the L - step kept frames
            // count in full and only the new ones can fall short.
            w += step;
            int32_t want;
            if (step == 0)
                want = L;
            else if (step >= L)
                want = static_cast<int32_t>(std::clamp<int64_t>(N - w, 0, L));
            else
                want = (L - step) + static_cast<int32_t>(std::clamp<int64_t>(N - end_before, 0, step));
            EXPECT_EQ(got, want) << "call " << call;
            for (int j = 0; j < L; ++j) {
                // Frame fr of the file holds fr + 1 and its negative; past the last frame both
                // channels must be zero. The whole window is checked after each call, so kept
                // frames are verified as well as new ones.
                const int64_t fr = w + j;
                const int v = fr < N ? static_cast<int>(fr + 1) : 0;
                ASSERT_EQ(d[2 * (start + j)], v) << "call " << call << " frame " << j;
                ASSERT_EQ(d[2 * (start + j) + 1], -v);
            }
            EXPECT_EQ(d[0], 99);
            EXPECT_EQ(d[2 * (start + L)], 99);
        }
    }
}

// ---- writing frames ----

TEST(FeasdWrite, ConvertsToTheFileType)
{
    // Writing rounds and saturates as reading does: 1.6 becomes 2 (00 02), -2.5 becomes -3 (ff fd)
    // and 40000 is held at 32767 (7f ff). The expected bytes are big-endian because the header
    // says so.
    Header h = feasd_header(SHORT, 2);
    float v[4] = {1.6f, -2.5f, 40000.0f, 0.0f};
    feasd b{FLOAT, 2, 2, v, nullptr};
    File f(std::tmpfile());
    EXPECT_EQ(put_feasd_recs(&b, 0, 2, h.get(), f.get()), 0);
    EXPECT_EQ(contents(f.get()), (Bytes{0x00, 0x02, 0xff, 0xfd, 0x7f, 0xff, 0x00, 0x00}));

    // A round trip through a FLOAT file, from the second frame on.
    Header g = feasd_header(FLOAT, 2);
    // The first frame, 7 and 7, is there to be skipped: starting at record 1 must leave it out of
    // the file, so the values read back are compared with s from index 2.
    int16_t s[6] = {7, 7, -3, 32767, -32768, 5};
    feasd sb{SHORT, 3, 2, s, nullptr};
    File out(std::tmpfile());
    EXPECT_EQ(put_feasd_recs(&sb, 1, 2, g.get(), out.get()), 0);
    EXPECT_EQ(contents(out.get()), packed(FLOAT, {-3, 32767, -32768, 5}));
    // A stream that was just written must be repositioned before it is read; the rewind does that
    // and also returns to the first record.
    std::rewind(out.get());
    Block back(g.get(), SHORT, 2);
    EXPECT_EQ(get_feasd_recs(back.get(), 0, 2, g.get(), out.get()), 2);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(back.at(i), s[2 + i]);
}

TEST(FeasdWrite, ShortWriteReturnsOne)
{
    FILE *full = std::fopen("/dev/full", "w");
    if (!full)
        GTEST_SKIP() << "no /dev/full";
    File f(full);
    // Writes to /dev/full fail for lack of space, but with buffering the failure would only appear
    // at a later flush, after the writer had returned 0. This has to be set before anything else
    // is done with the stream.
    setvbuf(full, nullptr, _IONBF, 0);
    Header h = feasd_header(SHORT, 1);
    int16_t s[3] = {1, 2, 3};
    feasd b{SHORT, 3, 1, s, nullptr};
    EXPECT_EQ(put_feasd_recs(&b, 0, 3, h.get(), full), 1);
}

TEST(FeasdWriteDeath, ExtraneousFields)
{
    Header h = feasd_header(SHORT, 1);
    add_fea_fld("x", 1, 0, nullptr, FLOAT, nullptr, h.get());
    int16_t s[1] = {0};
    feasd b{SHORT, 1, 1, s, nullptr};
    File f(std::tmpfile());
    EXPECT_DEATH(put_feasd_recs(&b, 0, 1, h.get(), f.get()),
                 "put_feasd_recs: extraneous fields defined in header.");
    // The header still has its extra field, yet the message is about the range: record 1 of a
    // one-record block. That shows the range being checked before the fields.
    EXPECT_DEATH(put_feasd_recs(&b, 1, 1, h.get(), f.get()),
                 "put_feasd_recs: records to be written overrun end of data array.");
}

TEST(FeasdFile, HeaderWriterReaderAndRecordsRoundTrip)
{
    Header h = feasd_header(FLOAT, 2, 0.5, 16000.0);
    File f(std::tmpfile());
    // The header goes out first and the records follow directly. On the way back read_header
    // leaves the stream at the first record, so no seek is needed between it and the record
    // reader.
    write_header(h.get(), f.get());
    float v[6] = {0.5f, -1.5f, 100.25f, -32769.0f, 3, 4};
    feasd b{FLOAT, 3, 2, v, nullptr};
    ASSERT_EQ(put_feasd_recs(&b, 0, 3, h.get(), f.get()), 0);
    std::rewind(f.get());
    Header r(read_header(f.get()));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(get_sd_type(r.get()), FLOAT);
    EXPECT_EQ(get_genhd_val("record_freq", r.get(), 0), 16000.0);
    Block back(r.get(), SHORT, 4);
    EXPECT_EQ(get_feasd_recs(back.get(), 0, 4, r.get(), f.get()), 3);
    // The FLOAT samples are read into a SHORT block: 0.5 rounds to 1, -1.5 to -2, and -32769 is
    // held at -32768. The fourth frame is not in the file and reads as zero.
    const double want[8] = {1, -2, 100, -32768, 3, 4, 0, 0};
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(back.at(i), want[i]) << i;
}

// ---- sample types of FT_SD and FEA_SD headers ----

TEST(SdType, SetGetAndRecordSize)
{
    struct Row {
        int set, get, size;
    };
    for (const Row &r : {Row{DOUBLE, DOUBLE, 8}, Row{FLOAT, FLOAT, 4}, Row{LONG, LONG, 4},
                         Row{SHORT, SHORT, 2}, Row{CHAR, CHAR, 1}, Row{BYTE, CHAR, 1}}) {
        // Starting from DOUBLE makes sure an earlier type is cleared: the per-type counts must add
        // up to 1 after the change, not 2. BYTE is stored as CHAR, so it reads back as CHAR.
        Header h = sd_header_of(DOUBLE);
        set_sd_type(h.get(), r.set);
        EXPECT_EQ(get_sd_type(h.get()), r.get) << r.set;
        EXPECT_EQ(get_sd_recsize(h.get()), r.size) << r.set;
        EXPECT_EQ(h->common.ndouble + h->common.nfloat + h->common.nlong + h->common.nshort +
                      h->common.nchar,
                  1);
    }
    // An FT_SD header without a type gives 0, while an FEA_SD header lacking its "samples" field
    // gives UNDEF. Callers that test for a missing type have to allow for both.
    EXPECT_EQ(get_sd_type(sd_header_of(0).get()), 0);
    EXPECT_EQ(get_sd_type(feasd_header(LONG, 3).get()), LONG);
    Header bare(new_header(FT_FEA));
    bare->hd.fea->fea_type = FEA_SD;
    EXPECT_EQ(get_sd_type(bare.get()), UNDEF);
}

TEST(SdTypeDeath, UnknownTypesAndWrongFiles)
{
    Header h = sd_header_of(SHORT);
    // Unknown types must end the program with exit status 1, which EXPECT_EXIT checks. For the
    // wrong kind of file only a failing end and its message are required.
    EXPECT_EXIT(set_sd_type(h.get(), 99), testing::ExitedWithCode(1),
                "set_sd_type: called with unknown type 99, type\n");
    EXPECT_EXIT(get_sd_recsize(sd_header_of(0).get()), testing::ExitedWithCode(1),
                "get_sd_recsize: called with unknown type");
    Header spec(new_header(FT_SPEC));
    EXPECT_DEATH(get_sd_type(spec.get()), "get_sd_type: file not SD or FEA_SD");
    EXPECT_DEATH(set_sd_type(spec.get(), SHORT), "set_sd_type: file not SD");
    EXPECT_DEATH(get_sd_recsize(feasd_header(SHORT, 1).get()), "get_sd_recsize: file not SD");
}

// ---- single-channel readers, writers and frame readers ----

TEST(SdSingle, ReadersConvertAndZeroFill)
{
    // FT_SD and one-channel FEA_SD headers over the same bytes.
    for (bool fea : {false, true}) {
        SCOPED_TRACE(fea ? "FEA_SD" : "FT_SD");
        const Bytes bytes = packed(FLOAT, {1.5, -2.5, 7.25});
        Header h = fea ? feasd_header(FLOAT, 1) : sd_header_of(FLOAT);
        File f = file_with(bytes);
        // Four samples are requested from a file of three, so s[3] must become 0. The fifth
        // element lies outside the request and must keep its 9.
        int16_t s[5] = {9, 9, 9, 9, 9};
        EXPECT_EQ(get_sd_recs(s, 4, h.get(), f.get()), 3);
        EXPECT_EQ(s[0], 2);
        EXPECT_EQ(s[1], -3);
        EXPECT_EQ(s[2], 7);
        EXPECT_EQ(s[3], 0);
        EXPECT_EQ(s[4], 9);
        // The previous reader ran into the end of the file. Rewinding clears that condition as
        // well as the position, so the next reader sees the same three values.
        std::rewind(f.get());
        float fl[4];
        EXPECT_EQ(get_sd_recf(fl, 4, h.get(), f.get()), 3);
        EXPECT_EQ(fl[2], 7.25f);
        EXPECT_EQ(fl[3], 0.0f);
        std::rewind(f.get());
        double d[2];
        EXPECT_EQ(get_sd_recd(d, 2, h.get(), f.get()), 2);
        EXPECT_EQ(d[1], -2.5);
    }
}

TEST(SdSingle, ConvertingReadersTakeACutValueAsTheDirectReaderLeavesIt)
{
    // Two shorts and the first byte of a third, read as shorts and converted.
    Header h = sd_header_of(SHORT);
    float fl[4];
    double d[4];
    {
        // Reads four good values first. Should the converting reader keep a work buffer between
        // calls, the 13 and 14 left in it would show up at indexes 2 and 3 of the later short
        // read.
        File other = file_with(packed(SHORT, {11, 12, 13, 14}));
        ASSERT_EQ(get_sd_recf(fl, 4, h.get(), other.get()), 4);   // work buffer not empty
    }
    Bytes bytes = packed(SHORT, {300, -7});
    bytes.push_back(0x05);
    File f = file_with(bytes);
    int16_t s[4];
    EXPECT_EQ(get_sd_recs(s, 4, h.get(), f.get()), 2);
    std::rewind(f.get());
    EXPECT_EQ(get_sd_recf(fl, 4, h.get(), f.get()), 2);
    std::rewind(f.get());
    EXPECT_EQ(get_sd_recd(d, 4, h.get(), f.get()), 2);
    // Indexes 2 and 3 are past the two whole samples. They are compared with the direct reader's
    // result, not with fixed values: the rule tested is that all three readers agree on the cut
    // sample and the fill.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(fl[i], s[i]) << i;
        EXPECT_EQ(d[i], s[i]) << i;
    }
}

TEST(SdSingle, WritersRoundTripEveryStoredType)
{
    // The values are whole and small enough to be exact in each stored type, so the float, short
    // and double writers must produce identical bytes. The file then holds the same seven values
    // three times over.
    const std::vector<double> values = {0, 1, -1, 100, -100, 127, -128};
    for (int t : {DOUBLE, FLOAT, LONG, SHORT}) {
        SCOPED_TRACE(type_codes[t]);
        Header h = sd_header_of(t);
        File f(std::tmpfile());
        std::vector<float> fv(values.begin(), values.end());
        std::vector<int16_t> sv(values.begin(), values.end());
        std::vector<double> dv = values;
        put_sd_recf(fv.data(), 7, h.get(), f.get());
        put_sd_recs(sv.data(), 7, h.get(), f.get());
        put_sd_recd(dv.data(), 7, h.get(), f.get());
        Bytes want;
        for (int k = 0; k < 3; ++k)
            for (double v : values)
                pack(want, t, v);
        EXPECT_EQ(contents(f.get()), want);
    }
}

TEST(SdSingle, ShortWriterWorksInPieces)
{
    // 1000 samples in pieces of 256 longs; the piece boundaries must not show.
    Header h = sd_header_of(LONG);
    // The values run from -16000 to 20963 in steps of 37 and none repeats, so a piece lost,
    // doubled or out of order would be noticed. With 256 per piece the last one is partial: 1000
    // is 3 * 256 + 232.
    std::vector<int16_t> s(1000);
    for (int i = 0; i < 1000; ++i)
        s[i] = static_cast<int16_t>(i * 37 - 16000);
    File f(std::tmpfile());
    put_sd_recs(s.data(), 1000, h.get(), f.get());
    std::rewind(f.get());
    std::vector<int16_t> back(1000);
    EXPECT_EQ(get_sd_recs(back.data(), 1000, h.get(), f.get()), 1000);
    EXPECT_EQ(back, s);
}

TEST(SdSingle, FeasdWritersGoThroughTheBlock)
{
    // With a one-channel FEA_SD header, the single-channel writer must give the same rounding as
    // put_feasd_recs: 1.6 to 2 and -2.5 to -3.
    Header h = feasd_header(SHORT, 1);
    float v[2] = {1.6f, -2.5f};
    File f(std::tmpfile());
    put_sd_recf(v, 2, h.get(), f.get());
    EXPECT_EQ(contents(f.get()), (Bytes{0x00, 0x02, 0xff, 0xfd}));
}

TEST(SdSingle, FrameReaderShiftsAndReadsOnlyTheNewSamples)
{
    std::vector<double> ramp_values;
    for (int i = 0; i < 30; ++i)
        ramp_values.push_back(i);
    Header h = sd_header_of(SHORT);
    File f = file_with(packed(SHORT, ramp_values));
    int16_t buf[12];
    for (int16_t &x : buf)
        x = -7;
    // The frame starts one element into the buffer, leaving a guard value of -7 on either side of
    // its 10 samples.
    int16_t *frame = buf + 1;
    // The flag 1 asks for a fresh frame: samples 0 to 9 are read and the step of 4 is not applied.
    // The next call, with flag 0, keeps samples 4 to 9 and reads 10 to 13. A step of 0 later
    // leaves the frame as it is.
    EXPECT_EQ(get_sd_orecs(frame, 10, 4, 1, h.get(), f.get()), 10);
    EXPECT_EQ(get_sd_orecs(frame, 10, 4, 0, h.get(), f.get()), 10);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(frame[i], i + 4);
    EXPECT_EQ(buf[0], -7);
    EXPECT_EQ(buf[11], -7);
    EXPECT_EQ(get_sd_orecs(frame, 10, 0, 0, h.get(), f.get()), 10);
    EXPECT_EQ(frame[0], 4);
    // Moving by more than a frame skips the samples in between.
    EXPECT_EQ(get_sd_orecs(frame, 10, 13, 0, h.get(), f.get()), 10);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(frame[i], i + 17);
    // The frame held 17 to 26. A step of 6 keeps 23 to 26 and wants six more, but the file ends at
    // 29, so only three arrive: 4 + 3 gives the 7 returned, and the last three places are zero.
    EXPECT_EQ(get_sd_orecs(frame, 10, 6, 0, h.get(), f.get()), 7);
    EXPECT_EQ(frame[3], 26);
    EXPECT_EQ(frame[6], 29);
    EXPECT_EQ(frame[7], 0);
    EXPECT_EQ(buf[11], -7);
}

TEST(SdSingleDeath, TypeMessagesAndWriteErrors)
{
    Header none = sd_header_of(0);
    File f = file_with({0, 1});
    int16_t s[1] = {0};
    float fl[1] = {0};
    EXPECT_EXIT(put_sd_recs(s, 1, none.get(), f.get()), testing::ExitedWithCode(1),
                "put_sd_recs: type not set yet.\n");
    EXPECT_EXIT(get_sd_recf(fl, 1, none.get(), f.get()), testing::ExitedWithCode(1),
                "get_sd_recf: unknown type code '0'\n");
    // This header has no type either, so the message shows the sample count being checked before
    // the type.
    EXPECT_DEATH(put_sd_recs(s, 0, none.get(), f.get()), "put_sd_recs: nsmpls <= 0");
    Header two = feasd_header(SHORT, 2);
    EXPECT_DEATH(get_sd_recs(s, 1, two.get(), f.get()),
                 "get_sd_recs: file not SD or single_channel FEA_SD");
    EXPECT_DEATH(get_sd_orecd(nullptr, 1, 1, 0, none.get(), f.get()), "get_sd_orecd: dbuf is NULL");

    // The stream is opened inside the tested statement so that it belongs to the child process.
    // Being unbuffered, it makes the single sample fail during the write itself.
    Header h = sd_header_of(SHORT);
    EXPECT_EXIT(
        {
            FILE *full = std::fopen("/dev/full", "w");
            setvbuf(full, nullptr, _IONBF, 0);
            put_sd_recf(fl, 1, h.get(), full);
        },
        testing::ExitedWithCode(1), "put_sd_recf: write error");
}

// ---- the player's sample reader ----

// Sets the reader options for one test and puts them back.
struct Options {
    // The options are globals read by read_any_file, so a test must hold one of these objects
    // while it calls the reader.
    Options(int c, int g, float gn, int b, int l, int r)
    {
        clip = c, gflag = g, gain = gn, bflag = b, left = l, right = r;
    }
    // Restores fixed defaults, not the values found on entry, so these objects should not be
    // nested. Being a destructor, it also runs when a test leaves early.
    ~Options() { clip = gflag = bflag = left = right = 0, gain = 1.0f; }
};

TEST(ReadAnyFile, OptionRows)
{
    struct Row {
        int clip, gflag;
        float gain;
        int bflag, left, right;
        std::vector<int16_t> in, out;
    };
    // Results are cut to their low 16 bits after a gain or shift: 20000 * 2 is 40000, stored as
    // -25536. A gain of 1e9 on 1000 saturates at 0x7fffffff, whose low half is -1; on 1 it gives
    // 0x3b9aca00, whose low half is -13824. Right shifts keep the sign and round down, so -5 >> 2
    // is -2. A shift count of 33 acts as 1.
    const std::vector<Row> rows = {
        {0, 0, 1.0f, 0, 0, 0, {-32768, 32767, 5, -5}, {-32768, 32767, 5, -5}},
        {1, 0, 1.0f, 0, 0, 0, {-32768, 32767, -32767, 0}, {-32767, 32767, -32767, 0}},
        {0, 1, 0.5f, 0, 0, 0, {3, -3, 1, -1}, {2, -2, 1, -1}},
        {0, 1, 2.0f, 0, 0, 0, {20000, -20000, 100, 0}, {-25536, 25536, 200, 0}},
        // The gain product does not fit 32 bits: saturated, then 16 bits kept.
        {0, 1, 1e9f, 0, 0, 0, {1000, -1000, 0, 1}, {-1, 0, 0, -13824}},
        {0, 0, 1.0f, 1, 0, 2, {-5, 5, -32768, 3}, {-2, 1, -8192, 0}},
        {0, 0, 1.0f, 1, 3, 0, {5000, -1, 1, 16384}, {-25536, -8, 8, 0}},
        {0, 0, 1.0f, 1, 33, 0, {3, -3, 0, 1}, {6, -6, 0, 2}},
        // The gain wins over the shift; clipping comes first.
        {1, 1, 1.0f, 1, 4, 0, {-32768, 7, 1, 2}, {-32767, 7, 1, 2}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << "clip " << r.clip << " gain " << r.gflag << "/" << r.gain
                                        << " shift " << r.bflag << " " << r.left << " " << r.right);
        Options o(r.clip, r.gflag, r.gain, r.bflag, r.left, r.right);
        Header h = feasd_header(SHORT, 2);
        std::vector<double> in(r.in.begin(), r.in.end());
        File f = file_with(packed(SHORT, in));
        int16_t buf[6] = {0, 0, 0, 0, 77, 77};
        // The arguments after the buffer are the frame size in bytes and the number of frames.
        // Four bytes are one short for each of two channels, so three frames fill the six
        // elements; the file has only two.
        EXPECT_EQ(read_any_file(buf, 4, 3, f.get(), h.get(), -1), 2);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(buf[i], r.out[i]) << i;
        // The zero-filled frame is not a frame read, and stays zero.
        EXPECT_EQ(buf[4], 0);
    }
}

TEST(ReadAnyFile, FloatFileAndByteCodedFileGiveShorts)
{
    // The options are at their defaults here, so the results show the conversion alone: halves
    // round away from zero and 1e6 is held at the limits of a short.
    Header h = feasd_header(FLOAT, 2);
    File f = file_with(packed(FLOAT, {0.5, -0.5, 1e6, -1e6}));
    int16_t buf[4];
    EXPECT_EQ(read_any_file(buf, 4, 2, f.get(), h.get(), -1), 2);
    EXPECT_EQ(buf[0], 1);
    EXPECT_EQ(buf[1], -1);
    EXPECT_EQ(buf[2], 32767);
    EXPECT_EQ(buf[3], -32768);

    Header m = feasd_header(SHORT, 1);
    set_encoding(m.get(), 1);
    // Each coded sample is one byte in the file but two in the caller's buffer, so the frame size
    // passed is 2 while the two bytes make two frames.
    File g = file_with({0x80, 0x00});
    EXPECT_EQ(read_any_file(buf, 2, 2, g.get(), m.get(), -1), 2);
    EXPECT_EQ(buf[0], 8031);
    EXPECT_EQ(buf[1], -8031);
}

TEST(ReadAnyFile, NeverWritesPastTheCallersBuffer)
{
    // Four channels, but the caller takes a frame for one short: its 10
    // shorts hold two whole frames of the file.
    Header h = feasd_header(SHORT, 4);
    std::vector<double> v(40);
    for (int i = 0; i < 40; ++i)
        v[i] = i + 1;
    File f = file_with(packed(SHORT, v));
    std::vector<int16_t> buf(10, -9);
    // The caller's size times count is 20 bytes, but a real frame is 8. Only two whole frames fit,
    // so the count is limited by the buffer and not by the 10 frames asked for or the 10 in the
    // file.
    EXPECT_EQ(read_any_file(buf.data(), 2, 10, f.get(), h.get(), -1), 2);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(buf[i], i + 1);

    // The same limit for SPHERE data: 4 * 3 is 12 bytes, or six shorts, which hold one frame of
    // four channels and not two.
    SphereFile sp(std::vector<int16_t>(64, 5), 4);
    Header s = feasd_header(SHORT, 4);
    sp.attach(s.get());
    std::vector<int16_t> small(6, -9);
    EXPECT_EQ(read_any_file(small.data(), 4, 3, f.get(), s.get(), -1), 1);
    EXPECT_EQ(small[3], 5);
}

TEST(ReadAnyFile, SphereBackedBlocks)
{
    SphereFile sp({10, 20, 30, 40, 50, 60}, 2);
    Header h = feasd_header(SHORT, 2);
    sp.attach(h.get());
    File f = file_with({});
    int16_t buf[4];
    // Three frames read two at a time: a full block, then one frame with the rest zero-filled,
    // then 0 at the end. The position has to carry over from call to call.
    EXPECT_EQ(read_any_file(buf, 4, 2, f.get(), h.get(), -1), 2);
    EXPECT_EQ(buf[3], 40);
    EXPECT_EQ(read_any_file(buf, 4, 2, f.get(), h.get(), -1), 1);
    EXPECT_EQ(buf[0], 50);
    EXPECT_EQ(buf[2], 0);
    EXPECT_EQ(read_any_file(buf, 4, 2, f.get(), h.get(), -1), 0);
}

TEST(ReadAnyFile, BadArgumentsAndUnreadableHeaders)
{
    int16_t buf[4];
    Header h = feasd_header(SHORT, 1);
    testing::internal::CaptureStderr();
    // A header without a stream is refused even though a descriptor is given, since a
    // header-described file is read through its stream. Bad arguments return 0, so the count alone
    // does not tell them from the end of the data; the message does.
    EXPECT_EQ(read_any_file(buf, 2, 2, nullptr, h.get(), 0), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Bad arguments to read_any_file()\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(read_any_file(buf, 2, 2, nullptr, nullptr, -1), 0);
    EXPECT_EQ(read_any_file(buf, 0, 2, nullptr, nullptr, 0), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Bad args passed to read_any_file()\nBad args passed to read_any_file()\n");

    File f = file_with({0, 1, 0, 2});
    // Four headers that cannot be read as frames of numbers: no FEA_SD subtype, a plain FT_SD
    // file, a tagged file, and samples of type CHAR. They return -1, which separates them from the
    // 0 of an end of file.
    Header fea(new_header(FT_FEA));
    Header tagged = feasd_header(SHORT, 1);
    tagged->common.tag = 1;
    Header chars = feasd_header(CHAR, 1);
    Header sd = sd_header_of(SHORT);
    for (header *bad : {fea.get(), sd.get(), tagged.get(), chars.get()}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(read_any_file(buf, 2, 2, f.get(), bad, -1), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "Problems creating a FEA record in ereader()\n");
    }
}

TEST(ReadAnyFile, HeaderlessStreamAndDescriptor)
{
    // Without a header the data is taken as raw frames of the given size. Seven bytes hold one
    // frame of 4, and the 3 left over are not counted.
    File f = file_with({1, 2, 3, 4, 5, 6, 7});
    int16_t buf[6];
    EXPECT_EQ(read_any_file(buf, 4, 3, f.get(), nullptr, -1), 1);

    int p[2];
    ASSERT_EQ(pipe(p), 0);
    const unsigned char ten[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    ASSERT_EQ(write(p[1], ten, 10), 10);
    // The write end must be closed before reading. Otherwise the reader, looking for the rest of
    // the third frame after 10 bytes, would wait for more data instead of seeing the end.
    close(p[1]);
    EXPECT_EQ(read_any_file(buf, 4, 3, nullptr, nullptr, p[0]), 2);
    close(p[0]);
}

TEST(ReadAnyFile, PipeFedInOddPiecesLosesNoFrame)
{
    constexpr int kSize = 6, kCount = 50;
    // Exactly two calls' worth of frames, 600 bytes, plus 4 bytes that are less than a frame. The
    // third call must therefore return 0 and the tail must not reach the result.
    std::vector<unsigned char> data(kSize * kCount * 2 + 4);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i * 7 + 3);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // Most pieces are not multiples of the 6-byte frame, so frames are split across writes. The
    // pause makes it likely that the reader finds only part of a frame and has to read on until it
    // is complete.
    std::thread writer([&] {
        const size_t pieces[] = {1, 7, 13, 5, 2, 31, 11};
        size_t off = 0;
        for (int k = 0; off < data.size(); ++k) {
            const size_t n = std::min(pieces[k % 7], data.size() - off);
            ASSERT_EQ(write(p[1], data.data() + off, n), static_cast<ssize_t>(n));
            off += n;
            usleep(200);
        }
        close(p[1]);
    });
    std::vector<unsigned char> got;
    for (int call = 0; call < 3; ++call) {
        std::vector<int16_t> buf(kSize * kCount / 2);
        const int frames = read_any_file(buf.data(), kSize, kCount, nullptr, nullptr, p[0]);
        EXPECT_EQ(frames, call < 2 ? kCount : 0) << call;
        const auto *b = reinterpret_cast<const unsigned char *>(buf.data());
        // Only the bytes of frames reported as read are collected, so a wrong count shows up as
        // missing or extra data in the final comparison.
        got.insert(got.end(), b, b + frames * kSize);
    }
    // The writer is joined before the read end is closed: writing to a pipe with no reader would
    // raise SIGPIPE and end the test program.
    writer.join();
    close(p[0]);
    EXPECT_EQ(got, std::vector<unsigned char>(data.begin(), data.begin() + kSize * kCount * 2));
}

} // namespace
