// Error exits of the embedded codecs and the resettable option scanner.
// Run on its own a codec ends the process; embedded in the library
// (exitmessage set) the exits throw sphere::codec_exit to the routine that
// called the codec.
#include "sphere/sphere.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

// Null means a stand-alone run: messages go to standard error and an exit ends the process. Set,
// it makes the exits throw, and perror_exit writes its text here, so the buffer must hold
// sphere::exit_message_capacity bytes.
char *exitmessage = nullptr;
const char *argv0 = "shorten";
int hs_optind = 0;
char *hs_optarg = nullptr;

namespace {

constexpr const char *maintainer_contact = "speech-tools@localhost";

// Null between arguments. It belongs together with hs_optind: resetting one alone would resume the
// scan inside an old argument.
const char *scan_pos = nullptr; // inside the argument being scanned

// Formats twice, first to measure and then to write. The measuring pass uses a copy because a
// va_list is spent after one use. An empty or failed result gives an empty string.
std::string vformat(const char *format, va_list ap)
{
    va_list copy;
    va_copy(copy, ap);
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n <= 0)
        return std::string();
    std::string text(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, ap);
    text.resize(static_cast<size_t>(n));
    return text;
}

// "argv0: message" on standard error.
void print_prefixed(const char *format, va_list ap)
{
    std::string text = vformat(format, ap);
    std::fprintf(stderr, "%s: %s", argv0, text.c_str());
}

} // namespace

// Does not return. A negative status becomes 0 for the process, while the exception carries it
// unchanged.
void basic_exit(int status)
{
    if (exitmessage)
        throw sphere::codec_exit(status);
    std::exit(status < 0 ? 0 : status);
}

void perror_exit(const char *format, ...)
{
    // Saved first, since the formatting and allocations below may change errno.
    int err = errno;
    va_list ap;
    va_start(ap, format);
    std::string text = vformat(format, ap);
    va_end(ap);
    if (exitmessage) {
        std::string full = text + ": " + std::strerror(err) + "\n";
        // Text that is too long is cut, leaving one byte for the terminator.
        size_t n = full.size() < sphere::exit_message_capacity - 1 ? full.size()
                                                                   : sphere::exit_message_capacity - 1;
        std::memcpy(exitmessage, full.data(), n);
        exitmessage[n] = '\0';
    } else {
        std::fprintf(stderr, "%s: %s: %s\n", argv0, text.c_str(), std::strerror(err));
    }
    basic_exit(err);
}

void usage_exit(int status, const char *format, ...)
{
    // When embedded, the text is neither printed nor stored; the caller learns only the status.
    if (!exitmessage) {
        if (format) {
            va_list ap;
            va_start(ap, format);
            print_prefixed(format, ap);
            va_end(ap);
        }
        std::fprintf(stderr, "%s: for more information use: %s -h\n", argv0, argv0);
    }
    basic_exit(status);
}

void update_exit(int status, const char *format, ...)
{
    if (!exitmessage) {
        if (format) {
            va_list ap;
            va_start(ap, format);
            print_prefixed(format, ap);
            va_end(ap);
        }
        std::fprintf(stderr, "%s: version %d.%s\n", argv0, 2, "00");
        std::fprintf(stderr, "%s: please report this problem to %s\n", argv0, maintainer_contact);
    }
    basic_exit(status);
}

void hs_resetopt()
{
    scan_pos = nullptr;
    hs_optind = 0;
}

// Returns the next option letter, '?' for an unknown option or a missing argument, and -1 at the
// first operand, which hs_optind then indexes. A lone "-" counts as an operand.
int hs_getopt(int argc, char **argv, const char *optstring)
{
    hs_optarg = nullptr;
    if (!scan_pos) {
        if (hs_optind == 0)
            hs_optind = 1;
        if (hs_optind >= argc || !argv[hs_optind])
            return -1;
        const char *arg = argv[hs_optind];
        if (arg[0] != '-' || arg[1] == '\0')
            return -1;
        if (std::strcmp(arg, "--") == 0) {
            hs_optind++;
            return -1;
        }
        scan_pos = arg + 1;
        hs_optind++;
    }
    char letter = *scan_pos++;
    // A colon is refused before the search because strchr would find the markers in optstring.
    const char *spec = letter == ':' ? nullptr : std::strchr(optstring, letter);
    if (!spec) {
        if (*scan_pos == '\0')
            scan_pos = nullptr;
        std::fprintf(stderr, "%s: unknown option -%c\n", argv[0], letter);
        return '?';
    }
    if (spec[1] != ':') {
        if (*scan_pos == '\0')
            scan_pos = nullptr;
        return letter;
    }
    // The value may be joined or separate: "-c2" yields "2" from the same argument, "-c 2" takes
    // the next one. Either way hs_optarg points into argv and is not a copy.
    if (*scan_pos != '\0') {
        hs_optarg = const_cast<char *>(scan_pos);
        scan_pos = nullptr;
        return letter;
    }
    scan_pos = nullptr;
    if (hs_optind >= argc || !argv[hs_optind]) {
        std::fprintf(stderr, "%s: missing argument after -%c\n", argv[0], letter);
        return '?';
    }
    hs_optarg = argv[hs_optind++];
    return letter;
}
