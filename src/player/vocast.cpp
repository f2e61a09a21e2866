// vocast: plays signal files (ZUNA, SPHERE and Kaveril through the header
// library, the signal library's own headers, or headerless 16-bit data) on
// the audio device.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/checked.h"
#include "player/player_host.h"
#include "player/playback.h"
#include "signal/file_kind.h"
#include "signal/signal.h"
#include "zuna/fea.h"
#include "zuna/feasd.h"
#include "zuna/genhd.h"
#include "zuna/header.h"
#include "zuna/host.h"
#include "zuna/types.h"

// Reads the command line and plays each named file, or standard input, through play_from_file.
// main gathers the switches in an Options record and hands it to play_one for one file after
// another. play_one looks for a header unless told not to, works out rate, channels, peak, frame
// count and frames to skip from the header or the bare file size, moves the stream to the first
// wanted frame, plays, and releases what it opened. A file that cannot be opened or played ends
// the whole process through fail, so later files are not tried.
int debug_level = 0;
int w_verbose = 0;
int max_buff_bytes = 2000000;
char *display_name = nullptr;
char *mirel_name = nullptr;
int da_location = 0;

// Mono and stereo are all that can be played; play_one refuses any other dimension.
int dim_ok(int dim)
{
    return dim == 1 || dim == 2 ? 1 : 0;
}

