// The mirel text header: keyword table and scanner, keyword queries,
// printers, appending with padding, building from a Signal and writing.
#include "signal/sig_header.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "signal/internal.h"
#include "zuna/header.h"
#include "zuna/header_io.h"
#include "zuna/host.h"

// Reads, queries, prints and writes a header made of keyword/value lines, driven by one table that
// gives each known keyword its format and the variable bound to it. Reading binds a destination
// and scans the text; printing binds a value, formats a line into a scratch buffer and appends it
// to the header, which is kept padded to a multiple of four bytes. The destinations are shared
// state that queries, setup_access and printing all rewrite, so a binding holds only until the
// next such call and calls must not overlap between threads. A Signal's bindings have to be
// released before the Signal goes away.
Selector head_a0[28] = {
    {"identifiers", "#list", nullptr, &head_a0[1], 0},
    {"description", "#string", nullptr, &head_a0[2], 0},
    {"date", "#cstr", nullptr, &head_a0[3], 0},
    {"time", "#astr", nullptr, &head_a0[4], 0},
    {"operator", "#cstr", nullptr, &head_a0[5], 0},
    {"operation", "#astr", nullptr, &head_a0[6], 0},
    {"version", "%d", nullptr, &head_a0[7], 0},
    {"minimum", "%lf", nullptr, &head_a0[8], 0},
    {"maximum", "%lf", nullptr, &head_a0[9], 0},
    {"dimensions", "%d", nullptr, &head_a0[10], 0},
    {"segments", "%d", nullptr, &head_a0[11], 0},
    {"samples", "%d", nullptr, &head_a0[12], 0},
    {"duration", "%lf", nullptr, &head_a0[13], 0},
    {"bandwidth", "%lf", nullptr, &head_a0[14], 0},
    {"frequency", "%lf", nullptr, &head_a0[15], 0},
    {"type_code", "%x", nullptr, &head_a0[16], 0},
    {"type_name", "%s", nullptr, &head_a0[17], 0},
    {"start_time", "%lf", nullptr, &head_a0[18], 0},
    {"title", "#cstr", nullptr, &head_a0[19], 0},
    {"text", "#astr", nullptr, &head_a0[20], 0},
    {"comment", "#cstr", nullptr, &head_a0[21], 0},
    {"remark", "#astr", nullptr, &head_a0[22], 0},
    {"window_step", "%d", nullptr, &head_a0[23], 0},
    {"window_size", "%d", nullptr, &head_a0[24], 0},
    {"lpc_order", "%d", nullptr, &head_a0[25], 0},
    {"end_time", "%lf", nullptr, &head_a0[26], 0},
    {"ph_bound", "%hd", nullptr, &head_a0[27], 0},
    {"burst", "%hd", nullptr, nullptr, 0},
};

