// Data modes: the token grammar, the from/to rules of both open modes, the
// header rewrite, and channel descriptors.
#include "sp_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using spfix::Form;
using spfix::hand_file;
using spfix::int_field;
using spfix::str_field;

// Calls sp_set_data_mode and parse_channel_selection on files built in memory by hand_file and
// checks the returned code, the status message and the fields left behind. A Form gives encoding,
// compression, byte format, channel count and bytes per sample in that order. For a read file the
// result shows in the header and the user_ fields, for a write file in file_header and the file_
// fields. The tables use a fresh file for each call, so no row depends on another, while the
// rewrite tests repeat calls on one file to show what carries over.
const SP_sample_byte_fmt host2 = get_natural_sbf(2);

struct TokenCase {
    const char *mode;
    int code;
    const char *message;
};

TEST(DataMode, TokenGrammar)
{
    // Empty tokens are passed over, so "::SE-PCM::" is accepted, and case matters. With an excess
    // of both encodings and byte formats the encodings are reported, so the code is 103 and not
    // 104. Two DF- tokens together are no excess. Rows with codes from 108 up have a correct
    // grammar and fail on the file's form instead, which is two-byte pcm.
    const TokenCase cases[] = {
        {"", 0, "ok"},
        {"::SE-PCM::", 0, "ok"},
        {"SE-PCM-3", 102, "Illegal token 'SE-PCM-3' in mode string 'SE-PCM-3'"},
        {"se-pcm", 102, "Illegal token 'se-pcm' in mode string 'se-pcm'"},
        {"SE-PCM:SE-ULAW", 103, "Too many sample_encoding options used in mode string 'SE-PCM:SE-ULAW'"},
        {"SBF-01:SBF-10", 104, "Too many sample_byte_format options used in mode string 'SBF-01:SBF-10'"},
        // The token error comes first even after a counted excess.
        {"SE-PCM:SE-ULAW:BOGUS", 102, "Illegal token 'BOGUS' in mode string 'SE-PCM:SE-ULAW:BOGUS'"},
        {"SE-PCM:SE-ULAW:SBF-1:SBF-N", 103,
         "Too many sample_encoding options used in mode string 'SE-PCM:SE-ULAW:SBF-1:SBF-N'"},
        {"CH-3", 105, "Parse channel selection string 'Error: channel 3 out of range'"},
        {"SBF-1", 116, "Unable to convert to a one-byte per sample format"},
        {"SE-PCM-1", 108, "Illegal read transformation from PCM2"},
        {"SE-SHORTEN", 115, "Unable to read an uncompressed file as compressed"},
        {"DF-ARRAY:DF-RAW:SBF-10", 0, "ok"},
    };
    for (const auto &c : cases) {
        SP_FILE *sp = hand_file(SP_mode_read, Form{SP_se_pcm2, SP_wc_none, SP_sbf_10, 2, 2});
        std::string mode = c.mode;
        EXPECT_EQ(sp_set_data_mode(sp, c.mode), c.code) << c.mode;
        EXPECT_EQ(spfix::status_message(), c.message) << c.mode;
        EXPECT_EQ(std::string(c.mode), mode); // the caller's string is untouched
        free_sphere_t(sp);
    }
}

TEST(DataMode, ChecksBeforeParsing)
{
    // There is no file here to hold a status, yet the message can still be fetched afterwards.
    EXPECT_EQ(sp_set_data_mode(nullptr, ""), 100);
    EXPECT_EQ(spfix::status_message(), "Null SPFILE");
    SP_FILE *sp = hand_file(SP_mode_read, Form{});
    EXPECT_EQ(sp_set_data_mode(sp, nullptr), 101);
    // The flag is set by hand to stand for a read that has taken place. From then on the mode is
    // fixed: the call is refused and the encoding stays as it was.
    sp->read_spifr->status->read_occured_flag = 1;
    EXPECT_EQ(sp_set_data_mode(sp, "SE-ULAW"), 1000);
    EXPECT_EQ(sp->read_spifr->status->user_encoding, SP_se_pcm2);
    // The read flag is still set, but the answer is 106 and not 1000, so a file with no open mode
    // is refused on that ground.
    sp->open_mode = SP_mode_null;
    EXPECT_EQ(sp_set_data_mode(sp, ""), 106);
    free_sphere_t(sp);
    sp = hand_file(SP_mode_write, Form{});
    sp->write_spifr->status->write_occured_flag = 1;
    EXPECT_EQ(sp_set_data_mode(sp, ""), 1001);
    free_sphere_t(sp);
}

