// Internals shared by the wavpack decoder and encoder: the record flags,
// the strategy table and the codec's settings. The flag names stay in this
// namespace: the header library's type code SHORT is global.
#pragma once

#include <cstdint>

namespace sphere::wavpack {

inline constexpr int CHAN1 = 0x01;  // second channel of a stereo run
inline constexpr int STEREO = 0x02; // two interleaved channels
inline constexpr int DELTA = 0x04;  // first sample, then differences
inline constexpr int ODD = 0x08;    // one byte precedes the 16-bit samples
inline constexpr int REV = 0x10;    // 16-bit samples low byte first
inline constexpr int SHORT = 0x20;  // 16-bit samples (else bytes)

// Table order decides the encoder's ties; terminated by -1.
inline constexpr int strat[] = {0x00, 0x04, 0x02, 0x06, 0x20, 0x30, 0x24, 0x34, 0x28, 0x38, 0x2C,
                                0x3C, 0x22, 0x32, 0x26, 0x36, 0x2A, 0x3A, 0x2E, 0x3E, -1};

inline constexpr char magic[11] = "wavpack1.0"; // with its NUL
inline constexpr int magic_size = 11;
inline constexpr int runl = 128; // most values one record takes per channel

// Whether flags (CHAN1 cleared) name a strategy of the table.
inline bool is_strategy(int flags)
{
    int f = flags & ~CHAN1;
    for (const int *s = strat; *s >= 0; ++s)
        if (*s == f)
            return true;
    return false;
}

// Settings, persisting across calls.
extern int monoflg;
extern int byteflg;
extern int vflg;
extern int oflg;
extern char *oname;
extern char *progname;
extern int64_t max_output;

// One candidate record of the encoder's search.
struct Eval {
    int flags, countm1, nbits, oddbyte;
    uint16_t first, base;
    int nsam;
    uint32_t min, max, range;
    int n;
    int ob, ib;
    float ratio;
    int partner;
};

// The encoder's steps, reachable for tests; they work on the window and
// the value buffers of the current wavpack_pack call.
int condition_data(int flags);
void evaluate_strat(int flags);
void evaluate_chan(int flags, Eval *items); // items may be null: no per-length states

} // namespace sphere::wavpack
