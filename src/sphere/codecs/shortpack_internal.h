// shortpack internals, reachable for tests.
#pragma once

#include "sphere/sphere.h"

namespace sphere::shortpack {

inline constexpr int max_chunk = 255;

// Magnitude bits of a sample: 0 for 0 and for -32768.
int find_bits_needed(short v);
// The length of the next chunk of samples[start..end) (read at i & mask),
// and its magnitude bits in *bits_out.
int find_next_chunk_to_compress(const short *samples, int start, int end, int *bits_out, int mask);
bool better_to_chop_here_vs_using_more_bits(int need, int width, int n);
void pack_and_write_chunk_to_file(const short *samples, int start, int count, int bits, FOB *out,
                                  int mask);
// Samples decoded into samples[(start + i) & mask] for start + i < max;
// -1 at the end of the stream.
int read_shortpack_chunk_from_file(FOB *in, short *samples, int start, int max, int mask);

} // namespace sphere::shortpack