// Gives the token that asks for an encoding. The default branch serves SP_se_raw, the one value in
// the matrix without a case of its own.
const char *encoding_token(SP_sample_encoding e)
{
    switch (e) {
    case SP_se_pcm2: return "SE-PCM-2";
    case SP_se_pcm1: return "SE-PCM-1";
    case SP_se_ulaw: return "SE-ULAW";
    case SP_se_alaw: return "SE-ALAW";
    case SP_se_pculaw: return "SE-PCULAW";
    default: return "SE-RAW";
    }
}

// Rows: the "from" encoding, its refusal code and the "to" encodings allowed.
struct EncodingRow {
    SP_sample_encoding from;
    int refusal;
    std::vector<SP_sample_encoding> allowed;
};

// Tries each "from" encoding of the rows against all six targets. A target missing from the
// allowed list must give the row's refusal code, so a newly supported conversion fails here until
// it is listed. A new encoding has to be added both to this list and to encoding_token.
void check_encoding_matrix(SP_file_open_mode mode, const std::vector<EncodingRow> &rows)
{
    const SP_sample_encoding all[] = {SP_se_pcm2, SP_se_pcm1, SP_se_ulaw, SP_se_alaw, SP_se_pculaw,
                                      SP_se_raw};
    for (const EncodingRow &row : rows) {
        for (SP_sample_encoding to : all) {
            bool ok = std::find(row.allowed.begin(), row.allowed.end(), to) != row.allowed.end();
            // Two-byte pcm is the one encoding here with two bytes per sample, and the byte format
            // has to agree with the width. The others, raw included, get one byte and SP_sbf_1.
            int n = row.from == SP_se_pcm2 ? 2 : 1;
            SP_sample_byte_fmt sbf = n == 2 ? SP_sbf_01 : SP_sbf_1;
            SP_FILE *sp = hand_file(mode, Form{row.from, SP_wc_none, sbf, 1, n});
            // Going from one byte to two needs no byte-format token.
            int got = sp_set_data_mode(sp, encoding_token(to));
            EXPECT_EQ(got, ok ? 0 : row.refusal)
                << mode << ": " << row.from << " -> " << to << ": " << spfix::status_message();
            free_sphere_t(sp);
        }
    }
}

TEST(DataMode, ReadEncodingMatrix)
{
    // Mu-law, A-law and the bit-reversed form convert to either pcm width but not to each other,
    // so ulaw to alaw gives 110. One-byte pcm allows all six targets, so its code 109 does not
    // come up.
    check_encoding_matrix(
        SP_mode_read,
        {{SP_se_pcm2, 108, {SP_se_pcm2, SP_se_ulaw, SP_se_alaw, SP_se_pculaw, SP_se_raw}},
         {SP_se_pcm1, 109, {SP_se_pcm2, SP_se_pcm1, SP_se_ulaw, SP_se_alaw, SP_se_pculaw, SP_se_raw}},
         {SP_se_ulaw, 110, {SP_se_ulaw, SP_se_pcm2, SP_se_pcm1, SP_se_raw}},
         {SP_se_alaw, 130, {SP_se_alaw, SP_se_pcm2, SP_se_pcm1, SP_se_raw}},
         {SP_se_pculaw, 110, {SP_se_pculaw, SP_se_pcm2, SP_se_pcm1, SP_se_raw}},
         {SP_se_raw, 111, {SP_se_raw}}});
}

