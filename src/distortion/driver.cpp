/*
 * Carries a distortion program from its command line to the point where it can read pairs of
 * spectral records, then serves its reading and writing. distortion_startup fixes the order:
 * options, file names, opening, matching, parameters, record range, output header and record
 * allocation, with the program's own steps called in between. All state lives in the caller's
 * distortion_driver, and input() gives a view of one input's half of it. After startup the program
 * calls read_pair with a rising count from 0 and, unless -a was given, may call
 * write_output_record for each pair. A failed check ends the process, so later stages rely on what
 * earlier ones established.
 */
#include "distortion/driver.h"

#include "base/checked.h"
#include "distortion/params.h"
#include "zuna/fea.h"
#include "zuna/feaspec.h"
#include "zuna/genhd.h"
#include "zuna/header.h"
#include "zuna/header_io.h"
#include "zuna/host.h"
#include "zuna/types.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

// The position of a name is its code: programs index the table with their distortion constant, and
// the output header's "distortion_type" item is coded through it. Reordering would change what the
// codes mean; the null ends the list.
const char *d_types[] = {"NONE", "BSD", "MBSD", nullptr};

namespace {

// Records larger than this are refused before the record structures are
// allocated: a header could otherwise ask for any size.
constexpr int MAX_RECORD_BYTES = 1 << 28;

// One input's share of the driver state.
struct input_ref {
    // The members are references, so storing through a view changes the driver itself: for input
    // 1, setting num_freqs sets num_freqs1.
    char *&inname;
    FILE *&infile;
    header *&inhd;
    feaspec *&inrec;
    float *&inbuf;
    int32_t *&intag;
    int &spec_type;
    int &contin;
    double &src_sf;
    int &num_freqs;
    double &record_freq;
    const char *ordinal;  // "first", "second"
};

// Any value of which other than 1 selects the second input. The initialisers go by position, and
// several neighbours share a type, so a swapped pair could compile unnoticed; keep them in the
// order of input_ref.
input_ref input(distortion_driver &d, int which)
{
    if (which == 1)
        return {d.inname1, d.infile1, d.inhd1,    d.inrec1,       d.inbuf1,
                d.intag1,  d.spec_type1, d.contin1, d.src_sf1,   d.num_freqs1,
                d.record_freq1, "first"};
    return {d.inname2, d.infile2, d.inhd2,    d.inrec2,       d.inbuf2,
            d.intag2,  d.spec_type2, d.contin2, d.src_sf2,   d.num_freqs2,
            d.record_freq2, "second"};
}

[[noreturn]] void usage(const distortion_driver &d)
{
    std::fprintf(stderr, "Usage: %s\n", d.prog->usage);
    std::exit(1);
}

[[noreturn]] void fatal_about(const char *text, const char *ordinal)
{
    std::string t = std::string(text) + " in " + ordinal + " input file";
    fatal(t.c_str());
}

[[noreturn]] void item_fatal(const char *item, const char *inname)
{
    std::fprintf(stderr, "%s: header item \"%s\" in %s undefined or wrong type - exiting\n",
                 ProgName, item, inname);
    std::exit(1);
}

// Clearing first and copying at most size - 1 bytes leaves the field terminated and without stray
// bytes after the text; longer text is cut.
void set_text(char *field, size_t size, const char *text)
{
    std::memset(field, 0, size);
    std::strncpy(field, text, size - 1);
}

// Within a relative 1e-4 of `ref`, strictly; false for NaN and ref <= 0.
bool close_to(double ref, double v)
{
    // For ref 8000, v must lie between 7999.2 and 8000.8. A header value that defaulted to 0
    // therefore matches nothing, not even another 0.
    return ref > 0 && 0.9999 * ref < v && v < 1.0001 * ref;
}

// Goes through long so that a number too large for int ends at the nearest limit instead of
// wrapping where long is wider.
int atoi_clamped(const char *text)
{
    long v = std::strtol(text, nullptr, 10);
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return static_cast<int>(v);
}

void read_options(distortion_driver &d, const program_steps &steps)
{
    // Keeps getopt from printing its own message; the usage text is shown instead.
    opterr = 0;
    int c;
    int r_count = 0;
    while ((c = getopt(d.argc, d.argv, d.prog->options)) != -1) {
        switch (c) {
        case 'a': d.a_specified = 1; break;
        case 'A': d.A_specified = 1; break;
        case 'p':
        case 'r':
            // -p and -r share one counter, so only their order matters: the first range belongs to
            // the first file and the second to the second, whichever letters are used.
            if (++r_count == 1) {
                d.r_arg1 = optarg;
            } else if (r_count == 2) {
                d.r_arg2 = optarg;
            } else {
                std::fprintf(stderr, "%s: too may -r options.\n", ProgName);
                usage(d);
            }
            break;
        case 'x': debug_level = atoi_clamped(optarg); break;
        case 'P': d.param_name = optarg; break;
        case '?':
        case ':': usage(d);
        // Letters that only the program's option string knows go to its own handler.
        default:
            if (!steps.option)
                usage(d);
            steps.option(d, c, optarg);
        }
    }
}

void read_file_names(distortion_driver &d)
{
    // With -a there is no output file, so exactly two names are expected instead of three.
    int want = d.a_specified ? 2 : 3;
    int have = d.argc - optind;
    if (have > want) {
        std::fprintf(stderr, "%s: too many file names.\n", ProgName);
        usage(d);
    }
    if (have < want) {
        std::fprintf(stderr, "%s: not enough file names.\n", ProgName);
        usage(d);
    }
    d.inname1 = d.argv[optind];
    d.inname2 = d.argv[optind + 1];
    if (!d.a_specified)
        d.outname = d.argv[optind + 2];

    // Both inputs cannot be read from the one standard input stream.
    if (std::strcmp(d.inname1, "-") == 0 && std::strcmp(d.inname2, "-") == 0)
        fatal("input files both standard input");
    if (!d.a_specified) {
        // A "-" means standard output here but standard input for the inputs, so equal names are
        // no clash in that case.
        bool out_std = std::strcmp(d.outname, "-") == 0;
        if (!out_std && std::strcmp(d.outname, d.inname1) == 0)
            fatal("output file same as first input file");
        if (!out_std && std::strcmp(d.outname, d.inname2) == 0)
            fatal("output file same as second input file");
        // With -A the program also prints its average, which would end up among the output
        // records.
        if (d.A_specified && out_std)
            fatal("-A specified, but output file is standard output");
    }
}

void open_inputs(distortion_driver &d)
{
    d.inname1 = eopen(ProgName, d.inname1, "r", FT_FEA, FEA_SPEC, &d.inhd1, &d.infile1);
    if (debug_level > 0)
        std::fprintf(stderr, "%s: first input file = \"%s\"\n", ProgName, d.inname1);
    d.inname2 = eopen(ProgName, d.inname2, "r", FT_FEA, FEA_SPEC, &d.inhd2, &d.infile2);
    if (debug_level > 0)
        std::fprintf(stderr, "%s: second input file = \"%s\"\n", ProgName, d.inname2);
}

// Needs src_sf and record_freq of both inputs, which the program's check_headers step reads. One
// kind of match is enough; the two flags later decide whether the output is tagged and whether it
// gets a record_freq.
void match_inputs(distortion_driver &d)
{
    d.tag_match = d.inhd1->common.tag && d.inhd2->common.tag && close_to(d.src_sf1, d.src_sf2);
    d.rec_freq_match = close_to(d.record_freq1, d.record_freq2);
    if (!d.tag_match && !d.rec_freq_match)
        fatal("input files are mismatched in record_freq and (if tagged) in src_sf");
}

// One -p or -r text into `start`; the range size, or 0 when it has no end.
int64_t range_arg(const char *text, int32_t *start)
{
    // This preset marks an open end: if it is still there after parsing, the range has no size of
    // its own.
    int32_t end = INT32_MAX;
    lrange_switch(text, start, &end, 0);
    if (*start > end)
        fatal("empty range of records specified");
    // Widened to 64 bits before subtracting, because a negative start with a large end would
    // overflow 32 bits. A range from 5 to 14 gives 10.
    return end == INT32_MAX ? 0 : int64_t{end} - *start + 1;
}

// A range option replaces both the "start" and the "nan" parameters; they are consulted only
// without one. A nan of 0 means reading until a file ends.
void settle_range(distortion_driver &d)
{
    d.startrec1 = d.startrec2 = 1;
    d.nan = 0;
    if (d.r_arg1) {
        d.nan = range_arg(d.r_arg1, &d.startrec1);
        if (d.r_arg2) {
            int64_t size = range_arg(d.r_arg2, &d.startrec2);
            // Only a second range with an end can set or contradict the size. Ranges 1 to 10 and
            // 21 with no end give starts 1 and 21 and a size of 10.
            if (size != 0) {
                if (d.nan == 0)
                    d.nan = size;
                else if (d.nan != size)
                    fatal("inconsistent range sizes specified");
            }
        } else {
            // A single range applies to both files.
            d.startrec2 = d.startrec1;
        }
    } else {
        switch (symtype("start")) {
        case ST_UNDEF: break;
        case ST_INT: d.startrec1 = d.startrec2 = getsym_i("start"); break;
        case ST_IARRAY: {
            int start[2] = {1, 1};
            if (getsym_ia("start", start, 2) != 2)
                fatal("size of array parameter \"start\" is not 2");
            d.startrec1 = start[0];
            d.startrec2 = start[1];
            break;
        }
        default: fatal("type of symbol \"start\" is not int or int array");
        }
        switch (symtype("nan")) {
        case ST_UNDEF: break;
        case ST_INT: d.nan = getsym_i("nan"); break;
        default: fatal("type of symbol \"nan\" is not int");
        }
    }
    if (debug_level > 0)
        std::fprintf(stderr, "%s: start = {%ld, %ld}, nan = %ld\n", ProgName,
                     static_cast<long>(d.startrec1), static_cast<long>(d.startrec2),
                     static_cast<long>(d.nan));
    // Tested after all sources are merged, so it covers options and parameters alike; startup
    // skips start - 1 records and needs that count not to be negative.
    if (d.startrec1 < 1)
        fatal("range starts before beginning of first input file");
    if (d.startrec2 < 1)
        fatal("range starts before beginning of second input file");
}

// The output must not be one of the inputs under another name: it would be
// truncated before it is read.
void refuse_input_as_output(distortion_driver &d)
{
    // Compares device and inode with the open inputs, which also catches links and different paths
    // to one file. If the output cannot be examined, for instance because it does not exist yet,
    // there is nothing to compare.
    struct stat out;
    if (std::strcmp(d.outname, "-") == 0 || stat(d.outname, &out) != 0)
        return;
    for (int which = 1; which <= 2; ++which) {
        struct stat in;
        FILE *fp = which == 1 ? d.infile1 : d.infile2;
        if (fstat(fileno(fp), &in) == 0 && in.st_dev == out.st_dev && in.st_ino == out.st_ino)
            fatal(which == 1 ? "output file same as first input file"
                             : "output file same as second input file");
    }
}

// The header has to be complete before write_header, so every item and field is added first, and
// the output file is opened only near the end.
void write_output_header(distortion_driver &d, const program_steps &steps)
{
    if (debug_level > 0)
        std::fprintf(stderr, "%s: creating output header\n", ProgName);
    header *hd = d.outhd = new_header(FT_FEA);
    add_source_file(hd, d.inname1, d.inhd1);
    add_source_file(hd, d.inname2, d.inhd2);
    add_comment(hd, d.cmd_line);
    set_text(hd->common.prog, sizeof hd->common.prog, d.prog->name);
    set_text(hd->common.vers, sizeof hd->common.vers, d.prog->vers);
    set_text(hd->common.progdate, sizeof hd->common.progdate, d.prog->progdate);
    if (d.inhd1->variable.refer)
        hd->variable.refer = savestring(d.inhd1->variable.refer);
    hd->common.tag = d.tag_match ? 1 : 0;
    if (d.tag_match) {
        *add_genhd_d("src_sf", nullptr, 1, hd) = d.src_sf1;
        if (debug_level > 0)
            std::fprintf(stderr, "%s: output file is tagged; src_sf = %g\n", ProgName, d.src_sf1);
    } else if (debug_level > 0) {
        std::fprintf(stderr, "%s: output file is not tagged\n", ProgName);
    }
    if (d.rec_freq_match) {
        update_mirel_gen(d.inhd1, hd, d.startrec1, 1.0);
        if (debug_level > 0)
            std::fprintf(stderr, "%s: output record_freq defined; value is %g\n", ProgName,
                         d.record_freq1);
    } else if (debug_level > 0) {
        std::fprintf(stderr, "%s: output record_freq undefined\n", ProgName);
    }
    int32_t *start = add_genhd_l("start", nullptr, 2, hd);
    start[0] = d.startrec1;
    start[1] = d.startrec2;
    *add_genhd_l("nan", nullptr, 1, hd) = zq::saturate_i32(static_cast<double>(d.nan));
    *add_genhd_e("distortion_type", nullptr, 1, d_types, hd) =
        static_cast<int16_t>(d.prog->distortion);
    // The program adds its own items and its output field here; d.outhd is already set for it.
    if (steps.output_defs)
        steps.output_defs(d);

    if (debug_level > 0)
        std::fprintf(stderr, "%s: opening output file\n", ProgName);
    // Must come before the open for writing, which would empty an input that is also the output.
    refuse_input_as_output(d);
    d.outname = eopen(ProgName, d.outname, "w", 0, 0, nullptr, &d.outfile);
    if (debug_level > 0)
        std::fprintf(stderr, "%s: output file = \"%s\"\n", ProgName, d.outname);
    if (debug_level > 0)
        std::fprintf(stderr, "%s: writing header\n", ProgName);
    write_header(hd, d.outfile);
}

bool has_item(const char *name, header *hd) { return get_genhd(name, hd) != nullptr; }

// An item's first value as the record layer reads it.
int item_value(const char *name, header *hd)
{
    // Coded items are stored as 16-bit codes and read directly; other types go through the
    // converting getter.
    if (genhd_type(name, nullptr, hd) == CODED)
        return *static_cast<const int16_t *>(get_genhd(name, hd));
    return get_genhd_val_l(name, hd, 0);
}

// What the record view needs of a header, checked so that a file lacking
// it gets a message rather than the record layer's assertion.
void check_view_needs(distortion_driver &d, int which)
{
    input_ref in = input(d, which);
    header *hd = in.inhd;
    if (!has_item("spec_type", hd) || item_value("spec_type", hd) == 0)
        fatal("unrecognized spec_type");
    // A "frqs" field supplies the frequencies with each record, so the header items are required
    // only without it; "frame_len" does the same for the frame length below.
    if (get_fea_type("frqs", hd) == UNDEF) {
        int format = coded_item(d, "freq_format", which);
        if (format >= SPFMT_SYM_CTR && format <= SPFMT_ASYM_EDGE && !has_item("sf", hd))
            item_fatal("sf", in.inname);
        if (format == SPFMT_ARB_FIXED && !has_item("freqs", hd))
            item_fatal("freqs", in.inname);
    }
    if (get_fea_type("frame_len", hd) == UNDEF) {
        if (!has_item("frame_meth", hd))
            item_fatal("frame_meth", in.inname);
        if (item_value("frame_meth", hd) == SPFRM_FIXED && !has_item("frmlen", hd))
            item_fatal("frmlen", in.inname);
    }
    // Tested before anything is allocated for this input. The limit is 268435456 bytes, and a
    // larger record is reported as an allocation failure.
    if (intern_size_rec(hd) > MAX_RECORD_BYTES)
        alloc_failure(which == 1 ? "first input record" : "second input record");
}

void allocate_records(distortion_driver &d, const program_steps &steps)
{
    // Each input is checked before its record is allocated. inbuf and intag are pointers into that
    // record, not separate storage, so a program that changes inbuf changes the record.
    if (debug_level > 0)
        std::fprintf(stderr, "%s: allocating input and output record structrures\n", ProgName);
    for (int which = 1; which <= 2; ++which) {
        check_view_needs(d, which);
        input_ref in = input(d, which);
        in.inrec = allo_feaspec_rec(in.inhd, FLOAT);
        in.inbuf = in.inrec->re_spec_val;
        in.intag = in.inrec->tag;
    }
    if (!d.a_specified) {
        d.outrec = allo_fea_rec(d.outhd);
        // Finds the field that the output_defs step added, so that step must have run and used the
        // name given in prog->field.
        d.outdata = static_cast<float *>(get_fea_ptr(d.outrec, d.prog->field, d.outhd));
        d.outtag = &d.outrec->tag;
    }
    // Last, so that the program can take pointers into the records just allocated.
    if (steps.allocate)
        steps.allocate(d);
}

} // namespace

