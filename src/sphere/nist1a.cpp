// The NIST_1A text header: reader, writer, listing and file utilities.
#include "sphere/header_internal.h"

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace sphere {
// Turns NIST_1A header bytes into fields and fields back into bytes, and prints or copies them.
// Reading takes a 16-byte label, loads as many further bytes as the label's size calls for, and
// lets parse_header fill the shared farray, from which the opening code takes the fields. Writing
// checks the whole header, makes a trial write to a scratch file to learn the size, and then
// writes to the caller's stream with that size in the label. sp_format_lines and parse_header must
// agree on the line format.
SP_FIELD *farray[max_header_fields];
// The entries of farray below this count are still owned by it. Setting the count to 0 without
// freeing them hands them over to someone else.
int farray_fields = 0;
} // namespace sphere

namespace {

using sphere::farray;
using sphere::farray_fields;

// Eight bytes for "NIST_1A" and its newline, then a number field seven wide and another newline.
constexpr size_t label_size = 16;
constexpr int max_label_size = 9999999; // seven digits in the label
constexpr size_t read_chunk = 1 << 16;

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_name_char(char c) { return is_letter(c) || is_digit(c) || c == '_'; }

void drop_farray()
{
    for (int i = 0; i < farray_fields; i++)
        spx_deallocate_field(farray[i]);
    farray_fields = 0;
}

// Offset of the first c at or after from, or -1.
long find_byte(const char *body, long from, long len, char c)
{
    if (from >= len)
        return -1;
    const void *p = std::memchr(body + from, c, static_cast<size_t>(len - from));
    return p ? static_cast<const char *>(p) - body : -1;
}

// Parses the header body into farray. The body is taken by its length:
// string values may hold any byte, NULs included.
const char *parse_header(const char *b, long len)
{
    // p is the start of a line, s1 and s2 are the spaces around the type, and v and e bound the
    // value. In "sample_rate -i 16000" with p at 0 the others are 11, 14, 15 and 20. Returns null
    // or an error text; fields made before an error stay in farray for the caller to drop.
    long p = 0;
    for (;;) {
        // Running out of bytes right after a complete line also counts as a proper end, even
        // without end_head.
        if (p == len)
            return nullptr;
        // Also guarantees the eight bytes that the end_head comparison below reads.
        if (len - p < 8)
            return "Bad header end";
        if (b[p] == ';') {
            long nl = find_byte(b, p, len, '\n');
            p = nl < 0 ? len : nl + 1;
            continue;
        }
        if (!is_letter(b[p]))
            return "Bad character at beginning of line";
        // The byte after end_head must end the word, so a field called end_header is still read as
        // a field.
        if (std::memcmp(b + p, "end_head", 8) == 0 &&
            (p + 8 == len || b[p + 8] == ' ' || b[p + 8] == '\n'))
            return nullptr;
        long s1 = find_byte(b, p, len, ' ');
        if (s1 < 0)
            return "space expected after field name";
        long s2 = find_byte(b, s1 + 1, len, ' ');
        if (s2 < 0)
            return "space expected after type specifier";
        if (farray_fields >= sphere::max_header_fields)
            return "too many fields";
        // The search for a space can run past a newline, so a line without a space is caught here.
        for (long i = p; i < s1; i++)
            if (!is_name_char(b[i]))
                return "space expected after field name";
        if (b[s1 + 1] != '-')
            return "dash expected in type specifier";
        // b[s1 + 1] is not a space, so s2 >= s1 + 2.
        long v = s2 + 1, e = v;
        int type;
        // For i and r the bytes between the type letter and the next space are not looked at; for
        // s they must be the length in digits.
        switch (b[s1 + 2]) {
        case 'i':
            type = T_INTEGER;
            while (e < len && (is_digit(b[e]) || b[e] == '-'))
                e++;
            break;
        case 'r':
            type = T_REAL;
            while (e < len && (is_digit(b[e]) || b[e] == '-' || b[e] == '.'))
                e++;
            break;
        case 's': {
            type = T_STRING;
            long d = s1 + 3, count = 0;
            // For "-s5 hello" this gives count 5 and leaves d on the space at s2. The body has
            // fewer than ten million bytes, so count stays below 100 million and fits a 32-bit
            // long.
            while (d < len && is_digit(b[d])) {
                if (count <= len) // beyond the body anyway; stop growing
                    count = count * 10 + (b[d] - '0');
                d++;
            }
            if (d == s1 + 3 || count == 0)
                return "bad string length";
            if (d != s2)
                return "space expected after type specifier";
            // v is at most len, so the subtraction cannot go negative, and passing the check keeps
            // e inside the body.
            if (count > len - v)
                return "string value runs past end of header";
            e = v + count;
            break;
        }
        default:
            return "unknown type specifier";
        }
        if (e == v)
            return "Malloc for triple failed";
        // Checked while parsing, so that an integer taken from a file is not clamped later in
        // sp_get_data.
        if (type == T_INTEGER) {
            int32_t unused;
            if (!sphere::text_to_int32(b + v, static_cast<size_t>(e - v), &unused))
                return "integer value out of range";
        }
        std::string name(b + p, static_cast<size_t>(s1 - p));
        SP_FIELD *f = spx_allocate_field_str(type, name.c_str(), b + v, static_cast<int>(e - v));
        if (!f)
            return "Malloc for triple failed";
        farray[farray_fields++] = f;

        // A value may be followed by a newline, by spaces and a newline, or by a ';' comment that
        // ends in a newline. Anything else is an error, the end of the body included.
        p = e;
        if (p < len && b[p] == '\n') {
            p++;
            continue;
        }
        bool spaces = false;
        while (p < len && b[p] == ' ') {
            p++;
            spaces = true;
        }
        if (spaces && p < len && b[p] == '\n') {
            p++;
            continue;
        }
        if (p < len && b[p] == ';') {
            long nl = find_byte(b, p, len, '\n');
            if (nl >= 0) {
                p = nl + 1;
                continue;
            }
        }
        return spaces ? "bad character after triple and space(s)" : "bad character after triple";
    }
}

// What the reader accepts back, so the writer never writes a header that
// reads differently or not at all.
bool writable_field(const SP_FIELD *f)
{
    if (!f || !sphere::valid_field_name(f->name) || !f->value_text || f->value_len < 1)
        return false;
    const char *t = f->value_text;
    switch (f->type) {
    case T_INTEGER: {
        for (int i = 0; i < f->value_len; i++)
            if (!is_digit(t[i]) && t[i] != '-')
                return false;
        int32_t unused;
        return sphere::text_to_int32(t, static_cast<size_t>(f->value_len), &unused);
    }
    case T_REAL:
        // Text such as "inf" or "1e5" fails here, since the reader ends a real at the first
        // letter.
        for (int i = 0; i < f->value_len; i++)
            if (!is_digit(t[i]) && t[i] != '-' && t[i] != '.')
                return false;
        return true;
    // Any bytes will do, as the length written before them tells the reader where they end.
    case T_STRING:
        return true;
    default:
        return false;
    }
}

bool writable_header(const SP_HEADER *h)
{
    if (h->field_count < 0 || h->field_count > sphere::max_header_fields)
        return false;
    if (h->field_count > 0 && !h->field_vector)
        return false;
    for (int i = 0; i < h->field_count; i++)
        if (!writable_field(h->field_vector[i]))
            return false;
    return true;
}

bool write_repeated(FILE *stream, char c, long n)
{
    char block[1024];
    std::memset(block, c, sizeof block);
    while (n > 0) {
        size_t k = n < long{sizeof block} ? static_cast<size_t>(n) : sizeof block;
        if (std::fwrite(block, 1, k, stream) != k)
            return false;
        n -= static_cast<long>(k);
    }
    return true;
}

} // namespace

