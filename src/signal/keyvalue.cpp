// Keyword/value parser: word stepping, keyword matching with unique
// prefixes, the value reader with its '%' and '#' formats, and the record of
// the entries that received values.
#include "signal/keyvalue.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "signal/internal.h"
#include "zuna/host.h"
#include "zuna/types.h"

namespace {

// Walks a text of keyword and value pairs, each step handing on the next position. parse_pairs
// takes a keyword, looks it up in the Selector list and lets read_all_types_n store the value by
// the entry's format and return where the next keyword starts; a null position ends the walk. An
// unknown keyword gets a new entry through create_new_variable, or its value is stepped over.
// Entries given a value go into one static record, which get_args clears first, get_args_raw adds
// to and was_changed searches.
bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_sep(char c) { return c == ' ' || c == '\t' || c == '\n'; }
bool ends_word(char c) { return c == '\0' || is_sep(c); }
bool is_printable(unsigned char c) { return c >= 0x20 && c < 0x7f; }

// Module state: the record of changed entries (one slot more than its
// capacity, so a null always follows the last entry) and basename2's result.
Selector *changed_items[MAX_CHANGED_ITEMS + 1];
int items_changed = 0;
char shold[200];

bool tracing() { return debug_level > 1 || w_verbose > 1; }

// A keyword given twice takes two slots. Once the record is full the value is still stored in its
// destination, but the entry is not noted here.
void record_change(Selector *e)
{
    if (items_changed < MAX_CHANGED_ITEMS)
        changed_items[items_changed++] = e;
}

const char *skip_separators(const char *p, const char *end)
{
    while (p < end && is_sep(*p))
        ++p;
    return p;
}

// Copies n bytes into a character array of `size` bytes, cutting what does
// not fit, and ends it with a NUL.
void store_chars(void *destination, size_t size, const char *from, size_t n)
{
    if (!destination)
        return;
    // A size of 0 is taken as SIG_VALUE_SIZE, which also keeps size - 1 below from wrapping round.
    // With size 8 and n 10, seven bytes are copied and d[7] is the NUL.
    if (size == 0)
        size = SIG_VALUE_SIZE;
    if (n > size - 1)
        n = size - 1;
    char *d = static_cast<char *>(destination);
    std::memcpy(d, from, n);
    d[n] = '\0';
}

char *copy_bytes(const char *from, size_t n)
{
    char *c = static_cast<char *>(std::malloc(n + 1));
    if (c) {
        std::memcpy(c, from, n);
        c[n] = '\0';
    }
    return c;
}

// Hands the position back unmoved, so parse_pairs goes on by reading the value itself as the next
// keyword.
const char *unknown_format(const char *position, const char *format)
{
    std::fprintf(stderr, "Type %s is unknown to this program.", format ? format : "(null)");
    std::fprintf(stderr, "Parsing continues ...\n");
    return position;
}

// The leading part of a word for a numeric conversion: leading white space
// skipped as sscanf would, at most 400 characters, so that sscanf never
// walks the rest of a long text.
std::string numeric_field(const char *p)
{
    while (*p && std::isspace(static_cast<unsigned char>(*p)))
        ++p;
    size_t n = 0;
    while (p[n] && n < 400 && !std::isspace(static_cast<unsigned char>(p[n])))
        ++n;
    return std::string(p, n);
}

// One '%' conversion of the known set into its destination. The format text
// chooses a conversion; it is never handed to scanf itself.
bool scan_conversion(const char *position, const char *format, void *dest, size_t size)
{
    std::string f = numeric_field(position);
    const char *w = f.c_str();
    // Writes the full width of the converted type without looking at size, so dest must really be
    // of the type the format names; only "%s" is cut to size.
    auto put = [dest](const auto &v) { std::memcpy(dest, &v, sizeof v); };
    if (!std::strcmp(format, "%d")) {
        int v;
        if (std::sscanf(w, "%d", &v) == 1)
            put(v);
    } else if (!std::strcmp(format, "%x") || !std::strcmp(format, "%o")) {
        unsigned v;
        if (std::sscanf(w, format[1] == 'x' ? "%x" : "%o", &v) == 1)
            put(v);
    } else if (!std::strcmp(format, "%hd")) {
        short v;
        if (std::sscanf(w, "%hd", &v) == 1)
            put(v);
    } else if (!std::strcmp(format, "%hx") || !std::strcmp(format, "%ho")) {
        unsigned short v;
        if (std::sscanf(w, format[2] == 'x' ? "%hx" : "%ho", &v) == 1)
            put(v);
    } else if (!std::strcmp(format, "%lf")) {
        double v;
        if (std::sscanf(w, "%lf", &v) == 1)
            put(v);
    } else if (!std::strcmp(format, "%f")) {
        float v;
        if (std::sscanf(w, "%f", &v) == 1)
            put(v);
    } else if (!std::strcmp(format, "%c")) {
        // Takes the byte at position itself, with no white space skipped, as scanf does for %c.
        put(*position);
    } else if (!std::strcmp(format, "%s")) {
        const char *p = position;
        while (*p && std::isspace(static_cast<unsigned char>(*p)))
            ++p;
        size_t n = 0;
        while (p[n] && !std::isspace(static_cast<unsigned char>(p[n])))
            ++n;
        if (n)
            store_chars(dest, size, p, n);
    } else {
        return false;
    }
    // True says only that the format is known. A word that does not convert, such as "abc" for
    // "%d", leaves the destination as it was.
    return true;
}

// A decimal count as "%d" reads it; `digits_end` is where its digits end.
bool scan_count(const char *p, int *value, const char **digits_end)
{
    while (*p && std::isspace(static_cast<unsigned char>(*p)))
        ++p;
    bool negative = *p == '-';
    if (*p == '-' || *p == '+')
        ++p;
    if (*p < '0' || *p > '9')
        return false;
    long long v = 0;
    // Digits past INT_MAX are walked but no longer added, so v cannot overflow and digits_end
    // still falls behind the last digit. 99999999999 comes out as INT_MAX.
    for (; *p >= '0' && *p <= '9'; ++p)
        if (v <= INT_MAX)
            v = v * 10 + (*p - '0');
    if (v > INT_MAX)
        v = INT_MAX;
    *value = static_cast<int>(negative ? -v : v);
    *digits_end = p;
    return true;
}

const char *read_astr(const char *pos, const char *end, char **holder)
{
    // The old text goes before the new one is found, so *holder must be null or come from malloc,
    // and it stays null when reading fails.
    if (holder) {
        std::free(*holder);
        *holder = nullptr;
    }
    const char *nl = nullptr;
    // A newline right after a backslash does not end the value, which lets it run over several
    // lines; the backslash and the newline both stay in the copy. The test p > pos keeps p[-1]
    // inside the value.
    for (const char *p = pos; p < end && *p; ++p)
        if (*p == '\n' && !(p > pos && p[-1] == '\\')) {
            nl = p;
            break;
        }
    if (!nl) {
        std::fprintf(stderr, "Newline not found while processing #astr type in read_all_types()\n");
        return nullptr;
    }
    if (holder && !(*holder = copy_bytes(pos, static_cast<size_t>(nl - pos) + 1))) {
        std::fprintf(stderr, "Can't allocate memory in read_all_types()\n");
        return nullptr;
    }
    return skip_separators(nl + 1, end);
}

const char *read_cstr(const char *pos, const char *end, char **holder)
{
    if (holder) {
        std::free(*holder);
        *holder = nullptr;
    }
    // The value runs to the first NUL or to end. Under parse_pairs end is the text's own NUL, so
    // this format takes all the rest of the text; a caller whose range holds inner NULs gets the
    // position after the first one.
    const char *z = static_cast<const char *>(std::memchr(pos, '\0', static_cast<size_t>(end - pos)));
    if (!z)
        z = end;
    if (holder && !(*holder = copy_bytes(pos, static_cast<size_t>(z - pos)))) {
        std::fprintf(stderr, "Can't allocate memory in read_all_types()\n");
        return nullptr;
    }
    if (z >= end)
        return end;
    return skip_separators(z + 1, end);
}

const char *read_str(const char *pos, const char *end, void *dest, size_t size)
{
    // The first character is taken untested, which relies on read_all_types_n having refused an
    // empty range. Blanks inside the line belong to the value.
    const char *p = pos + 1;
    while (p < end && *p && *p != '\n')
        ++p;
    store_chars(dest, size, pos, static_cast<size_t>(p - pos));
    if (p < end && *p == '\n')
        return skip_separators(p + 1, end);
    return p;
}

int octal_digit(char c) { return c >= '0' && c <= '7' ? c - '0' : -1; }

// Without an opening quote the value is a single word. With one it runs to the closing quote, and
// escapes are resolved on the way. The text is gathered whole before store_chars cuts it to size,
// so the returned position lies behind the full value even when the destination is too small.
const char *read_qstr(const char *pos, const char *end, void *dest, size_t size)
{
    const char *p = skip_separators(pos, end);
    if (p >= end || *p != '"') {
        const char *w = p;
        while (p < end && !ends_word(*p))
            ++p;
        store_chars(dest, size, w, static_cast<size_t>(p - w));
        return skip_separators(p, end);
    }
    std::string value;
    ++p;
    for (;;) {
        // The end of the range reads as a NUL, which is not printable, so a missing closing quote
        // ends the loop below instead of running on.
        unsigned char c = static_cast<unsigned char>(p < end ? *p : '\0');
        if (c == '"') {
            ++p;
            break;
        }
        if (c == '\\' && p + 1 < end) {
            char e = p[1];
            if (e == '"' || e == '\\') {
                value += e;
                p += 2;
                continue;
            }
            if (e == 't' || e == 'n') {
                value += e == 't' ? '\t' : '\n';
                p += 2;
                continue;
            }
            // Three octal digits make one byte: \101 gives 1*64 + 0*8 + 1 = 65, an 'A'. A value of
            // 0 is refused, as it would end the stored string early, and so is anything above 255:
            // \400 falls through to the next case and yields the plain characters 400 with a
            // message.
            if (p + 3 < end) {
                int a = octal_digit(p[1]), b = octal_digit(p[2]), d = octal_digit(p[3]);
                int v = a * 64 + b * 8 + d;
                if (a >= 0 && b >= 0 && d >= 0 && v > 0 && v < 256) {
                    value += static_cast<char>(v);
                    p += 4;
                    continue;
                }
            }
            if (is_printable(static_cast<unsigned char>(e))) {
                std::fprintf(stderr, "read_all_types: unrecognized escape \"\\%c\"\n", e);
                value += e;
                p += 2;
                continue;
            }
            ++p; // the character after the backslash ends the value below
            c = static_cast<unsigned char>(p < end ? *p : '\0');
        }
        // A raw tab or newline inside the quotes ends the value too, as does a byte from 0x7f up.
        // What was gathered so far is still stored.
        if (!is_printable(c)) {
            std::fprintf(stderr, "read_all_types: unmatched quotes.\n");
            break;
        }
        value += static_cast<char>(c);
        ++p;
    }
    store_chars(dest, size, value.data(), value.size());
    return skip_separators(p, end);
}

// Reads a count, one separating byte and that many bytes, and keeps the count in the copy. For "5
// hello" the digits end at offset 1, take is 6, and the copy is the whole "5 hello". The bytes may
// include blanks and newlines, since only the count decides where the value stops.
const char *read_string(const char *pos, const char *end, char **holder)
{
    if (holder) {
        std::free(*holder);
        *holder = nullptr;
    }
    int n = 0;
    const char *digits_end = nullptr;
    // With no usable count the holder stays null and just one word is stepped over.
    if (!scan_count(pos, &n, &digits_end) || n <= 0)
        return get_next_item(pos);
    size_t remaining = static_cast<size_t>(end - digits_end);
    size_t take = static_cast<size_t>(n) + 1;
    if (take > remaining)
        take = remaining; // a count beyond the text keeps what is there
    const char *vend = digits_end + take;
    if (holder && !(*holder = copy_bytes(pos, static_cast<size_t>(vend - pos)))) {
        std::fprintf(stderr, "Can't allocate string buffer in read_all_types()\n");
        return nullptr;
    }
    return skip_separators(vend, end);
}

// The first character of the value is the delimiter, and the list ends at the first word that
// begins with it: "/ a b /" gives the nodes a and b. When the text ends before that, the nodes
// read so far are kept. Words longer than 199 characters are cut by strnscan.
const char *read_list(const char *pos, const char *end, NameNode **holder)
{
    if (holder) {
        sig::detail::free_name_list(*holder);
        *holder = nullptr;
    }
    const char *p = skip_separators(pos, end);
    if (p >= end || !*p)
        return p;
    char delimiter = *p;
    pos = p + 1;
    NameNode **tail = holder;
    for (;;) {
        pos = skip_separators(pos, end);
        if (pos >= end || !*pos)
            return pos;
        char word[200];
        strnscan(pos, word, sizeof word);
        pos = get_next_item(pos);
        if (word[0] == delimiter)
            return pos;
        // Without a holder the words are still walked, so that the position gets past the list.
        if (!holder)
            continue;
        // calloc leaves next null, so the list is properly ended after each node and can be
        // released even when a later allocation fails.
        NameNode *node = static_cast<NameNode *>(std::calloc(1, sizeof(NameNode)));
        if (node)
            node->text = savestring(word);
        if (!node || !node->text) {
            std::free(node);
            std::fprintf(stderr, "Can't allocate string buffer in read_all_types()\n");
            return nullptr;
        }
        *tail = node;
        tail = &node->next;
    }
}

// The first entry whose name starts with the keyword decides: it is returned if the names are
// equal, or if no later name starts the same way. With alpha and alphabet in that order, "alpha"
// finds alpha, "alphab" finds alphabet and "alph" finds nothing.
Selector *match_keyword(Selector *list, const char *keyword)
{
    size_t n = std::strlen(keyword);
    for (Selector *e = list; e; e = e->next) {
        if (!e->name || std::strncmp(e->name, keyword, n) != 0)
            continue;
        if (!std::strcmp(e->name, keyword))
            return e;
        for (Selector *later = e->next; later; later = later->next)
            if (later->name && !std::strncmp(later->name, keyword, n))
                return nullptr; // ambiguous
        return e;
    }
    return nullptr;
}

// The parsing loop of get_args_raw; `orig` selects the older variant, which
// creates no entries.
int parse_pairs(const char *text, Selector *list, bool orig)
{
    int count = 0;
    if (text && *text && list) {
        const char *end = text + std::strlen(text);
        const char *pos = text;
        while (is_blank(*pos))
            ++pos;
        // Stops at a null position from a reader, at the end of the text, or at a newline where a
        // keyword should begin.
        while (pos && *pos && *pos != '\n') {
            char keyword[200];
            strnscan(pos, keyword, sizeof keyword);
            pos = get_line_item(pos);
            if (!*pos) {
                std::fprintf(stderr, "No argument for selector %s\n", keyword);
                break;
            }
            if (Selector *e = match_keyword(list, keyword)) {
                pos = read_all_types_n(pos, end, e->format, e->destination, e->size);
                // The reader reports only a position, so the entry is recorded and counted whether
                // or not its value converted.
                record_change(e);
                ++count;
                if (tracing())
                    std::fprintf(stderr, orig ? "Parsed attribute %s as %s (raw)\n"
                                              : "Parsed attribute %s as %s\n",
                                 keyword, e->name);
                continue;
            }
            if (tracing())
                std::fprintf(stderr, orig ? "Attribute %s not found in Selector list (raw).\n"
                                          : "Attribute %s not found in Selector list.\n",
                             keyword);
            char word[1000];
            strnscan(pos, word, sizeof word);
            // An unknown keyword may be followed by a type and then its value. Reading with a null
            // destination steps over the value by the rules of that type: in "foo %d 12 bar 3" the
            // parse resumes at bar.
            if (word[0] == '%' || word[0] == '#') {
                pos = get_line_item(pos);
                pos = read_all_types_n(pos, end, word, nullptr, 0);
            } else if (orig) {
                std::fprintf(stderr, "Unknown or non-unique selector %s; argument %s ignored\n",
                             keyword, word);
                pos = get_line_item(pos);
            } else {
                if (debug_level != 0 || w_verbose > 1)
                    std::fprintf(stderr,
                                 "Unknown or non-unique selector %s; creating new entry for: %s\n",
                                 keyword, pos);
                // The call moves pos itself, also when it fails, so the loop gets on in either
                // case.
                if (Selector *e = create_new_variable(list, &pos, keyword)) {
                    record_change(e);
                    ++count;
                }
            }
        }
    }
    if (tracing())
        std::fprintf(stderr, "Got %d args\n", count);
    // Walkers of get_changed_items stop at this null. It is written here and not in record_change,
    // and the spare slot makes room for it when the record is full.
    changed_items[items_changed] = nullptr;
    return count;
}

} // namespace

