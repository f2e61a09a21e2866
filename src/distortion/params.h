// Parameter keys and file opening for the distortion programs: a parameter
// file of typed definitions, the queries on its keys, opening the spectrum
// files, the command line as text and the display program's time items.
//
// Parameter file: one definition per line, "TYPE NAME = VALUE;" with TYPE
// int, float or string; VALUE a number, a double-quoted string or a brace
// list of numbers ("int start = {2, 3};"); "#" comments to the end of the
// line; blank lines ignored.
#pragma once

#include <cstdio>
#include <string>

struct header;

// Codes that symtype returns.
inline constexpr int ST_UNDEF = 0;
inline constexpr int ST_INT = 1;
inline constexpr int ST_FLOAT = 3;
inline constexpr int ST_STRING = 4;
inline constexpr int ST_IARRAY = 5;
inline constexpr int ST_FARRAY = 6;

// Opens file_name ("-" is standard input or output). Mode "r" also reads the
// header, which must be of file type `type` and, for FT_FEA, of FEA subtype
// `subtype` (0: any). Returns the name to use in messages; on any failure it
// reports on standard error and ends the process with status 1.
char *eopen(const char *prog_name, const char *file_name, const char *mode, int type,
            int subtype, header **hd, FILE **stream);

// Loads the keys of the parameter file `name`; without a name there are no
// keys. A file that cannot be read or holds a malformed line is reported
// with its name and line number and ends the process with status 1.
void read_params(const char *name, int flag, void *unused);
// The loader behind read_params: replaces the keys with those of `text` and
// returns true, or keeps no keys and returns false with the reason in *error
// ("FILE:LINE: problem"). `file_name` only names the text in the reason.
bool load_params(const std::string &text, const char *file_name, std::string *error);

int symtype(const char *key);
int symsize(const char *key);
int getsym_i(const char *key);
// Fills at most maxn elements of an int array key; returns its element count.
int getsym_ia(const char *key, int *buffer, int maxn);
// A new copy of a string key's text (the caller frees it); null otherwise.
char *getsym_s(const char *key);
double getsym_d(const char *key);
// Fills at most n elements of a float array key; returns how many it filled.
int getsym_fa(const char *key, float *buffer, int n);

// The command line as one text, arguments separated by blanks, ended by a
// newline; a new string that the caller owns.
char *get_cmd_line(int argc, char **argv);

// Gives ohd the items "record_freq" and "start_time" of an output whose
// first record is input record `start` (counted from 1) and which advances
// `step` input records per record.
void update_mirel_gen(header *ihd, header *ohd, double start, double step);