// On success the stream stands at the first byte after the header. header_size may be null and is
// set only on success. Fields left from an earlier parse are freed first, so they must have been
// taken by then.
int spx_read_header(FILE *stream, int *header_size, int parse, const char **error_text)
{
    const char *unused;
    if (!error_text)
        error_text = &unused;
    drop_farray();
    if (!stream) {
        *error_text = "File pointer is null";
        return -1;
    }
    char label[label_size];
    if (std::fread(label, 1, label_size, stream) != label_size) {
        *error_text = "Fread for fixed part of header failed";
        return -1;
    }
    if (label[7] != '\n') {
        *error_text = "Bad header label line";
        return -1;
    }
    if (std::memcmp(label, "NIST_1A", 7) != 0) {
        *error_text = "Bad header label";
        return -1;
    }
    if (label[15] != '\n') {
        *error_text = "Bad header size line";
        return -1;
    }
    int i = 8;
    while (i < 15 && label[i] == ' ')
        i++;
    // With seven blanks i reaches 15, where the newline checked above fails this test.
    if (!is_digit(label[i])) {
        *error_text = "Bad header size specifier";
        return -1;
    }
    long size = 0;
    for (; i < 15 && is_digit(label[i]); i++)
        size = size * 10 + (label[i] - '0');
    if (size <= 15) {
        *error_text = "Specified header size is too small";
        return -1;
    }

    // Read the body in pieces, so a size claimed by a short file costs no
    // more memory than the bytes that are really there.
    const long body_len = size - static_cast<long>(label_size);
    std::vector<char> body;
    long got = 0;
    try {
        while (got < body_len) {
            long want = body_len - got < long{read_chunk} ? body_len - got : long{read_chunk};
            // The extra byte leaves room for the closing NUL. A size of 1024 gives a body of 1008
            // bytes and a vector of 1009.
            body.resize(static_cast<size_t>(got + want + 1));
            size_t n = std::fread(body.data() + got, 1, static_cast<size_t>(want), stream);
            got += static_cast<long>(n);
            if (n < static_cast<size_t>(want))
                break;
        }
    } catch (const std::bad_alloc &) {
        *error_text = "Malloc for header failed";
        return -1;
    }
    // A size of exactly 16 passes the check above but leaves no body, so it is turned down here,
    // before body is indexed.
    if (body_len == 0 || got < body_len) {
        *error_text = "Can't read entire header into memory";
        return -1;
    }
    body[static_cast<size_t>(body_len)] = '\0';
    if (parse) {
        if (const char *err = parse_header(body.data(), body_len)) {
            drop_farray();
            *error_text = err;
            return -1;
        }
    }
    if (header_size)
        *header_size = static_cast<int>(size);
    return 0;
}