namespace {

const char *program = "vocast";

// The do-while wrapper makes this a single statement, so it can follow an if without braces, as it
// does in play_one.
#define DIAG(...) \
    do { \
        if (debug_level) \
            std::fprintf(stderr, __VA_ARGS__); \
    } while (0)

[[noreturn]] void usage()
{
    std::fprintf(stderr,
                 "Usage: %s [-f<sample frequency>] [-c<channel> (0, 1 or 2)] [-r<range>] "
                 "[-s<start time>] [-e<end time>] [-x<debug level>] [-H] [[-i]<input file>]\n",
                 program);
    std::fprintf(stderr, "If no channel is specified and files are headerless, input is assumed to be mono.\n");
    std::fprintf(stderr, "For mono files with headers, Channel == 2: send to both outputs; 1: to channel 1; 0: to channel 0.\n");
    std::fprintf(stderr, "For headerless files, Channel == 2: stereo data, stereo output; 1: to channel 1; 0: to channel 0.\n");
    std::fprintf(stderr, "If no input file is specified, input is taken from stdin.\n");
    std::fprintf(stderr, "If -H is specified, the file is treated as headerless.\n");
    std::exit(4);
}

[[noreturn]] void fail(int status, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Does not return, so callers need no error path after it. A status of -1 is seen by the shell as
// 255.
void fail(int status, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    std::vfprintf(stderr, format, ap);
    va_end(ap);
    std::exit(status);
}

int to_int(double v)
{
    return zq::saturate_i32(v);
}

// Reads and throws away bytes of a stream that cannot seek; false when the
// data end first.
bool discard(FILE *stream, int64_t bytes)
{
    static char buf[10000];
    while (bytes > 0) {
        // At most one buffer is taken at a time: 25000 bytes need rounds of 10000, 10000 and 5000
        // when every read is full.
        size_t want = bytes < int64_t(sizeof buf) ? size_t(bytes) : sizeof buf;
        size_t got = std::fread(buf, 1, want, stream);
        if (got == 0) {
            // fread gives 0 for an interrupted read as well as at the end of the data. Only the
            // interruption is tried again, after clearing the error flag, which would otherwise
            // stay set.
            if (std::ferror(stream) && errno == EINTR) {
                std::clearerr(stream);
                continue;
            }
            return false;
        }
        bytes -= int64_t(got);
    }
    return true;
}

FILE *stream_over(int fd)
{
    // Descriptor 0 keeps its one standard stream, since a second would buffer input separately.
    // play_one tests for stdin before closing a stream.
    if (fd == 0)
        return stdin;
    FILE *s = fdopen(fd, "r");
    if (!s)
        fail(-1, "Can't open a stream from %d\n", fd);
    return s;
}

// A default of -1 means the switch was not given. play_one takes the record as const and works on
// copies, so every file starts from the same settings.
struct Options {
    double rate_hz = 16000.0;
    int rate_given = 0;
    double start = -1.0, end = -1.0;
    const char *range = nullptr;
    int channel = -1;
    int headerless = 0;
};

void play_one(const char *name, const Options &opt)
{
    int fd = 0;
    if (name && std::strcmp(name, "-") != 0) {
        // an empty name is a file that cannot be opened
        fd = *name ? open(name, O_RDONLY | O_CLOEXEC) : -1;
        if (fd < 0)
            fail(4, "Can't open %s for input.\n", name);
    }
    FILE *stream = nullptr;
    header *inhead = nullptr;
    header *made_inhead = nullptr;  // from sdtofea; ours to free
    // Starts as the -c value and is turned into what play_from_file expects: negative for stereo,
    // anything else for mono.
    int channel = opt.channel;
    int sizeof_sample = 2;
    double rate_hz = opt.rate_given ? opt.rate_hz : 16000.0;
    // Both count frames, not bytes or single values, and skip is measured from the first data
    // frame.
    int64_t length = 0, skip = 0;
    int amp = 0x7fff;

    MirelHeader *mh = nullptr;
    Signal *sig = nullptr;
    if (!opt.headerless) {
        mh = get_header(fd);
        if (mh)
            sig = new_signal(name, fd, mh, nullptr, 0, 0.0, 0);
    }

    // Both are needed: without a header record or a Signal, or with -H, the input is taken as bare
    // 16-bit data in the other branch.
    if (mh && sig) {
        int dim = sig->dim;
        // a file that cannot be played ends the run; what it holds goes first
        auto refuse = [&] {
            // Type and dimension are copied out first, because the message is printed after the
            // signal has been freed.
            int type = type_of_signal(sig);
            free_signal(sig);
            fail(-1, "Can't play signals of type 0x%x and dimension %d\n", type, dim);
        };
        if (!dim_ok(dim))
            refuse();
        int64_t offset;
        if (mh->magic == ZUNA_MAGIC) {
            header *zh = mh->zuna_hdr;
            double peak = get_genhd_val("max_value", zh, 0.0);
            // a peak the file gets wrong must not upset the gain
            if (!(peak == peak))
                peak = 0;
            peak = peak > 32767 ? 32767 : peak < -32768 ? -32768 : peak;
            // Both ends get the same peak so that the comparison for amp yields its magnitude:
            // 5000 and -5000 both lead to 5000.
            sig->max[0] = sig->min[0] = peak;
            stream = mh->stream;
            offset = mh->zuna_nbytes;
            int type = zh->common.type;
            // Two kinds of ZUNA file are accepted: FT_SD, which is converted by sdtofea, and
            // FT_FEA of type FEA_SD, whose header is used as it is.
            bool feasd = type == FT_FEA && zh->hd.fea && zh->hd.fea->fea_type == FEA_SD;
            if (type != FT_SD && !feasd)
                refuse();
            if (type == FT_SD) {
                inhead = made_inhead = sdtofea(zh);
                // sdtofea's header keeps zh as its source and frees it
                mh->owns_zuna_hdr = 0;
            } else {
                inhead = zh;
            }
            int t = get_sd_type(inhead);
            sizeof_sample = dim * (t == SHORT ? 2 : t == CHAR ? 1 : 4);
            DIAG("Setting sizeof_sample %d in 1-D ZUNA sect.\n", sizeof_sample);
        } else {
            // The frame size below counts two bytes per value, so other sample formats are refused
            // here.
            if ((type_of_signal(sig) & 0xf) != P_SHORT)
                refuse();
            offset = sig->bytes_skip;
            sizeof_sample = 2 * dim;
            stream = stream_over(fd);
            DIAG("Setting sizeof_sample %d in\n", sizeof_sample);
        }
        if (fd != 0) {
            // a named pipe cannot seek, and is read on from the header's end
            DIAG("Seeking in header setup\n");
            fseeko(stream, off_t(offset), SEEK_SET);
        }
        if (dim == 1 && channel < 0)
            channel = 2;
        // The file's own dimension overrides -c: two values per frame are played as stereo
        // whatever was asked for.
        if (dim > 1)
            channel = -1;
        if (!opt.rate_given)
            rate_hz = sig->freq;
        double a = sig->max[0] > -sig->min[0] ? sig->max[0] : -sig->min[0];
        amp = to_int(a);
        // A missing or very small peak means no gain, since dacmaster_linux does not shift for
        // 0x7fff. A peak of 200 still counts and is shifted by 7 bits to 25600.
        if (amp < 128)
            amp = 0x7fff;
        length = sig->file_size;
        if (length < 1) {
            // Large enough to mean "until the data end"; linux_handle lowers the count when a read
            // comes up short.
            length = 1000000000;
            DIAG("No length info available in header.\n");
        }
        if (opt.range) {
            int32_t first = 1, last = int32_t(length);
            lrange_switch(opt.range, &first, &last, 1);
            if (last == 0 && length != 0)
                last = int32_t(length);
            // frames before the first would be header bytes
            if (first < 1)
                first = 1;
            // Range limits count from 1 and include both ends: 101 to 200 gives a length of 100
            // and a skip of 100.
            length = int64_t(last) - first + 1;
            skip = first - 1;
            DIAG("Range specified (-r); start_p:%d end_p:%d length:%d\n", first, last, int(length));
        } else {
            // Times are on the file's own scale, which begins at start_time. With 160000 frames at
            // 16000 Hz from time 0, a start of 1.5 and an end of 4 skip 24000 and leave 136000;
            // the file ends at 10 s, so 6 s or 96000 frames come off and 40000 remain, which is
            // 2.5 s.
            double t0 = sig->start_time, s = opt.start, e = opt.end, r = rate_hz;
            if (s > t0 && (e < 0 || e > s))
                skip = to_int(0.5 + (s - t0) * r);
            length -= skip;
            if (e > t0 && e > s && r > 0) {
                double t1 = t0 + sig->file_size / r;
                if (e < t1)
                    length = to_int(double(length) - (t1 - e) * r);
            }
        }
    } else {
        stream = stream_over(fd);
        if (channel < 0)
            channel = 1;
        // Stereo without a header: a frame is two 16-bit values, and -1 selects two channels in
        // play_from_file.
        if (channel == 2) {
            channel = -1;
            sizeof_sample = 4;
            DIAG("Setting sizeof_sample %d for no-header case.\n", sizeof_sample);
        }
        double s = opt.start, e = opt.end, r = rate_hz;
        // a named pipe has no size: it is read like standard input
        bool sized = fd != 0 && fseeko(stream, 0, SEEK_END) == 0;
        if (sized) {
            DIAG("Seeking after header setup\n");
            int64_t size = ftello(stream);
            if (size <= 10)
                std::printf("Unreasonably small file (%s)\n", name);
            fseeko(stream, 0, SEEK_SET);
            // A trailing partial frame is not counted. At 16000 Hz, 320000 bytes of mono are
            // 160000 frames; a start of 1 and an end of 3 give a skip of 16000 and a length of
            // 48000, cut to 32000 below. Times beyond the end of the file have no effect.
            length = size > 0 ? size / sizeof_sample : 0;
            if (s > 0 && s * r < double(length))
                skip = to_int(s * r);
            if (e > s && e * r < double(length))
                length = to_int(e * r);
            length -= skip;
        } else {
            if (s > 0) {
                int64_t frames = to_int(s * r + 0.5);
                if (!discard(stream, frames * sizeof_sample))
                    fail(-1, "Exhausted samples while seeking to requested start time (%f)\n", s);
            }
            length = 1000000000;
            // The frames before the start time have been read over already, so the skipping below
            // must not do it again.
            skip = 0;
        }
        amp = 0x7fff;
    }

    if (skip != 0)
        DIAG("Seeking to sample # %d; sizeof_sample:%d\n", int(skip), sizeof_sample);
    if (skip != 0 && length > 0) {
        // linux_handle adds the frames it sends to this, so it has to hold the starting position
        // before playback begins.
        da_location = int(skip);
        // The fseeko is relative because the stream already stands at the first data frame, behind
        // any header.
        if (inhead) {
            fea_skiprec(stream, int32_t(skip), inhead);
        } else if (fseeko(stream, off_t(skip * sizeof_sample), SEEK_CUR) != 0) {
            // a pipe: read over the frames instead
            discard(stream, skip * sizeof_sample);
        }
    } else {
        da_location = int(skip);
    }

    double rate_khz = rate_hz / 1000;
    // play_from_file counts in int, so a longer input is limited to INT32_MAX frames.
    int len = length > INT32_MAX ? INT32_MAX : int(length);
    DIAG("Calling play_from_file. length=%d srate=%f channel=%d amp=%f\n", len, rate_khz, channel,
         double(amp));
    if (len > 0)
        play_from_file(stream, len, &rate_khz, channel, amp, inhead);
    else
        std::fprintf(stderr, "The requested range is not present in the file, or the file has zero length.\n");

    if (sig) {
        if (mh->magic != ZUNA_MAGIC) {
            // our own stream over the descriptor closes it
            if (stream && stream != stdin)
                std::fclose(stream);
            // Where fclose ran, the descriptor is gone and its number may be reused, so the signal
            // must not refer to it when it is freed.
            sig->file = -1;
        }
        free_signal(sig);
        // Set only for FT_SD input. For FEA_SD, inhead is the file's own header, and nothing is
        // freed here.
        if (made_inhead)
            free_header(made_inhead);
    } else {
        if (mh) {
            // a header record without a Signal: give it up with its stream
            if (mh->magic == ZUNA_MAGIC) {
                if (mh->stream)
                    std::fclose(mh->stream), stream = stream == mh->stream ? nullptr : stream;
                free_header(mh->zuna_hdr);
            }
            std::free(mh->text);
            std::free(mh);
        }
        if (stream && stream != stdin)
            std::fclose(stream);
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 0 && argv[0])
        program = argv[0];
    // A bare call prints the usage, so reading standard input takes at least one argument, such as
    // "-".
    if (argc < 2)
        usage();
    Options opt;
    const char *input_path = nullptr;
    opterr = 0;
    int c;
    // "+": options end at the first file name, as getopt does elsewhere
    while ((c = getopt(argc, argv, "+f:s:e:c:x:i:r:qhHwkRgCd:n:?")) != -1) {
        switch (c) {
        case 'f': {
            double v = std::atof(optarg);
            // Above 96 the value is taken as Hz, otherwise as kHz, so 16000 and 16 both end up as
            // 16000 Hz.
            if (v > 96)
                v /= 1000;
            opt.rate_hz = v * 1000;
            opt.rate_given = 1;
            break;
        }
        case 's':
            // Times and a frame range exclude each other in whichever order they come; case 'r'
            // makes the matching test.
            if (opt.range)
                fail(1, "Cannot use -s with -r\n");
            opt.start = std::atof(optarg);
            break;
        case 'e':
            if (opt.range)
                fail(1, "Cannot use -e with -r\n");
            opt.end = std::atof(optarg);
            break;
        case 'r':
            if (opt.start != -1.0 || opt.end != -1.0)
                fail(1, "Cannot use -r with -s or -e\n");
            opt.range = optarg;
            break;
        case 'c':
            opt.channel = std::atoi(optarg);
            if (opt.channel < 0 || opt.channel > 2)
                fail(4, "Bad channel specification (%d)\n", opt.channel);
            break;
        case 'x':
            debug_level = std::atoi(optarg);
            break;
        case 'i':
            input_path = optarg;
            break;
        case 'd':
            display_name = optarg;
            break;
        case 'n':
            mirel_name = optarg;
            break;
        case 'H':
            opt.headerless = 1;
            break;
        case 'q':
            break;
        case 'w': case 'k': case 'R': case 'g': case 'C':
            // Passed over silently unless an earlier -x turned debugging on; then they end the run
            // with the usage text.
            if (debug_level) {
                std::fprintf(stderr, "Options [wkRgC] are now obsolete.\n");
                usage();
            }
            break;
        default:
            usage();
        }
    }
    // The -i file is used only when no name follows the options. With neither, input_path is null
    // and play_one reads standard input.
    if (optind < argc) {
        for (int i = optind; i < argc; ++i)
            play_one(argv[i], opt);
    } else {
        play_one(input_path, opt);
    }
    std::exit(0);
}