TEST(DataMode, WriteEncodingMatrix)
{
    // Writing is stricter than reading in two places: raw can be reached from raw alone, so pcm2
    // to raw gives 119, and one-byte pcm cannot become pculaw, which gives 120.
    check_encoding_matrix(SP_mode_write,
                          {{SP_se_pcm2, 119, {SP_se_pcm2, SP_se_pcm1, SP_se_ulaw, SP_se_alaw, SP_se_pculaw}},
                           {SP_se_pcm1, 120, {SP_se_pcm2, SP_se_pcm1, SP_se_ulaw, SP_se_alaw}},
                           {SP_se_ulaw, 121, {SP_se_ulaw, SP_se_pcm2, SP_se_pcm1}},
                           {SP_se_alaw, 131, {SP_se_alaw, SP_se_pcm2, SP_se_pcm1}},
                           {SP_se_pculaw, 121, {SP_se_pculaw, SP_se_pcm2, SP_se_pcm1}},
                           {SP_se_raw, 122, {SP_se_raw}}});
    // A write file whose own encoding was not set has nothing to convert from, so even a plain
    // SE-PCM is refused.
    SP_FILE *sp = hand_file(SP_mode_write, Form{SP_se_null, SP_wc_none, SP_sbf_01, 1, 2});
    EXPECT_EQ(sp_set_data_mode(sp, "SE-PCM"), 123);
    free_sphere_t(sp);
}

// The field to is the compression expected afterwards: the user's side when reading and the file's
// side when writing.
struct CompressCase {
    SP_file_open_mode mode;
    SP_waveform_comp from;
    const char *token;
    int code;
    SP_waveform_comp to;
};

TEST(DataMode, CompressionRules)
{
    // Reading with no token means decompressed data, so shorten becomes none. Keeping the
    // compression, by its own token or by SE-ORIG, gives code 1. Changing from one codec to
    // another is refused in both directions, with 113 for reading and 124 for writing.
    const CompressCase cases[] = {
        {SP_mode_read, SP_wc_shorten, "", 0, SP_wc_none},
        {SP_mode_read, SP_wc_shorten, "SE-SHORTEN", 1, SP_wc_shorten},
        {SP_mode_read, SP_wc_wavpack, "SE-ORIG", 1, SP_wc_wavpack},
        {SP_mode_read, SP_wc_shortpack, "SE-WAVPACK", 113, SP_wc_none},
        {SP_mode_read, SP_wc_none, "SE-SHORTEN", 115, SP_wc_none},
        {SP_mode_read, SP_wc_null, "", 115, SP_wc_none},
        {SP_mode_write, SP_wc_none, "SE-SHORTEN", 0, SP_wc_shorten},
        {SP_mode_write, SP_wc_none, "SE-WAVPACK", 0, SP_wc_wavpack},
        {SP_mode_write, SP_wc_none, "", 0, SP_wc_none},
        {SP_mode_write, SP_wc_shorten, "SE-SHORTEN", 1, SP_wc_shorten},
        {SP_mode_write, SP_wc_shorten, "SE-PCM", 0, SP_wc_none},
        {SP_mode_write, SP_wc_shorten, "SE-WAVPACK", 124, SP_wc_none},
        {SP_mode_update, SP_wc_null, "", 125, SP_wc_none},
    };
    for (const auto &c : cases) {
        SP_FILE *sp = hand_file(c.mode, Form{SP_se_pcm2, c.from, SP_sbf_01, 1, 2});
        EXPECT_EQ(sp_set_data_mode(sp, c.token), c.code) << c.token << " " << c.from;
        SPIFR *side = c.mode == SP_mode_read ? sp->read_spifr : sp->write_spifr;
        // Code 1 is not a refusal: the mode takes effect, as the check of to below shows, but the
        // message warns that samples cannot be passed in it.
        if (c.code == 1) {
            EXPECT_EQ(spfix::status_message(), "Can not read or write data in this compressed mode");
        }
        // In rows with a higher code, to is a placeholder and is not compared. This also keeps
        // side from being used for the update row.
        if (c.code <= 1) {
            EXPECT_EQ(c.mode == SP_mode_read ? side->status->user_compress : side->status->file_compress,
                      c.to);
        }
        free_sphere_t(sp);
    }
}