namespace sig::detail {

void free_name_list(NameNode *list)
{
    while (list) {
        // The link must be read before the node that holds it is freed.
        NameNode *next = list->next;
        std::free(list->text);
        std::free(list);
        list = next;
    }
}

} // namespace sig::detail

int strnscan(const char *text, char *word, int size)
{
    if (!text || !word || size < 1)
        return 0;
    while (is_sep(*text))
        ++text;
    int n = 0;
    while (n < size - 1 && !ends_word(text[n])) {
        word[n] = text[n];
        ++n;
    }
    word[n] = '\0';
    // A word of exactly size - 1 characters fits and draws no message; only one that goes on past
    // the buffer does.
    if (n == size - 1 && !ends_word(text[n]))
        std::fprintf(stderr, "strnscan: truncated word %s\n", word);
    return n;
}

// Newlines after the word are skipped as well, so this moves on to the next line when the current
// one is used up.
const char *get_next_item(const char *p)
{
    if (!p)
        return nullptr;
    while (is_blank(*p))
        ++p;
    while (!ends_word(*p))
        ++p;
    while (is_sep(*p))
        ++p;
    return p;
}

// Only blanks divide items here; a newline counts as part of one. From "a\nb c" this goes to c,
// while get_next_item goes to b.
const char *get_line_item(const char *p)
{
    if (!p)
        return nullptr;
    while (is_blank(*p))
        ++p;
    while (*p && !is_blank(*p))
        ++p;
    while (is_blank(*p))
        ++p;
    return p;
}

