// Parameter file loader and key queries, file opening, and the command line
// and time items of the output header.
#include "distortion/params.h"

#include "zuna/genhd.h"
#include "zuna/header.h"
#include "zuna/header_io.h"
#include "zuna/types.h"

#include <cerrno>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

namespace {

// One parsed value. LineParser fills it, load_params stores it under its name and the query
// functions check `type` before reading it. The type tells which of the other members holds the
// value; a scalar uses the same vector as a list, with exactly one element.
struct Symbol {
    int type = ST_UNDEF;
    std::vector<int> ints;       // ST_INT (one value) and ST_IARRAY
    std::vector<double> floats;  // ST_FLOAT (one value) and ST_FARRAY
    std::string text;            // ST_STRING
};

// The single key table of the process: load_params replaces it whole, read_params clears it first,
// and the queries look keys up here.
std::map<std::string, Symbol> symbols;

// The pointer refers into the table, so it must not be kept across a later load or clear. A null
// key counts as undefined.
const Symbol *find(const char *key)
{
    if (!key)
        return nullptr;
    auto it = symbols.find(key);
    return it == symbols.end() ? nullptr : &it->second;
}

// Reads one definition from a line, comments already removed.
class LineParser {
public:
    // Only a reference to the line is kept, so the line must outlive the parser.
    explicit LineParser(const std::string &line) : s_(line) {}

    // false with the reason in *why; `*blank` when the line holds nothing.
    bool parse(std::string *name, Symbol *sym, bool *blank, std::string *why)
    {
        skip_space();
        *blank = at_end();
        if (*blank)
            return true;
        std::string type = word();
        bool is_int = type == "int", is_float = type == "float", is_string = type == "string";
        if (!is_int && !is_float && !is_string)
            return fail(why, type.empty() ? "expected a type" : "unknown type \"" + type + "\"");
        skip_space();
        *name = word();
        // word() also accepts leading digits, so a name such as "2nd" has to be turned away here.
        if (name->empty() || std::isdigit(static_cast<unsigned char>((*name)[0])))
            return fail(why, "expected a name");
        skip_space();
        if (!take('='))
            return fail(why, "expected \"=\" after " + *name);
        skip_space();
        bool ok;
        // Strings are tested first because a brace is no list opener for them: `string s = {1};`
        // fails for want of a quote.
        if (is_string)
            ok = string_value(sym, why);
        else if (peek() == '{')
            ok = list_value(is_int, sym, why);
        else
            ok = scalar_value(is_int, sym, why);
        if (!ok)
            return false;
        skip_space();
        if (!take(';'))
            return fail(why, "expected \";\" after the value");
        // This also passes over the carriage return that a CRLF line keeps, which would otherwise
        // count as text after the ";".
        skip_space();
        if (!at_end())
            return fail(why, "text after \";\"");
        return true;
    }

    // Position of the first "#" outside a quoted string, or npos.
    static size_t comment_start(const std::string &line)
    {
        bool quoted = false;
        for (size_t i = 0; i < line.size(); ++i) {
            char c = line[i];
            // A backslash inside quotes hides the next character, as in string_value, so the two
            // agree on where a string ends. In `"a\"#b"; # note` the first "#" is still quoted and
            // only the second one starts the comment.
            if (quoted && c == '\\' && i + 1 < line.size())
                ++i;
            else if (c == '"')
                quoted = !quoted;
            else if (c == '#' && !quoted)
                return i;
        }
        return std::string::npos;
    }

private:
    static bool fail(std::string *why, const std::string &text)
    {
        *why = text;
        return false;
    }
    bool at_end() const { return p_ >= s_.size(); }
    // Yields NUL at the end of the line, so take() simply fails there and needs no bounds check of
    // its own.
    char peek() const { return at_end() ? '\0' : s_[p_]; }
    bool take(char c)
    {
        if (peek() != c)
            return false;
        ++p_;
        return true;
    }
    void skip_space()
    {
        // The cast matters: isspace is undefined for negative values, which a plain char can hold
        // for bytes above 127.
        while (!at_end() && std::isspace(static_cast<unsigned char>(s_[p_])))
            ++p_;
    }
    std::string word()
    {
        size_t b = p_;
        while (!at_end() && (std::isalnum(static_cast<unsigned char>(s_[p_])) || s_[p_] == '_'))
            ++p_;
        return s_.substr(b, p_ - b);
    }
    // The characters of a number token: up to a blank, ",", "}" or ";".
    std::string number_token()
    {
        size_t b = p_;
        // strchr also matches the terminating NUL of its set, so a NUL byte ends the token too and
        // the C string conversions see the token in full.
        while (!at_end() && !std::isspace(static_cast<unsigned char>(s_[p_])) &&
               std::strchr(",};", s_[p_]) == nullptr)
            ++p_;
        return s_.substr(b, p_ - b);
    }