TEST(DataMode, ByteFormatRules)
{
    struct Case {
        SP_sample_byte_fmt from;
        SP_sample_encoding enc;
        int n;
        const char *mode;
        int read_code, write_code;
    };
    // The byte format is judged against the width after the encoding change. SBF-1 alone on
    // two-byte pcm gives 116 or 126, but with SE-ULAW the samples become one byte wide and it is
    // accepted. SBF-10 on mu-law works the same way once SE-PCM widens the samples. The four-byte
    // raw form accepts its original order and refuses SBF-01.
    const Case cases[] = {
        {SP_sbf_10, SP_se_pcm2, 2, "SBF-1", 116, 126},
        {SP_sbf_10, SP_se_pcm2, 2, "SE-ULAW:SBF-1", 0, 0},
        {SP_sbf_1, SP_se_ulaw, 1, "SBF-01", 117, 127},
        {SP_sbf_1, SP_se_ulaw, 1, "SE-PCM:SBF-10", 0, 0},
        {SP_sbf_3210, SP_se_raw, 4, "SBF-ORIG", 0, 0},
        {SP_sbf_3210, SP_se_raw, 4, "SBF-01", 118, 128},
    };
    for (const auto &c : cases) {
        SP_FILE *r = hand_file(SP_mode_read, Form{c.enc, SP_wc_none, c.from, 1, c.n});
        EXPECT_EQ(sp_set_data_mode(r, c.mode), c.read_code) << c.mode;
        free_sphere_t(r);
        SP_FILE *w = hand_file(SP_mode_write, Form{c.enc, SP_wc_none, c.from, 1, c.n});
        EXPECT_EQ(sp_set_data_mode(w, c.mode), c.write_code) << c.mode;
        free_sphere_t(w);
    }
    // The table compares codes alone, so the last row is repeated here for its message, which
    // names both formats.
    SP_FILE *r = hand_file(SP_mode_read, Form{SP_se_raw, SP_wc_none, SP_sbf_3210, 1, 4});
    sp_set_data_mode(r, "SBF-01");
    EXPECT_EQ(spfix::status_message(),
              "Internal function error for file opened for read sbf converted from SP_sbf_3210 to SP_sbf_01");
    free_sphere_t(r);
}

