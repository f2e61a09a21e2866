// The caller's data mode: the mode-string grammar, the from/to rules per
// open mode, the header rewrite, and the channel selection table.
#include "sphere/file_internal.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr const char *mode_proc = "sp_set_data_mode V2.6";
constexpr const char *chan_proc = "parse_channel_selection V2.6";

using sphere::fail;

// ---------------------------------------------------------------------------
// Channel descriptors.

struct ChannelItem {
    std::vector<int> sources; // a sum when more than one, or when is_sum
    bool is_sum = false;
    // The defaults form an empty range, since last lies below first.
    int first = 0, last = -1; // a range when sources is empty and !is_sum
};

// Unlike isdigit(), this depends on no locale and takes negative char values.
bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Digits to a channel number, saturating far above any channel count.
int64_t digits_value(const std::string &digits)
{
    int64_t v = 0;
    // The limit is tested after each digit, so v stays far inside 64 bits however long the text
    // is. An empty string gives 0, which the range check refuses because channels count from 1.
    for (char c : digits) {
        v = v * 10 + (c - '0');
        if (v > INT32_MAX)
            return int64_t{INT32_MAX} + 1;
    }
    return v;
}

// Lets each early return drop a half-used table. Ownership leaves the pointer only through
// release(), when a table is installed in a status.
struct ChannelTableDeleter {
    void operator()(CHANNELS *c) const { sphere::release_channels(c); }
};
using ChannelTable = std::unique_ptr<CHANNELS, ChannelTableDeleter>;

