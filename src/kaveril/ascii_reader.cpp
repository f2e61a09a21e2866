// ASCII encoding reader: field spec lines, records and samples runs read one
// character at a time with a single character of push-back, so pipes work
// as well as files.
#include "kaveril/internal.h"

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <vector>

using namespace kaveril;
using namespace kaveril::detail;

namespace {

constexpr int kBad = -2;  // a malformed comment; ends reading like the end of input

bool is_ws(int c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool is_alpha(int c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_ident(int c) { return is_alpha(c) || is_digit(c) || c == '_'; }
bool is_print(int c) { return c >= 0x20 && c <= 0x7E; }
bool is_graph(int c) { return c > 0x20 && c <= 0x7E; }
int hex_value(int c)
{
    if (is_digit(c))
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
// Characters a number token may hold (digits, signs, point, exponent and
// the letters of inf, nan and hexadecimal forms).
bool is_number_char(int c) { return is_alpha(c) || is_digit(c) || c == '.' || c == '+' || c == '-'; }

// A record's first item may be a word (nan, inf) that the field-list
// reader took for the start of a name; the word waits here for the next
// read of the same stream.
struct Pending {
    FILE *file = nullptr;
    std::string text;
};
Pending pending;

// The stream with one character of push-back, behind any pending text.
class In {
public:
    explicit In(FILE *f) : f_(f)
    {
        if (f && pending.file == f) {
            text_.swap(pending.text);
            pending.file = nullptr;
        }
    }
    ~In()
    {
        if (pos_ < text_.size()) {
            pending.file = f_;
            pending.text.assign(text_, pos_, std::string::npos);
        }
    }
    In(const In &) = delete;
    In &operator=(const In &) = delete;

    int get()
    {
        if (pos_ < text_.size()) {
            from_text_ = true;
            return static_cast<unsigned char>(text_[pos_++]);
        }
        from_text_ = false;
        return std::getc(f_);
    }
    void unget(int c)
    {
        if (c < 0)
            return;
        if (from_text_)
            pos_--;
        else
            std::ungetc(c, f_);
    }
    // Puts a word back in front of the stream (after an unget of what followed it).
    void push_front(const std::string &word)
    {
        text_ = word + text_.substr(pos_);
        pos_ = 0;
    }

private:
    FILE *f_;
    std::string text_;
    size_t pos_ = 0;
    bool from_text_ = false;
};

// ---- blanks and comments ----

// After a '[': the character after the closing ']', or kBad.
int skip_comment(In &in)
{
    for (;;) {
        int c = in.get();
        if (c == ']')
            return in.get();
        if (c < 0 || c == '[' || !(is_graph(c) || is_ws(c)))
            return kBad;
    }
}

// The first character from c on that is not white space or in a comment.
int skip_space(In &in, int c)
{
    for (;;) {
        if (is_ws(c))
            c = in.get();
        else if (c == '[')
            c = skip_comment(in);
        else
            return c;
    }
}

int get_non_space(In &in) { return skip_space(in, in.get()); }

// A separator: at least one white-space character or comment. A malformed
// comment fails the separator.
bool read_space(In &in)
{
    int c = in.get();
    if (!is_ws(c) && c != '[') {
        in.unget(c);
        return false;
    }
    c = skip_space(in, c);
    if (c == kBad)
        return false;
    in.unget(c);
    return true;
}

// A possibly empty blank that must not reach the end of input.
bool read_opt_space(In &in)
{
    int c = get_non_space(in);
    if (c < 0)
        return false;
    in.unget(c);
    return true;
}

// White space other than newline and comments, then the newline.
bool read_newline(In &in)
{
    int c = in.get();
    for (;;) {
        if (c == '\n')
            return true;
        if (is_ws(c))
            c = in.get();
        else if (c == '[')
            c = skip_comment(in);
        else
            return false;
    }
}

// ---- numbers ----

std::string lex_number(In &in)
{
    std::string t;
    int c = in.get();
    while (is_number_char(c)) {
        t.push_back(char(c));
        c = in.get();
    }
    in.unget(c);
    return t;
}

// A decimal integer token, saturated to [lo, hi] instead of wrapping.
bool parse_integer(const std::string &t, int64_t lo, int64_t hi, int64_t *out)
{
    size_t i = 0;
    bool neg = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-'))
        neg = t[i++] == '-';
    if (i == t.size())
        return false;
    int64_t v = 0;
    for (; i < t.size(); i++) {
        if (!is_digit(t[i]))
            return false;
        if (v < (int64_t(1) << 40))
            v = v * 10 + (t[i] - '0');
    }
    if (neg)
        v = -v;
    *out = v < lo ? lo : v > hi ? hi : v;
    return true;
}

// A floating-point token; a finite value beyond the type's range saturates
// to its largest finite value (the writer's 16 digits round DBL_MAX up).
template <typename T>
bool parse_real(const std::string &t, T *out)
{
    if (t.empty())
        return false;
    char *end;
    errno = 0;
    T v;
    if constexpr (sizeof(T) == sizeof(double))
        v = std::strtod(t.c_str(), &end);
    else
        v = std::strtof(t.c_str(), &end);
    if (end != t.c_str() + t.size())
        return false;
    if (std::isinf(v) && errno == ERANGE)
        v = v > 0 ? std::numeric_limits<T>::max() : -std::numeric_limits<T>::max();
    *out = v;
    return true;
}

// A number token of scalar type `type` into dst.
bool convert_number(const std::string &t, int type, void *dst)
{
    int64_t v;
    switch (type) {
    case DOUBLE: {
        double d;
        if (!parse_real(t, &d))
            return false;
        std::memcpy(dst, &d, sizeof d);
        return true;
    }
    case FLOAT: {
        float f;
        if (!parse_real(t, &f))
            return false;
        std::memcpy(dst, &f, sizeof f);
        return true;
    }
    case LONG:
        if (!parse_integer(t, INT32_MIN, INT32_MAX, &v))
            return false;
        *static_cast<int32_t *>(dst) = int32_t(v);
        return true;
    case ULONG:
        if (!parse_integer(t, 0, UINT32_MAX, &v))
            return false;
        *static_cast<Ulong *>(dst) = Ulong(v);
        return true;
    case SHORT:
        if (!parse_integer(t, INT16_MIN, INT16_MAX, &v))
            return false;
        *static_cast<int16_t *>(dst) = int16_t(v);
        return true;
    case USHORT:
        if (!parse_integer(t, 0, UINT16_MAX, &v))
            return false;
        *static_cast<Ushort *>(dst) = Ushort(v);
        return true;
    case SCHAR:  // the low 8 bits of the int read
        if (!parse_integer(t, INT_MIN, INT_MAX, &v))
            return false;
        *static_cast<Schar *>(dst) = Schar(uint8_t(v & 0xFF));
        return true;
    case UCHAR:
        if (!parse_integer(t, 0, UINT_MAX, &v))
            return false;
        *static_cast<Uchar *>(dst) = Uchar(v & 0xFF);
        return true;
    default:
        return false;
    }
}

bool read_number(In &in, int type, void *dst)
{
    return convert_number(lex_number(in), type, dst);
}

// ---- type words, dimensions, keys, names ----

int read_type(In &in)
{
    int c = get_non_space(in);
    std::string word;
    while ((c >= 'A' && c <= 'Z') || c == '_') {
        if (word.size() == 14)
            return 0;
        word.push_back(char(c));
        c = in.get();
    }
    in.unget(c);
    return TypeCode(word.c_str());
}

// Dimensions, each after a separator; false for a dimension that does not
// fit a 32-bit count or for too many of them.
bool read_dims(In &in, std::vector<int32_t> &dims)
{
    for (;;) {
        if (!read_space(in))
            return true;
        int c = in.get();
        in.unget(c);
        if (!is_digit(c) && c != '+' && c != '-')
            return true;
        int64_t v;
        std::string t = lex_number(in);
        if (t[0] == '-' || !parse_integer(t, 0, int64_t(INT32_MAX) + 1, &v) || v > INT32_MAX ||
            dims.size() >= size_t(INT16_MAX))
            return false;
        dims.push_back(int32_t(v));
    }
}

bool read_escape(In &in, unsigned long *value)
{
    int c = in.get();
    switch (c) {
    case '?': case '"': case '\'': case '\\': *value = unsigned(c); return true;
    case 'a': *value = 7; return true;
    case 'b': *value = 8; return true;
    case 't': *value = 9; return true;
    case 'n': *value = 10; return true;
    case 'v': *value = 11; return true;
    case 'f': *value = 12; return true;
    case 'r': *value = 13; return true;
    case 'x': {
        c = in.get();
        if (hex_value(c) < 0)
            return false;
        unsigned long v = 0;
        while (hex_value(c) >= 0) {
            if (v > 0x0FFFFFFFul)
                return false;
            v = v * 16 + unsigned(hex_value(c));
            c = in.get();
        }
        in.unget(c);
        *value = v;
        return true;
    }
    default:
        if (c >= '0' && c <= '7') {
            unsigned long v = unsigned(c - '0');
            for (int i = 1; i < 3; i++) {
                c = in.get();
                if (c < '0' || c > '7') {
                    in.unget(c);
                    break;
                }
                v = v * 8 + unsigned(c - '0');
            }
            *value = v;
            return true;
        }
        return false;
    }
}

// A units string: a blank and one quoted part with the four simple escapes.
bool read_units(In &in, char **out)
{
    if (get_non_space(in) != '"')
        return false;
    std::string s;
    for (;;) {
        int c = in.get();
        if (c == '"')
            break;
        if (c == '\\') {
            c = in.get();
            if (c != '?' && c != '"' && c != '\'' && c != '\\')
                return false;
        } else if (!is_print(c)) {
            return false;
        }
        s.push_back(char(c));
    }
    char *copy = StrDup(s.c_str());
    if (!copy)
        return false;
    std::free(*out);
    *out = copy;
    return true;
}

bool read_attr_double(In &in, double *out)
{
    return read_opt_space(in) && parse_real(lex_number(in), out);
}

bool read_axis_names(In &in, int rank, char ***out)
{
    if (rank == 0) {
        int c = get_non_space(in);
        if (is_alpha(c) || c == '_' || c == ',')
            return false;
        in.unget(c);
        return true;
    }
    char **names = static_cast<char **>(std::calloc(size_t(rank), sizeof(char *)));
    if (!names)
        return false;
    int c;
    for (int i = 0;;) {
        c = get_non_space(in);
        if (is_alpha(c) || c == '_') {
            std::string id;
            while (is_ident(c)) {
                id.push_back(char(c));
                c = in.get();
            }
            names[i] = StrDup(id.c_str());
            if (!names[i]) {
                FreeAxisNames(names, rank);
                return false;
            }
            c = skip_space(in, c);
        }
        i++;
        if (c != ',')
            break;
        if (i == rank) {
            FreeAxisNames(names, rank);
            return false;
        }
    }
    in.unget(c);
    *out = names;
    return true;
}

// The optional attribute block; values go to the spec as they are read.
bool read_misc(In &in, FieldSpec *s)
{
    int c = get_non_space(in);
    if (c != '{') {
        in.unget(c);
        return true;
    }
    bool seen[4] = {};
    for (;;) {
        c = get_non_space(in);
        std::string key;
        while ((c >= 'a' && c <= 'z') || c == '_') {
            if (key.size() == 10)
                return false;
            key.push_back(char(c));
            c = in.get();
        }
        if (skip_space(in, c) != ':')
            return false;
        int k = key == "units" ? 0 : key == "scale" ? 1 : key == "offset" ? 2
              : key == "axis_names" ? 3 : -1;
        if (k < 0 || seen[k])
            return false;
        seen[k] = true;
        bool ok = k == 0 ? read_units(in, &s->units)
                : k == 1 ? read_attr_double(in, &s->scale)
                : k == 2 ? read_attr_double(in, &s->offset)
                         : read_axis_names(in, s->rank, &s->axis_names);
        if (!ok)
            return false;
        c = get_non_space(in);
        if (c == '}')
            return true;
        if (c != ';')
            return false;
    }
}

bool read_occurrence(In &in, short *occurrence)
{
    if (get_non_space(in) != '<')
        return false;
    int c = in.get();
    short o = c == 'g' ? GLOBAL : c == 'r' ? REQUIRED : c == 'o' ? OPTIONAL
            : c == 'v' ? VIRTUAL : c == 'i' ? INCLUDED : 0;
    if (!o || in.get() != '>')
        return false;
    *occurrence = o;
    return true;
}

// ---- items ----

bool read_array(In &in, Array *out, int depth);

// A run of items of one type: the blank before the first, the separators
// between them, and one string for a CHAR or WCHAR run.
class Run {
public:
    Run(In &in, int type, int depth) : in_(in), type_(type), depth_(depth) {}

    // The next item into dst; replace releases what an ARRAY element held.
    bool item(void *dst, bool replace)
    {
        if (index_++ == 0) {
            if (!read_opt_space(in_))
                return false;
            if ((type_ == CHAR || type_ == WCHAR) && in_.get() != '"')
                return false;
        } else if (type_ == BOOL) {
            if (!read_opt_space(in_))
                return false;
        } else if (type_ != CHAR && type_ != WCHAR) {
            if (!read_space(in_))
                return false;
        }
        switch (type_) {
        case DOUBLE: case FLOAT: case LONG: case ULONG: case SHORT: case USHORT:
        case SCHAR: case UCHAR:
            return read_number(in_, type_, dst);
        case BOOL: {
            int c = in_.get();
            if (c != '0' && c != '1')
                return false;
            *static_cast<Bool *>(dst) = Bool(c - '0');
            return true;
        }
        case DOUBLE_COMPLEX: return complex_item(DOUBLE, dst, sizeof(double));
        case FLOAT_COMPLEX: return complex_item(FLOAT, dst, sizeof(float));
        case LONG_COMPLEX: return complex_item(LONG, dst, sizeof(int32_t));
        case SHORT_COMPLEX: return complex_item(SHORT, dst, sizeof(int16_t));
        case SCHAR_COMPLEX: return complex_item(SCHAR, dst, sizeof(Schar));
        case ARRAY: {
            if (in_.get() != '(' || !read_opt_space(in_))
                return false;
            Array a{};
            if (!read_array(in_, &a, depth_ + 1))
                return false;
            if (get_non_space(in_) != ')') {
                free_array_contents(&a, 1);
                return false;
            }
            Array *slot = static_cast<Array *>(dst);
            if (replace)
                free_array_contents(slot, 1);
            *slot = a;
            return true;
        }
        case CHAR: case WCHAR: return string_char(dst);
        default: return false;
        }
    }

    // A string's closing quote after its last character.
    bool finish() { return (type_ != CHAR && type_ != WCHAR) || index_ == 0 || in_.get() == '"'; }

private:
    bool complex_item(int part, void *dst, size_t size)
    {
        unsigned char re[8], im[8];
        std::string t = lex_number(in_);
        if (!t.empty()) {
            if (!convert_number(t, part, re) || !read_space(in_) || !read_number(in_, part, im))
                return false;
        } else {
            if (in_.get() != '(' || !read_opt_space(in_) || !read_number(in_, part, re) ||
                get_non_space(in_) != ',' || !read_opt_space(in_) || !read_number(in_, part, im) ||
                get_non_space(in_) != ')')
                return false;
        }
        std::memcpy(dst, re, size);
        std::memcpy(static_cast<char *>(dst) + size, im, size);
        return true;
    }

    bool string_char(void *dst)
    {
        int c = in_.get();
        if (c == '"') {
            if (stored_ == 0 || get_non_space(in_) != '"')
                return false;
            c = in_.get();
        }
        unsigned long v;
        if (c == '\\') {
            if (!read_escape(in_, &v))
                return false;
        } else if (c == '"' || !is_print(c)) {
            return false;
        } else {
            v = unsigned(c);
        }
        if (type_ == CHAR) {
            if (v > 255)
                return false;
            *static_cast<char *>(dst) = char(v);
        } else {
            if (v > 65535)
                return false;
            *static_cast<Wchar *>(dst) = Wchar(v);
        }
        stored_++;
        return true;
    }

    In &in_;
    int type_;
    int depth_;
    int64_t index_ = 0;
    int64_t stored_ = 0;
};

// n items into buf; the number read whole (n only when the run is complete).
int64_t ascii_read(In &in, void *buf, int type, int64_t n, int depth, bool replace)
{
    const size_t sz = size_t(InternTypeSize(type));
    if (type == NO_TYPE || sz == 0 || n < 1 || depth > kMaxDepth)
        return 0;
    Run run(in, type, depth);
    char *p = static_cast<char *>(buf);
    for (int64_t i = 0; i < n; i++)
        if (!run.item(p + size_t(i) * sz, replace))
            return i;
    return run.finish() ? n : n - 1;
}

enum class Got { ok, bad, no_memory };

// n items into a new zeroed buffer that grows as the items arrive, so a
// count from a hostile file costs memory only for text that is there.
Got read_new(In &in, int type, int64_t n, int depth, void **out)
{
    const size_t sz = size_t(InternTypeSize(type));
    if (type == NO_TYPE || sz == 0 || n < 1 || depth > kMaxDepth)
        return Got::bad;
    int64_t cap = std::min<int64_t>(n, std::max<int64_t>(1, 4096 / int64_t(sz)));
    char *buf = static_cast<char *>(std::calloc(size_t(cap), sz));
    if (!buf)
        return Got::no_memory;
    Run run(in, type, depth);
    Got result = Got::ok;
    int64_t i = 0;
    for (; i < n; i++) {
        if (i == cap) {
            int64_t ncap = std::min(n, cap * 2);
            char *grown = static_cast<char *>(std::realloc(buf, size_t(ncap) * sz));
            if (!grown) {
                result = Got::no_memory;
                break;
            }
            buf = grown;
            std::memset(buf + size_t(cap) * sz, 0, size_t(ncap - cap) * sz);
            cap = ncap;
        }
        if (!run.item(buf + size_t(i) * sz, false)) {
            result = Got::bad;
            break;
        }
    }
    if (result == Got::ok && !run.finish())
        result = Got::bad;
    if (result != Got::ok) {
        if (type == ARRAY)
            free_array_contents(reinterpret_cast<Array *>(buf), i);
        std::free(buf);
        return result;
    }
    *out = buf;
    return Got::ok;
}

// The inside of an ARRAY item, from after '(' to before ')'.
bool read_array(In &in, Array *out, int depth)
{
    int type = read_type(in);
    if (!type) {
        report(1, "ReadAsciiArray: couldn't read type.");
        return false;
    }
    if (type == NO_TYPE) {
        report(1, "ReadAsciiArray: type NO_TYPE.");
        return false;
    }
    std::vector<int32_t> dims;
    int64_t count = -1;
    if (read_dims(in, dims))
        count = checked_count(int(dims.size()), dims.data());
    if (count < 0) {
        report(1, "ReadAsciiArray: couldn't read dimensions.");
        return false;
    }
    if (get_non_space(in) != ':') {
        report(1, "ReadAsciiArray: no colon after dimensions.");
        return false;
    }
    int32_t *dim = nullptr;
    if (!dims.empty()) {
        dim = static_cast<int32_t *>(std::malloc(dims.size() * sizeof(int32_t)));
        if (!dim) {
            report(1, "ReadAsciiArray: couldn't read dimensions.");
            return false;
        }
        std::memcpy(dim, dims.data(), dims.size() * sizeof(int32_t));
    }
    void *data = nullptr;
    if (count > 0 && read_new(in, type, count, depth, &data) != Got::ok) {
        std::free(dim);
        report(1, "ReadAsciiArray: couldn't read data.");
        return false;
    }
    out->type = short(type);
    out->rank = short(dims.size());
    out->dim = dim;
    out->data = data;
    return true;
}

// All FieldLength items of a field; data is allocated when it is NULL.
bool read_data(In &in, FieldSpec *s)
{
    if (!s) {
        report(1, "ReadAsciiData: NULL arguments.");
        return false;
    }
    if (s->type == NO_TYPE) {
        report(1, "ReadAsciiData: type NO_TYPE.");
        return false;
    }
    const int64_t n = FieldLength(s);
    if (n == 0)
        return true;
    if (n < 0 || !ValidType(s->type))
        return false;
    if (s->data)
        return ascii_read(in, s->data, s->type, n, 0, true) == n;
    void *buf = nullptr;
    Got got = read_new(in, s->type, n, 0, &buf);
    if (got == Got::no_memory)
        report(1, "ReadAsciiData: allocation failure.");
    if (got != Got::ok)
        return false;
    s->data = buf;
    return true;
}

// ---- names and field specs ----

std::string names[kMaxDepth + 1];  // the current path, one identifier per level

bool is_number_word(const std::string &id)
{
    std::string w;
    for (char ch : id)
        w.push_back(char(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch));
    return w == "nan" || w == "inf" || w == "infinity";
}

// The level (1 to d+1) of the name that starts here with its ':' consumed,
// 0 when no name starts here, -1 when it is malformed.
int read_name(In &in, int d)
{
    int c = get_non_space(in);
    int level = 0;
    size_t keep = 0;
    for (int i = 1; i <= d; i++) {
        const std::string &e = names[i];
        size_t j = 0;
        while (j < e.size() && c == static_cast<unsigned char>(e[j])) {
            c = in.get();
            j++;
        }
        if (j < e.size() || is_ident(c)) {
            level = i;
            keep = j;
            break;
        }
        if (c != '.') {
            // The whole first name again but no dot: when that name is nan
            // or inf, the word is the first item of the first record.
            if (i == 1 && is_number_word(e)) {
                const bool separated = is_ws(c) || c == '[';
                c = skip_space(in, c);
                if (c == ':' || c == kBad)
                    return -1;
                const std::string word = e;
                in.unget(c);
                in.push_front(separated ? word + " " : word);
                return 0;
            }
            return -1;
        }
        c = in.get();
    }
    if (!level) {
        if (d >= kMaxDepth)
            return -1;
        level = d + 1;
    }
    std::string &id = names[level];
    id.resize(keep);
    if (keep == 0 && !is_alpha(c) && c != '_') {
        if (level != 1)
            return -1;
        in.unget(c);
        return 0;
    }
    while (is_ident(c)) {
        id.push_back(char(c));
        c = in.get();
    }
    const bool separated = is_ws(c) || c == '[';
    c = skip_space(in, c);
    if (c == ':')
        return level;
    if (level == 1 && c != kBad && is_number_word(id)) {
        // Not a name: the first item of the first record.
        in.unget(c);
        in.push_front(separated ? id + " " : id);
        return 0;
    }
    return -1;
}

// The rest of a field spec line after its ':'.
FieldSpec *read_field_struct(In &in, const std::string &name)
{
    int type = read_type(in);
    std::vector<int32_t> dims;
    if (!type || !read_dims(in, dims) || (type == NO_TYPE && !dims.empty()) ||
        checked_count(int(dims.size()), dims.data()) < 0)
        return nullptr;
    FieldSpec *s = NewFieldSpec(type, int(dims.size()));
    if (!s)
        return nullptr;
    if (s->dim)
        std::memcpy(s->dim, dims.data(), dims.size() * sizeof(int32_t));
    s->name = StrDup(name.c_str());
    bool ok = s->name && read_misc(in, s) && read_occurrence(in, &s->occurrence);
    if (ok && type != NO_TYPE && s->occurrence != REQUIRED && s->occurrence != OPTIONAL)
        ok = read_data(in, s);
    if (ok)
        ok = read_newline(in);
    if (!ok) {
        FreeFieldSpec(s);
        return nullptr;
    }
    return s;
}

// One field spec at level d with its descendants; the level of the name
// that follows them (0 end of list, -1 malformed).
int read_field_spec(In &in, int d, FieldSpec **out)
{
    *out = nullptr;
    FieldSpec *s = read_field_struct(in, names[d]);
    if (!s)
        return -1;
    int next = read_name(in, d);
    while (next == d + 1) {
        FieldSpec *sub;
        int after = read_field_spec(in, d + 1, &sub);
        if (!sub || !AddSubfield(s, sub)) {
            if (sub) {
                FreeFieldList(sub->subfields);
                FreeFieldSpec(sub);
            }
            FreeFieldList(s->subfields);
            FreeFieldSpec(s);
            return -1;
        }
        next = after;
    }
    *out = s;
    return next;
}

bool read_field_list(In &in, FieldList *listp)
{
    FieldList list = nullptr;
    int level = read_name(in, 0);
    while (level == 1) {
        FieldSpec *s;
        int next = read_field_spec(in, 1, &s);
        if (!s) {
            FreeFieldList(list);
            report(2, "ReadAsciiFieldList: couldn't read field spec.");
            return false;
        }
        if (!AddField(&list, s)) {
            FreeFieldList(s->subfields);
            FreeFieldSpec(s);
            FreeFieldList(list);
            report(2, "ReadAsciiFieldList: couldn't add field spec to list.");
            return false;
        }
        level = next;
    }
    if (listp)
        *listp = list;
    else
        FreeFieldList(list);
    if (level == 0)
        return true;
    report(1, "ReadAsciiFieldList: bad name length.");
    return false;
}

bool read_record(In &in, FieldList fields)
{
    bool read_any = false;
    for (FieldSpec **p = fields; *p; p++) {
        FieldSpec *e = *p;
        const bool empty = e->type != NO_TYPE && FieldLength(e) == 0;
        if (e->occurrence == OPTIONAL) {
            if (!read_opt_space(in)) {
                report(2, "ReadAsciiRecord: EOF encountered.");
                return false;
            }
            int c = in.get();
            if (c == '*') {
                e->present = 0;
            } else {
                in.unget(c);
                e->present = 1;
                if (!read_data(in, e)) {
                    report(2, "ReadAsciiRecord: couldn't read data for OPTIONAL field.");
                    return false;
                }
                if (empty) {
                    read_any = true;
                    continue;
                }
            }
        } else if (empty) {
            // No items, so nothing of its own to separate: the blank before
            // it already stands for its separator. At the end of input it
            // belongs to no record unless the record has begun.
            if (!read_opt_space(in) && !read_any) {
                report(1, "ReadAsciiRecord: couldn't read data for REQUIRED field.");
                return false;
            }
            continue;
        } else if (!read_data(in, e)) {
            report(1, "ReadAsciiRecord: couldn't read data for REQUIRED field.");
            return false;
        }
        read_any = true;
        if (!read_space(in)) {
            report(1, "ReadAsciiRecord: couldn't skip space at end of field.");
            return false;
        }
    }
    return true;
}

} // namespace

int ReadAsciiFieldList(FieldList *listp, FILE *file)
{
    if (!file) {
        report(1, "ReadAsciiFieldList: NULL file");
        return 0;
    }
    pending = Pending{};
    try {
        In in(file);
        return read_field_list(in, listp) ? 1 : 0;
    } catch (const std::bad_alloc &) {
        report(2, "ReadAsciiFieldList: couldn't read field spec.");
        return 0;
    }
}

int ReadAsciiRecord(FieldList fields, FILE *file)
{
    if (!fields || !file) {
        report(1, "ReadAsciiRecord: NULL argument.");
        return 0;
    }
    try {
        In in(file);
        return read_record(in, fields) ? 1 : 0;
    } catch (const std::bad_alloc &) {
        return 0;
    }
}

int32_t ReadAsciiSamples(void *data, int32_t nrec, FieldList fields, FILE *file)
{
    if (!data) {
        report(1, "ReadAsciiSamples: NULL data pointer.");
        return 0;
    }
    if (nrec < 0) {
        report(1, "ReadAsciiSamples: negative number or records specified.");
        return 0;
    }
    if (!fields || !fields[0] || fields[1] || fields[0]->occurrence != REQUIRED) {
        report(1, "ReadAsciiSamples: bad \"fields\" array.");
        return 0;
    }
    if (!file) {
        report(1, "ReadAsciiSamples: NULL file pointer.");
        return 0;
    }
    const FieldSpec *s = fields[0];
    if (s->type == NO_TYPE || !ValidType(s->type))
        return 0;
    const int64_t len = FieldLength(s);
    if (len < 0)
        return 0;
    if (len == 0 || nrec == 0)
        return nrec;
    try {
        In in(file);
        return int32_t(ascii_read(in, data, s->type, int64_t(nrec) * len, 0, false) / len);
    } catch (const std::bad_alloc &) {
        return 0;
    }
}
