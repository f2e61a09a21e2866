// G.711 mu-law and A-law written out with their bias and segment
// arithmetic: the reference the sample codings are checked against.
#pragma once

namespace g711 {

// G.711 written out with its bias and segment arithmetic, on the 16-bit scale.
inline int g711_mu_encode(int pcm)
{
    int mask = 0xFF;
    if (pcm < 0) {
        pcm = -pcm;
        mask = 0x7F;
    }
    if (pcm > 32635)
        pcm = 32635;
    pcm += 0x84;
    int seg = 0;
    for (int v = pcm >> 8; v; v >>= 1)
        ++seg;
    return ((seg << 4) | ((pcm >> (seg + 3)) & 0xF)) ^ mask;
}

inline int g711_mu_decode(int code)
{
    int u = ~code & 0xFF;
    int t = (((u & 0x0F) << 3) + 0x84) << ((u & 0x70) >> 4);
    return (u & 0x80) ? 0x84 - t : t - 0x84;
}

// A-law, with the input already divided by 8 (the 13-bit scale).
inline int g711_a_encode13(int pcm)
{
    static const int seg_end[8] = {0x1F, 0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF};
    int mask = 0xD5;
    if (pcm < 0) {
        mask = 0x55;
        pcm = -pcm - 1;
    }
    int seg = 0;
    while (seg < 8 && pcm > seg_end[seg])
        ++seg;
    if (seg >= 8)
        return 0x7F ^ mask;
    int aval = seg << 4;
    aval |= seg < 2 ? (pcm >> 1) & 0xF : (pcm >> seg) & 0xF;
    return aval ^ mask;
}

inline int g711_a_decode(int code)
{
    int a = code ^ 0x55;
    int t = (a & 0xF) << 4;
    int seg = (a & 0x70) >> 4;
    if (seg == 0)
        t += 8;
    else
        t = (t + 0x108) << (seg - 1);
    return (a & 0x80) ? t : -t;
}

inline int reverse8(int b)
{
    int r = 0;
    for (int i = 0; i < 8; ++i)
        if (b & (1 << i))
            r |= 0x80 >> i;
    return r;
}

// mu2: the bit-reversed mu-law code, magnitude halved and rounded down.
inline int mu2_reference(int b)
{
    int v = g711_mu_decode(reverse8(b)) / 4;
    return v < 0 ? -(-v / 2) : v / 2;
}

} // namespace g711
