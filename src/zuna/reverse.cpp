// Bit reversal of bytes and byte reversal of 16- and 32-bit values.
#include "base/qrv_assert.h"
#include "zuna/codings.h"

// Reverses the low 2, 4 or 8 bits of a value by swapping ever smaller groups, and swaps the byte
// order of 16- and 32-bit integers.
int rev(int x, int bits)
{
    if (bits != 2 && bits != 4 && bits != 8)
        qrv_assert_fail("error in call to rev (bits)");
    if (bits == 8) {
        x &= 0xFF;
        x = (x & 0xF0) >> 4 | (x & 0x0F) << 4;
    }
    // For 4 bits, 0001 becomes 0100 here and 1000 after the last swap.
    if (bits >= 4)
        x = (x & 0xCC) >> 2 | (x & 0x33) << 2;
    return (x & 0xAA) >> 1 | (x & 0x55) << 1;
}

void bit_reverse(uint8_t *buf, int n)
{
    for (int i = 0; i < n; ++i)
        buf[i] = static_cast<uint8_t>(rev(buf[i], 8));
}

int16_t short_reverse(int16_t x)
{
    const auto u = static_cast<uint16_t>(x);
    return static_cast<int16_t>(static_cast<uint16_t>(u << 8 | u >> 8));
}

int32_t long_reverse(int32_t x)
{
    // The unsigned copy keeps the right shifts from bringing in sign bits.
    const auto u = static_cast<uint32_t>(x);
    return static_cast<int32_t>((u & 0xFFu) << 24 | (u & 0xFF00u) << 8 | (u >> 8 & 0xFF00u) | u >> 24);
}