// Writes one line per field, such as "name -s5 hello". Errors are cleared first and tested once at
// the end, so the result covers these writes only.
int sp_format_lines(SP_HEADER *header, FILE *stream)
{
    if (!header || !stream)
        return -1;
    std::clearerr(stream);
    for (int i = 0; i < header->field_count; i++) {
        const SP_FIELD *f = header->field_vector[i];
        std::fprintf(stream, "%s -%c", f->name, spx_tp(f->type));
        if (f->type == T_STRING)
            std::fprintf(stream, "%d", f->value_len);
        std::fputc(' ', stream);
        // fwrite with the stored length, because a string value may contain NULs that would cut a
        // %s short.
        std::fwrite(f->value_text, 1, static_cast<size_t>(f->value_len), stream);
        std::fputc('\n', stream);
    }
    if (std::ferror(stream)) {
        std::clearerr(stream);
        return -1;
    }
    return 0;
}

// With measure set, offsets come from ftell, so the stream must start empty, and both results are
// filled in. Without it *end_offset is an input from the earlier trial, so the stream need not be
// seekable.
int spx_write_header(SP_HEADER *header, const char *label, FILE *stream, int measure,
                     int *header_size, int *end_offset)
{
    if (!header || !label || !stream || !header_size || !end_offset)
        return -1;
    if (!writable_header(header))
        return -1;
    if (std::fwrite(label, 1, label_size, stream) != label_size)
        return -1;
    if (sp_format_lines(header, stream) < 0)
        return -1;
    std::fputs("end_head\n", stream);
    long end;
    if (measure) {
        end = std::ftell(stream);
        if (end < 0 || end > INT32_MAX)
            return -1;
        *end_offset = static_cast<int>(end);
    } else {
        end = *end_offset;
        if (end < 0)
            return -1;
    }
    // Fills up to the next multiple of 1024. With end at 100, pad is 900 and the total 1024. With
    // end at 1000 the sum is already a multiple, and pad is a full 1024, giving 2048.
    long pad = 1024 - (end + 24) % 1024;
    if (!write_repeated(stream, '\n', 24) || !write_repeated(stream, ' ', pad))
        return -1;
    if (measure) {
        long total = std::ftell(stream);
        if (total < 0 || total % 1024 != 0 || total > INT32_MAX)
            return -1;
        *header_size = static_cast<int>(total);
    }
    std::fflush(stream);
    return std::ferror(stream) ? -1 : 0;
}

