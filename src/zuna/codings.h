// Sample codings: 16-bit linear samples to and from 8-bit mu-law and A-law,
// the byte-coded samples of FEA records, bit and byte reversal, zero fill.
#pragma once

#include <array>
#include <cstdint>

namespace zuna_codings_detail {

constexpr std::array<int16_t, 128> make_mu_dec()
{
    std::array<int16_t, 128> t{};
    for (int q = 0; q < 16; ++q)
        for (int s = 0; s < 8; ++s)
            t[8 * q + s] = static_cast<int16_t>(((2 * q + 33) << s) - 33);
    return t;
}

constexpr std::array<int16_t, 128> make_mu_enc()
{
    std::array<int16_t, 128> t{};
    for (int s = 0; s < 8; ++s)
        for (int q = 0; q < 16; ++q)
            t[16 * s + q] = static_cast<int16_t>(((2 * q + 33) << s) - 33 + (1 << s));
    return t;
}

constexpr std::array<int16_t, 128> make_a_seg()
{
    std::array<int16_t, 128> t{};
    for (int i = 0; i < 128; ++i) {
        int bits = 0;
        for (int v = i; v; v >>= 1)
            ++bits;
        t[i] = static_cast<int16_t>(bits);
    }
    return t;
}

// Magnitude of a code without its sign bit, on the 13-bit scale.
constexpr int a_magnitude(int b)
{
    int s = (b >> 4) & 7, q = b & 15;
    return s == 0 ? 2 * q + 1 : (2 * q + 33) << (s - 1);
}

constexpr std::array<int16_t, 256> make_a_dec()
{
    std::array<int16_t, 256> t{};
    for (int b = 0; b < 128; ++b) {
        t[b] = static_cast<int16_t>(a_magnitude(b));
        t[b + 128] = static_cast<int16_t>(-a_magnitude(b));
    }
    return t;
}

// The standard layout: even bits inverted, sign bit set for values >= 0.
constexpr std::array<int16_t, 256> make_a_dec_2()
{
    std::array<int16_t, 256> t{};
    for (int b = 0; b < 256; ++b) {
        int c = b ^ 0x55;
        int m = a_magnitude(c & 0x7F);
        t[b] = static_cast<int16_t>((c & 0x80) ? m : -m);
    }
    return t;
}

} // namespace zuna_codings_detail

// mu-law magnitudes, indexed 8 * step + segment (14-bit scale).
inline constexpr std::array<int16_t, 128> mu_dec_table = zuna_codings_detail::make_mu_dec();
// mu-law decision thresholds, indexed 16 * segment + step.
inline constexpr std::array<int16_t, 128> mu_enc_table = zuna_codings_detail::make_mu_enc();
// Number of significant bits of the index: the A-law segment of c is [c >> 5].
inline constexpr std::array<int16_t, 128> A_seg_table = zuna_codings_detail::make_a_seg();
// Raw A-law codes (sign bit set for negative) to the 13-bit scale.
inline constexpr std::array<int16_t, 256> A_dec_table = zuna_codings_detail::make_a_dec();
// Standard A-law codes to the 13-bit scale.
inline constexpr std::array<int16_t, 256> A_dec_tbl_2 = zuna_codings_detail::make_a_dec_2();

// Trace switch of the mu-law coders, 0 at start.
extern int mu_debug;

int linear_to_mu(const int16_t *in, uint8_t *out, int n);
int mu_to_linear(const uint8_t *in, int16_t *out, int n);
int linear_to_a(const int16_t *in, uint8_t *out, int n);
int linear_to_a_2(const int16_t *in, uint8_t *out, int n);
int a_to_linear(const uint8_t *in, int16_t *out, int n);
int a_to_linear_2(const uint8_t *in, int16_t *out, int n);
void mu2_to_linear(const uint8_t *in, int16_t *out, int n);

void bit_reverse(uint8_t *buf, int n);
int rev(int x, int bits);

// data holds n coded bytes and has room for n shorts, which replace them.
void decode_data(void *data, int n, int encoding);

int16_t short_reverse(int16_t x);
int32_t long_reverse(int32_t x);

// Zeroes n elements of the type code at ptr; a null ptr is allocated first.
void *zero_fill(int32_t n, int type, void *ptr);
