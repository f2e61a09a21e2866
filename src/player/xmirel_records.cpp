/*
 * Builds and parses the NUL-separated text exchanged through X properties, working on plain byte
 * ranges and keeping no state. The parsers cut their input with one splitter and walk the pieces:
 * for messages, a marker piece opens a record and the dash pieces after it are its options; for
 * the registry, each piece is one entry. Registry entries are views into the caller's buffer,
 * which must outlive them, and deletion edits that buffer in place.
 */
#include "player/xmirel_records.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <limits>

namespace xmirel {

namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

bool is_space(char c)
{
    // A plain char from 128 up may be negative, for which std::isspace is undefined; hence the
    // cast.
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Splits prop at its NULs; the last piece may run to the end without one.
std::vector<std::string_view> pieces(std::string_view prop)
{
    // Two NULs in a row give an empty piece, but a NUL at the very end gives none: "a\0\0b\0"
    // splits into "a", "" and "b".
    std::vector<std::string_view> out;
    size_t at = 0;
    while (at < prop.size()) {
        size_t end = prop.find('\0', at);
        if (end == std::string_view::npos)
            end = prop.size();
        out.push_back(prop.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// A decimal int at the start of text (an optional sign, then digits).
std::optional<int> parse_int(std::string_view text)
{
    int value = 0;
    const char *first = text.data();
    // std::from_chars accepts a minus sign but not a plus, so a plus is stepped over here.
    if (!text.empty() && text.front() == '+')
        ++first;
    auto [end, ec] = std::from_chars(first, text.data() + text.size(), value);
    if (ec != std::errc() || end == first)
        return std::nullopt;
    return value;
}

bool starts(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

} // namespace

int clamp_type(int type)
{
    return (type < 0 || type > 9) ? NoReplyType : type;
}

std::string command_record(std::string_view dest, int type, unsigned long window, int serial,
                           std::string_view msg)
{
    type = clamp_type(type);
    std::string r;
    r.reserve(dest.size() + msg.size() + 48);
    // The sv suffix keeps the embedded NULs; as a plain C string the literal would end at its
    // first byte.
    r += "\0c\0-n "sv;
    r += dest;
    if (type != NoReplyType) {
        r += "\0-R "sv;
        r += std::to_string(type);
        char w[2 * sizeof(unsigned long) + 1];
        auto [end, ec] = std::to_chars(w, w + sizeof w, window, 16);
        (void)ec;
        r += "\0-r "sv;
        r.append(w, end);
        r += ' ';
        r += std::to_string(serial);
    }
    r += "\0-s "sv;
    r += msg;
    r += '\0';
    return r;
}

std::string reply_record(int serial, std::string_view text)
{
    std::string r = "\0r\0-s "s;
    r += std::to_string(serial);
    r += "\0-r "sv;
    r += text;
    r += '\0';
    return r;
}

std::string show_nulls(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    for (char c : bytes) {
        if (c == '\0')
            out += "<null>";
        else
            out += c;
    }
    return out;
}

std::optional<unsigned long> parse_window(std::string_view text, size_t *used)
{
    unsigned long value = 0;
    size_t n = 0;
    for (; n < text.size(); ++n) {
        const int d = hex_digit(text[n]);
        if (d < 0)
            break;
        // A value above max >> 4 would lose its top bits in the next shift, so the number is
        // refused instead of wrapping.
        if (value > (std::numeric_limits<unsigned long>::max() >> 4))
            return std::nullopt;
        value = (value << 4) | static_cast<unsigned long>(d);
    }
    if (n == 0)
        return std::nullopt;
    if (used)
        *used = n;
    return value;
}

std::vector<CommCommand> parse_commands(std::string_view prop)
{
    std::vector<CommCommand> out;
    const std::vector<std::string_view> p = pieces(prop);
    size_t i = 0;
    while (i < p.size()) {
        if (p[i] != "c") {
            // NULs between records, replies and anything unknown.
            ++i;
            continue;
        }
        CommCommand cmd;
        // A later valid duplicate overwrites an earlier option, and unknown options are skipped.
        // The first piece without a dash, even an empty one, ends the record and is left for the
        // outer loop.
        for (++i; i < p.size() && starts(p[i], "-"); ++i) {
            std::string_view opt = p[i];
            if (starts(opt, "-R ")) {
                if (auto t = parse_int(opt.substr(3)))
                    cmd.type = *t;
            } else if (starts(opt, "-n ")) {
                cmd.name = std::string(opt.substr(3));
            } else if (starts(opt, "-s ")) {
                cmd.message = std::string(opt.substr(3));
            } else if (starts(opt, "-r")) {
                std::string_view rest = opt.substr(2);
                while (!rest.empty() && rest.front() == ' ')
                    rest.remove_prefix(1);
                size_t used = 0;
                auto w = parse_window(rest, &used);
                // Window and serial are set together, and only when a space follows the hex
                // digits: "-r 1a 7" gives used 2, window 26 and serial 7. Otherwise both keep
                // their earlier values.
                if (w && used < rest.size() && rest[used] == ' ') {
                    cmd.window = *w;
                    cmd.serial = parse_int(rest.substr(used + 1)).value_or(0);
                }
            }
        }
        // Tested after the loop so that it overrides "-R" wherever that option stood in the
        // record.
        if (cmd.message && starts(*cmd.message, "-reply ")) {
            cmd.type = ReplyMessageType;
            cmd.message->erase(0, 7);
        }
        out.push_back(std::move(cmd));
    }
    return out;
}

std::optional<std::string> find_reply(std::string_view prop, int serial)
{
    const std::vector<std::string_view> p = pieces(prop);
    size_t i = 0;
    while (i < p.size()) {
        if (p[i] != "r") {
            ++i;
            continue;
        }
        std::optional<int> got;
        std::string text;
        // The record is judged after all its options are read, since text and serial may come in
        // either order. "-s 12" and "-s12" are both taken as serial 12.
        for (++i; i < p.size() && starts(p[i], "-"); ++i) {
            if (starts(p[i], "-r "))
                text = std::string(p[i].substr(3));
            else if (starts(p[i], "-s"))
                got = parse_int(p[i].substr(p[i].size() > 2 && p[i][2] == ' ' ? 3 : 2));
        }
        if (got && (serial == -1 || *got == serial))
            return text;
    }
    return std::nullopt;
}

std::vector<RegistryEntry> registry_entries(std::string_view text)
{
    std::vector<RegistryEntry> out;
    for (std::string_view bytes : pieces(text)) {
        RegistryEntry e;
        e.bytes = bytes;
        // Only the first white space separates, so a name may itself contain spaces: "1a my app"
        // gives "my app".
        for (size_t k = 0; k < bytes.size(); ++k) {
            if (is_space(bytes[k])) {
                e.name = bytes.substr(k + 1);
                break;
            }
        }
        e.window = parse_window(bytes);
        out.push_back(e);
    }
    return out;
}

unsigned long registry_find(std::string_view text, std::string_view name)
{
    for (const RegistryEntry &e : registry_entries(text)) {
        // An entry whose window does not parse is skipped, and the search goes on to an older one
        // of the same name.
        if (e.name && *e.name == name && e.window)
            return *e.window;
    }
    return 0;
}

bool registry_delete(char *text, int *length, std::string_view name)
{
    if (!text || *length <= 0)
        return false;
    const std::string_view all(text, static_cast<size_t>(*length));
    for (const RegistryEntry &e : registry_entries(all)) {
        if (!e.name || *e.name != name)
            continue;
        const size_t start = static_cast<size_t>(e.bytes.data() - text);
        // The extra byte takes the entry's NUL along, and std::min keeps end inside the text when
        // the last entry has none. Deleting "foo" from "1a foo\02b bar\0" has start 0 and end 7,
        // moves 7 bytes up and cuts *length from 14 to 7.
        const size_t end = std::min(start + e.bytes.size() + 1, all.size());
        std::memmove(text + start, text + end, all.size() - end);
        *length -= static_cast<int>(end - start);
        return true;
    }
    return false;
}

std::string registry_entry(unsigned long w, std::string_view name)
{
    char hex[2 * sizeof(unsigned long) + 1];
    auto [end, ec] = std::to_chars(hex, hex + sizeof hex, w, 16);
    (void)ec;
    std::string e(hex, end);
    e += ' ';
    e += name;
    e += '\0';
    return e;
}

} // namespace xmirel
