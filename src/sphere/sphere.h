// The SPHERE library: NIST SPHERE files, their header object, the
// file-or-buffer streams the samples and codecs flow through, and the
// process-wide return status every public routine reports into.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// ---------------------------------------------------------------------------
// Enumerations (the values are fixed; enum_str_* give the names).

enum SP_file_open_mode {
    SP_mode_null = 100,
    SP_mode_read = 101,
    SP_mode_write = 102,
    SP_mode_update = 103
};

enum SP_sample_byte_fmt {
    SP_sbf_null = 200,
    SP_sbf_01 = 201,
    SP_sbf_10 = 202,
    SP_sbf_1 = 203,
    SP_sbf_0123 = 204,
    SP_sbf_1032 = 205,
    SP_sbf_2301 = 206,
    SP_sbf_3210 = 207,
    SP_sbf_N = 208,
    SP_sbf_orig = 209
};

enum SP_sample_encoding {
    SP_se_null = 300,
    SP_se_pcm2 = 301,
    SP_se_pcm1 = 302,
    SP_se_ulaw = 303,
    SP_se_alaw = 304,
    SP_se_pculaw = 305,
    SP_se_raw = 306
};

enum SP_waveform_comp {
    SP_wc_null = 400,
    SP_wc_shorten = 401,
    SP_wc_wavpack = 402,
    SP_wc_shortpack = 403,
    SP_wc_none = 404
};

enum SP_data_format {
    SP_df_null = 500,
    SP_df_raw = 501,
    SP_df_array = 502
};

// ---------------------------------------------------------------------------
// Header object. Numbers are kept as their decimal text; INTEGER values are
// 32 bits wide wherever they cross the API.

inline constexpr int T_INTEGER = 0;
inline constexpr int T_REAL = 1;
inline constexpr int T_STRING = 2;

struct SP_FIELD {
    int type;
    char *name;
    char *value_text; // value_len bytes followed by a NUL
    int value_len;
};

struct SP_HEADER {
    int field_count;
    SP_FIELD **field_vector; // null when the header is empty
};

// ---------------------------------------------------------------------------
// File-or-buffer stream.

struct FOB {
    FILE *fp; // null for a memory FOB
    int read_byte_swap;
    int write_byte_swap;
    int length;
    char *buf;
    char *buf_swap;
    int buf_size;
    char *buf_ptr;
};

// ---------------------------------------------------------------------------
// SP_FILE records (allocated and released by the file-record module).

struct CHANNEL_SOURCES {
    int source_count;
    int *sources; // max_sources entries, 1-based file channel numbers
};

struct CHANNELS {
    int num_outputs;
    int max_outputs;
    int max_sources;
    CHANNEL_SOURCES *outputs; // max_outputs entries
};

struct SP_WAVE {
    FILE *sp_fp;
    FOB *sp_fob;
    int samples_read;
    int samples_written;
    uint16_t checksum;
    int header_data_size;
    int read_premature_eof;
    int failed_checksum;
    int waveform_setup;
    int file_trans_len;
    char *file_trans_buf;
    int code_trans_len;
    char *code_trans_buf;
    int interleave_len;
    char *interleave_buf;
    int byteswap_len;
    char *byteswap_buf;
    // Library state beyond the record's public fields:
    int read_setup_complete; // the first read's setup finished; reads may go on
    FILE *detached_fp;       // the stream a decoding replaced, closed at release
};

struct SP_STATUS {
    char *external_filename;
    SP_HEADER *file_header;
    int extra_checksum_verify;
    int is_disk_file;
    int is_temp_file;
    char *temp_filename;
    int user_channel_count;
    int file_channel_count;
    int user_sample_count;
    int file_sample_count;
    int user_sample_rate;
    int file_sample_rate;
    int user_sample_n_bytes;
    int file_sample_n_bytes;
    uint16_t file_checksum;
    int ignore_checksum;
    SP_sample_encoding user_encoding;
    SP_sample_encoding file_encoding;
    SP_waveform_comp user_compress;
    SP_waveform_comp file_compress;
    SP_sample_byte_fmt user_sbf;
    SP_sample_byte_fmt file_sbf;
    SP_sample_byte_fmt natural_sbf;
    SP_data_format user_data_fmt;
    CHANNELS *channels;
    int write_occured_flag;
    int read_occured_flag;
    int field_set_occured_flag;
    int set_data_mode_occured_flag;
    // Set once temp_filename has been unlinked (its open stream keeps the
    // data): a release must not remove a name another process may own now.
    int temp_file_unlinked;
};

struct SPIFR {
    SP_HEADER *header;
    SP_WAVE *waveform;
    SP_STATUS *status;
};

