// Classification of an open signal file (ZUNA family, SIG text header,
// Nirvonics chunked header, Sppack 512-byte header) and the set-up of a
// Signal from the header found; with the helpers for SPHERE-backed Signals.
// w_read_header, is_feasd_sphere and close_feasd_sphere are declared in
// signal/signal.h.
#pragma once

#include "signal/signal.h"

// The two forms of the Nirvonics magic, as big-endian ints.
inline constexpr int NIRVONICS_MAGIC_B = static_cast<int>(0xFF0100FFu);
inline constexpr int NIRVONICS_MAGIC_L = 0x01FFFF00;

// A new MirelHeader for the file open on fd, or NULL when it has no header
// this library knows or cannot be read. fd stays open and the caller's in
// every case; a ZUNA-family record holds a stream over fd at the first data
// byte (closing that stream closes fd). For the other kinds fd is left just
// past the header.
MirelHeader *get_header(int fd);

// 1 when fd is not negative and cannot seek (pipe, FIFO, terminal), else 0.
int its_a_pipe(int fd);

// Exchanges the bytes of every 16-bit pair of the first n bytes; returns buf.
char *byte_swap(char *buf, int n);

// For a SPHERE-backed Signal, whether its samples come from a temporary
// decompressed file; else 0.
int is_sphere_tempfile(Signal *s);