// Builds the table for descriptor without touching the side; every item is
// checked before anything is allocated. 0 or the code it recorded.
int build_channel_table(const char *descriptor, SP_FILE *sp, ChannelTable *out)
{
    if (!sp)
        return fail(chan_proc, 100, "Null SPFILE");
    if (!descriptor)
        return fail(chan_proc, 101, "NULL channel descriptor passed");
    const std::string desc = descriptor;
    if (desc.find_first_not_of("0123456789,.+") != std::string::npos)
        return fail(chan_proc, 102, fmtbuf("Error: Illegal format for descriptor '%s'\n", descriptor));
    // Dots must come in pairs: "1..3" passes, while "1.3" and "1...3" fail. The range code below
    // depends on this when it skips two characters after finding the first dot.
    for (size_t i = 0; i < desc.size(); i++) {
        if (desc[i] != '.')
            continue;
        if (i + 1 >= desc.size() || desc[i + 1] != '.')
            return fail(chan_proc, 103,
                        fmtbuf("Illegal channel range format for descriptor '%s'\n", descriptor));
        i++;
    }
    const bool writing = sp->open_mode == SP_mode_write || sp->open_mode == SP_mode_update;
    SPIFR *spifr = writing ? sp->write_spifr : sp->read_spifr;
    // The sources are the channels on the incoming side: the caller's when writing, the file's
    // when reading.
    const int64_t n_sources = writing ? spifr->status->user_channel_count
                                      : spifr->status->file_channel_count;
    const SP_sample_encoding enc = spifr->status->user_encoding;

    auto out_of_range = [&](const std::string &text) {
        return fail(chan_proc, 1000, fmtbuf("Error: channel %s out of range\n", text.c_str()));
    };
    // Channel numbers are 1-based, both in the descriptor and in the finished table.
    auto in_range = [&](int64_t v) { return v >= 1 && v <= n_sources; };

    std::vector<ChannelItem> items;
    int64_t outputs = 0;
    int max_sources = 1;
    size_t start = 0;
    // Takes one comma-separated item per turn. An empty item, as in "1,,2" or after a trailing
    // comma, has the value 0 and is refused as out of range.
    while (true) {
        size_t comma = desc.find(',', start);
        std::string item = desc.substr(start, comma == std::string::npos ? std::string::npos
                                                                         : comma - start);
        ChannelItem ci;
        // "1+3" makes one output fed by two sources, whereas "1,3" makes two outputs with one
        // source each.
        if (item.find('+') != std::string::npos) {
            if (enc != SP_se_pcm2 && enc != SP_se_ulaw && enc != SP_se_pculaw && enc != SP_se_alaw)
                return fail(chan_proc, 2000,
                            "Error: Can't add channels for types other that pcm, alaw, pculaw or "
                            "ulaw");
            ci.is_sum = true;
            size_t p = 0;
            while (p < item.size() && is_digit(item[p])) {
                size_t q = p;
                while (q < item.size() && is_digit(item[q]))
                    q++;
                std::string run = item.substr(p, q - p);
                int64_t v = digits_value(run);
                if (!in_range(v))
                    return out_of_range(run);
                ci.sources.push_back(static_cast<int>(v));
                p = q + 1; // one separator after each run
            }
            // A sum that names no channel selects nothing.
            if (ci.sources.empty())
                return out_of_range(item);
            // The table gives each output the same room for sources, so the longest sum sets the
            // size for all of them.
            if (static_cast<int64_t>(ci.sources.size()) > max_sources)
                max_sources = static_cast<int>(ci.sources.size());
            outputs++;
        } else if (size_t dot = item.find('.'); dot != std::string::npos) {
            std::string a = item.substr(0, dot);
            std::string b = item.substr(dot + 2);
            // A second pair of dots, as in "1..2..3", passes the pair check above and is stopped
            // here.
            if (b.find('.') != std::string::npos)
                return fail(chan_proc, 1001, fmtbuf("Illegal format of channel desc %s\n", item.c_str()));
            int64_t va = digits_value(a), vb = digits_value(b);
            if (!in_range(va))
                return out_of_range(a);
            if (!in_range(vb))
                return out_of_range(b);
            ci.first = static_cast<int>(va);
            ci.last = static_cast<int>(vb);
            // "2..4" adds three outputs. A descending range such as "4..2" adds none, and the fill
            // loop below likewise runs zero times for it.
            if (vb >= va)
                outputs += vb - va + 1;
        } else {
            int64_t v = digits_value(item);
            if (!in_range(v))
                return out_of_range(item);
            ci.sources.push_back(static_cast<int>(v));
            outputs++;
        }
        items.push_back(std::move(ci));
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    // A selection must produce at least one output; the count stays in an int.
    if (outputs == 0)
        return fail(chan_proc, 1001, fmtbuf("Illegal format of channel desc %s\n", descriptor));
    // Keeps the total well inside an int before the cast in the allocation; many repeated wide
    // ranges could otherwise push it past the limit.
    if (outputs > INT32_MAX / 2)
        return fail(chan_proc, 102, "Unable to alloc Channel structure");

    ChannelTable table(alloc_CHANNELS(static_cast<int>(outputs), max_sources));
    if (!table)
        return fail(chan_proc, 102, "Unable to alloc Channel structure");
    // For "1+2,3..4" the table has three outputs: the first takes channels 1 and 2, the second
    // channel 3, the third channel 4. The loop counts num_outputs and source_count upwards, so it
    // relies on alloc_CHANNELS handing them over as zero.
    for (const ChannelItem &ci : items) {
        if (ci.is_sum || !ci.sources.empty()) {
            CHANNEL_SOURCES &o = table->outputs[table->num_outputs++];
            for (int s : ci.sources)
                o.sources[o.source_count++] = s;
        } else {
            for (int c = ci.first; c <= ci.last; c++) {
                CHANNEL_SOURCES &o = table->outputs[table->num_outputs++];
                o.sources[o.source_count++] = c;
            }
        }
    }
    *out = std::move(table);
    set_return_util(chan_proc, 0, "ok", 3);
    return 0;
}

// ---------------------------------------------------------------------------
// Mode strings.

struct Form {
    // set_mode fills two of these, the form the samples come from and the form they go to, and the
    // check functions compare them.
    SP_sample_encoding encoding;
    SP_waveform_comp compress;
    SP_sample_byte_fmt sbf;
    SP_data_format data_fmt;
};

// Both PCM widths give the same word, so the coding text alone doesn't tell them apart. The null
// result for other codings makes set_mode stop with code 158.
const char *coding_word(SP_sample_encoding e)
{
    switch (e) {
    case SP_se_pcm2:
    case SP_se_pcm1: return "pcm";
    case SP_se_ulaw: return "ulaw";
    case SP_se_alaw: return "alaw";
    case SP_se_pculaw: return "pculaw";
    case SP_se_raw: return "raw";
    default: return nullptr;
    }
}

bool one_of(SP_sample_encoding e, std::initializer_list<SP_sample_encoding> set)
{
    return std::find(set.begin(), set.end(), e) != set.end();
}

// Read-mode encoding rule: 0 or the failure code with its message.
int check_read_encoding(SP_sample_encoding from, SP_sample_encoding to, const char **msg)
{
    // The message is set before the outcome is known, so callers may use it only when the code is
    // not 0.
    auto any = [to](std::initializer_list<SP_sample_encoding> allowed) { return one_of(to, allowed); };
    switch (from) {
    case SP_se_pcm2:
        *msg = "Illegal read transformation from PCM2";
        return any({SP_se_pcm2, SP_se_ulaw, SP_se_alaw, SP_se_pculaw, SP_se_raw}) ? 0 : 108;
    case SP_se_pcm1:
        *msg = "Illegal read transformation from PCM1";
        return any({SP_se_pcm2, SP_se_pcm1, SP_se_ulaw, SP_se_alaw, SP_se_pculaw, SP_se_raw}) ? 0
                                                                                              : 109;
    case SP_se_ulaw:
        *msg = "Illegal read transformation from ULAW";
        return any({SP_se_ulaw, SP_se_pcm2, SP_se_pcm1, SP_se_raw}) ? 0 : 110;
    case SP_se_alaw:
        *msg = "Illegal read transformation from ALAW";
        return any({SP_se_alaw, SP_se_pcm2, SP_se_pcm1, SP_se_raw}) ? 0 : 130;
    case SP_se_pculaw:
        *msg = "Illegal read transformation from PCULAW";
        return any({SP_se_pculaw, SP_se_pcm2, SP_se_pcm1, SP_se_raw}) ? 0 : 110;
    // Raw is a one-way choice: the codings listed above may be read as raw, but raw can't be read
    // as anything else.
    case SP_se_raw:
        *msg = "Illegal read transformation from RAW";
        return to == SP_se_raw ? 0 : 111;
    default:
        *msg = "Internal function error for file opened for reading";
        return to == from ? 0 : 112;
    }
}

// Here from is the caller's coding and to is the one in the file. Unlike for reading, raw is
// accepted as a target only when the samples are raw already.
int check_write_encoding(SP_sample_encoding from, SP_sample_encoding to, const char **msg)
{
    auto any = [to](std::initializer_list<SP_sample_encoding> allowed) { return one_of(to, allowed); };
    switch (from) {
    case SP_se_pcm2:
        *msg = "Illegal write transformation from PCM2";
        return any({SP_se_pcm2, SP_se_pcm1, SP_se_ulaw, SP_se_alaw, SP_se_pculaw}) ? 0 : 119;
    case SP_se_pcm1:
        // pculaw is refused: the write path converts nothing from pcm1.
        *msg = "Illegal write transformation from PCM1";
        return any({SP_se_pcm2, SP_se_pcm1, SP_se_ulaw, SP_se_alaw}) ? 0 : 120;
    case SP_se_ulaw:
        *msg = "Illegal write transformation from ULAW";
        return any({SP_se_ulaw, SP_se_pcm2, SP_se_pcm1}) ? 0 : 121;
    case SP_se_alaw:
        *msg = "Illegal write transformation from ALAW";
        return any({SP_se_alaw, SP_se_pcm2, SP_se_pcm1}) ? 0 : 131;
    case SP_se_pculaw:
        *msg = "Illegal write transformation from PCULAW";
        return any({SP_se_pculaw, SP_se_pcm2, SP_se_pcm1}) ? 0 : 121;
    case SP_se_raw:
        *msg = "Illegal write transformation from RAW";
        return to == SP_se_raw ? 0 : 122;
    default:
        *msg = "Internal function error: old sample_encoding not set";
        return 123;
    }
}

// Compression values outside this list and other than SP_wc_none end in the internal error
// branches of check_compression.
bool is_codec(SP_waveform_comp c)
{
    return c == SP_wc_shorten || c == SP_wc_wavpack || c == SP_wc_shortpack;
}

int check_compression(bool writing, const Form &from, const Form &to, std::string *msg)
{
    if (!writing) {
        // A compressed file may be read unpacked or left in its own codec, but not turned into
        // another codec: a shorten file can't be asked for as wavpack.
        if (is_codec(from.compress)) {
            if (to.compress != SP_wc_none && to.compress != from.compress) {
                *msg = fmtbuf("Illegal read transformation to %s", "compress a compressed file");
                return 113;
            }
            if (to.encoding == SP_se_null) {
                *msg = "Internal function error for file opened for read";
                return 114;
            }
            return 0;
        }
        if (from.compress == SP_wc_none) {
            if (to.compress == SP_wc_none)
                return 0;
            *msg = "Unable to read an uncompressed file as compressed";
            return 115;
        }
        *msg = "Internal function error for file opened for read";
        return 115;
    }
    // The same rule holds for writing samples that are already compressed. Uncompressed samples,
    // handled below, may be written with any compression.
    if (is_codec(from.compress)) {
        if (to.compress == SP_wc_none || to.compress == from.compress)
            return 0;
        *msg = fmtbuf("Illegal write transformation to %s", "compress a compressed file");
        return 124;
    }
    if (from.compress == SP_wc_none)
        return 0;
    *msg = "Internal function error: old compression not set";
    return 125;
}

int check_byte_format(bool writing, const Form &from, const Form &to, std::string *msg)
{
    if (from.sbf == SP_sbf_01 || from.sbf == SP_sbf_10 || from.sbf == SP_sbf_N) {
        // Going from two bytes to the one-byte format needs a target coding of one byte per
        // sample. "SBF-1" alone on two-byte PCM is refused, while "SE-ULAW:SBF-1" passes this
        // check.
        if (to.sbf != SP_sbf_1 || sphere::is_one_byte_coding(to.encoding))
            return 0;
        *msg = "Unable to convert to a one-byte per sample format";
        return writing ? 126 : 116;
    }
    if (from.sbf == SP_sbf_1) {
        // Only two-byte PCM can take a two-byte order here. For a ulaw file, "SBF-10" alone is
        // refused, and "SE-PCM:SBF-10" is accepted.
        if (to.sbf == SP_sbf_1 || to.encoding == SP_se_pcm2)
            return 0;
        *msg = "Unable to convert to a 2-byte per sample format";
        return writing ? 127 : 117;
    }
    // Any other starting format may only stay what it is.
    if (to.sbf == from.sbf)
        return 0;
    if (writing) {
        *msg = "Internal function error for file opened for write";
        return 128;
    }
    *msg = fmtbuf("%s for read sbf converted from %s to %s", "Internal function error for file opened",
                  enum_str_SP_sample_byte_fmt(from.sbf), enum_str_SP_sample_byte_fmt(to.sbf));
    return 118;
}

void trace_form(const char *when, const Form &from, const Form &to)
{
    std::fprintf(stderr, "Proc %s: %s\n", mode_proc, when);
    std::fprintf(stderr, "old_encoding %10s   new_encoding %10s\n",
                 enum_str_SP_sample_encoding(from.encoding), enum_str_SP_sample_encoding(to.encoding));
    std::fprintf(stderr, "old_compress %10s   new_compress %10s\n",
                 enum_str_SP_waveform_comp(from.compress), enum_str_SP_waveform_comp(to.compress));
    std::fprintf(stderr, "old_sbf      %10s   new_sbf      %10s\n",
                 enum_str_SP_sample_byte_fmt(from.sbf), enum_str_SP_sample_byte_fmt(to.sbf));
    std::fprintf(stderr, "old_data_fmt %10s   new_data_fmt %10s\n",
                 enum_str_SP_data_format(from.data_fmt), enum_str_SP_data_format(to.data_fmt));
}

// Works in stages: check the file's state, parse the tokens into a target form, test that form
// against the rules, rewrite the header fields, and last store the result in the status. The order
// matters because a mode refused by the parser or the rules must leave the header, the status and
// the installed channel table as they were.
int set_mode(SP_FILE *sp, const char *mode)
{
    if (!sp)
        return fail(mode_proc, 100, "Null SPFILE");
    if (!mode)
        return fail(mode_proc, 101, "Null mode string");
    bool writing;
    if (sp->open_mode == SP_mode_read) {
        // Once samples have been read, the mode is fixed; a change halfway would give the caller a
        // mix of two forms. The write branch below keeps the same rule.
        if (sp->read_spifr->status->read_occured_flag)
            return fail(mode_proc, 1000, "Call executed after READ occured\n");
        writing = false;
    } else if (sp->open_mode == SP_mode_write || sp->open_mode == SP_mode_update) {
        if (sp->write_spifr->status->write_occured_flag)
            return fail(mode_proc, 1001, "Call executed after WRITE occured\n");
        writing = true;
    } else {
        return fail(mode_proc, 106, "Unknown file open mode in SPFILE structure");
    }
    SPIFR *spifr = writing ? sp->write_spifr : sp->read_spifr;
    SP_STATUS *st = spifr->status;

    // The direction follows the data. When writing, from is the caller's side and to becomes the
    // file's; when reading, from is the file's side and to becomes the caller's.
    Form from;
    if (writing)
        from = {st->user_encoding, st->user_compress, st->user_sbf, st->user_data_fmt};
    else
        from = {st->file_encoding, st->file_compress, st->file_sbf, st->user_data_fmt};
    // What holds when no token says otherwise: same coding, unpacked on reading, compression kept
    // on writing. The byte format stays at SP_sbf_N until the final coding is known.
    Form to = {from.encoding, writing ? from.compress : SP_wc_none, SP_sbf_N, st->user_data_fmt};
    if (sp_verbose > 15) {
        std::fprintf(stderr, "Proc %s: mode string '%s'\n", mode_proc, mode);
        trace_form("before parsing", from, to);
    }

    struct EncodingToken {
        const char *text;
        SP_sample_encoding encoding; // SP_se_null: the "from" encoding
        SP_waveform_comp compress;   // SP_wc_null: the "from" compression
    };
    // Naming a coding also switches compression off, and naming a codec keeps the coding.
    // "SE-ULAW" therefore means uncompressed ulaw, and "SE-SHORTEN" on ulaw samples means ulaw
    // packed with shorten.
    static const EncodingToken encoding_tokens[] = {
        {"SE-PCM", SP_se_pcm2, SP_wc_none},     {"SE-PCM-2", SP_se_pcm2, SP_wc_none},
        {"SE-PCM-1", SP_se_pcm1, SP_wc_none},   {"SE-ULAW", SP_se_ulaw, SP_wc_none},
        {"SE-ALAW", SP_se_alaw, SP_wc_none},    {"SE-PCULAW", SP_se_pculaw, SP_wc_none},
        {"SE-RAW", SP_se_raw, SP_wc_none},      {"SE-SHORTEN", SP_se_null, SP_wc_shorten},
        {"SE-WAVPACK", SP_se_null, SP_wc_wavpack}, {"SE-SHORTPACK", SP_se_null, SP_wc_shortpack},
        {"SE-ORIG", SP_se_null, SP_wc_null},
    };
    struct SbfToken {
        const char *text;
        SP_sample_byte_fmt sbf; // SP_sbf_orig: the "from" byte format
    };
    static const SbfToken sbf_tokens[] = {
        {"SBF-01", SP_sbf_01}, {"SBF-10", SP_sbf_10}, {"SBF-1", SP_sbf_1},
        {"SBF-N", SP_sbf_N},   {"SBF-ORIG", SP_sbf_orig},
    };

    // Counted here and judged after the loop, so an illegal token is reported ahead of a surplus
    // one. Repeating the same option, as in "SE-PCM:SE-PCM", is also too many.
    int encoding_options = 0, sbf_options = 0;
    // Holds a parsed selection until everything has succeeded; on a failure it is freed and the
    // table in the status stays in use.
    ChannelTable pending;
    std::string copy = mode;
    size_t pos = 0;
    // The end is marked by a position one past the length, so the text after a last colon is still
    // looked at. Empty tokens are skipped, which makes "SE-PCM:" the same as "SE-PCM".
    while (pos <= copy.size()) {
        size_t colon = copy.find(':', pos);
        std::string token = copy.substr(pos, colon == std::string::npos ? std::string::npos
                                                                        : colon - pos);
        pos = colon == std::string::npos ? copy.size() + 1 : colon + 1;
        if (token.empty())
            continue;
        if (sp_verbose > 15)
            std::fprintf(stderr, "Proc %s: token '%s'\n", mode_proc, token.c_str());
        bool matched = false;
        for (const auto &t : encoding_tokens) {
            if (token == t.text) {
                to.encoding = t.encoding == SP_se_null ? from.encoding : t.encoding;
                to.compress = t.compress == SP_wc_null ? from.compress : t.compress;
                encoding_options++;
                matched = true;
                break;
            }
        }
        // The matched test keeps a token that was already taken as a coding from being looked up
        // again as a byte format.
        for (const auto &t : sbf_tokens) {
            if (!matched && token == t.text) {
                to.sbf = t.sbf == SP_sbf_orig ? from.sbf : t.sbf;
                sbf_options++;
                matched = true;
            }
        }
        if (!matched && token == "DF-RAW") {
            to.data_fmt = SP_df_raw;
            matched = true;
        } else if (!matched && token == "DF-ARRAY") {
            to.data_fmt = SP_df_array;
            matched = true;
        } else if (!matched && token.compare(0, 3, "CH-") == 0) {
            // The descriptor starts after the three characters of the prefix. With several of
            // these tokens the last one wins, because the assignment to pending frees the table
            // before it.
            ChannelTable table;
            if (build_channel_table(token.c_str() + 3, sp, &table) != 0) {
                // Fetched before fail() replaces it, so the new message can quote the reason given
                // by the channel parser.
                std::string inner = get_return_status_message();
                return fail(mode_proc, 105,
                            fmtbuf("Parse channel selection string '%s'", inner.c_str()));
            }
            pending = std::move(table);
            matched = true;
        }
        if (!matched)
            return fail(mode_proc, 102,
                        fmtbuf("Illegal token '%s' in mode string '%s'", token.c_str(), mode));
    }
    if (encoding_options > 1)
        return fail(mode_proc, 103, fmtbuf("Too many sample_encoding options%s'%s'",
                                           " used in mode string ", mode));
    if (sbf_options > 1)
        return fail(mode_proc, 104, fmtbuf("Too many sample_byte_format options%s'%s'",
                                           " used in mode string ", mode));

    // Resolved after the loop, because a coding token may follow the byte format, as in
    // "SBF-N:SE-PCM". The natural order depends on the sample width: two bytes for PCM2, one for
    // the one-byte codings, and otherwise the width in the file.
    if (to.sbf == SP_sbf_N) {
        if (to.encoding == SP_se_pcm2)
            to.sbf = get_natural_sbf(2);
        else if (sphere::is_one_byte_coding(to.encoding))
            to.sbf = get_natural_sbf(1);
        else
            to.sbf = get_natural_sbf(st->file_sample_n_bytes);
    }
    if (sp_verbose > 15)
        trace_form("after parsing", from, to);

    const char *emsg = "";
    // The coding is checked first, then compression, then byte format, so a mode that breaks
    // several rules reports the coding.
    int code = writing ? check_write_encoding(from.encoding, to.encoding, &emsg)
                       : check_read_encoding(from.encoding, to.encoding, &emsg);
    if (code)
        return fail(mode_proc, code, emsg);
    std::string msg;
    if ((code = check_compression(writing, from, to, &msg)) != 0)
        return fail(mode_proc, code, msg);
    if ((code = check_byte_format(writing, from, to, &msg)) != 0)
        return fail(mode_proc, code, msg);

    // The header that is rewritten depends on the direction: the one meant for the file when
    // writing, the one the caller looks at when reading.
    SP_HEADER *h = writing ? st->file_header : spifr->header;
    if (sp_verbose > 15) {
        std::fprintf(stderr, "Proc %s: modifying header\n", mode_proc);
        sp_print_lines(h, stderr);
    }
    int32_t n_bytes;
    // For other codings, such as raw, the sample width in the file is kept and the header field is
    // not touched.
    if (to.encoding == SP_se_pcm2 || sphere::is_one_byte_coding(to.encoding)) {
        n_bytes = to.encoding == SP_se_pcm2 ? 2 : 1;
        if (h_set_field(h, "sample_n_bytes", T_INTEGER, &n_bytes) >= 100)
            return fail(mode_proc, n_bytes == 2 ? 150 : 151, "Unable to update sample_n_bytes field\n");
    } else {
        n_bytes = st->file_sample_n_bytes;
    }
    if (to.sbf == SP_sbf_null)
        return fail(mode_proc, 157, "Internal function error");
    const char *sbf_text = header_str_SP_sample_byte_fmt(to.sbf);
    if (h_set_field(h, "sample_byte_format", T_STRING, sbf_text) >= 100)
        return fail(mode_proc, 153,
                    fmtbuf("Unable to update sample_byte_format field to '%s'\n", sbf_text));
    // A selection made earlier stays in force when this mode string names none, so channel_count
    // is set from it again.
    CHANNELS *table = pending ? pending.get() : st->channels;
    bool count_rewritten = false;
    if (table) {
        int32_t count = table->num_outputs;
        if (h_set_field(h, "channel_count", T_INTEGER, &count) >= 100)
            return fail(mode_proc, 154,
                        fmtbuf("%schannel count field to %d\n", "Unable to update ", count));
        count_rewritten = true;
    }
    const char *word = coding_word(to.encoding);
    if (!word)
        return fail(mode_proc, 158, "Internal Function Error");
    // The compression is appended to the coding word, so ulaw with wavpack becomes
    // "ulaw,embedded-wavpack1.0".
    std::string coding = word;
    if (to.compress == SP_wc_shorten)
        coding += fmtbuf(",embedded-shorten-v%1d.%s", 2, "00");
    else if (to.compress == SP_wc_wavpack)
        coding += fmtbuf(",embedded-%s", "wavpack1.0");
    else if (to.compress == SP_wc_shortpack)
        coding += ",embedded-shortpack-vIDONTKNOW";
    if (h_set_field(h, "sample_coding", T_STRING, coding.c_str()) >= 100)
        return fail(mode_proc, 160,
                    fmtbuf("Unable to update sample_coding field to '%s'\n", coding.c_str()));
    // When writing, a new coding or channel set changes the samples that a stored checksum was
    // taken over, so the field goes. A change of compression or byte order alone keeps it.
    if (writing && (to.encoding != from.encoding || count_rewritten)) {
        if (h_delete_field(h, "sample_checksum") > 100)
            return fail(mode_proc, 170, "Unable to delete sample checksum field");
    }
    if (to.encoding != from.encoding) {
        // Raw bytes carry no significance of their own: the field is left alone.
        if (to.encoding == SP_se_pcm2 || sphere::is_one_byte_coding(to.encoding)) {
            // Two-byte PCM gets 16 significant bits and the one-byte codings get 8. Without a
            // change of coding, a smaller value already in the header survives.
            int32_t bits = to.encoding == SP_se_pcm2 ? 16 : 8;
            if (h_set_field(h, "sample_sig_bits", T_INTEGER, &bits) >= 100)
                return fail(mode_proc, 180,
                            fmtbuf("Unable to update sample_sig_bits %s %d\n", "field to ", bits));
        }
    }
    if (sp_verbose > 15) {
        std::fprintf(stderr, "Proc %s: new header\n", mode_proc);
        sp_print_lines(h, stderr);
    }

    // The target form goes to the file's side when writing and to the caller's side when reading;
    // the other side keeps describing the samples as they come in. This waits until the header
    // calls above have succeeded.
    if (writing) {
        st->file_encoding = to.encoding;
        st->file_compress = to.compress;
        st->file_sbf = to.sbf;
        st->file_sample_n_bytes = n_bytes;
        if (table)
            st->file_channel_count = table->num_outputs;
    } else {
        st->user_encoding = to.encoding;
        st->user_compress = to.compress;
        st->user_sbf = to.sbf;
        st->user_sample_n_bytes = n_bytes;
        if (table)
            st->user_channel_count = table->num_outputs;
    }
    st->user_data_fmt = to.data_fmt;
    if (pending) {
        // The old table must go before the new pointer is stored: free_CHANNELS is given only the
        // spifr, and would otherwise find the new table there. After release() the status owns the
        // table.
        free_CHANNELS(spifr);
        st->channels = pending.release();
    }
    st->set_data_mode_occured_flag = 1;
    if (sp_verbose > 16)
        sp_file_dump(sp, stderr);
    // The mode has been set by now, yet the result is 1 and not 0, for example with "SE-ORIG" on a
    // shorten file. Callers that test for a non-zero result, as convert_file and do_update do,
    // treat it as a failure.
    if (is_codec(from.compress) && to.compress != SP_wc_none) {
        set_return_util(mode_proc, 1, "Can not read or write data in this compressed mode", 2);
        return 1;
    }
    set_return_util(mode_proc, 0, "ok", 3);
    return 0;
}

} // namespace

// Replaces the channel table only after the descriptor has parsed completely, so a bad one leaves
// the old selection in place. The header and the channel counts are not changed here; a later
// sp_set_data_mode finds the table in the status and updates both.
int parse_channel_selection(const char *descriptor, SP_FILE *sp)
{
    ChannelTable table;
    int code = build_channel_table(descriptor, sp, &table);
    if (code)
        return code;
    // Must pick the same side as build_channel_table did, because the channel numbers were checked
    // against that side's count.
    SPIFR *spifr = (sp->open_mode == SP_mode_write || sp->open_mode == SP_mode_update)
                       ? sp->write_spifr
                       : sp->read_spifr;
    free_CHANNELS(spifr);
    spifr->status->channels = table.release();
    return 0;
}

int sp_set_data_mode(SP_FILE *sp, const char *mode)
{
    if (sp_verbose > 10)
        std::fprintf(stderr, "Proc %s: \n", mode_proc);
    // The work sits in a separate function so that its many early returns all pass the exit trace
    // below.
    int code = set_mode(sp, mode);
    if (sp_verbose > 11)
        std::fprintf(stderr, "Proc %s: Exit\n", mode_proc);
    return code;
}