// Ends the program when the item is missing or not coded, so callers get a stored code. They still
// have to check its range before using it as an index.
int coded_item(distortion_driver &d, const char *item, int which)
{
    input_ref in = input(d, which);
    if (genhd_type(item, nullptr, in.inhd) != CODED)
        item_fatal(item, in.inname);
    return *static_cast<const int16_t *>(get_genhd(item, in.inhd));
}

// Only zero against non-zero matters; two different non-zero values agree.
void check_contin(distortion_driver &d)
{
    d.contin1 = coded_item(d, "contin", 1);
    d.contin2 = coded_item(d, "contin", 2);
    if ((d.contin1 == 0) != (d.contin2 == 0))
        fatal("one input contains a spectral density, and one contains discrete powers");
}

void read_num_freqs(distortion_driver &d, int which)
{
    input_ref in = input(d, which);
    // A missing item reads as -1 and so fails the test below, just like a zero or negative count.
    in.num_freqs = zq::saturate_i32(get_genhd_val("num_freqs", in.inhd, -1.0), -1);
    if (in.num_freqs <= 0)
        fatal_about("num_freqs missing or not positive", in.ordinal);
    // The programs read num_freqs values of every record.
    auto too_short = [&](const char *field) {
        return get_fea_siz(field, in.inhd, nullptr, nullptr) < in.num_freqs;
    };
    // The real part must exist and hold num_freqs values; the imaginary part may be absent but
    // must be long enough when present. Loops up to num_freqs over the record buffers rely on
    // this.
    if (get_fea_type("re_spec_val", in.inhd) == UNDEF || too_short("re_spec_val") ||
        (get_fea_type("im_spec_val", in.inhd) != UNDEF && too_short("im_spec_val")))
        fatal_about("num_freqs larger than the spectrum field", in.ordinal);
}