TEST(DataMode, ReadHeaderRewrite)
{
    // Default mode on a shorten-compressed pcm2 file: decompressed, host order.
    SP_FILE *sp = hand_file(SP_mode_read, Form{SP_se_pcm2, SP_wc_shorten, SP_sbf_10, 1, 2});
    // The header is rewritten in place, so this pointer is taken before the call and still shows
    // the new fields after it.
    SP_HEADER *h = sp->read_spifr->header;
    ASSERT_EQ(sp_set_data_mode(sp, ""), 0);
    EXPECT_EQ(str_field(h, "sample_coding"), "pcm");
    EXPECT_EQ(int_field(h, "sample_n_bytes"), 2);
    // The file is in order 10, but with no SBF- token the caller gets the machine's own order, so
    // the field is 01 on a least-significant-first machine.
    EXPECT_EQ(str_field(h, "sample_byte_format"), header_str_SP_sample_byte_fmt(host2));
    EXPECT_EQ(sp->read_spifr->status->user_sbf, host2);
    EXPECT_EQ(sp->read_spifr->status->user_compress, SP_wc_none);
    EXPECT_EQ(sp->read_spifr->status->set_data_mode_occured_flag, 1);
    // The rewrite touches the header shown to the caller. The copy that describes the file gets no
    // sample_coding from it.
    EXPECT_EQ(str_field(sp->read_spifr->status->file_header, "sample_coding"), "(absent)");
    free_sphere_t(sp);

    sp = hand_file(SP_mode_read, Form{SP_se_pcm2, SP_wc_none, SP_sbf_10, 1, 2});
    h = sp->read_spifr->header;
    ASSERT_EQ(sp_set_data_mode(sp, "SE-ULAW"), 0);
    // Going to mu-law changes the width, so byte count, byte format, coding and significant bits
    // must all follow together or the header would contradict itself.
    EXPECT_EQ(int_field(h, "sample_n_bytes"), 1);
    EXPECT_EQ(str_field(h, "sample_byte_format"), "1");
    EXPECT_EQ(str_field(h, "sample_coding"), "ulaw");
    EXPECT_EQ(int_field(h, "sample_sig_bits"), 8);
    EXPECT_EQ(sp->read_spifr->status->user_sample_n_bytes, 1);
    // A later call starts from the file's form again.
    ASSERT_EQ(sp_set_data_mode(sp, "SBF-10"), 0);
    EXPECT_EQ(sp->read_spifr->status->user_encoding, SP_se_pcm2);
    EXPECT_EQ(str_field(h, "sample_coding"), "pcm");
    EXPECT_EQ(int_field(h, "sample_sig_bits"), 8); // no encoding change this time
    free_sphere_t(sp);
}

TEST(DataMode, WriteHeaderRewrite)
{
    SP_FILE *sp = hand_file(SP_mode_write, Form{SP_se_pcm2, SP_wc_none, SP_sbf_01, 1, 2});
    SP_HEADER *fh = sp->write_spifr->status->file_header;
    // A known checksum is planted to see which mode changes keep it. Compression leaves the
    // samples alone, so 77 survives SE-SHORTEN, while SE-ULAW changes the samples and the field is
    // dropped, which int_field shows as -999.
    int32_t sum = 77;
    h_set_field(fh, "sample_checksum", T_INTEGER, &sum);
    ASSERT_EQ(sp_set_data_mode(sp, "SE-SHORTEN"), 0);
    EXPECT_EQ(str_field(fh, "sample_coding"), "pcm,embedded-shorten-v2.00");
    EXPECT_EQ(int_field(fh, "sample_checksum"), 77);
    EXPECT_EQ(sp->write_spifr->status->file_compress, SP_wc_shorten);
    // When writing, the caller's header is the side that stays untouched.
    EXPECT_EQ(str_field(sp->write_spifr->header, "sample_coding"), "(absent)");
    // The second codec replaces the first in the coding string instead of being added to it. It is
    // not refused with 124, because the call starts from the form the file was made with, which is
    // uncompressed.
    ASSERT_EQ(sp_set_data_mode(sp, "SE-WAVPACK"), 0);
    EXPECT_EQ(str_field(fh, "sample_coding"), "pcm,embedded-wavpack1.0");
    ASSERT_EQ(sp_set_data_mode(sp, "SE-SHORTPACK"), 0);
    EXPECT_EQ(str_field(fh, "sample_coding"), "pcm,embedded-shortpack-vIDONTKNOW");
    ASSERT_EQ(sp_set_data_mode(sp, "SE-ULAW"), 0);
    EXPECT_EQ(int_field(fh, "sample_checksum"), -999);
    EXPECT_EQ(int_field(fh, "sample_sig_bits"), 8);
    EXPECT_EQ(sp->write_spifr->status->file_sample_n_bytes, 1);
    free_sphere_t(sp);
}

