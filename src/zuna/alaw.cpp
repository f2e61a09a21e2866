// A-law on the 13-bit scale, in the raw layout (sign bit set for negative
// values) and in the standard layout (raw XOR 0xD5).
#include "zuna/codings.h"

namespace {

// Sign bit (set for negative input), segment and step of x.
inline int a_raw_code(int x)
{
    int c = x < 0 ? -x - 1 : x;
    if (c > 4095)
        c = 4095;
    const int e = A_seg_table[c >> 5];
    const int step = e == 0 ? (c >> 1) & 15 : (c >> e) & 15;
    return (x < 0 ? 0x80 : 0) | e << 4 | step;
}

} // namespace

int linear_to_a(const int16_t *in, uint8_t *out, int n)
{
    for (int i = 0; i < n; ++i)
        out[i] = static_cast<uint8_t>(a_raw_code(in[i]));
    return 0;
}

int linear_to_a_2(const int16_t *in, uint8_t *out, int n)
{
    for (int i = 0; i < n; ++i)
        out[i] = static_cast<uint8_t>(a_raw_code(in[i]) ^ 0xD5);
    return 0;
}

int a_to_linear(const uint8_t *in, int16_t *out, int n)
{
    for (int i = 0; i < n; ++i)
        out[i] = A_dec_table[in[i]];
    return 0;
}

int a_to_linear_2(const uint8_t *in, int16_t *out, int n)
{
    for (int i = 0; i < n; ++i)
        out[i] = A_dec_tbl_2[in[i]];
    return 0;
}