namespace {

// Each value is the index of that keyword's row in head_a0; inserting or moving a row means
// renumbering here, or setup_access binds a Signal field to the wrong keyword and format.
enum Key {
    K_IDENTIFIERS = 0, K_TIME = 3, K_VERSION = 6, K_MINIMUM = 7, K_MAXIMUM = 8,
    K_DIMENSIONS = 9, K_SAMPLES = 11, K_BANDWIDTH = 13, K_FREQUENCY = 14,
    K_TYPE_CODE = 15, K_START_TIME = 17, K_END_TIME = 25,
};

// Delimiter candidates of word-list lines, in order of preference.
const char kDelimiters[] = ";*#!|%@$^&()_:+/?=";

// The format a free-format entry of head_scanf accepts; lines of that keyword
// giving any other format are read and dropped, never stored in a variable
// of another type.
const char *free_format_expected = nullptr;

// Exact, case-sensitive match; null for a null or unlisted keyword.
Selector *find_entry(const char *keyword)
{
    if (!keyword)
        return nullptr;
    for (Selector *e = head_a0; e; e = e->next)
        if (!std::strcmp(e->name, keyword))
            return e;
    return nullptr;
}

bool is_sep(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// Cuts a format that does not fit and always terminates the result; a null out means the caller
// does not want the format.
void copy_format(char *out, size_t size, const char *format)
{
    if (!out || !size)
        return;
    std::snprintf(out, size, "%s", format);
}

// Walks the text as keyword and value pairs and returns how many values were stored, not how many
// keywords were seen. With wanted set it also reports that keyword's format. A keyword that occurs
// twice is handled twice, so the last occurrence decides both the stored value and the reported
// format.
int scan_text(const char *text, const char *end, Selector *list, const char *wanted,
              char *format_out, size_t format_size)
{
    int count = 0;
    if (!text || !*text || !list)
        return 0;
    const char *pos = text;
    while (pos < end && is_sep(*pos))
        ++pos;
    bool want_any = wanted != nullptr;
    // The bound is end and not the first NUL, because values may contain NUL bytes; a NUL where a
    // keyword should begin still stops the scan.
    while (pos && pos < end && *pos) {
        char keyword[32];
        strnscan(pos, keyword, sizeof keyword);
        pos = get_next_item(pos);
        if (!*pos) {
            std::printf("No argument for selector %s\n", keyword);
            break;
        }
        bool is_wanted = want_any && !std::strcmp(wanted, keyword);
        // The first entry with the name wins, so an entry chained in front of the table takes
        // precedence over it.
        Selector *e = list;
        while (e && !(e->name && !std::strcmp(e->name, keyword)))
            e = e->next;
        if (e && e->format) {
            // The value is read even when the destination is null; only that moves the position
            // past it to the next keyword.
            pos = read_all_types_n(pos, end, e->format, e->destination, e->size);
            if (is_wanted)
                copy_format(format_out, format_size, e->format);
            if (e->destination)
                ++count;
        } else if (e) {
            // An entry without a format takes it from the text, where it stands between keyword
            // and value, as in "gain %d 5".
            char format[200];
            strnscan(pos, format, sizeof format);
            pos = get_next_item(pos);
            if (format[0] != '%' && format[0] != '#') {
                std::printf("Free-format keyword %s without format spec.; %s ignored\n", keyword,
                            format);
                // The word that is not a format is treated as the dropped argument, and the scan
                // goes on with the word after it as a keyword.
                continue;
            }
            bool accepted = e->destination && free_format_expected &&
                            !std::strcmp(format, free_format_expected);
            pos = read_all_types_n(pos, end, format, accepted ? e->destination : nullptr, e->size);
            if (is_wanted)
                copy_format(format_out, format_size, format);
            if (accepted)
                ++count;
        } else {
            // An unlisted keyword followed by a format has its value read by that format and
            // dropped, so a value of several words is not mistaken for keywords. Without a format
            // just one word is dropped.
            char word[200];
            strnscan(pos, word, sizeof word);
            if (word[0] == '%' || word[0] == '#') {
                if (is_wanted)
                    copy_format(format_out, format_size, word);
                pos = get_next_item(pos);
                pos = read_all_types_n(pos, end, word, nullptr, 0);
            } else {
                std::printf("Unknown selector %s; argument %s ignored\n", keyword, word);
                pos = get_next_item(pos);
            }
        }
    }
    return count;
}

// A negative nbytes means the text is an ordinary NUL-terminated string; otherwise the count
// decides, NUL bytes included.
const char *text_end(const char *text, int nbytes)
{
    if (!text)
        return nullptr;
    return nbytes >= 0 ? text + nbytes : text + std::strlen(text);
}

// head_scanf with the size of a character-array variable.
int scan_into(MirelHeader *h, const char *keyword, void *variable, size_t size)
{
    if (!h || !keyword)
        return 0;
    // Binds the one keyword and unbinds every other entry, so that the scan stores nothing into
    // variables left over from earlier calls.
    Selector *found = nullptr;
    for (Selector *e = head_a0; e; e = e->next) {
        if (!std::strcmp(e->name, keyword)) {
            e->destination = variable;
            e->size = size;
            found = e;
        } else {
            e->destination = nullptr;
        }
    }
    if (found)
        return get_header_args(h->text, head_a0, h->nbytes);
    // The keyword is not in the table, so its format must come from the text. It is copied because
    // the pointer refers to a static buffer that the next lookup rewrites.
    const char *f = get_keyword_format(h, keyword);
    std::string expected = f ? f : "";
    // The temporary entry has no format and stands in front of the table: its own lines take the
    // free-format path, while known keywords are still read by their table formats.
    Selector temporary{keyword, nullptr, variable, head_a0, size};
    free_format_expected = f ? expected.c_str() : nullptr;
    int n = get_header_args(h->text, &temporary, h->nbytes);
    // Must be reset before returning, since it points into the local string above.
    free_format_expected = nullptr;
    return n;
}

// Formats of holder destinations: the entry points at a pointer to the text
// or list; every other format points at the value itself.
bool is_holder_format(const char *f)
{
    // Formats compare as whole strings: "#str" and "#strq" are not holders, their destination is
    // the character array itself.
    return f && (!std::strcmp(f, "#astr") || !std::strcmp(f, "#cstr") ||
                 !std::strcmp(f, "#string") || !std::strcmp(f, "#list"));
}

// Formats into a small stack buffer first and only repeats the work for long results: 127
// characters fit, 128 need the second pass. The argument list is started anew for it, because the
// first vsnprintf has used it up. A formatting error gives an empty string.
std::string printf_string(const char *format, ...)
{
    char small[128];
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(small, sizeof small, format, ap);
    va_end(ap);
    if (n < 0)
        return std::string();
    if (static_cast<size_t>(n) < sizeof small)
        return std::string(small, static_cast<size_t>(n));
    std::string out(static_cast<size_t>(n) + 1, '\0');
    va_start(ap, format);
    std::vsnprintf(out.data(), out.size(), format, ap);
    va_end(ap);
    out.resize(static_cast<size_t>(n));
    return out;
}

// Puts a finished line at the start of the scratch buffer.
int emit(char **buffer, int *capacity, const std::string &line)
{
    // The margin keeps the sums with 500 and 501 in chk_str_len within the int range.
    if (!buffer || !capacity || line.size() > INT32_MAX - 1000)
        return 0;
    int needed = static_cast<int>(line.size());
    if (chk_str_len(buffer, capacity, needed))
        return 0;
    // Copied by length and not as a C string, because a cstrpr line contains a NUL byte that has
    // to survive.
    std::memcpy(*buffer, line.data(), line.size());
    (*buffer)[line.size()] = '\0';
    return needed;
}

const char *key(Selector *e) { return e->name ? e->name : ""; }

// The bound value, copied out so that a holder of any pointer type reads.
template <typename T>
T value_of(Selector *e)
{
    T v;
    std::memcpy(&v, e->destination, sizeof v);
    return v;
}

// A fixed ASCII range, so that the output does not depend on the locale.
bool is_printable(unsigned char c) { return c >= 0x20 && c < 0x7f; }

// A write may take only part of the data, so the rest is sent in further rounds. An interrupted
// call is repeated; a result of 0 counts as failure, which keeps the loop from spinning.
int write_all(int fd, const void *data, size_t n)
{
    const char *p = static_cast<const char *>(data);
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return 0;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return 1;
}

} // namespace

// The entries w_write_header prints, in line order. setup_access does not bind the time entry; the
// time line is appended separately at the end. An entry without a destination yields no line.
Selector *active_header_entries[12] = {
    &head_a0[K_VERSION],    &head_a0[K_TIME],      &head_a0[K_TYPE_CODE],
    &head_a0[K_FREQUENCY],  &head_a0[K_SAMPLES],   &head_a0[K_START_TIME],
    &head_a0[K_END_TIME],   &head_a0[K_BANDWIDTH], &head_a0[K_DIMENSIONS],
    &head_a0[K_MAXIMUM],    &head_a0[K_MINIMUM],   &head_a0[K_IDENTIFIERS],
};

// Searched from the top, so the first "%d" row is the one used. The null printer of the last row
// ends the search, and new rows must go before it.
const VarType var_types[] = {
    {"%d", longpr},    {"%d", intpr},      {"%f", floatpr},   {"%lf", doublepr},
    {"%c", charpr},    {"%s", strpr},      {"%hx", shexpr},   {"%x", lhexpr},
    {"%ho", soctpr},   {"%o", loctpr},     {"%hd", shortpr},  {"#list", listpr},
    {"#str", strpr},   {"#string", stringpr}, {"#cstr", cstrpr}, {"#astr", astrpr},
    {"#strq", qstrpr}, {"#qstr", qstrpr},  {"the_end", nullptr},
};

namespace sig::detail {

// Unbinds every table entry that points into the Signal or at its min and max arrays. Call it
// while s->min and s->max still hold the bound pointers; once they are replaced, those entries are
// no longer recognised.
void release_access(Signal *s)
{
    if (!s)
        return;
    auto lo = reinterpret_cast<uintptr_t>(s);
    // The addresses are compared as integers over the half-open range from the Signal's first byte
    // to just past its last, since destinations may belong to unrelated objects.
    auto hi = lo + sizeof(Signal);
    for (Selector *e = head_a0; e; e = e->next) {
        auto d = reinterpret_cast<uintptr_t>(e->destination);
        if (!e->destination)
            continue;
        if ((d >= lo && d < hi) || e->destination == s->max || e->destination == s->min)
            e->destination = nullptr;
    }
}

std::string name_or_null(const char *name) { return name ? name : "NULL"; }

} // namespace sig::detail

int signal_magic()
{
    // Built by shifts so that 'S' is the most significant byte on any host, giving 0x5349470a;
    // put_header takes it apart the same way.
    return static_cast<int>((uint32_t{'S'} << 24) | (uint32_t{'I'} << 16) | (uint32_t{'G'} << 8) |
                            uint32_t{'\n'});
}

// Gives a zeroed header with room for n text bytes plus a terminator. With n of 0 the text stays
// null, for callers that attach their own; a negative n fails like a lack of memory.
MirelHeader *w_new_header(int n)
{
    if (debug_level > 0)
        std::printf("w_new_header: function entered, n = %d.\n", n);
    MirelHeader *h = static_cast<MirelHeader *>(std::calloc(1, sizeof(MirelHeader)));
    if (h && n > 0) {
        h->text = static_cast<char *>(std::calloc(static_cast<size_t>(n) + 1, 1));
        h->nbytes = n;
    }
    if (!h || n < 0 || (n > 0 && !h->text)) {
        std::printf("Can't allocate a header structure in w_new_header()\n");
        std::free(h);
        return nullptr;
    }
    h->magic = signal_magic();
    return h;
}

// The text is copied, but the ZUNA header and the stream are shared by both headers. For that
// reason the ownership flag is cleared in the original as well as in the copy.
MirelHeader *dup_header(MirelHeader *h)
{
    if (debug_level > 0)
        std::printf("dup_header: nbytes = %d.\n", h ? h->nbytes : 0);
    MirelHeader *c = h ? w_new_header(h->nbytes) : nullptr;
    if (!c) {
        std::printf("Error in dup_header\n");
        return nullptr;
    }
    if (c->text && h->text)
        std::memcpy(c->text, h->text, static_cast<size_t>(h->nbytes));
    c->magic = h->magic;
    c->zuna_hdr = h->zuna_hdr;
    c->zuna_nbytes = h->zuna_nbytes;
    c->stream = h->stream;
    c->npad = h->npad;
    c->owns_zuna_hdr = 0;
    h->owns_zuna_hdr = 0;
    return c;
}

// Returns the position just after the copied bytes, so calls can be chained. No terminator is
// written.
char *chcopy(char *destination, const char *source, int n)
{
    if (n <= 0)
        return destination;
    std::memcpy(destination, source, static_cast<size_t>(n));
    return destination + n;
}

// Points the table at the fields of s, replacing the bindings of any Signal set up before.
Signal *setup_access(Signal *s)
{
    if (!s)
        return s;
    head_a0[K_IDENTIFIERS].destination = &s->identifiers;
    head_a0[K_VERSION].destination = &s->version;
    // min and max are already pointers to arrays, so they are bound without taking an address. If
    // one is null its entry is simply unbound, and when printed only the first value of the array
    // appears.
    head_a0[K_MINIMUM].destination = s->min;
    head_a0[K_MAXIMUM].destination = s->max;
    head_a0[K_DIMENSIONS].destination = &s->dim;
    head_a0[K_SAMPLES].destination = &s->file_size;
    head_a0[K_BANDWIDTH].destination = &s->band;
    head_a0[K_FREQUENCY].destination = &s->freq;
    head_a0[K_TYPE_CODE].destination = &s->type;
    head_a0[K_START_TIME].destination = &s->start_time;
    head_a0[K_END_TIME].destination = &s->end_time;
    return s;
}

// format_out may be null; otherwise it must have room for SIG_FORMAT_SIZE bytes.
int scan_header(const char *text, Selector *list, const char *wanted, char *format_out, int nbytes)
{
    return scan_text(text, text_end(text, nbytes), list, wanted, format_out, SIG_FORMAT_SIZE);
}

int get_header_args(const char *text, Selector *list, int nbytes)
{
    return scan_header(text, list, nullptr, nullptr, nbytes);
}

// For a "%s" keyword the variable must hold SIG_VALUE_SIZE bytes.
int head_scanf(MirelHeader *h, const char *keyword, void *variable)
{
    return scan_into(h, keyword, variable, SIG_VALUE_SIZE);
}

// A table keyword gets its format without a look at the text, so a result does not prove that the
// header contains the keyword. For any other keyword the result points at a static buffer that the
// next such lookup overwrites.
const char *get_keyword_format(MirelHeader *h, const char *keyword)
{
    static char format[10];
    if (!keyword)
        return nullptr;
    for (Selector *e = head_a0; e; e = e->next) {
        if (!std::strcmp(e->name, keyword))
            return e->format;
        // Entries passed on the way are unbound. For an unlisted keyword that is the entire table,
        // so the scan below looks for the format without storing a value.
        e->destination = nullptr;
    }
    if (!h || !h->text)
        return nullptr;
    char found[SIG_FORMAT_SIZE] = "";
    scan_text(h->text, text_end(h->text, h->nbytes), head_a0, keyword, found, sizeof found);
    copy_format(format, sizeof format, found);
    return format[0] ? format : nullptr;
}

// The result points at static storage, one variable per kind, which a later call for the same kind
// overwrites; copy it to keep it. For lists and strings the held pointer itself is returned.
// format_out may be null or must hold 10 bytes.
void *get_header_item(MirelHeader *h, const char *keyword, char *format_out)
{
    static int int_value;
    static short short_value;
    static double double_value;
    static float float_value;
    static char char_value;
    static char string_value[500];
    static NameNode *lpr;
    static char *stringr;

    const char *f = get_keyword_format(h, keyword);
    if (!f)
        return nullptr;
    std::string format = f;
    copy_format(format_out, 10, format.c_str());
    auto is = [&format](const char *s) { return format == s; };
    if (is("%d") || is("%o") || is("%x")) {
        head_scanf(h, keyword, &int_value);
        return &int_value;
    }
    if (is("%hd") || is("%ho") || is("%hx")) {
        head_scanf(h, keyword, &short_value);
        return &short_value;
    }
    if (is("%lf")) {
        head_scanf(h, keyword, &double_value);
        return &double_value;
    }
    if (is("%f")) {
        head_scanf(h, keyword, &float_value);
        return &float_value;
    }
    if (is("%c")) {
        head_scanf(h, keyword, &char_value);
        return &char_value;
    }
    if (is("%s")) {
        // This buffer is smaller than SIG_VALUE_SIZE, which head_scanf would assume, so its true
        // size is passed.
        scan_into(h, keyword, string_value, sizeof string_value);
        return string_value;
    }
    if (is("#list")) {
        head_scanf(h, keyword, &lpr);
        return lpr;
    }
    if (is("#string") || is("#cstr") || is("#astr")) {
        head_scanf(h, keyword, &stringr);
        return stringr;
    }
    return nullptr;
}

// Appends n bytes in place of the old padding and pads again. With nbytes 12 and npad 2, five new
// bytes start at 10 and end at 15, one blank follows and nbytes becomes 16. The data must not lie
// inside h->text, which realloc may move.
int head_append(MirelHeader *h, const char *data, int n)
{
    if (!h || !data || n <= 0)
        return 0;
    int64_t start = static_cast<int64_t>(h->nbytes) - h->npad;
    if (start < 0 || (start > 0 && !h->text))
        start = 0;
    int64_t end = start + n;
    // The outer remainder turns a padding of 4 into 0 when the end is already a multiple of four.
    int64_t pad = (4 - end % 4) % 4;
    if (end + pad >= INT32_MAX) {
        std::printf("Can't allocate enough buffer space in head_append()\n");
        return 0;
    }
    char *t = static_cast<char *>(std::realloc(h->text, static_cast<size_t>(end + pad + 1)));
    // h is changed only after the allocation succeeded, so a failed append leaves the old text and
    // counts intact.
    if (!t) {
        std::printf("Can't allocate enough buffer space in head_append()\n");
        return 0;
    }
    std::memcpy(t + start, data, static_cast<size_t>(n));
    std::memset(t + end, ' ', static_cast<size_t>(pad));
    t[end + pad] = '\0';
    h->text = t;
    h->npad = static_cast<int>(pad);
    h->nbytes = static_cast<int>(end + pad);
    return 1;
}

// Returns 0 when the buffer can take needed characters and 1 on failure. The capacity leaves out
// the terminator: a need of 620 against 500 allocates 1121 bytes and records 1120. A null buffer
// is not allocated here but counts as failure.
int chk_str_len(char **buffer, int *capacity, int needed)
{
    if (!buffer || !capacity)
        return 1;
    if (*buffer && *capacity >= needed)
        return 0;
    if (*buffer && needed <= INT32_MAX - 501) {
        char *b = static_cast<char *>(std::realloc(*buffer, static_cast<size_t>(needed) + 501));
        if (b) {
            *buffer = b;
            *capacity = needed + 500;
            return 0;
        }
    }
    std::printf("chk_str_len: Can't realloc space.\n");
    // On failure the buffer is given up and the pointer nulled, so scratch_ready makes a new one
    // at the next call.
    std::free(*buffer);
    *buffer = nullptr;
    *capacity = 0;
    return 1;
}

namespace {

HeaderPrinter find_printer(const char *format)
{
    if (!format)
        return nullptr;
    for (const VarType *v = var_types; v->printer; ++v)
        if (!std::strcmp(v->format, format))
            return v->printer;
    return nullptr;
}

} // namespace

// Returns the length of the line left in the buffer. An unbound entry or a format without a
// printer gives 0, which callers take as nothing to write.
int arg_to_string(char **buffer, int *capacity, Selector *entry)
{
    if (!buffer || !*buffer || !capacity || !entry || !entry->destination)
        return 0;
    HeaderPrinter p = find_printer(entry->format);
    return p ? p(buffer, capacity, entry) : 0;
}

int arg_to_stringx(char **buffer, int *capacity, Selector *entry)
{
    if (!buffer || !*buffer || !capacity || !entry || !entry->destination)
        return 0;
    HeaderPrinter p = find_printer(entry->format);
    if (!p)
        return 0;
    char shown[100];
    // The format is put into the name, so the line reads "gain %d 5"; scan_text can then read a
    // keyword that no table lists.
    std::snprintf(shown, sizeof shown, "%s %s", key(entry), entry->format);
    // Works on a copy, because shown lives only in this call and must not stay behind in the
    // caller's entry.
    Selector e = *entry;
    e.name = shown;
    return p(buffer, capacity, &e);
}

int longpr(char **b, int *c, Selector *e)
{
    return emit(b, c, printf_string("%s %d\n", key(e), value_of<int>(e)));
}

int intpr(char **b, int *c, Selector *e) { return longpr(b, c, e); }

int floatpr(char **b, int *c, Selector *e)
{
    return emit(b, c, printf_string("%s %f\n", key(e), static_cast<double>(value_of<float>(e))));
}

int doublepr(char **b, int *c, Selector *e)
{
    // Six digits follow the decimal point, so a value such as 0.0000001 is written as 0.000000.
    return emit(b, c, printf_string("%s %f\n", key(e), value_of<double>(e)));
}

int charpr(char **b, int *c, Selector *e)
{
    return emit(b, c, printf_string("%s %c\n", key(e), value_of<char>(e)));
}

// One line of text: a newline in the value would start a further header
// line, so the value ends at its first newline.
int strpr(char **b, int *c, Selector *e)
{
    const char *v = static_cast<const char *>(e->destination);
    std::string line = key(e);
    line += ' ';
    line.append(v, std::strcspn(v, "\n"));
    line += '\n';
    return emit(b, c, line);
}

int shexpr(char **b, int *c, Selector *e)
{
    // The short is widened with its sign, so a negative one prints with the full width of an int:
    // -1 becomes ffffffff. soctpr widens in the same way.
    return emit(b, c, printf_string("%s %x\n", key(e),
                                    static_cast<unsigned>(static_cast<int>(value_of<short>(e)))));
}

int lhexpr(char **b, int *c, Selector *e)
{
    return emit(b, c, printf_string("%s %x\n", key(e), static_cast<unsigned>(value_of<int>(e))));
}

int soctpr(char **b, int *c, Selector *e)
{
    return emit(b, c, printf_string("%s %o\n", key(e),
                                    static_cast<unsigned>(static_cast<int>(value_of<short>(e)))));
}

int loctpr(char **b, int *c, Selector *e)
{
    return emit(b, c, printf_string("%s %o\n", key(e), static_cast<unsigned>(value_of<int>(e))));
}

int shortpr(char **b, int *c, Selector *e)
{
    return emit(b, c, printf_string("%s %d\n", key(e), static_cast<int>(value_of<short>(e))));
}

// A list read back ends at the first word that begins with its delimiter, so
// the delimiter is one that begins none of the words (';' when possible).
int listpr(char **b, int *c, Selector *e)
{
    const NameNode *list = value_of<NameNode *>(e);
    if (!list)
        return 0;
    char delimiter = 0;
    // Takes the first candidate that begins no word. For the words "a;b" and "*c" that is ';', as
    // a delimiter inside a word does no harm.
    for (const char *d = kDelimiters; *d && !delimiter; ++d) {
        bool begins = false;
        for (const NameNode *n = list; n && !begins; n = n->next)
            begins = n->text && n->text[0] == *d;
        if (!begins)
            delimiter = *d;
    }
    // When every candidate begins some word, no line is written at all.
    if (!delimiter)
        return 0;
    std::string line = key(e);
    line += ' ';
    line += delimiter;
    for (const NameNode *n = list; n; n = n->next)
        if (n->text && n->text[0]) {
            line += ' ';
            line += n->text;
        }
    line += ' ';
    line += delimiter;
    line += '\n';
    return emit(b, c, line);
}

// The held value is itself a count, one separating character and the text. "5 hello" is written
// with count 5; "9 hello" is also written with 5, because the count is cut to the characters
// present. A value without a leading number gives no line.
int stringpr(char **b, int *c, Selector *e)
{
    const char *held = value_of<char *>(e);
    if (!held)
        return 0;
    const char *p = held;
    while (*p && (*p == ' ' || *p == '\t' || *p == '\n'))
        ++p;
    if (*p == '+')
        ++p;
    if (*p < '0' || *p > '9')
        return 0;
    long long n = 0;
    // Further digits are skipped once n has passed INT32_MAX, so a long digit string cannot
    // overflow it.
    for (; *p >= '0' && *p <= '9'; ++p)
        if (n <= INT32_MAX)
            n = n * 10 + (*p - '0');
    // Never read past the held value: write the characters it has.
    size_t avail = *p ? std::strlen(p + 1) : 0;
    size_t m = n < 0 ? 0 : static_cast<size_t>(n);
    if (m > avail)
        m = avail;
    if (m == 0)
        return 0;
    std::string line = printf_string("%s %zu ", key(e), m);
    line.append(p + 1, m);
    return emit(b, c, line);
}

int cstrpr(char **b, int *c, Selector *e)
{
    const char *held = value_of<char *>(e);
    if (!held)
        return 0;
    std::string line = printf_string("%s %s\n", key(e), held);
    // The line ends in a newline and a NUL byte that is counted: title with the value "ab" takes
    // 10 bytes. This NUL is why header text is handled by length throughout.
    line += '\0';
    return emit(b, c, line);
}

// The value runs to the first newline without a backslash before it: a
// newline inside the value gets a backslash, and a value that ends in a
// backslash gets a blank so that its line does not swallow the next one.
int astrpr(char **b, int *c, Selector *e)
{
    const char *held = value_of<char *>(e);
    if (!held)
        return 0;
    std::string line = key(e);
    line += ' ';
    size_t n = std::strlen(held);
    for (size_t i = 0; i < n; ++i) {
        // A newline that already has a backslash before it is not escaped twice, and one at the
        // very end of the value stays bare.
        if (held[i] == '\n' && i + 1 < n && !(i > 0 && held[i - 1] == '\\'))
            line += '\\';
        line += held[i];
    }
    if (n > 0 && held[n - 1] == '\\')
        line += ' ';
    line += '\n';
    return emit(b, c, line);
}

// Quoted whenever the reader would not give the value back as one plain
// word: empty, blanks, quotes, backslashes or characters outside printable
// ASCII. Inside quotes \" \\ \t \n and \ooo stand for their characters.
int qstrpr(char **b, int *c, Selector *e)
{
    const char *v = static_cast<const char *>(e->destination);
    bool quote = !*v;
    for (const char *p = v; *p && !quote; ++p)
        quote = *p == ' ' || *p == '"' || *p == '\\' || !is_printable(static_cast<unsigned char>(*p));
    std::string line = key(e);
    line += ' ';
    if (!quote) {
        line += v;
    } else {
        line += '"';
        for (const char *p = v; *p; ++p) {
            // Taken as unsigned so that bytes from 0x80 up are not negative in the range test and
            // in the octal form.
            unsigned char ch = static_cast<unsigned char>(*p);
            if (ch == '"' || ch == '\\') {
                line += '\\';
                line += *p;
            } else if (ch == '\t') {
                line += "\\t";
            } else if (ch == '\n') {
                line += "\\n";
            } else if (!is_printable(ch)) {
                // Three digits are written each time, so a digit that follows in the value cannot
                // be read as part of the escape.
                line += printf_string("\\%03o", ch);
            } else {
                line += *p;
            }
        }
        line += '"';
    }
    line += '\n';
    return emit(b, c, line);
}

namespace {

// The line of a table or temporary entry bound to a value as head_printf
// hands it over; the entry is unbound again afterwards.
int print_bound(Selector *e, const void *value, char **scratch, int *capacity, bool with_format)
{
    // Holder formats expect the address of a pointer, so the value is put into a local one. It
    // ends with this call, which is why the entry must be unbound before returning.
    void *holder = const_cast<void *>(value);
    e->destination = is_holder_format(e->format) ? static_cast<void *>(&holder)
                                                 : const_cast<void *>(value);
    int n = value ? (with_format ? arg_to_stringx(scratch, capacity, e)
                                 : arg_to_string(scratch, capacity, e))
                  : 0;
    // Printing through a table entry therefore also drops what setup_access had bound there.
    e->destination = nullptr;
    return n;
}

// A scratch line buffer of 500 characters, made on first use.
bool scratch_ready(char **scratch, int *capacity, const char *failure)
{
    // The buffer is kept between calls and is only made again after chk_str_len has given it up.
    if (*scratch)
        return true;
    *scratch = static_cast<char *>(std::malloc(501));
    if (!*scratch) {
        std::printf("%s", failure);
        return false;
    }
    *capacity = 500;
    return true;
}

} // namespace

// Returns the number of bytes appended, or 0 if nothing was written, as for an unlisted keyword or
// a null value.
int head_printf(MirelHeader *h, const char *keyword, const void *value)
{
    static char *scratch;
    static int capacity;
    // The table's format for this keyword wants a NameNode list, but callers pass the names as one
    // string, so head_ident writes the line.
    if (keyword && !std::strcmp(keyword, "identifiers"))
        return head_ident(h, static_cast<const char *>(value));
    if (!scratch_ready(&scratch, &capacity, "Can't allocate scratch space in head_printf()\n"))
        return 0;
    Selector *e = find_entry(keyword);
    if (!e)
        return 0;
    int n = print_bound(e, value, &scratch, &capacity, false);
    if (n && !head_append(h, scratch, n))
        return 0;
    return n;
}

int head_printfx(MirelHeader *h, const char *keyword, const char *format, const void *value)
{
    static char *scratch;
    static int capacity;
    // The table is tried first, so for a listed keyword that prints, the given format is not used.
    // The line with an explicit format is the fallback.
    int n = head_printf(h, keyword, value);
    if (n)
        return n;
    if (!scratch_ready(&scratch, &capacity, "Can't allocate scratch space in head_printfx()\n"))
        return 0;
    Selector temporary{keyword, format, nullptr, nullptr, 0};
    n = print_bound(&temporary, value, &scratch, &capacity, true);
    if (n && !head_append(h, scratch, n))
        return 0;
    return n;
}

int head_ident(MirelHeader *h, const char *names)
{
    if (!h || !names || !*names) {
        std::printf("Bad arguments to head_ident()\n");
        return 0;
    }
    char delimiter = 0;
    // The names arrive as one string, so the delimiter must not occur anywhere in it. For "a;b c"
    // the ';' is ruled out and the line becomes "identifiers * a;b c *".
    for (const char *d = kDelimiters; *d && !delimiter; ++d)
        if (!std::strchr(names, *d))
            delimiter = *d;
    if (!delimiter) {
        std::printf("Couldn't find a unique delimiter from the set %s in head_list()\n",
                    kDelimiters);
        return 0;
    }
    // The 18 covers the keyword's 11 letters, three blanks, two delimiters, the newline and the
    // terminator.
    size_t size = std::strlen(names) + 18;
    char *line = static_cast<char *>(std::malloc(size));
    if (!line) {
        std::printf("Can't allocate a buffer in head_ident()\n");
        return 0;
    }
    int n = std::snprintf(line, size, "%s %c %s %c\n", "identifiers", delimiter, names, delimiter);
    int ok = n > 0 && head_append(h, line, n);
    std::free(line);
    return ok ? n : 0;
}

// Appends an entry's line to a growing text that the caller owns. Returns 0 only when memory runs
// out, and the text then still belongs to the caller, who has to free it.
int head_build(char **text, int *length, int *capacity, Selector *entry)
{
    static char *scratch;
    static int scratch_capacity;
    if (!text || !length || !capacity)
        return 0;
    if (!scratch_ready(&scratch, &scratch_capacity,
                       "Can't allocate scratch space in w_write_header()\n"))
        return 0;
    int n = arg_to_string(&scratch, &scratch_capacity, entry);
    // An unbound or unprintable entry is no error; the text just stays as it was.
    if (n <= 0)
        return 1;
    if (static_cast<int64_t>(*capacity) < static_cast<int64_t>(*length) + n) {
        // Capacity 500 with 480 used and a line of 40 grows to 500 + 40 + 500 = 1040, with one
        // byte more for the terminator.
        int64_t grown = static_cast<int64_t>(*capacity) + n + 500;
        char *t = grown < INT32_MAX
                      ? static_cast<char *>(std::realloc(*text, static_cast<size_t>(grown) + 1))
                      : nullptr;
        if (!t) {
            std::printf("Can't allocate enough buffer space in head_build()\n");
            return 0;
        }
        *text = t;
        *capacity = static_cast<int>(grown);
    }
    std::memcpy(*text + *length, scratch, static_cast<size_t>(n));
    *length += n;
    return 1;
}

// Makes a new header that the caller owns and leaves s->header as it was. The old text comes first
// and the Signal's present values follow, so a later scan, where the last occurrence wins, yields
// the new ones.
MirelHeader *w_write_header(Signal *s)
{
    if (!s)
        return nullptr;
    const MirelHeader *current = s->header;
    int keep = 0;
    if (current && current->text)
        keep = current->nbytes - current->npad;
    if (keep < 0 || keep > INT32_MAX - 1000)
        keep = 0;
    int capacity = 500 + keep;
    int length = keep;
    char *text = static_cast<char *>(std::malloc(static_cast<size_t>(capacity) + 1));
    if (!text)
        return nullptr;
    if (keep)
        std::memcpy(text, current->text, static_cast<size_t>(keep));
    // Must come before the loop, which prints whatever the table entries are bound to.
    setup_access(s);
    for (Selector *e : active_header_entries)
        if (!head_build(&text, &length, &capacity, e)) {
            std::free(text);
            return nullptr;
        }
    int pad = (4 - length % 4) % 4;
    char *t = static_cast<char *>(std::realloc(text, static_cast<size_t>(length + pad) + 1));
    if (!t) {
        std::free(text);
        return nullptr;
    }
    std::memset(t + length, ' ', static_cast<size_t>(pad));
    t[length + pad] = '\0';
    // Created with no text of its own, because it takes over t, which must not be freed here
    // afterwards.
    MirelHeader *h = w_new_header(0);
    if (!h) {
        std::free(t);
        return nullptr;
    }
    h->text = t;
    h->nbytes = length + pad;
    h->npad = pad;
    // Comes last because head_append relies on nbytes and npad to find the padding that it
    // overwrites.
    head_printf(h, "time", get_date());
    return h;
}

// A mirel header is written as 4 magic bytes, a length field of 8 characters and the text, which
// thus begins 12 bytes in.
int put_header(MirelHeader *h, int fd)
{
    if (fd < 0) {
        std::printf("File is not open in put_header()\n");
        return 0;
    }
    if (h && h->nbytes != 0 && h->magic == signal_magic() && h->text) {
        // The length field holds seven digits; a longer text cannot be told.
        if (h->nbytes < 0 || h->nbytes > 9999999) {
            std::printf("Bad header in put_header()\n");
            return 0;
        }
        uint32_t m = static_cast<uint32_t>(signal_magic());
        // The bytes are taken out by shifts, so the file starts with "SIG" and a newline on hosts
        // of either byte order.
        unsigned char magic[4] = {static_cast<unsigned char>(m >> 24),
                                  static_cast<unsigned char>(m >> 16),
                                  static_cast<unsigned char>(m >> 8), static_cast<unsigned char>(m)};
        char length[9];
        // The number is right-aligned in seven places and followed by a newline: 132 gives four
        // blanks, the digits and the newline. The ninth byte of the array is the terminator and is
        // not written.
        std::snprintf(length, sizeof length, "%7d\n", h->nbytes);
        if (!write_all(fd, magic, 4) || !write_all(fd, length, 8)) {
            std::printf("Can't write header header in put_header()\n");
            return 0;
        }
        if (!write_all(fd, h->text, static_cast<size_t>(h->nbytes))) {
            std::printf("Can't write body of header in put_header()\n");
            return 0;
        }
        return 1;
    }
    // A ZUNA header goes out through its own stream, not through fd, though fd must still be valid
    // to get this far. Its size is then taken from the stream position, or set to 0 if that is
    // unknown or too large.
    if (h && h->magic == ZUNA_MAGIC && h->zuna_hdr && h->stream) {
        write_header(h->zuna_hdr, h->stream);
        long at = std::ftell(h->stream);
        h->zuna_nbytes = at < 0 || at > INT32_MAX ? 0 : static_cast<int>(at);
        return 1;
    }
    std::printf("Bad header in put_header()\n");
    return 0;
}

// The text lies in the static buffer of ctime, without its newline, and lasts until the next call
// that uses that buffer. If the time cannot be converted the result is an empty string.
char *get_date()
{
    static char empty[1];
    std::time_t now = std::time(nullptr);
    char *text = std::ctime(&now);
    if (!text)
        return empty;
    if (char *nl = std::strchr(text, '\n'))
        *nl = '\0';
    return text;
}

Signal *update_hdr_for_mod(Signal *s)
{
    if (!s || !s->header)
        return s;
    MirelHeader *h = s->header;
    // Copied at once, since the same date is used several times below and the static buffer could
    // change in between.
    std::string date = get_date();
    head_printf(h, "time", date.c_str());
    std::string operation = "modify_signal: signal " + sig::detail::name_or_null(s->name);
    head_printf(h, "operation", operation.c_str());
    // ZUNA files keep their own comment text, so the same two notes are added there, each ended by
    // a newline.
    if (h->magic == ZUNA_MAGIC && h->zuna_hdr) {
        add_comment(h->zuna_hdr, (date + "\n").c_str());
        add_comment(h->zuna_hdr, (operation + "\n").c_str());
    }
    h->owns_zuna_hdr = 0;
    return s;
}
