// Readers of a Signal's window: raw interleaved frames, ASCII sample data,
// the records of ZUNA files (sampled data, spectra, general and tagged FEA),
// the element pointers into a FEA record, and the time methods of Signals
// over tagged files. read_data (declared with the Signal) picks the reader.
// Every reader gives 1 when the window is in the buffers, 0 after a message;
// a failed reader leaves the Signal without a window.
#pragma once

#include "signal/signal.h"

struct fea_data;
struct header;

// size: bytes per element, 1, 2, 4 or 8.
int get_binary(Signal *s, double start, double page, int size);
int get_ascii(Signal *s, double start, double page);
// Keeps file_size and end_time in step with a read that ended early.
void check_file_size(Signal *s, int short_read);

int get_zuna_sd(Signal *s, double start, double page, int size);
int get_zuna_fspec(Signal *s, double start, double page);
int get_zuna_fea(Signal *s, double start, double page);
int get_zuna_fea_tag(Signal *s, double start, double page);

// A record from allo_fea_rec and count pointers into it, one per Signal
// element in field order (two for a complex value). 0 after a message when
// the fields hold another number of elements than count.
int allo_zuna_fea(header *hd, int count, fea_data **rec, void ***ptrs);
int setup_fea_pointers(header *hd, int count, fea_data *rec, void ***ptrs);

// Time methods of Signals over tagged FEA files, from the record times.
double tag_sig_dur(Signal *s);
double tag_buf_start(Signal *s);
double tag_buf_end(Signal *s);
double tag_index_to_time(Signal *s, int index);
int tag_time_to_index(Signal *s, double time);
