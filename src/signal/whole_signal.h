// A signal file as a whole: open, classify and read a first window (with a
// default header for headerless data), the header of a named file, and
// writing a Signal's window as the whole content of its file.
#pragma once

#include "signal/signal.h"

// A reader of the read_data slot's form.
using SignalReader = int (*)(Signal *s, double start, double page);

inline constexpr int DEFAULT_HEADER_SIZE = 1024;

// Names the default header file for headerless data: "def_head.feasd" at
// start, the full path of the file found once get_any_signal has looked.
extern char default_header[DEFAULT_HEADER_SIZE];

// After a failed get_signal: 1 when the file had a known header (its first
// window could not be read), 0 when it had none.
extern int valid_header;

Signal *get_signal(const char *name, double start, double page, SignalReader reader);
Signal *get_any_signal(const char *name, double start, double page, SignalReader reader);
MirelHeader *header_from_file(const char *name);
int output_header(Signal *s);
int put_signal(Signal *s);
