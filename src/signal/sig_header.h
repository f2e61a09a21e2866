// The mirel text header: the SIG file format ("SIG\n", a "%7d\n" length
// field, then the keyword text), the standard keyword table, the keyword
// scanner and the queries for one keyword, the printers that turn a keyword
// and value into a header line, appending with padding to a multiple of 4,
// building a header from a Signal and writing it to a file.
#pragma once

#include "signal/keyvalue.h"
#include "signal/signal.h"

// The standard keywords: a chain of 28 entries starting at head_a0, whose
// destinations the operations below bind for their own use.
extern Selector head_a0[28];
// The 12 entries that w_write_header writes, in order.
extern Selector *active_header_entries[12];

// A printer writes one header line for an entry at the start of *buffer
// (growing it through chk_str_len) and returns its length, 0 for none.
using HeaderPrinter = int (*)(char **buffer, int *capacity, Selector *entry);
struct VarType {
    const char *format;
    HeaderPrinter printer;
};
// Searched in order by exact format; ended by the row "the_end".
extern const VarType var_types[];

// Room a scan_header format_out buffer must have: a format word from a text
// is at most 199 characters.
inline constexpr int SIG_FORMAT_SIZE = 200;

int signal_magic();
MirelHeader *w_new_header(int n);
MirelHeader *dup_header(MirelHeader *header);
char *chcopy(char *destination, const char *source, int n);
Signal *setup_access(Signal *signal);

// A text may hold NUL bytes ("#cstr" values); pass its length as nbytes
// (text[nbytes] must be NUL). Without it the text ends at its first NUL.
int scan_header(const char *text, Selector *list, const char *wanted, char *format_out,
                int nbytes = -1);
int get_header_args(const char *text, Selector *list, int nbytes = -1);

// A character-array variable is taken to hold SIG_VALUE_SIZE bytes.
int head_scanf(MirelHeader *header, const char *keyword, void *variable);
const char *get_keyword_format(MirelHeader *header, const char *keyword);
// format_out must hold 10 bytes.
void *get_header_item(MirelHeader *header, const char *keyword, char *format_out);

int head_printf(MirelHeader *header, const char *keyword, const void *value);
int head_printfx(MirelHeader *header, const char *keyword, const char *format, const void *value);
int head_ident(MirelHeader *header, const char *names);
int head_append(MirelHeader *header, const char *data, int n);

int chk_str_len(char **buffer, int *capacity, int needed);
int arg_to_string(char **buffer, int *capacity, Selector *entry);
int arg_to_stringx(char **buffer, int *capacity, Selector *entry);

int longpr(char **buffer, int *capacity, Selector *entry);
int intpr(char **buffer, int *capacity, Selector *entry);
int floatpr(char **buffer, int *capacity, Selector *entry);
int doublepr(char **buffer, int *capacity, Selector *entry);
int charpr(char **buffer, int *capacity, Selector *entry);
int strpr(char **buffer, int *capacity, Selector *entry);
int shexpr(char **buffer, int *capacity, Selector *entry);
int lhexpr(char **buffer, int *capacity, Selector *entry);
int soctpr(char **buffer, int *capacity, Selector *entry);
int loctpr(char **buffer, int *capacity, Selector *entry);
int shortpr(char **buffer, int *capacity, Selector *entry);
int listpr(char **buffer, int *capacity, Selector *entry);
int stringpr(char **buffer, int *capacity, Selector *entry);
int cstrpr(char **buffer, int *capacity, Selector *entry);
int astrpr(char **buffer, int *capacity, Selector *entry);
int qstrpr(char **buffer, int *capacity, Selector *entry);

int head_build(char **text, int *length, int *capacity, Selector *entry);
MirelHeader *w_write_header(Signal *signal);
int put_header(MirelHeader *header, int fd);
char *get_date();
Signal *update_hdr_for_mod(Signal *signal);
