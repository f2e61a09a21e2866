// Opening SPHERE files: modes, standard-field defaults and their codes, the
// data offset from the label, standard input, update, hostile counts.
#include "sp_fixtures.h"

#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <unistd.h>

namespace {

using namespace spfix;

// Includes both ends of the 16-bit range, where a sign or byte order mistake is easy to see.
const std::vector<int> five = {1, -2, 300, 32767, -32768};

// Returns the field lines of a valid mono file that matches the samples above. Tests change lines
// by index: 0 is the count, 2 the channels, 4 the byte order, 5 the coding and 6, the last, the
// checksum. The order must therefore stay. A changed string also needs the right length behind -s.
std::vector<std::string> pcm_fields(int count = 5, int sum = sum16({1, -2, 300, 32767, -32768}))
{
    return {"sample_count -i " + std::to_string(count), "sample_rate -i 16000",
            "channel_count -i 1", "sample_n_bytes -i 2", "sample_byte_format -s2 01",
            "sample_coding -s3 pcm", "sample_checksum -i " + std::to_string(sum)};
}

class Open : public testing::Test {
protected:
    // Writes bytes to the test's directory and returns the path. Calls without a name share f.sph,
    // so a second one replaces the contents of the first.
    std::string file(const std::string &bytes, const std::string &name = "f.sph")
    {
        std::string p = dir.file(name);
        write_file(p, bytes);
        return p;
    }
    std::string five_file() { return file(header_image(pcm_fields()) + le16(five)); }
    TempDir dir;
};

TEST_F(Open, FiveSampleFileInTheReadModes)
{
    std::string path = five_file();
    for (const char *mode : {"r", "rv"}) {
        SP_FILE *sp = sp_open(path.c_str(), mode);
        ASSERT_NE(sp, nullptr) << mode << ": " << get_return_status_message();
        EXPECT_EQ(sp_get_return_status(), 0);
        EXPECT_EQ(sp->open_mode, SP_mode_read);
        SPIFR *r = sp->read_spifr;
        // Count, rate, order, coding and checksum come from the header. The user side takes over
        // the count, but its byte order is the natural one of the machine for two bytes, not the
        // order in the file.
        EXPECT_EQ(r->status->file_sample_count, 5);
        EXPECT_EQ(r->status->user_sample_count, 5);
        EXPECT_EQ(r->status->file_sample_rate, 16000);
        EXPECT_EQ(r->status->file_sbf, SP_sbf_01);
        EXPECT_EQ(r->status->user_sbf, get_natural_sbf(2));
        EXPECT_EQ(r->status->file_encoding, SP_se_pcm2);
        EXPECT_EQ(r->status->file_compress, SP_wc_none);
        EXPECT_EQ(r->status->file_checksum, sum16(five));
        EXPECT_EQ(r->status->ignore_checksum, 0);
        EXPECT_EQ(r->status->is_disk_file, 1);
        // For the mode r, mode[1] is the terminating zero, so the index is valid for both strings.
        EXPECT_EQ(r->status->extra_checksum_verify, mode[1] == 'v' ? 1 : 0);
        EXPECT_EQ(r->waveform->header_data_size, 1024);
        EXPECT_STREQ(r->status->external_filename, path.c_str());
        // The header given to the user and the one kept in the status are separate objects, so
        // changing one does not change the other.
        EXPECT_NE(r->status->file_header, r->header);
        EXPECT_EQ(str_field(r->status->file_header, "sample_byte_format"), "01");
        free_sphere_t(sp);
    }
}

TEST_F(Open, WriteModes)
{
    for (const char *mode : {"w", "wv"}) {
        std::string path = dir.file(std::string("out_") + mode);
        SP_FILE *sp = sp_open(path.c_str(), mode);
        ASSERT_NE(sp, nullptr);
        EXPECT_EQ(sp->open_mode, SP_mode_write);
        EXPECT_EQ(sp->write_spifr->status->extra_checksum_verify, mode[1] == 'v' ? 1 : 0);
        EXPECT_EQ(sp->write_spifr->header->field_count, 0);
        EXPECT_EQ(sp->write_spifr->status->file_header->field_count, 0);
        // The file is created by the open itself, before any header or sample has been written.
        EXPECT_TRUE(std::filesystem::exists(path));
        free_sphere_t(sp);
    }
    // The directory does not exist, so the file cannot be created; this has a code of its own,
    // 105.
    SP_FILE *sp = sp_open(dir.file("missing/x").c_str(), "w");
    EXPECT_EQ(sp, nullptr);
    EXPECT_EQ(sp_get_return_status(), 105);
}

TEST_F(Open, UpdateModeWritesItsCopyBeside)
{
    std::string path = five_file();
    // Update opens the file for reading and a second file, named with a dash at the end, for
    // writing. The write side starts with the format, count and header fields of the source.
    SP_FILE *sp = sp_open(path.c_str(), "u");
    ASSERT_NE(sp, nullptr) << get_return_status_message();
    EXPECT_EQ(sp->open_mode, SP_mode_update);
    EXPECT_TRUE(std::filesystem::exists(path + "-"));
    SP_STATUS *w = sp->write_spifr->status;
    EXPECT_STREQ(w->external_filename, (path + "-").c_str());
    EXPECT_EQ(w->file_sbf, SP_sbf_01);
    EXPECT_EQ(w->user_sample_count, 5);
    EXPECT_EQ(str_field(w->file_header, "sample_coding"), "pcm");
    free_sphere_t(sp);

    // The copy is made exclusively: a name already there is never written.
    write_file(path + "-", "keep");
    EXPECT_EQ(sp_open(path.c_str(), "u"), nullptr);
    EXPECT_EQ(sp_get_return_status(), 301);
    EXPECT_EQ(read_file(path + "-"), "keep");
    // Standard input has no name beside which a copy could be put. The result is the same code as
    // for an illegal mode.
    EXPECT_EQ(sp_open("-", "u"), nullptr);
    EXPECT_EQ(sp_get_return_status(), 103);
}

TEST_F(Open, ArgumentAndModeErrors)
{
    std::string path = five_file();
    EXPECT_EQ(sp_open(nullptr, "r"), nullptr);
    EXPECT_EQ(sp_get_return_status(), 101);
    EXPECT_STREQ(get_return_status_message(), "Null filename string");
    // A null mode is told apart from a null filename by its message.
    EXPECT_EQ(sp_open(path.c_str(), nullptr), nullptr);
    EXPECT_STREQ(get_return_status_message(), "Null file mode string");
    // The mode must match as a whole: rw is not taken as r, and capitals do not count.
    for (const char *mode : {"a", "R", "rw", ""}) {
        EXPECT_EQ(sp_open(path.c_str(), mode), nullptr);
        EXPECT_EQ(sp_get_return_status(), 103);
        EXPECT_EQ(std::string(get_return_status_message()),
                  std::string("Illegal SPFILE open mode '") + mode + "'");
    }
    EXPECT_EQ(sp_open(dir.file("nope").c_str(), "r"), nullptr);
    EXPECT_EQ(sp_get_return_status(), 111);
    EXPECT_EQ(std::string(get_return_status_message()),
              "Unable to open SPHERE file '" + dir.file("nope") + "' for reading fopen mode r");
    // The file opens but its label is wrong, which gives 104 and not the 111 of a file that cannot
    // be opened.
    EXPECT_EQ(sp_open(file("NIST_1B\n   1024\n").c_str(), "r"), nullptr);
    EXPECT_EQ(sp_get_return_status(), 104);
}

// One change to the valid header and its expected outcome. sp_open reports 107 for all bad field
// values, so the inner code is needed to tell which check refused the header.
struct Variant {
    const char *what;
    std::vector<std::string> replace; // "name" alone deletes, "name line" replaces
    int code;                         // 0: opens
    int inner;                        // sp_set_default_operations' code printed before 107
};

TEST_F(Open, HeaderVariants)
{
    // A field that is missing or has the wrong type gets a code of its own, while zero, negative
    // and oversized numbers share 108. The huge sample size is paired with raw coding, because pcm
    // with an unsuitable width is refused with 120. The rows with 0 show what may be absent or
    // unknown.
    const Variant variants[] = {
        {"no sample_count", {"sample_count"}, 107, 101},
        {"no sample_n_bytes", {"sample_n_bytes"}, 107, 104},
        {"no channel_count", {"channel_count"}, 107, 105},
        {"no sample_rate", {"sample_rate"}, 107, 102},
        {"real sample_rate", {"sample_rate sample_rate -r 8000.0"}, 107, 102},
        {"negative count", {"sample_count sample_count -i -1"}, 107, 108},
        {"zero n_bytes", {"sample_n_bytes sample_n_bytes -i 0"}, 107, 108},
        {"zero channels", {"channel_count channel_count -i 0"}, 107, 108},
        {"pcm with 4 bytes", {"sample_n_bytes sample_n_bytes -i 4"}, 107, 120},
        {"pcm,pcm", {"sample_coding sample_coding -s7 pcm,pcm"}, 107, 107},
        {"unknown sbf text", {"sample_byte_format sample_byte_format -s2 xy"}, 0, 0},
        {"no checksum", {"sample_checksum"}, 0, 0},
        {"no byte format", {"sample_byte_format"}, 0, 0},
        {"empty file", {"sample_count sample_count -i 0"}, 0, 0},
        {"huge channel count", {"channel_count channel_count -i 2147483647"}, 107, 108},
        {"huge sample size", {"sample_n_bytes sample_n_bytes -i 2147483647",
                              "sample_coding sample_coding -s3 raw"}, 107, 108},
    };
    for (const auto &v : variants) {
        std::vector<std::string> lines;
        // Rebuilds the list in its old order, so a replaced line keeps its position. The entry
        // "sample_rate sample_rate -r 8000.0" matches on its first word and puts in the rest,
        // while "sample_rate" alone drops the line.
        for (const std::string &l : pcm_fields()) {
            std::string name = l.substr(0, l.find(' '));
            bool dropped = false;
            for (const std::string &r : v.replace) {
                if (r.substr(0, r.find(' ')) != name)
                    continue;
                dropped = true;
                if (r.find(' ') != std::string::npos)
                    lines.push_back(r.substr(r.find(' ') + 1));
            }
            if (!dropped)
                lines.push_back(l);
        }
        std::string path = file(header_image(lines) + le16(five));
        testing::internal::CaptureStderr();
        SP_FILE *sp = sp_open(path.c_str(), "r");
        // The capture is ended before anything can leave the loop body, because a second one may
        // not start while this one is active.
        std::string err = testing::internal::GetCapturedStderr();
        if (v.code == 0) {
            ASSERT_NE(sp, nullptr) << v.what << ": " << get_return_status_message();
            free_sphere_t(sp);
            continue;
        }
        EXPECT_EQ(sp, nullptr) << v.what;
        EXPECT_EQ(sp_get_return_status(), v.code) << v.what;
        // The newline belongs to the search text; without it an expected 105 would also match
        // 1051.
        EXPECT_NE(err.find("Status Code:     " + std::to_string(v.inner) + "\n"), std::string::npos)
            << v.what << ": " << err;
    }
}

TEST_F(Open, UnknownByteFormatAndEmptyFileAreRead)
{
    auto lines = pcm_fields(0, 0);
    lines[4] = "sample_byte_format -s2 xy";
    SP_FILE *sp = sp_open(file(header_image(lines)).c_str(), "r");
    ASSERT_NE(sp, nullptr);
    // The text xy names no known order, so the natural order for two bytes is used instead.
    EXPECT_EQ(sp->read_spifr->status->file_sbf, get_natural_sbf(2));
    EXPECT_EQ(sp->read_spifr->status->file_sample_count, 0);
    free_sphere_t(sp);
}

TEST_F(Open, DataOffsetComesFromTheLabel)
{
    // Comments and extra blanks before end_head, in a 2048-byte header that
    // this library would have written in 1024.
    std::vector<std::string> lines = {"; a comment line"};
    // Three blanks after a value are allowed and take up room in the header, which a size worked
    // out from the fields alone would miss.
    for (const auto &l : pcm_fields())
        lines.push_back(l + "   ");
    std::string path = file(header_image(lines, 2048, "; another\n") + le16(five));
    SP_FILE *sp = sp_open(path.c_str(), "r");
    ASSERT_NE(sp, nullptr) << get_return_status_message();
    EXPECT_EQ(sp->read_spifr->waveform->header_data_size, 2048);
    free_sphere_t(sp);

    FILE *fp = std::fopen(path.c_str(), "r");
    // The same file through a stream that the caller opened. There is no name to store, so
    // external_filename holds a fixed text.
    sp = sp_fp_open(fp);
    ASSERT_NE(sp, nullptr) << get_return_status_message();
    EXPECT_EQ(sp->read_spifr->waveform->header_data_size, 2048);
    EXPECT_STREQ(sp->read_spifr->status->external_filename, "ZUNA");
    EXPECT_EQ(sp->read_spifr->waveform->sp_fp, fp);
    free_sphere_t(sp); // closes fp
}

TEST_F(Open, FpOpenFailureLeavesTheStreamToTheCaller)
{
    EXPECT_EQ(sp_fp_open(nullptr), nullptr);
    EXPECT_EQ(sp_get_return_status(), 101);
    // The label promises 1024 bytes, but the file holds only 34, so the open fails after the
    // stream has already been read from.
    FILE *fp = std::fopen(file("NIST_1A\n   1024\nsample_count -x 3\n").c_str(), "r");
    EXPECT_EQ(sp_fp_open(fp), nullptr);
    EXPECT_EQ(sp_get_return_status(), 104);
    EXPECT_EQ(std::fclose(fp), 0); // still the caller's and still open
}

TEST_F(Open, StandardInputThroughAPipe)
{
    // A pipe has no length to check the count against. This number is treated as a placeholder: it
    // is taken out of the header the user sees but kept in user_sample_count.
    auto lines = pcm_fields(999999999);
    std::string image = header_image(lines) + le16(five);
    // An ASSERT that fails in here leaves only the lambda; the part of the test after it still
    // runs.
    with_stdin(image, [&] {
        SP_FILE *sp = sp_open("-", "r");
        ASSERT_NE(sp, nullptr) << get_return_status_message();
        SPIFR *r = sp->read_spifr;
        EXPECT_EQ(r->status->is_disk_file, 0);
        EXPECT_EQ(r->waveform->sp_fp, stdin);
        EXPECT_EQ(r->status->user_sample_count, 999999999);
        EXPECT_EQ(int_field(r->header, "sample_count"), -999); // the placeholder is gone
        EXPECT_EQ(r->waveform->header_data_size, 1024);

        // A copy of a pipe's header without a count gets the placeholder back.
        SP_FILE *out = sp_open(dir.file("copy.sph").c_str(), "w");
        // Copies the fields and also sets the user format of the output, as the rate and the
        // encoding below show.
        ASSERT_EQ(sp_copy_header(sp, out), 0) << get_return_status_message();
        EXPECT_EQ(int_field(out->write_spifr->header, "sample_count"), 999999999);
        EXPECT_EQ(out->write_spifr->status->user_sample_rate, 16000);
        EXPECT_EQ(out->write_spifr->status->user_encoding, SP_se_pcm2);
        free_sphere_t(out);
        free_sphere_t(sp); // stdin stays open
    });

    // The same header from a named file keeps its count.
    SP_FILE *sp = sp_open(file(image).c_str(), "r");
    ASSERT_NE(sp, nullptr);
    EXPECT_EQ(int_field(sp->read_spifr->header, "sample_count"), 999999999);
    free_sphere_t(sp);
}

TEST_F(Open, OutOfDateChannelCountIsCorrected)
{
    // 2000 samples in 2 channels of 2 bytes need 8000 bytes. With only 4000 the count must have
    // covered both channels together, so it is halved to 1000. With 8000 bytes it fits and stays
    // 2000.
    auto lines = pcm_fields(2000);
    lines[2] = "channel_count -i 2";
    // Drops the checksum, which is the last line and belongs to other samples.
    lines.pop_back();
    SP_FILE *sp = sp_open(file(header_image(lines) + std::string(4000, '\0')).c_str(), "r");
    ASSERT_NE(sp, nullptr) << get_return_status_message();
    EXPECT_EQ(sp->read_spifr->status->file_sample_count, 1000);
    EXPECT_EQ(sp->read_spifr->waveform->header_data_size, 1024);
    free_sphere_t(sp);
    sp = sp_open(file(header_image(lines) + std::string(8000, '\0')).c_str(), "r");
    ASSERT_NE(sp, nullptr);
    EXPECT_EQ(sp->read_spifr->status->file_sample_count, 2000);
    free_sphere_t(sp);
    // A compressed stream of that length says nothing about the count.
    lines[5] = "sample_coding -s26 pcm,embedded-shorten-v2.00";
    sp = sp_open(file(header_image(lines) + std::string(4000, '\0')).c_str(), "r");
    ASSERT_NE(sp, nullptr) << get_return_status_message();
    EXPECT_EQ(sp->read_spifr->status->file_sample_count, 2000);
    free_sphere_t(sp);
}

TEST_F(Open, ShortpackMarkerInByteFormat)
{
    auto lines = pcm_fields();
    // The compression is named in the byte order field here. Opening sorts this out: the status
    // gets shortpack and the natural order, and in its header the order field is replaced while
    // the marker moves to the end of sample_coding.
    lines[4] = "sample_byte_format -s12 shortpack-v0";
    lines[5] = "sample_coding -s3 pcm";
    SP_FILE *sp = sp_open(file(header_image(lines)).c_str(), "r");
    ASSERT_NE(sp, nullptr) << get_return_status_message();
    SPIFR *r = sp->read_spifr;
    EXPECT_EQ(r->status->file_compress, SP_wc_shortpack);
    EXPECT_EQ(r->status->file_sbf, get_natural_sbf(2));
    EXPECT_EQ(str_field(r->status->file_header, "sample_byte_format"), get_natural_byte_order(2));
    EXPECT_EQ(str_field(r->status->file_header, "sample_coding"), "pcm,embedded-shortpack-v0");
    free_sphere_t(sp);
}

TEST_F(Open, DumpShowsModeSidesAndChannels)
{
    auto lines = pcm_fields();
    lines[2] = "channel_count -i 2";
    // Two channels of five samples need ten values, hence the data twice.
    SP_FILE *sp = sp_open(file(header_image(lines) + le16(five) + le16(five)).c_str(), "r");
    ASSERT_NE(sp, nullptr);
    // Asks for two output channels: the first is the sum of channels 1 and 2, the second is
    // channel 2 alone. The dump must list these sources.
    ASSERT_EQ(sp_set_data_mode(sp, "CH-1+2,2"), 0);
    FILE *out = std::tmpfile();
    sp_file_dump(sp, out);
    std::rewind(out);
    std::string text;
    // c is an int so that EOF stays distinct from a byte of value 255.
    for (int c; (c = std::fgetc(out)) != EOF;)
        text += static_cast<char>(c);
    std::fclose(out);
    for (const char *want : {"File open mode:      SP_mode_read\n", "Read SPIFR:\n",
                             "Dump of an SP_FILE structure\n", "Channel Structure:\n",
                             "     Channel 1: #sources=2  1 + 2\n", "     Channel 2: #sources=1  2\n",
                             "sample_coding                  pcm\n"})
        EXPECT_NE(text.find(want), std::string::npos) << want;
    // A file opened for reading has no write side, so its heading must be missing.
    EXPECT_EQ(text.find("Write SPIFR:"), std::string::npos);
    free_sphere_t(sp);
}

TEST(ParseSampleCoding, Table)
{
    struct Case {
        const char *text;
        int n;
        int code;
        SP_sample_encoding enc;
        SP_waveform_comp comp;
    };
    // The sample size only chooses between pcm1 and pcm2 here: 1 gives pcm1, 2 and 4 give pcm2.
    // Empty parts between commas are skipped, and a text without any coding counts as pcm. An
    // embedded name may carry any of the version endings shown. Two encodings, two compressions
    // and an unknown word each have their own code, and names are case-sensitive.
    const Case cases[] = {
        {"pcm", 2, 0, SP_se_pcm2, SP_wc_none},
        {"pcm", 1, 0, SP_se_pcm1, SP_wc_none},
        {"pcm", 4, 0, SP_se_pcm2, SP_wc_none},
        {"ulaw", 1, 0, SP_se_ulaw, SP_wc_none},
        {"mu-law", 1, 0, SP_se_ulaw, SP_wc_none},
        {"pculaw", 1, 0, SP_se_pculaw, SP_wc_none},
        {"alaw", 1, 0, SP_se_alaw, SP_wc_none},
        {"raw", 3, 0, SP_se_raw, SP_wc_none},
        {"pcm,embedded-shorten-v2.00", 2, 0, SP_se_pcm2, SP_wc_shorten},
        {"embedded-wavpack1.0", 2, 0, SP_se_pcm2, SP_wc_wavpack},
        {",,ulaw,,embedded-shortpack-v1,", 1, 0, SP_se_ulaw, SP_wc_shortpack},
        {"", 2, 0, SP_se_pcm2, SP_wc_none},
        {"ulaw,alaw", 1, 1051, SP_se_null, SP_wc_null},
        {"pcm,pcm", 2, 105, SP_se_null, SP_wc_null},
        {"embedded-shorten-v2,embedded-wavpack", 2, 106, SP_se_null, SP_wc_null},
        {"pcm,gzip", 2, 107, SP_se_null, SP_wc_null},
        {"PCM", 2, 107, SP_se_null, SP_wc_null},
    };
    for (const auto &c : cases) {
        // Both start as null values, and the refused rows expect them to be null afterwards as
        // well.
        SP_sample_encoding enc = SP_se_null;
        SP_waveform_comp comp = SP_wc_null;
        EXPECT_EQ(parse_sample_coding(c.text, c.n, &enc, &comp), c.code) << c.text;
        EXPECT_EQ(enc, c.enc) << c.text;
        EXPECT_EQ(comp, c.comp) << c.text;
    }
    SP_sample_encoding enc;
    SP_waveform_comp comp;
    EXPECT_EQ(parse_sample_coding(nullptr, 2, &enc, &comp), 101);
    EXPECT_EQ(parse_sample_coding("pcm", 2, nullptr, &comp), 103);
    EXPECT_EQ(parse_sample_coding("pcm", 2, &enc, nullptr), 104);
}

TEST(ParseSampleByteFormat, Table)
{
    struct Case {
        const char *text;
        int code;
        SP_sample_byte_fmt sbf;
    };
    // The whole text has to match, so 010 is not read as 01. An unknown text still returns 0 and
    // is recognised only by the unchanged output, so a caller has to set a default before the
    // call. The shortpack text returns 1000.
    const Case cases[] = {
        {"01", 0, SP_sbf_01},     {"10", 0, SP_sbf_10},     {"1", 0, SP_sbf_1},
        {"0123", 0, SP_sbf_0123}, {"1032", 0, SP_sbf_1032}, {"2301", 0, SP_sbf_2301},
        {"3210", 0, SP_sbf_3210}, {"N", 0, SP_sbf_N},       {"xy", 0, SP_sbf_orig},
        {"010", 0, SP_sbf_orig},  {"shortpack-v0", 1000, SP_sbf_orig},
    };
    for (const auto &c : cases) {
        SP_sample_byte_fmt sbf = SP_sbf_orig; // unchanged unless matched
        EXPECT_EQ(parse_sample_byte_format(c.text, &sbf), c.code) << c.text;
        EXPECT_EQ(sbf, c.sbf) << c.text;
    }
    // Refers to the latest call, so the shortpack row has to stay the last one in the table.
    EXPECT_EQ(sp_get_return_type(), 1);
    SP_sample_byte_fmt sbf;
    EXPECT_EQ(parse_sample_byte_format(nullptr, &sbf), 100);
    EXPECT_EQ(parse_sample_byte_format("01", nullptr), 101);
}

} // namespace
