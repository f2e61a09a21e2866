// mu-law (14-bit scale) and its bit-reversed mu2 form; the decoder of the
// byte-coded samples of FEA records.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/checked.h"
#include "base/qrv_assert.h"
#include "zuna/codings.h"

// Converts 16-bit linear samples to mu-law bytes and back, and expands a buffer of coded bytes in
// place. The encoder turns a magnitude into a table index and packs sign, segment and step into a
// complemented byte; the decoder undoes this through a second table. decode_data picks a decoder
// by encoding number, reversing the bits of each byte first for two of them, and copies the
// samples over its input. This flag, read once per call, turns on the trace of the table-based
// encoder and decoder.
int mu_debug = 0;

namespace {

constexpr bool strictly_increasing(const std::array<int16_t, 128> &t)
{
    for (size_t i = 1; i < t.size(); ++i)
        if (t[i] <= t[i - 1])
            return false;
    return true;
}
static_assert(strictly_increasing(mu_enc_table) && mu_enc_table[0] == 1 && mu_enc_table[127] == 8159,
              "the encoder's search needs ordered thresholds");
// The decoding table is laid out by step, eight segments to each, so entry 127 belongs to step 15
// of segment 7.
static_assert(mu_dec_table[8 * 15 + 7] == 8031);

// First index of mu_enc_table whose threshold is >= a, or 127 when a
// exceeds them all: the binary search over the thresholds.
constexpr int mu_search(int a)
{
    // The answer stays within lo..hi, and mid rounds down, so both branches shrink the range and
    // the loop ends. Starting hi at 127 makes larger magnitudes end there without a test.
    int lo = 0, hi = 127;
    while (lo < hi) {
        int mid = (lo + hi) / 2;
        if (mu_enc_table[mid] < a)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// The search's answer for every magnitude up to the last threshold, worked
// out at build time: one look-up per sample instead of seven dependent ones.
constexpr std::array<uint8_t, 8160> make_mu_index()
{
    std::array<uint8_t, 8160> t{};
    for (int a = 0; a < 8160; ++a)
        t[a] = static_cast<uint8_t>(mu_search(a));
    return t;
}
constexpr std::array<uint8_t, 8160> mu_index_table = make_mu_index();

inline int mu_index(int a)
{
    // a must not be negative; the bound keeps magnitudes such as 32768 out of the table.
    return a < 8160 ? mu_index_table[a] : 127;
}

} // namespace

int linear_to_mu(const int16_t *in, uint8_t *out, int n)
{
    const bool trace = mu_debug > 0;
    for (int i = 0; i < n; ++i) {
        // Widened to int so that negating -32768 gives 32768 instead of overflowing.
        const int x = in[i];
        const int sign = x < 0 ? 1 : 0;
        const int idx = mu_index(sign ? -x : x);
        const int segment = idx / 16, step = idx % 16;
        if (trace) {
            std::fprintf(stderr, "linear2mu: input = %d, init output = %d\n", x, 0);
            std::fprintf(stderr, "linear2mu: P = %d, S = %d, Q = %d\n", sign, segment, step);
        }
        // The complement makes 0 encode as 0xFF, while -32768 (sign 1, segment 7, step 15) becomes
        // 0x00.
        out[i] = static_cast<uint8_t>(~(sign << 7 | segment << 4 | step));
    }
    return 0;
}

int mu_to_linear(const uint8_t *in, int16_t *out, int n)
{
    const bool trace = mu_debug > 0;
    for (int i = 0; i < n; ++i) {
        const int c = ~in[i] & 0xFF;
        const int s = (c >> 4) & 7, q = c & 15;
        const int mag = mu_dec_table[8 * q + s];
        if (trace)
            std::fprintf(stderr, "mu_to_linear: S = %d,   Q = %d\n", s, q);
        // The sign is tested on the byte as stored, still complemented, so a set top bit means
        // positive: 0x80 gives 8031 and 0x00 gives -8031.
        out[i] = static_cast<int16_t>((in[i] & 0x80) ? mag : -mag);
    }
    return 0;
}

void mu2_to_linear(const uint8_t *in, int16_t *out, int n)
{
    for (int i = 0; i < n; ++i) {
        const int b = in[i];
        const int q = rev(b >> 4, 4) ^ 15;
        // Bits 3 to 1 hold the segment in reverse order; masking off bit 0, the sign, keeps s
        // within 0..7.
        const int s = rev(b & 14, 4) ^ 7;
        const double mag = (q + 16.5) * std::ldexp(1.0, s) - 16.5;
        // The cast drops the fraction: byte 0x01 has q = 15 and s = 7, so 31.5 * 128 - 16.5 =
        // 4015.5 becomes 4015.
        out[i] = static_cast<int16_t>((b & 1) ? mag : -mag);
    }
}

void decode_data(void *data, int n, int encoding)
{
    if (n <= 0)
        return;
    // data holds n bytes on entry and n 16-bit samples on return, so the caller must provide room
    // for 2 * n bytes.
    auto *bytes = static_cast<uint8_t *>(data);
    // Decoding straight into data would overwrite bytes not yet read, as each sample is twice as
    // wide as its code.
    auto *tmp = static_cast<int16_t *>(zq::checked_malloc(static_cast<size_t>(n), sizeof(int16_t)));
    qrv_assert(tmp != nullptr, "malloc failure in decoding mulaw data!");
    switch (encoding) {
    case 1:
        mu_to_linear(bytes, tmp, n);
        break;
    case 2:
        // This alters the caller's bytes, which the final copy overwrites anyway.
        bit_reverse(bytes, n);
        mu_to_linear(bytes, tmp, n);
        break;
    case 3:
        mu2_to_linear(bytes, tmp, n);
        break;
    case 4:
        bit_reverse(bytes, n);
        mu2_to_linear(bytes, tmp, n);
        break;
    case 5:
        a_to_linear(bytes, tmp, n);
        break;
    case 6:
        a_to_linear_2(bytes, tmp, n);
        break;
    default:
        std::fputs("unknown value for header item encoding ignored\n", stderr);
        // The bytes are taken as signed 8-bit samples, so 0xFF becomes -1.
        for (int i = 0; i < n; ++i)
            tmp[i] = static_cast<int8_t>(bytes[i]);
        break;
    }
    std::memcpy(data, tmp, static_cast<size_t>(n) * sizeof(int16_t));
    std::free(tmp);
}