TEST(DataMode, FailedCallLeavesStateAsItWas)
{
    SP_FILE *sp = hand_file(SP_mode_read, Form{SP_se_pcm2, SP_wc_none, SP_sbf_01, 2, 2});
    ASSERT_EQ(sp_set_data_mode(sp, "CH-2,1"), 0);
    // The accepted call has stored a channel table. Its address is kept so that the checks below
    // notice a table that was replaced, even by one with equal contents.
    CHANNELS *before = sp->read_spifr->status->channels;
    SP_STATUS saved = *sp->read_spifr->status;
    // The accepted call set this flag to 1. It is cleared so that a failing call that sets it
    // again can be seen.
    sp->read_spifr->status->set_data_mode_occured_flag = 0;
    saved.set_data_mode_occured_flag = 0;
    // Each string has a valid CH-1 next to something that fails: a forbidden encoding, too many
    // byte formats, or a channel out of range. A call that stored the selection before finishing
    // its checks would leave one output channel instead of two.
    for (const char *mode : {"CH-1:SE-PCM-1", "SE-ULAW:CH-1:SBF-1:SBF-10", "CH-1:CH-9"}) {
        // Codes 0 and 1 both mean that the mode was accepted, so a refusal has to be above 1.
        EXPECT_GT(sp_set_data_mode(sp, mode), 1) << mode;
        const SP_STATUS &now = *sp->read_spifr->status;
        EXPECT_EQ(now.channels, before);
        EXPECT_EQ(now.user_channel_count, saved.user_channel_count);
        EXPECT_EQ(now.user_encoding, saved.user_encoding);
        EXPECT_EQ(now.user_sample_n_bytes, saved.user_sample_n_bytes);
        EXPECT_EQ(now.set_data_mode_occured_flag, 0);
    }
    free_sphere_t(sp);
}

// Each inner list of outputs names the source channels, counted from 1, that are added to make one
// output channel.
struct ChannelCase {
    const char *descriptor;
    int code;
    std::vector<std::vector<int>> outputs;
    const char *message;
};

// Copies the table into vectors that can be compared as a whole. Each output has its own
// source_count, so the inner lists may differ in length.
std::vector<std::vector<int>> outputs_of(const CHANNELS *c)
{
    std::vector<std::vector<int>> v;
    for (int i = 0; i < c->num_outputs; i++)
        v.emplace_back(c->outputs[i].sources, c->outputs[i].sources + c->outputs[i].source_count);
    return v;
}

TEST(ChannelSelection, Descriptors)
{
    // A comma starts a new output, a plus adds sources and two dots make one output per channel,
    // so "3,1+2+3,2..3" gives four outputs and may use channel 3 more than once. A falling range
    // adds nothing: "2..1,1" leaves just channel 1, and "3..2", with nothing else selected, is
    // refused. A trailing plus is ignored, but an empty item between commas is an error. The
    // 20-digit number must be reported as out of range and not wrap round to a valid channel.
    const ChannelCase cases[] = {
        {"2,1", 0, {{2}, {1}}, "ok"},
        {"1+2", 0, {{1, 2}}, "ok"},
        {"2..1,1", 0, {{1}}, "ok"},
        {"1..3", 0, {{1}, {2}, {3}}, "ok"},
        {"3,1+2+3,2..3", 0, {{3}, {1, 2, 3}, {2}, {3}}, "ok"},
        {"1+2+", 0, {{1, 2}}, "ok"},
        {"1.2", 103, {}, "Illegal channel range format for descriptor '1.2'"},
        {"a", 102, {}, "Error: Illegal format for descriptor 'a'"},
        {"1,,2", 1000, {}, "Error: channel  out of range"},
        {"4", 1000, {}, "Error: channel 4 out of range"},
        {"0", 1000, {}, "Error: channel 0 out of range"},
        {"1+5", 1000, {}, "Error: channel 5 out of range"},
        {"1..99999999999999999999", 1000, {}, "Error: channel 99999999999999999999 out of range"},
        {"1..2..3", 1001, {}, "Illegal format of channel desc 1..2..3"},
        {"3..2", 1001, {}, "Illegal format of channel desc 3..2"},
    };
    for (const auto &c : cases) {
        // The file has three channels, so 3 is the highest valid number and 4 the first one
        // refused.
        SP_FILE *sp = hand_file(SP_mode_read, Form{SP_se_pcm2, SP_wc_none, SP_sbf_01, 3, 2});
        EXPECT_EQ(parse_channel_selection(c.descriptor, sp), c.code) << c.descriptor;
        EXPECT_EQ(spfix::status_message(), c.message) << c.descriptor;
        const CHANNELS *ch = sp->read_spifr->status->channels;
        if (c.code == 0) {
            // The table is followed on the next line, so a null pointer has to stop the test here.
            ASSERT_NE(ch, nullptr);
            EXPECT_EQ(outputs_of(ch), c.outputs) << c.descriptor;
        } else {
            // The file is new in each round, so null shows that a refused descriptor stores no
            // partial table.
            EXPECT_EQ(ch, nullptr) << c.descriptor;
        }
        free_sphere_t(sp);
    }
    // A null file and a null descriptor give the same codes, 100 and 101, as they do in
    // sp_set_data_mode.
    EXPECT_EQ(parse_channel_selection("1", nullptr), 100);
    SP_FILE *sp = hand_file(SP_mode_read, Form{});
    EXPECT_EQ(parse_channel_selection(nullptr, sp), 101);
    free_sphere_t(sp);
}