typedef struct sphere_t {
    SP_file_open_mode open_mode;
    SPIFR *read_spifr;
    SPIFR *write_spifr;
} SP_FILE;

// Allocation and release. A release closes the side's streams once each,
// never the process's standard streams, and removes its temporary file.
SP_FILE *sp_alloc_and_init_sphere_t();
SPIFR *alloc_SPIFR();
CHANNELS *alloc_CHANNELS(int n, int m);
int free_CHANNELS(SPIFR *spifr);
SPIFR *free_SPIFR_waveform_buffers(SPIFR *spifr);
int free_SPIFR(SPIFR *spifr);
int free_sphere_t(SP_FILE *sp);

// ---------------------------------------------------------------------------
// Return status.

void set_return_util(const char *proc_name, int code, const char *message, int type);
int set_error_util_debug(int flag);
int print_return_status(FILE *stream);
int sp_print_return_status(FILE *stream);
int return_status();
int sp_get_return_status();
int return_type();
int sp_get_return_type();
char *get_return_status_message();
char *get_subordinated_message();

// Memory layer: every allocation and release of the library goes through it.
extern int mtrf_dealloc; // 1: releases really free
extern int mtrf_verbose; // 1: trace allocations on standard error
void *mtrf_malloc(int64_t size);
void *mtrf_realloc(void *block, int64_t size);
int mtrf_free(void *block);
char *mtrf_strdup(const char *text);
int mtrf_set_dealloc(int flag);
int mtrf_set_verbose(int flag);
int mtrf_get_dealloc();
int mtrf_get_verbose();

