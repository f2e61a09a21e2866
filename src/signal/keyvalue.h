// Keyword/value text parser: steps through texts of words separated by
// blanks, tabs and newlines, and stores keyword/value pairs into variables
// that the caller binds in advance through a chain of Selector entries.
#pragma once

#include <cstddef>

// One keyword entry; a list is a chain through `next`, and its order matters
// for matching.
struct Selector {
    const char *name;     // the keyword
    const char *format;   // a '%' conversion or a '#' format; null: free-format entry
    void *destination;    // receives the value; null reads and drops it
    Selector *next;
    // Bytes of a character-array destination ("%s", "#str", "#qstr",
    // "#strq"); 0 means SIG_VALUE_SIZE. Values longer than this are cut.
    size_t size;
};

// One element of a word list.
struct NameNode {
    char *text;           // owned copy of the word
    NameNode *next;
};

// Buffer size of an entry made by create_new_variable, and the size assumed
// for character-array destinations whose entry gives none.
inline constexpr size_t SIG_VALUE_SIZE = 1001;

// Capacity of the changed-items record; one further slot always holds null.
inline constexpr int MAX_CHANGED_ITEMS = 300;

int strnscan(const char *text, char *word, int size);
const char *get_next_item(const char *position);
const char *get_line_item(const char *position);
const char *get_next_line(const char *position);

// These two clash with the C library's basename.
namespace sig {
const char *basename(const char *path);
char *basename2(const char *path);
}

int get_args(const char *text, Selector *list);
int get_args_raw(const char *text, Selector *list);
int get_args_raw_orig(const char *text, Selector *list);
Selector *create_new_variable(Selector *list, const char **cursor, const char *name);

// Reads one value; the text ends at its first NUL byte, and a character-array
// destination is taken to hold SIG_VALUE_SIZE bytes.
const char *read_all_types(const char *position, const char *format, void *destination);
// The same over text that ends at `end` (where a NUL byte stands) and may hold
// NUL bytes before it; `size` bounds a character-array destination.
const char *read_all_types_n(const char *position, const char *end, const char *format,
                             void *destination, size_t size);

Selector **get_changed_items();
int was_changed(const char *name);
void reset_changed_items();
