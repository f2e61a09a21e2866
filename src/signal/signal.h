// The Signal object over one signal file: its descriptive fields, one window
// of frames held in one buffer per element, its header record and its own
// table of eight methods; with the type queries and default time methods.
#pragma once

#include <cstdio>

#include "signal/keyvalue.h"

struct header;
struct Signal;
struct SpectrogramParams;
struct DisplayObject;
struct View;

// Signal type codes: element kind in bits 0-3, storage form in bits 8-11
// (0x100: ASCII text), class in bits 12-19 (0x6000: spectrogram).
inline constexpr int P_SHORT = 4;
inline constexpr int P_MIXED = 10;

// A code names plain vector data when bits 4-7 are clear and it has a kind.
inline bool is_vector_signal(int type) { return (type & 0xf0) == 0 && (type & 0xf) != 0; }

// Header kinds (MirelHeader::magic) besides signal_magic().
inline constexpr int ZUNA_MAGIC = 27162;
inline constexpr int SPPACK_MAGIC = 16579;

// The header record every Signal carries.
struct MirelHeader {
    int magic;           // header kind
    int nbytes;          // length of text
    char *text;          // nbytes bytes and a NUL; may hold NUL bytes; null when nbytes is 0
    header *zuna_hdr;    // the ZUNA header of a ZUNA-family file
    int zuna_nbytes;     // byte offset of the data after the ZUNA header
    int e_scrsd;         // records go through the sampled-data record functions
    int e_short;         // the sampled data are SHORT
    int owns_zuna_hdr;   // freeing the Signal frees zuna_hdr
    FILE *stream;        // stream over the file whose ZUNA header was read
    int npad;            // pad blanks at the end of text
};

// Each Signal's own method table.
struct SignalMethods {
    int (*write_data)(Signal *s, double start, double page);
    int (*read_data)(Signal *s, double start, double page);
    int (*free_data)(Signal *s);
    double (*sig_dur)(Signal *s);
    double (*buf_start)(Signal *s);
    double (*buf_end)(Signal *s);
    double (*index_to_time)(Signal *s, int index);
    int (*time_to_index)(Signal *s, double time);
};

struct Signal {
    char *name;                  // path of the file, owned
    int file;                    // descriptor; -1 closed, -2 renamed, -3 made in memory
    int dim;                     // elements per frame
    int type;                    // signal type code
    int *types;                  // element kinds of a P_MIXED Signal, owned
    int version;
    int file_size;               // frames in the file
    int buff_size;               // frames held in the buffers
    int start_samp;              // file index of the first buffered frame
    int bytes_skip;              // byte offset of frame 0
    double start_time;
    double end_time;
    double freq;                 // frames per second
    double band;
    double low_freq;
    double *spec_freqs;          // owned
    double *rec_times;           // owned
    NameNode *identifiers;       // one name per element, owned
    MirelHeader *header;         // owned
    double *max;                 // per-element maxima, owned
    double *min;                 // per-element minima, owned
    void **data;                 // dim buffers of buff_size values, owned
    SpectrogramParams *spectrogram;  // owned
    SignalMethods *methods;      // owned
    DisplayObject *owner;
    Signal *next;
    View *views;                 // owned chain
};

Signal *new_signal(const char *name, int fd, MirelHeader *header, void **data, int size,
                   double freq, int dim);
void free_signal(Signal *s);
int free_data(Signal *s);
Signal *close_sig_file(Signal *s);
int rename_signal(Signal *s, const char *newname);

int type_of_signal(Signal *s);
int isa_homogeneous_vector_signal_etc(Signal *s);
int sig_type_size(int code);
int size_of_fea_unmixed(Signal *s);
Signal *install_signal_methods(Signal *s);
int get_maxmin(Signal *s);
void *get_signal_element(Signal *s, const char *identifier);

double vec_sig_dur(Signal *s);
double vec_buf_start(Signal *s);
double vec_buf_end(Signal *s);
double vec_index_to_time(Signal *s, int index);
int vec_time_to_index(Signal *s, double time);

// Provided by the file-kind, reader, writer, tagged-record and view modules.
int w_read_header(Signal *s, MirelHeader *h);
int is_feasd_sphere(Signal *s);
int close_feasd_sphere(Signal *s);
int read_data(Signal *s, double start, double page);
int write_data(Signal *s, double start, double page);
Signal *install_tag_fea_methods(Signal *s);
View *free_view(View *v);
SpectrogramParams *free_spectrogram(SpectrogramParams *p);
