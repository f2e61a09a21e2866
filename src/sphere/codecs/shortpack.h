// The shortpack waveform codec: 16-bit samples in chunks of up to 255, each
// sample a sign bit and a per-chunk number of magnitude bits. The library
// decodes it; the encoder and the streaming variants are module calls.
// Failures that do not return -1 throw sphere::codec_exit(-1).
#pragma once

#include "sphere/sphere.h"

int shortpack_compress(); // -1: the library writes no shortpack data
// Decodes sample_count samples (checksum tested) and writes them to out in
// the host's byte order; 0, or -1 when they cannot be decoded or written.
int shortpack_uncompress(FOB *in, FOB *out, SP_HEADER *header);

// Decodes the whole waveform into *samples_out (freed with mtrf_free); the
// sample count, or -1.
int read_wav_data(FOB *in, short **samples_out, SP_HEADER *header, int check);
void write_wav_data(FOB *out, short *samples, SP_HEADER *header);
int compute_checksum(const short *samples, int count); // 0..65535
void update_checksum_unless_its_already_there(const short *samples, SP_HEADER *header);
void update_checksum_even_if_its_already_there(const short *samples, SP_HEADER *header);

int write_shortpacked_data(const short *samples, int count, FOB *out); // count
int read_shortpacked_data(short *samples, int count, FOB *in);         // samples decoded
void write_shortpack_reading_from_file(FOB *in, FOB *out, int low_first);
void read_shortpack_writing_to_file(FOB *in, FOB *out, int low_first);
void read_shortpack_header(FOB *in, void *ignored, int *number, int *flag);