void read_record_freq(distortion_driver &d, int which)
{
    input_ref in = input(d, which);
    in.record_freq = get_genhd_val("record_freq", in.inhd, 0.0);
}

// Uses "sf" when "src_sf" is missing or 0; with neither the value stays 0, and the inputs cannot
// match by tag.
void read_src_sf(distortion_driver &d, int which)
{
    input_ref in = input(d, which);
    in.src_sf = get_genhd_val("src_sf", in.inhd, 0.0);
    if (in.src_sf == 0.0)
        in.src_sf = get_genhd_val("sf", in.inhd, 0.0);
}

// Only the address of prog is kept, so it must outlive the driver; steps is used only during the
// call, and each step except option is skipped when null. Parameters are read after check_headers
// and after_match, so only later steps can use them.
void distortion_startup(distortion_driver &d, const program_spec &prog,
                        const program_steps &steps, int argc, char **argv)
{
    d.prog = &prog;
    d.argc = argc;
    d.argv = argv;
    ProgName = prog.name;
    // Before getopt, which may reorder argv.
    d.cmd_line = get_cmd_line(argc, argv);

    read_options(d, steps);
    read_file_names(d);
    open_inputs(d);
    if (steps.check_headers)
        steps.check_headers(d);
    match_inputs(d);
    if (steps.after_match)
        steps.after_match(d);
    read_params(d.param_name, 1, nullptr);
    if (d.a_specified && d.A_specified)
        fatal("both -a and -A specified");
    settle_range(d);
    if (steps.after_range)
        steps.after_range(d);
    // Has to precede allocate_records, which builds the output record from this header.
    if (!d.a_specified)
        write_output_header(d, steps);
    allocate_records(d, steps);
    // Record numbers count from 1, so a start of 1 skips nothing.
    fea_skiprec(d.infile1, d.startrec1 - 1, d.inhd1);
    fea_skiprec(d.infile2, d.startrec2 - 1, d.inhd2);
}

