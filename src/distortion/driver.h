// The skeleton that modbarkdiff and barkdiff share: options, checks of both
// FEA_SPEC inputs against each other, the record range, the output FEA
// header, paired reading, output records and the array printers. A program
// runs distortion_startup with its own steps, then its passes.
#pragma once

#include <cstdint>
#include <cstdio>

#include "distortion/messages.h"

struct header;
struct feaspec;
struct fea_data;

enum d_type { BSD = 1, MBSD = 2 };
// Code names of the output item distortion_type: "NONE", "BSD", "MBSD".
extern const char *d_types[];

// What sets one program apart at the skeleton's level.
struct program_spec {
    const char *name;      // first word of every message; common.prog
    const char *options;   // getopt letters
    const char *usage;     // usage text
    const char *vers;      // common.vers of the output
    const char *progdate;  // common.progdate of the output
    d_type distortion;     // value of the output item distortion_type
    const char *field;     // the output's FLOAT distortion field
};

struct distortion_driver {
    const program_spec *prog = nullptr;
    int argc = 0;
    char **argv = nullptr;
    char *cmd_line = nullptr;  // the command line as given, for the comment

    // Options.
    int a_specified = 0;
    int A_specified = 0;
    char *r_arg1 = nullptr;
    char *r_arg2 = nullptr;
    char *param_name = nullptr;

    // Record range: first records counted from 1; nan pairs, 0 to the end.
    int32_t startrec1 = 1;
    int32_t startrec2 = 1;
    int64_t nan = 0;

    // Inputs: 1 is the reference, 2 the signal measured.
    char *inname1 = nullptr, *inname2 = nullptr;
    FILE *infile1 = nullptr, *infile2 = nullptr;
    header *inhd1 = nullptr, *inhd2 = nullptr;
    feaspec *inrec1 = nullptr, *inrec2 = nullptr;
    float *inbuf1 = nullptr, *inbuf2 = nullptr;
    int32_t *intag1 = nullptr, *intag2 = nullptr;
    int freq_format1 = 0, freq_format2 = 0;
    int spec_type1 = 0, spec_type2 = 0;
    int contin1 = 0, contin2 = 0;
    double src_sf1 = 0, src_sf2 = 0;
    int num_freqs1 = 0, num_freqs2 = 0;
    double record_freq1 = 0, record_freq2 = 0;

    int tag_match = 0;
    int rec_freq_match = 0;

    // Output.
    char *outname = nullptr;
    FILE *outfile = nullptr;
    header *outhd = nullptr;
    fea_data *outrec = nullptr;
    float *outdata = nullptr;
    int32_t *outtag = nullptr;
};

// The points at which a program inserts its own steps; any may be null.
struct program_steps {
    // An option letter of the program's own (not a, A, p, r, x, P).
    void (*option)(distortion_driver &, int letter, const char *arg);
    // Reading and checking the header items of both inputs.
    void (*check_headers)(distortion_driver &);
    // After the inputs were matched, before the parameter file is read.
    void (*after_match)(distortion_driver &);
    // After the record range: the program's measure options.
    void (*after_range)(distortion_driver &);
    // The program's own items and fields of the output header.
    void (*output_defs)(distortion_driver &);
    // The program's own arrays, after the record structures.
    void (*allocate)(distortion_driver &);
};

// Start-up from the options to both inputs positioned at their first
// records, the output header written unless -a. Every error is fatal.
void distortion_startup(distortion_driver &d, const program_spec &prog,
                        const program_steps &steps, int argc, char **argv);

// Header items, by the skeleton's rules; `which` is 1 or 2.
// A CODED item's first value; missing or not CODED is fatal.
int coded_item(distortion_driver &d, const char *item, int which);
// contin of both inputs and the rule that both are zero or both non-zero.
void check_contin(distortion_driver &d);
// num_freqs of one input: positive, and no more than its records hold.
void read_num_freqs(distortion_driver &d, int which);
void read_record_freq(distortion_driver &d, int which);
void read_src_sf(distortion_driver &d, int which);

// Reads the next pair of records, n pairs having been read; 0 when reading
// ends (nan reached, or an input ended), else 1.
int read_pair(distortion_driver &d, int64_t n);
// Writes outrec as the output record of pair n (counted from 0).
void write_output_record(distortion_driver &d, int64_t n);

// Array printers on standard error.
void print_farray(int filenum, long recnum, const char *text, int count, const float *values);
void print_darray(int filenum, long recnum, const char *text, int count, const double *values);