TEST(ChannelSelection, ThroughDataMode)
{
    SP_FILE *sp = hand_file(SP_mode_read, Form{SP_se_pcm2, SP_wc_none, SP_sbf_01, 2, 2});
    // Exchanging the channels still gives two outputs, so the count stays 2. The sum of both in
    // the next call is a single output and replaces the earlier table, so the count drops to 1.
    ASSERT_EQ(sp_set_data_mode(sp, "CH-2,1"), 0);
    EXPECT_EQ(int_field(sp->read_spifr->header, "channel_count"), 2);
    ASSERT_EQ(sp_set_data_mode(sp, "CH-1+2"), 0);
    EXPECT_EQ(int_field(sp->read_spifr->header, "channel_count"), 1);
    EXPECT_EQ(sp->read_spifr->status->user_channel_count, 1);
    EXPECT_EQ(outputs_of(sp->read_spifr->status->channels), (std::vector<std::vector<int>>{{1, 2}}));
    // Without a CH- token the table stays and the count is written again.
    ASSERT_EQ(sp_set_data_mode(sp, "SE-ULAW"), 0);
    EXPECT_EQ(sp->read_spifr->status->user_channel_count, 1);
    free_sphere_t(sp);

    sp = hand_file(SP_mode_read, Form{SP_se_pcm1, SP_wc_none, SP_sbf_1, 2, 1});
    // One-byte pcm can be selected by channel but not summed. The parser's own message is wrapped
    // in the text of code 105, as for a channel out of range.
    EXPECT_EQ(sp_set_data_mode(sp, "CH-1+2"), 105);
    EXPECT_EQ(spfix::status_message(),
              "Parse channel selection string 'Error: Can't add channels for types other that pcm, "
              "alaw, pculaw or ulaw'");
    free_sphere_t(sp);

    // Write side: the source count is the caller's, and a new count drops
    // the checksum.
    sp = hand_file(SP_mode_write, Form{SP_se_pcm2, SP_wc_none, SP_sbf_01, 2, 2});
    SP_HEADER *fh = sp->write_spifr->status->file_header;
    int32_t sum = 5;
    h_set_field(fh, "sample_checksum", T_INTEGER, &sum);
    // The caller supplies two channels and the file receives one, so the file's count changes and
    // a sum made over both channels no longer fits.
    ASSERT_EQ(sp_set_data_mode(sp, "CH-1"), 0);
    EXPECT_EQ(int_field(fh, "channel_count"), 1);
    EXPECT_EQ(int_field(fh, "sample_checksum"), -999);
    EXPECT_EQ(sp->write_spifr->status->file_channel_count, 1);
    free_sphere_t(sp);
}

} // namespace