const char *get_next_line(const char *p)
{
    if (!p)
        return nullptr;
    const char *nl = std::strchr(p, '\n');
    return nl ? nl + 1 : p + std::strlen(p);
}

namespace sig {

const char *basename(const char *path)
{
    if (!path || !*path)
        return path;
    // The last character is never tested, so a trailing slash does not give an empty name: "a/b/"
    // yields "b/". The result points into path and lives only as long as it does.
    for (size_t i = std::strlen(path) - 1; i-- > 0;)
        if (path[i] == '/')
            return path + i + 1;
    return path;
}

// The result is a static buffer that the next call overwrites; it must not be freed, and names
// over 199 characters are cut.
char *basename2(const char *path)
{
    if (!path)
        return nullptr;
    const char *b = basename(path);
    store_chars(shold, sizeof shold, b, std::strlen(b));
    return shold;
}

} // namespace sig

int get_args(const char *text, Selector *list)
{
    reset_changed_items();
    return get_args_raw(text, list);
}

// Does not clear the record, so the changes of several texts can be gathered over successive
// calls.
int get_args_raw(const char *text, Selector *list) { return parse_pairs(text, list, false); }

int get_args_raw_orig(const char *text, Selector *list) { return parse_pairs(text, list, true); }

// Adds an entry of format "#qstr" for a name the list lacks and reads its first value from
// *cursor. On success the entry, its name, format and buffer are all heap blocks that belong to
// the list. On failure nothing is added, and the cursor is moved past the item.
Selector *create_new_variable(Selector *list, const char **cursor, const char *name)
{
    const char *at = cursor ? *cursor : nullptr;
    if (!list || !at || !*at || !name || !*name) {
        std::fprintf(stderr, "Bad args passed to create_new_variable\n");
        if (cursor)
            *cursor = get_line_item(*cursor);
        return nullptr;
    }
    const char *next = get_line_item(at);
    if (next - at >= 1000) {
        std::fprintf(stderr, "Questionable args passed to create_new_variable (%s)\n", at);
        *cursor = next;
        return nullptr;
    }
    Selector *e = static_cast<Selector *>(std::calloc(1, sizeof(Selector)));
    char *name_copy = savestring(name);
    char *format = nullptr;
    char *buffer = nullptr;
    if (!e || !name_copy) {
        std::fprintf(stderr, "Allocation problems (2) in create_new_variable\n");
    } else {
        format = savestring("#qstr");
        buffer = static_cast<char *>(std::calloc(SIG_VALUE_SIZE, 1));
        if (!format || !buffer)
            std::fprintf(stderr, "Allocation problems (1) in create_new_variable\n");
    }
    // All four allocations stand or fall together; free accepts the null ones.
    if (!e || !name_copy || !format || !buffer) {
        std::free(e);
        std::free(name_copy);
        std::free(format);
        std::free(buffer);
        *cursor = next;
        return nullptr;
    }
    e->name = name_copy;
    e->format = format;
    e->destination = buffer;
    e->size = SIG_VALUE_SIZE;
    *cursor = read_all_types_n(at, at + std::strlen(at), "#qstr", buffer, SIG_VALUE_SIZE);
    // Appending keeps the caller's list head valid. The new name takes part in later prefix
    // matching, so a short form that was unique before can become ambiguous.
    Selector *last = list;
    while (last->next)
        last = last->next;
    last->next = e;
    return e;
}

