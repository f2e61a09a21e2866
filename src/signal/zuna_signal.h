// Filling a Signal from the ZUNA header of a ZUNA-family file (old sampled
// data, FEA_SPEC spectra, FEA_SD sampled data and general FEA records), and
// the frame count estimated from a file's length.
#pragma once

#include "signal/signal.h"

struct header;

// Non-zero: a one-field FEA_SD file is read as sampled data whatever the
// type of its "samples" field. 0 at start; nothing in the library sets it.
extern int fea_sd_special;

// 1 when the Signal was filled from hd, 0 when the file kind is unsupported
// or the header lacks what its kind needs (with a message on standard
// output); on 0 the Signal may be partly filled.
int read_zuna_hdr(Signal *s, header *hd);

// Frames of the Signal's file past bytes_skip, dim bytes to a frame;
// 2147483647 for a descriptor that cannot seek, 0 with no file.
int est_file_size(Signal *s);
