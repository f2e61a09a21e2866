// Writers of a Signal's buffered window back into its file, in place: raw
// frames, ASCII sample data, and the records of ZUNA files. write_data
// (declared with the Signal) is the default slot 0 and picks one of them;
// tag_write_data is slot 0 of Signals over tagged FEA files. All give 1 when
// the window was written, 0 after a message.
#pragma once

#include "signal/signal.h"

int tag_write_data(Signal *s, double start, double page);
int put_zuna_fea_tag(Signal *s, double start, double page, double src_sf);
int put_zuna_fea(Signal *s, double start, double page);
int put_zuna_feasd(Signal *s, double start, double page);
int put_zuna_sd(Signal *s, double start, double page, int size);
int put_zuna_fspec(Signal *s, double start, double page);
int put_binary(Signal *s, double start, double page, int size);
int put_ascii(Signal *s, double start, double page);