// No size is passed, so for "%s" and the "#str" and "#qstr" formats the destination must have room
// for SIG_VALUE_SIZE bytes.
const char *read_all_types(const char *position, const char *format, void *destination)
{
    if (!position)
        return nullptr;
    return read_all_types_n(position, position + std::strlen(position), format, destination,
                            SIG_VALUE_SIZE);
}

// For "#astr", "#cstr", "#string" and "#list" dest is the address of a pointer that the reader
// frees and replaces, and size plays no part. For the other formats dest is the storage itself. A
// null dest reads past the value without storing it.
const char *read_all_types_n(const char *pos, const char *end, const char *format,
                             void *dest, size_t size)
{
    if (!pos || pos >= end || !*pos)
        return nullptr;
    if (!format)
        return unknown_format(pos, format);
    if (format[0] == '%') {
        if (dest && !scan_conversion(pos, format, dest, size))
            return unknown_format(pos, format);
        // The step is one white-space word whatever the conversion used: "%c" on "abc def" stores
        // 'a' and moves to def.
        return get_next_item(pos);
    }
    // Resolved to one of the two real formats first, so that the tests below pick the reader.
    if (!std::strcmp(format, "#strq"))
        format = *pos == '"' ? "#qstr" : "#str";
    if (!std::strcmp(format, "#astr"))
        return read_astr(pos, end, static_cast<char **>(dest));
    if (!std::strcmp(format, "#cstr"))
        return read_cstr(pos, end, static_cast<char **>(dest));
    if (!std::strcmp(format, "#str"))
        return read_str(pos, end, dest, size);
    if (!std::strcmp(format, "#qstr"))
        return read_qstr(pos, end, dest, size);
    if (!std::strcmp(format, "#string"))
        return read_string(pos, end, static_cast<char **>(dest));
    if (!std::strcmp(format, "#list"))
        return read_list(pos, end, static_cast<NameNode **>(dest));
    return unknown_format(pos, format);
}

Selector **get_changed_items() { return changed_items; }

// Compares with the entry's full name, so an abbreviation used in the text is not found here.
int was_changed(const char *name)
{
    if (!name)
        return 0;
    for (int i = 0; i < items_changed && changed_items[i]; ++i)
        if (changed_items[i]->name && !std::strcmp(changed_items[i]->name, name))
            return 1;
    return 0;
}

void reset_changed_items()
{
    // Clearing the first slot makes the record read as empty at once, even for someone who already
    // holds the array.
    changed_items[0] = nullptr;
    items_changed = 0;
}