    static bool to_int(const std::string &t, int *out)
    {
        if (t.empty())
            return false;
        // strtoll sets errno on overflow but does not reset it on success, so a stale ERANGE would
        // reject a good number.
        errno = 0;
        char *end = nullptr;
        long long v = std::strtoll(t.c_str(), &end, 10);
        // The whole token must be used: "12.5" stops at the point and fails. The value is read as
        // long long, so 3000000000 is caught by the INT_MAX test instead of being narrowed.
        if (*end != '\0' || errno == ERANGE || v < INT_MIN || v > INT_MAX)
            return false;
        *out = static_cast<int>(v);
        return true;
    }
    // Accepts whatever strtod takes in full, including exponents and the inf, nan and hexadecimal
    // forms.
    static bool to_double(const std::string &t, double *out)
    {
        if (t.empty() || std::isspace(static_cast<unsigned char>(t[0])))
            return false;
        char *end = nullptr;
        double v = std::strtod(t.c_str(), &end);
        if (*end != '\0')
            return false;
        *out = v;
        return true;
    }

    // Appends one value, which serves both scalars and lists; the type code was set by the caller
    // beforehand.
    bool number(bool is_int, Symbol *sym, std::string *why)
    {
        std::string t = number_token();
        if (is_int) {
            int v;
            if (!to_int(t, &v))
                return fail(why, "\"" + t + "\" is not an int");
            sym->ints.push_back(v);
        } else {
            double v;
            if (!to_double(t, &v))
                return fail(why, "\"" + t + "\" is not a number");
            sym->floats.push_back(v);
        }
        return true;
    }

    bool scalar_value(bool is_int, Symbol *sym, std::string *why)
    {
        sym->type = is_int ? ST_INT : ST_FLOAT;
        return number(is_int, sym, why);
    }

    // A number is required after "{" and after each ",", so "{}" and "{1, 2,}" are errors and a
    // stored list has at least one element.
    bool list_value(bool is_int, Symbol *sym, std::string *why)
    {
        sym->type = is_int ? ST_IARRAY : ST_FARRAY;
        take('{');
        for (;;) {
            skip_space();
            if (!number(is_int, sym, why))
                return false;
            skip_space();
            if (take('}'))
                return true;
            if (!take(','))
                return fail(why, "expected \",\" or \"}\" in the list");
        }
    }

    bool string_value(Symbol *sym, std::string *why)
    {
        sym->type = ST_STRING;
        if (!take('"'))
            return fail(why, "a string value must be in double quotes");
        for (;;) {
            if (at_end())
                return fail(why, "unterminated string");
            char c = s_[p_++];
            if (c == '"')
                return true;
            // A backslash just makes the next character literal: `\"` gives a quote and `\n` gives
            // the letter n, not a newline.
            if (c == '\\' && !at_end())
                c = s_[p_++];
            sym->text += c;
        }
    }

    const std::string &s_;
    size_t p_ = 0;
};

// eopen relies on this not returning: it goes on after its checks as if they had passed.
[[noreturn]] void open_failure(const char *prog, const char *name, const char *problem)
{
    std::fprintf(stderr, "%s: %s: %s - exiting\n", prog, name, problem);
    std::exit(1);
}

} // namespace

bool load_params(const std::string &text, const char *file_name, std::string *error)
{
    // Definitions gather in a local map and reach the shared table only after the last line has
    // parsed, so queries can't see half a file.
    std::map<std::string, Symbol> loaded;
    std::istringstream in(text);
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        size_t hash = LineParser::comment_start(line);
        if (hash != std::string::npos)
            line.erase(hash);
        std::string name, why;
        Symbol sym;
        bool blank = false;
        bool ok = LineParser(line).parse(&name, &sym, &blank, &why);
        // Tested before the insertion below, which would silently overwrite the earlier
        // definition.
        if (ok && !blank && loaded.count(name)) {
            ok = false;
            why = name + " defined twice";
        }
        if (!ok) {
            *error = std::string(file_name ? file_name : "") + ":" + std::to_string(number) +
                     ": " + why;
            symbols.clear();
            return false;
        }
        if (!blank)
            loaded[name] = std::move(sym);
    }
    symbols = std::move(loaded);
    return true;
}

void read_params(const char *name, int, void *)
{
    // Done before the name check, so a call without a name also drops the keys of an earlier file.
    symbols.clear();
    if (!name)
        return;
    std::ifstream in(name, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "read_params: can't open parameter file \"%s\": %s\n", name,
                     std::strerror(errno));
        std::exit(1);
    }
    std::ostringstream text;
    text << in.rdbuf();
    std::string error;
    // A stream error skips the loader and leaves `error` empty, which selects the general message
    // below. An empty file is no error and gives no keys.
    if (in.bad() || !load_params(text.str(), name, &error)) {
        std::fprintf(stderr, "read_params: %s\n",
                     error.empty() ? "error reading the parameter file" : error.c_str());
        std::exit(1);
    }
}

int symtype(const char *key)
{
    const Symbol *s = find(key);
    return s ? s->type : ST_UNDEF;
}