// Formats into one shared 200-byte buffer (cut to 199 characters).
char *fmtbuf(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Temporary names; both results are freed with mtrf_free.
char *sptemp(const char *path);
char *sptemp_dirfile();

int strsame(const char *a, const char *b);
int strdiff(const char *a, const char *b);

const char *enum_str_SP_file_open_mode(int value);
const char *enum_str_SP_sample_encoding(int value);
const char *enum_str_SP_waveform_comp(int value);
const char *enum_str_SP_sample_byte_fmt(int value);
const char *enum_str_SP_data_format(int value);
const char *header_str_SP_sample_byte_fmt(int sbf);
const char *get_natural_byte_order(int n);
SP_sample_byte_fmt get_natural_sbf(int n);

int32_t netswapl(int32_t value);
int sp_htons(int value);

extern int sp_verbose;
int sp_set_verbose(int level);

namespace sphere {
// State of sptemp_dirfile: the candidate counter (0..9999) and the directory
// taken from ZUNA_TEMP_PATH on first use.
extern int call;
extern char *temp_path;
} // namespace sphere

// ---------------------------------------------------------------------------
// FOB streams.

FOB *fob_create(FILE *stream);
int fob_create2(FILE *stream1, FILE *stream2, FOB **fob1, FOB **fob2);
FOB *fob_fopen(const char *path, const char *mode);
int fob_destroy(FOB *fob);
int fob_destroy2(FOB *fob1, FOB *fob2);
int fob_fclose(FOB *fob);
int fob_fflush(FOB *fob);
FOB *fob_read_byte_swap(FOB *fob);
FOB *fob_read_byte_natural(FOB *fob);
FOB *fob_write_byte_swap(FOB *fob);
FOB *fob_write_byte_natural(FOB *fob);
int fob_bufinit(FOB *fob, char *block, int n);
int fob_bufcleanup(FOB *fob, char **block, int *n);
int fob_flush_to_fp(FOB *fob, FILE *stream);
int fob_is_fp(FOB *fob);
FOB *fob_rewind(FOB *fob);
int fob_fseek(FOB *fob, long offset, int whence);
long fob_ftell(FOB *fob);
int fob_fread(void *target, int size, int count, FOB *fob);
int fob_fwrite(const void *source, int size, int count, FOB *fob);
int fob_putc(int byte, FOB *fob);
int fob_getc(FOB *fob);
int32_t fob_getw(FOB *fob);
int fob_ferror(FOB *fob);
int fob_feof(FOB *fob);
int fob_bufput(FOB *fob, const void *source, int n);
int fob_bufget(FOB *fob, void *target, int n);
void buffer_swap_bytes(char *block, int n);
void copy_buffer_swap_bytes(char *target, const char *source, int n);

// ---------------------------------------------------------------------------
// Codec error exits and the option scanner.

namespace sphere {
// A codec failure in embedded use: thrown where the codec would end the
// process, caught by the library routine that called the codec. A status
// of 0 arrives as 1, so a caught exit is never mistaken for success.
struct codec_exit {
    explicit codec_exit(int s) : status(s == 0 ? 1 : s) {}
    int status;
};
// The buffer that exitmessage points to holds at least this many bytes.
inline constexpr size_t exit_message_capacity = 256;
} // namespace sphere

extern char *exitmessage; // set: exits throw sphere::codec_exit instead of ending
extern const char *argv0;
[[noreturn]] void basic_exit(int status);
[[noreturn]] void perror_exit(const char *format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void usage_exit(int status, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
[[noreturn]] void update_exit(int status, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

extern int hs_optind;
extern char *hs_optarg;
void hs_resetopt();
int hs_getopt(int argc, char **argv, const char *optstring);

// ---------------------------------------------------------------------------
// Header object and field API. An INTEGER value is passed as an int32_t.

extern const char *std_fields[]; // null-terminated

SP_HEADER *sp_create_header();
SP_HEADER *sp_open_header(FILE *stream, int parse, const char **error_text);
int sp_clear_fields(SP_HEADER *header);
int sp_close_header(SP_HEADER *header);
SP_HEADER *sp_dup_header(SP_HEADER *header);
int sp_get_nfields(SP_HEADER *header);
int sp_get_fieldnames(SP_HEADER *header, int n, char **names);
int sp_get_field(SP_HEADER *header, const char *name, int *type, int *size);
int sp_get_type(SP_HEADER *header, const char *name);
int sp_get_size(SP_HEADER *header, const char *name);
int sp_get_data(SP_HEADER *header, const char *name, void *target, int *n);
int sp_is_std(const char *name);
int sp_add_field(SP_HEADER *header, const char *name, int type, const void *value);
int sp_change_field(SP_HEADER *header, const char *name, int type, const void *value);
int sp_delete_field(SP_HEADER *header, const char *name);
int sp_file_header_size(const char *path);
int sp_header_size(SP_HEADER *header);

SP_HEADER *spx_allocate_header(int count, SP_FIELD **vector);
int spx_deallocate_header(SP_HEADER *header);
SP_FIELD *spx_allocate_field(int type, const char *name, const void *value, int n);
SP_FIELD *spx_allocate_field_str(int type, const char *name, const char *bytes, int n);
int spx_deallocate_field(SP_FIELD *field);
SP_FIELD **spx_get_field_vector(int n);
int spx_copy_field_vector(SP_FIELD **source, SP_FIELD **target, int n);

// ---------------------------------------------------------------------------
// NIST_1A header reader and writer.

int spx_read_header(FILE *stream, int *header_size, int parse, const char **error_text);
int sp_write_header(FILE *stream, SP_HEADER *header, int *header_size, int *end_offset);
int sp_format_lines(SP_HEADER *header, FILE *stream);
int spx_write_header(SP_HEADER *header, const char *label, FILE *stream, int measure,
                     int *header_size, int *end_offset);
int sp_print_lines(SP_HEADER *header, FILE *stream);
char spx_tp(int type);
int sp_fpcopy(FILE *source, FILE *target);
int sp_overwrite_header(const char *source_path, const char *target_path, int n);

// ---------------------------------------------------------------------------
// Sample codings on the 16-bit scale and checksums.

// 256-entry decoding tables: "10" in host order, "01" with the bytes swapped.
extern const int16_t *const ulaw2linear_10_sbf_lut;
extern const int16_t *const ulaw2linear_01_sbf_lut;
extern const int16_t *const alaw2linear_10_sbf_lut;
extern const int16_t *const alaw2linear_01_sbf_lut;
extern const unsigned char *const uchar_bitreverse_lut;

// Single values; the encoders take the low 16 bits of value.
unsigned char linear2ulaw(int value);
int ulaw2linear(unsigned char byte);
unsigned char linear2alaw(int value);
int alaw2linear(unsigned char byte);

// Blocks of n values; sbf is the byte order of the 16-bit side.
void ulaw2pcm2(const unsigned char *input, short *output, SP_sample_byte_fmt sbf, int n);
void alaw2pcm2(const unsigned char *input, short *output, SP_sample_byte_fmt sbf, int n);
void pculaw2pcm2(const unsigned char *input, short *output, SP_sample_byte_fmt sbf, int n);
void pcm22ulaw(const short *input, SP_sample_byte_fmt sbf, unsigned char *output, int n);
void pcm22alaw(const short *input, SP_sample_byte_fmt sbf, unsigned char *output, int n);
void pcm22pculaw(const short *input, SP_sample_byte_fmt sbf, unsigned char *output, int n);

// Sums modulo 65536: n 16-bit values (bytes exchanged first when swap is
// non-zero), n bytes as 0..255, and two checksums.
uint16_t sp_compute_short_checksum(const void *buffer, int n, int swap);
uint16_t sp_compute_char_checksum(const char *buffer, int n);
uint16_t sp_add_checksum(uint16_t a, uint16_t b);

// ---------------------------------------------------------------------------
// Data modes and channel selection: the caller's form of the samples, set
// from ":"-separated SE-, SBF-, DF- and CH- tokens.

int sp_set_data_mode(SP_FILE *sp, const char *mode);
int parse_channel_selection(const char *descriptor, SP_FILE *sp);

// ---------------------------------------------------------------------------
// Typed field access. T_INTEGER values are int32_t, T_REAL double; a
// T_STRING setter takes the text itself, a T_STRING getter stores a new
// copy (char *) that the caller releases with mtrf_free.

int sp_h_get_field(SP_FILE *sp, const char *name, int type, void *value);
int h_get_field(SP_HEADER *header, const char *name, int type, void *value);
int sp_h_set_field(SP_FILE *sp, const char *name, int type, const void *value);
int h_set_field(SP_HEADER *header, const char *name, int type, const void *value);
int sp_h_delete_field(SP_FILE *sp, const char *name);
int h_delete_field(SP_HEADER *header, const char *name);

// ---------------------------------------------------------------------------
// Open and standard-field defaults.

// Set by the SPHERE bridge: reads skip the premature-end test and
// compressed data are always decoded into a temporary file.
extern int called_by_mirel;

SP_FILE *sp_open(const char *path, const char *mode);
SP_FILE *sp_fp_open(FILE *stream);
int sp_set_default_operations(SP_FILE *sp);
int parse_sample_byte_format(const char *text, SP_sample_byte_fmt *sbf);
int parse_sample_coding(const char *text, int sample_n_bytes, SP_sample_encoding *encoding,
                        SP_waveform_comp *compression);
int correct_out_of_date_headers(SP_FILE *sp);
int sp_copy_header(SP_FILE *source, SP_FILE *target);
void sp_file_dump(SP_FILE *sp, FILE *stream);
void spifr_dump(SPIFR *spifr, FILE *stream);

// ---------------------------------------------------------------------------
// Read path. Transfers count samples (one value per channel each) and
// return the number moved, 0 on every failure.

int sp_mc_read_data(void *buffer, int n, SP_FILE *sp);
void *sp_data_alloc(SP_FILE *sp, int nsamp);
int sp_data_free(SP_FILE *sp, void *buffer);
int read_data_in(void *buffer, int n, SP_FILE *sp);
int decompress_waveform(SP_FILE *sp);
int pre_verify_checksum(SP_FILE *sp);
int fob_short_checksum(FOB *fob, uint16_t *sum, int swap, uint16_t (*add)(uint16_t, uint16_t));
int fob_char_checksum(FOB *fob, uint16_t *sum, uint16_t (*add)(uint16_t, uint16_t));

// ---------------------------------------------------------------------------
// Positioning and state queries (positions in samples).

int sp_rewind(SP_FILE *sp);
int sp_seek(SP_FILE *sp, int32_t offset, int origin);
int sp_tell(SP_FILE *sp);
int sp_eof(SP_FILE *sp);
int sp_error(SP_FILE *sp);

// ---------------------------------------------------------------------------
// Write path. The first write on a side checks the header, writes it with
// placeholders for the count and checksum, and sets up the output stream
// (buffered when the close is to compress). Counts are samples, one value
// per channel each; 0 on every failure.

int sp_mc_write_data(void *buffer, int n, SP_FILE *sp);
int spw_file_init(SP_FILE *sp, const char *proc_name);
int spw_process_data(SP_FILE *sp, void *buffer, int n, const char *proc_name);
// Copies count values of value_size bytes from each of channels arrays,
// starting at index first, into dest in interleaved order.
void array2interleaved(void *const *arrays, int first, void *dest, int channels, int value_size,
                       int count);

// ---------------------------------------------------------------------------
// Close, checksum verification and whole-file operations.

// Finishes and releases sp in every open mode; 0, 1 (written to standard
// output, so "wv" could not verify) or an error code. sp is gone afterwards.
int sp_close(SP_FILE *sp);
// The 16-bit checksum of all samples of a disk file opened for reading,
// computed by reading it; the read position is kept. 0 or an error code.
int sp_compute_checksum(SP_FILE *sp, short *checksum);
// 0 when the data of the file at path match its sample_checksum.
int verify_file_checksum(const char *path);
// Copies in to out in the data mode given (0, or 100 with messages that
// begin with program); changes path in place to the data mode given.
int convert_file(const char *in, const char *out, const char *mode, const char *program);
int do_update(const char *path, const char *mode, const char *program);