// n is the number of pairs already read. With nan 3, the calls for 0, 1 and 2 read and the call
// for 3 returns 0 without touching the files.
int read_pair(distortion_driver &d, int64_t n)
{
    if (d.nan != 0 && n >= d.nan)
        return 0;
    for (int which = 1; which <= 2; ++which) {
        input_ref in = input(d, which);
        if (get_feaspec_rec(in.inrec, in.inhd, in.infile) == EOF) {
            // Running out of records is worth a warning only when a fixed number was asked for;
            // otherwise it is the normal end.
            if (d.nan != 0)
                std::fprintf(stderr,
                             "%s: WARNING: premature end of file in \"%s\"; only %d records read\n",
                             ProgName, in.inname, static_cast<int>(n));
            return 0;
        }
    }
    // Clearing tag_match afterwards limits this warning to one per run; the pair is still
    // delivered.
    if (d.tag_match && d.inhd1->common.tag && d.intag1 && d.intag2 && *d.intag1 != *d.intag2) {
        std::fprintf(stderr, "%s: WARNING: tags mismatch in record %ld. (%ld != %ld)\n", ProgName,
                     static_cast<long>(n + 1), static_cast<long>(*d.intag1),
                     static_cast<long>(*d.intag2));
        d.tag_match = 0;
    }
    return 1;
}

