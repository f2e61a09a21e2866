// The wavpack waveform codec: a lossless coder of raw sample bytes that
// picks, run by run, the byte interpretation and bit width that code the
// run in the fewest bytes. Every failure leaves through wavpack_perr, which
// throws sphere::codec_exit(1) to the routine that called the codec.
#pragma once

#include "sphere/sphere.h"

#include <cstdint>
#include <cstdio>

void wavpack_set_monoflg(int flag);
void wavpack_set_byteflg(int flag);
void wavpack_set_vflg(int level);
void wavpack_set_oflg(int flag);
int wavpack_get_monoflg();
int wavpack_get_byteflg();
int wavpack_set_progname(const char *name); // 0, or -1 when the copy fails
int wavpack_set_oname(const char *name);    // 0, or -1 when the copy fails
int wavpack_free_progname();                // 0

// The most bytes wavpack_unpack may write; a stream that decodes to more is
// refused, so a small damaged stream cannot fill memory or a disk. Negative
// (the value at load) means no limit.
void wavpack_set_max_output(int64_t bytes);
int64_t wavpack_get_max_output();

void wavpack_dump_interface(FILE *stream);
int wavpack_get_nstrat(); // 20

void wavpack_unpack(FOB *in, FOB *out);
void wavpack_pack(FOB *in, FOB *out);

// Removes the output file named by wavpack_set_oname when oflg is set,
// prints "<progname> err: <message>" and throws sphere::codec_exit(1).
[[noreturn]] void wavpack_perr(const char *message);

// The five-letter name of a strategy on standard error ("SROD2", "B____").
void printstrat(int flags);