// An undefined key has size 0; a scalar or a string has size 1, whatever the length of its text.
int symsize(const char *key)
{
    const Symbol *s = find(key);
    if (!s)
        return 0;
    if (s->type == ST_IARRAY)
        return static_cast<int>(s->ints.size());
    if (s->type == ST_FARRAY)
        return static_cast<int>(s->floats.size());
    return 1;
}

// The 0 returned on a mismatch looks like a stored 0, so callers that must tell them apart ask
// symtype first. A float key is not converted.
int getsym_i(const char *key)
{
    const Symbol *s = find(key);
    if (!s || s->type != ST_INT) {
        std::fprintf(stderr, "getsym_i: symbol \"%s\" is not an int\n", key ? key : "");
        return 0;
    }
    return s->ints[0];
}

int getsym_ia(const char *key, int *buffer, int maxn)
{
    const Symbol *s = find(key);
    if (!s || s->type != ST_IARRAY) {
        std::fprintf(stderr, "getsym_ia: symbol \"%s\" is not an int array\n", key ? key : "");
        return 0;
    }
    // With five stored values and maxn 3, three are written but 5 is returned, so a caller can
    // detect that its buffer was too short.
    for (int i = 0; i < maxn && i < static_cast<int>(s->ints.size()); ++i)
        buffer[i] = s->ints[static_cast<size_t>(i)];
    return static_cast<int>(s->ints.size());
}

char *getsym_s(const char *key)
{
    const Symbol *s = find(key);
    if (!s || s->type != ST_STRING)
        return nullptr;
    return savestring(s->text.c_str());
}

double getsym_d(const char *key)
{
    const Symbol *s = find(key);
    if (!s || s->type != ST_FLOAT) {
        std::fprintf(stderr, "getsym_d: symbol \"%s\" is not a float\n", key ? key : "");
        return 0.0;
    }
    return s->floats[0];
}

// Unlike getsym_ia, the result is limited by n: five stored values with n 3 return 3. Values are
// narrowed from double to float.
int getsym_fa(const char *key, float *buffer, int n)
{
    const Symbol *s = find(key);
    if (!s || s->type != ST_FARRAY) {
        std::fprintf(stderr, "getsym_fa: symbol \"%s\" is not a float array\n", key ? key : "");
        return 0;
    }
    int i = 0;
    for (; i < n && i < static_cast<int>(s->floats.size()); ++i)
        buffer[i] = static_cast<float>(s->floats[static_cast<size_t>(i)]);
    return i;
}

// Arguments are checked first, then the file is opened, then the header is read and checked; *hd
// and *stream are set only once all of this has succeeded.
char *eopen(const char *prog_name, const char *file_name, const char *mode, int type,
            int subtype, header **hd, FILE **stream)
{
    const char *prog = prog_name ? prog_name : "eopen";
    if (!file_name || !mode || !stream || (mode[0] != 'r' && mode[0] != 'w'))
        open_failure(prog, file_name ? file_name : "(null)", "bad arguments to eopen");
    bool reading = mode[0] == 'r';
    bool standard = std::strcmp(file_name, "-") == 0;
    FILE *fp = standard ? (reading ? stdin : stdout) : std::fopen(file_name, mode);
    if (!fp)
        open_failure(prog, file_name, std::strerror(errno));
    char *name = savestring(standard ? (reading ? "<stdin>" : "<stdout>") : file_name);
    // With a null hd the header stays unread, `type` and `subtype` go unchecked, and the stream is
    // still at its beginning.
    if (reading && hd) {
        header *h = read_header(fp);
        if (!h)
            open_failure(prog, name, "not a ZUNA file");
        if (type != 0 && h->common.type != type)
            open_failure(prog, name, "wrong file type");
        // The FEA part is tested for null before its subtype is read.
        if (type == FT_FEA && subtype != 0 && (!h->hd.fea || h->hd.fea->fea_type != subtype))
            open_failure(prog, name, "wrong FEA file subtype");
        *hd = h;
    }
    *stream = fp;
    return name;
}

char *get_cmd_line(int argc, char **argv)
{
    std::string line;
    for (int i = 0; i < argc; ++i) {
        if (i)
            line += ' ';
        // A null argument adds no text but keeps its separating blank.
        line += argv[i] ? argv[i] : "";
    }
    line += '\n';
    return savestring(line.c_str());
}

// For example, with an input frequency of 100, an input start time of 0.5, start 11 and step 2,
// the output starts at 0.5 + 10/100 = 0.6 and has frequency 50. A frequency that isn't positive
// leaves the start time unshifted, and a step of 0 keeps the input frequency, so neither division
// can be by zero.
void update_mirel_gen(header *ihd, header *ohd, double start, double step)
{
    double in_freq = get_genhd_val("record_freq", ihd, 1.0);
    double in_start = get_genhd_val("start_time", ihd, 0.0);
    double start_time = in_start;
    if (in_freq > 0)
        start_time += (start - 1) / in_freq;
    *add_genhd_d("start_time", nullptr, 1, ohd) = start_time;
    *add_genhd_d("record_freq", nullptr, 1, ohd) = step != 0 ? in_freq / step : in_freq;
}