// Tests the output header's tag and not tag_match, which read_pair may have cleared after the
// header was written. The tag written is the first input's. Not for use with -a, where no output
// header or record is set up.
void write_output_record(distortion_driver &d, int64_t n)
{
    if (d.outhd->common.tag && d.intag1)
        *d.outtag = *d.intag1;
    if (debug_level > 2)
        std::fprintf(stderr, "%s: writing output record %ld\n", ProgName, static_cast<long>(n + 1));
    put_fea_rec(d.outrec, d.outhd, d.outfile);
}

namespace {

template <typename T>
void print_array(int filenum, long recnum, const char *text, int count, const T *values)
{
    // File number 0 leaves the file and record out of the heading, for arrays that belong to
    // neither.
    if (filenum == 0)
        std::fprintf(stderr, "%s: %s ...", ProgName, text);
    else
        std::fprintf(stderr, "%s: file %d record %ld %s ...", ProgName, filenum, recnum, text);
    for (int j = 0; j < count; ++j) {
        if (j % 5 == 0)
            std::fprintf(stderr, "\n [%ld]\t", static_cast<long>(j));
        std::fprintf(stderr, " %13.6g", static_cast<double>(values[j]));
    }
    std::fprintf(stderr, "\n");
}

} // namespace

void print_farray(int filenum, long recnum, const char *text, int count, const float *values)
{
    print_array(filenum, recnum, text, count, values);
}

void print_darray(int filenum, long recnum, const char *text, int count, const double *values)
{
    print_array(filenum, recnum, text, count, values);
}