// Nothing goes to stream until the trial has succeeded, so a header that fails the checks leaves
// it untouched. The two results are set only after the real write.
int sp_write_header(FILE *stream, SP_HEADER *header, int *header_size, int *end_offset)
{
    if (!stream || !header || !header_size || !end_offset)
        return -1;
    if (!writable_header(header))
        return -1;
    char *name = sptemp_dirfile();
    if (!name)
        return -1;
    FILE *scratch = std::fopen(name, "w+");
    int total = -1, end = -1;
    int trial = -1;
    if (scratch) {
        // Stands in for the label at its full length, so the offsets measured match those of the
        // real write.
        const char zeros[label_size] = {};
        trial = spx_write_header(header, zeros, scratch, 1, &total, &end);
        if (std::fclose(scratch) != 0)
            trial = -1;
    }
    std::remove(name);
    mtrf_free(name);
    if (trial < 0 || total > max_label_size)
        return -1;
    char label[32]; // total has at most seven digits, so the label is 16 bytes
    // Both parts are padded to seven places: a total of 1024 becomes "NIST_1A", a newline, three
    // blanks, "1024" and a newline.
    std::snprintf(label, sizeof label, "%*s\n%*ld\n", 7, "NIST_1A", 7, long{total});
    int unused = 0;
    if (spx_write_header(header, label, stream, 0, &unused, &end) < 0)
        return -1;
    *header_size = total;
    *end_offset = end;
    return 0;
}

int sp_print_lines(SP_HEADER *header, FILE *stream)
{
    if (!header || !stream)
        return -1;
    for (int i = 0; i < header->field_count; i++) {
        const SP_FIELD *f = header->field_vector[i];
        std::fprintf(stream, "%5d: %c %-30s ", i, spx_tp(f->type), f->name);
        for (int k = 0; k < f->value_len; k++) {
            unsigned char c = static_cast<unsigned char>(f->value_text[k]);
            // Other bytes are shown in octal, 0xff as \377. Without the unsigned type a negative
            // char would be widened and print far more digits.
            if ((c >= 0x20 && c < 0x7f) || c == '\n' || c == '\t')
                std::fputc(c, stream);
            else
                std::fprintf(stream, "%c%o", '\\', c);
        }
        std::fputc('\n', stream);
    }
    if (std::ferror(stream)) {
        std::clearerr(stream);
        return -1;
    }
    return 0;
}

// The letters must be the ones parse_header switches on, since sp_format_lines writes them into
// the type specifier.
char spx_tp(int type)
{
    switch (type) {
    case T_INTEGER: return 'i';
    case T_REAL: return 'r';
    case T_STRING: return 's';
    default: return '?';
    }
}

int sp_fpcopy(FILE *source, FILE *target)
{
    if (!source || !target)
        return -1;
    char block[2048];
    size_t n;
    // Copies from the current positions and neither rewinds nor closes. fread returns 0 at the end
    // and on an error alike, hence the ferror tests afterwards.
    while ((n = std::fread(block, 1, sizeof block, source)) > 0)
        if (std::fwrite(block, 1, n, target) != n)
            return -1;
    return (std::ferror(source) || std::ferror(target)) ? -1 : 0;
}

// Replaces the first n bytes of the target in place. The source must be exactly n bytes long,
// which is checked before the target is opened.
int sp_overwrite_header(const char *source_path, const char *target_path, int n)
{
    if (!source_path || !target_path || n <= 0)
        return -1;
    FILE *src = std::fopen(source_path, "rb");
    if (!src)
        return -1;
    if (std::fseek(src, 0, SEEK_END) != 0 || std::ftell(src) != n ||
        std::fseek(src, 0, SEEK_SET) != 0) {
        std::fclose(src);
        return -1;
    }
    // This mode keeps the existing contents, so whatever follows the first n bytes survives; "wb"
    // would empty the file.
    FILE *dst = std::fopen(target_path, "r+b");
    if (!dst) {
        std::fclose(src);
        return -1;
    }
    char block[2048];
    long left = n;
    bool ok = true;
    while (ok && left > 0) {
        size_t k = left < long{sizeof block} ? static_cast<size_t>(left) : sizeof block;
        // A short read or write ends the loop with -1, and blocks already written stay in the
        // target.
        ok = std::fread(block, 1, k, src) == k && std::fwrite(block, 1, k, dst) == k;
        left -= static_cast<long>(k);
    }
    std::fclose(src);
    if (std::fclose(dst) != 0)
        ok = false;
    return ok ? 0 : -1;
}
