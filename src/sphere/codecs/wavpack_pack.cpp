// wavpack encoder: a greedy search, run by run, over the strategies of the
// table for the interpretation and run length that cost the fewest output
// bytes per input byte. Ratios are single-precision and compared strictly,
// with ties going to the earlier table entry, so the bytes are fixed.
#include "sphere/codecs/wavpack.h"
#include "sphere/codecs/wavpack_format.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

using namespace sphere::wavpack;

namespace {

// The window must hold the longest run: 16-bit stereo with an odd byte and first samples takes 1 +
// 2 * 2 * 129 = 517 bytes.
constexpr int window_size = 1029;
// Larger than the starting values used in the searches (1000, 100 and 10), so a record marked with
// it is never chosen.
constexpr float unusable = 100000.0f;

// A range needs the smallest width j with range < pwr2[j]. Entry 16 is there for the full 16-bit
// range, 65535.
constexpr uint32_t pwr2[17] = {1u << 0,  1u << 1,  1u << 2,  1u << 3,  1u << 4,  1u << 5,
                               1u << 6,  1u << 7,  1u << 8,  1u << 9,  1u << 10, 1u << 11,
                               1u << 12, 1u << 13, 1u << 14, 1u << 15, 1u << 16};

// Work state of one wavpack_pack call.
unsigned char input[window_size];
// Unconsumed bytes sit at the front of input; ninput counts them.
int ninput;
uint16_t chan_0[runl], chan_1[runl];
// Indexed by the flag value itself, CHAN1 included, so the second channel of strategy 0x22 is at
// 0x23.
Eval strat_eval[256];
Eval items[runl];
// Best record per run length (samples per channel - 1) of each stereo class.
Eval f0b[runl + 1], f1b[runl + 1], f0s[runl + 1], f1s[runl + 1], f0so[runl + 1], f1so[runl + 1];
// Lowest ratios found so far in the current run, used to cut hopeless searches short.
float bm, b0b, b0s, b0so, b1b, b1s, b1so;
int used[256];

bool allowed(int flags)
{
    return !((monoflg && (flags & STEREO)) || (byteflg && (flags & SHORT)));
}

float &class_bound(int flags)
{
    // Returns a reference because wavpack_pack lowers the same variable that evaluate_chan reads.
    // Mono strategies compete directly and share one bound; stereo ones are split into the classes
    // within which channels may be paired.
    const bool ch1 = flags & CHAN1;
    if (!(flags & STEREO))
        return bm;
    if (!(flags & SHORT))
        return ch1 ? b1b : b0b;
    if (flags & ODD)
        return ch1 ? b1so : b0so;
    return ch1 ? b1s : b0s;
}

void class_tables(int flags, Eval *&t0, Eval *&t1)
{
    if (!(flags & SHORT)) {
        t0 = f0b, t1 = f1b;
    } else if (flags & ODD) {
        t0 = f0so, t1 = f1so;
    } else {
        t0 = f0s, t1 = f1s;
    }
}

void reset_ratios(Eval *table)
{
    // Only the ratio is reset. The other fields may be left from an earlier run, but an unusable
    // ratio keeps pair from reading them.
    for (int i = 0; i <= runl; i++)
        table[i].ratio = unusable;
}

// Combines the two channels' best records of each run length; the cheapest
// pair replaces its strategies' records.
void pair(Eval *t0, Eval *t1)
{
    float best = 1000.0f;
    int chosen = -1;
    for (int i = 0; i <= runl; i++) {
        // Equal indexes mean equal samples per channel, which the decoder demands. If either side
        // is unusable, the sum is far above 10 and that length is skipped.
        const float sum = t0[i].ratio + t1[i].ratio;
        if (sum < 10.0f) {
            // The first channel's record takes on the totals of both, while the second keeps its
            // own. The ratio comes from the sums: 20 of 32 bytes and 12 of 32 give 32 / 64 = 0.5.
            t0[i].ob += t1[i].ob;
            t0[i].ib += t1[i].ib;
            t0[i].ratio = static_cast<float>(t0[i].ob) / static_cast<float>(t0[i].ib);
            // The partner carries CHAN1 and may come from another strategy of the class, so it
            // cannot be derived from the first channel's flags.
            t0[i].partner = t1[i].flags;
            if (t0[i].ratio < best) {
                best = t0[i].ratio;
                chosen = i;
            }
        }
    }
    if (chosen >= 0) {
        strat_eval[t0[chosen].flags] = t0[chosen];
        strat_eval[t1[chosen].flags] = t1[chosen];
    }
}

void put_field(unsigned char *&o, uint16_t v, int w)
{
    if (w == 2)
        *o++ = static_cast<unsigned char>(v >> 8);
    *o++ = static_cast<unsigned char>(v);
}

void output_chan(int flags, FOB *out)
{
    // chan_0 or chan_1 must hold the values of this very strategy, so condition_data has to run
    // just before. The record supplies count, width and base.
    const Eval &e = strat_eval[flags];
    if (e.flags != flags)
        wavpack_perr("flags!=");
    const bool ch1 = flags & CHAN1;
    const bool is_short = flags & SHORT;
    const int w = is_short ? 2 : 1;
    const uint16_t *chan = ch1 ? chan_1 : chan_0;
    const int count = e.countm1 + 1;

    // Sized for the worst case: 3 header bytes, odd byte, first sample, base, and 128 values of 16
    // bits.
    unsigned char buf[3 + 1 + 2 + 2 + runl * 2];
    unsigned char *o = buf;
    *o++ = static_cast<unsigned char>(flags);
    *o++ = static_cast<unsigned char>(e.countm1);
    *o++ = static_cast<unsigned char>(e.nbits);
    if (!ch1 && (flags & ODD))
        *o++ = static_cast<unsigned char>(e.oddbyte);
    if (flags & DELTA)
        put_field(o, e.first, w);
    // Must match has_base in read_record. At full width evaluate_chan has set the base to 0, so
    // the packed values are the raw ones.
    if (e.nbits < 8 || (is_short && e.nbits < 16))
        put_field(o, e.base, w);
    if (e.nbits > 0) {
        const uint32_t mask = (1u << e.nbits) - 1;
        uint32_t acc = 0;
        int have = 0;
        for (int i = 0; i < count; i++) {
            // Subtraction wraps and the mask keeps the offset. For bytes with base 250 and width
            // 4, the value 3 gives -247, whose low 4 bits are 9; the decoder computes 250 + 9 =
            // 259, whose low byte is 3.
            acc = acc << e.nbits | (static_cast<uint16_t>(chan[i] - e.base) & mask);
            have += e.nbits;
            while (have >= 8) {
                have -= 8;
                *o++ = static_cast<unsigned char>(acc >> have);
            }
        }
        // The last partial byte is filled with zero bits on the right, as the decoder reads from
        // the high bit down.
        if (have > 0)
            *o++ = static_cast<unsigned char>(acc << (8 - have));
    }
    const int n = static_cast<int>(o - buf);
    if (fob_fwrite(buf, 1, n, out) != n)
        wavpack_perr("fwrite err");
}

void output_strat(int k, FOB *out)
{
    if (k & CHAN1)
        wavpack_perr("output: flags&CHAN1");
    // The search leaves the value buffers filled for the last strategy it tried, so they are
    // rebuilt. The window has not moved, so the same values result, and count, width and base in
    // the record stay untouched.
    if (condition_data(k))
        wavpack_perr("output: unable to make channel");
    output_chan(k, out);
    if (k & STEREO) {
        const int partner = strat_eval[k].partner;
        // The partner can use another byte order or DELTA, so its buffers are built separately,
        // after the first channel has been written. condition_data refuses CHAN1 and fills both
        // channels, hence the cleared flag.
        if (condition_data(partner & ~CHAN1))
            wavpack_perr("output: unable to make channel");
        output_chan(partner, out);
    }
}

void print_run(const Eval &e, int run, int consumed)
{
    std::fprintf(stderr, "%d\t%d\t", run, consumed);
    printstrat(e.flags);
    std::fprintf(stderr, "\tib=%d\tob=%d\t%d\t%.2f\n", e.ib, e.ob, e.nbits, e.ratio);
}

} // namespace

namespace sphere::wavpack {

int condition_data(int flags)
{
    // Splits the window into channel values as the strategy reads it, storing first samples, odd
    // byte and value count in strat_eval. Returns 1 when there is too little input for one value
    // per channel, otherwise 0.
    if (flags & CHAN1)
        wavpack_perr("flags&CHAN1");
    Eval &e = strat_eval[flags];
    e.flags = flags;
    const unsigned char *p = input;
    int avail = ninput;
    const bool is_short = flags & SHORT;
    if (is_short) {
        if (flags & ODD) {
            if (ninput < 2)
                return 1;
            e.oddbyte = input[0];
            p++;
            avail--;
        }
    } else {
        if (flags & ODD)
            wavpack_perr("byte && offset");
        if (flags & REV)
            wavpack_perr("byte && byte_rev");
    }
    const int w = is_short ? 2 : 1;
    const int ns = avail / w;
    const bool rev = flags & REV;
    auto s = [&](int i) -> uint16_t {
        if (!is_short)
            return p[i];
        const unsigned char a = p[2 * i], b = p[2 * i + 1];
        return static_cast<uint16_t>(rev ? b << 8 | a : a << 8 | b);
    };
    const bool stereo = flags & STEREO;
    const bool delta = flags & DELTA;
    const int frame = stereo ? 2 : 1;
    const int lead = delta ? frame : 0;
    if (ns < lead + frame)
        return 1;
    // Leftover bytes stay for a later run. With 9 bytes and flags 0x26 there are 4 samples; 2 go
    // to the first samples and 2 make one value per channel, leaving a byte.
    const int nv = std::min(runl, (ns - lead) / frame);
    if (!stereo) {
        if (delta) {
            e.first = s(0);
            for (int i = 0; i < nv; i++)
                chan_0[i] = static_cast<uint16_t>(s(i + 1) - s(i));
        } else {
            for (int i = 0; i < nv; i++)
                chan_0[i] = s(i);
        }
    } else {
        Eval &e1 = strat_eval[flags | CHAN1];
        e1.flags = flags | CHAN1;
        if (delta) {
            e.first = s(0);
            e1.first = s(1);
            // Differences are taken within a channel, hence two samples apart, and wrap at 16
            // bits; the decoder's running sum undoes this.
            for (int i = 0; i < nv; i++) {
                chan_0[i] = static_cast<uint16_t>(s(2 * i + 2) - s(2 * i));
                chan_1[i] = static_cast<uint16_t>(s(2 * i + 3) - s(2 * i + 1));
            }
        } else {
            for (int i = 0; i < nv; i++) {
                chan_0[i] = s(2 * i);
                chan_1[i] = s(2 * i + 1);
            }
        }
        e1.nsam = nv;
    }
    e.nsam = nv;
    return 0;
}

void evaluate_chan(int flags, Eval *out_items)
{
    Eval &rec = strat_eval[flags];
    const bool ch1 = flags & CHAN1;
    const bool is_short = flags & SHORT;
    const int maxbits = is_short ? 16 : 8;
    const uint32_t mod_mask = is_short ? 0xFFFF : 0xFF;
    const int w = is_short ? 2 : 1;
    const uint16_t *chan = ch1 ? chan_1 : chan_0;
    const bool has_odd = !ch1 && (flags & ODD);
    const float bound = class_bound(flags);

    // Starts from the record so that flags, first sample, odd byte and nsam from condition_data
    // carry over into each state and the result.
    Eval st = rec;
    st.countm1 = 0;
    st.nbits = 0;
    st.base = chan[0];
    st.min = st.max = chan[0];
    st.range = 0;
    st.n = 0;
    // Header cost: flags, count and width, then odd byte, first sample and base where present.
    // Strategy 0x24 gives 3 + 2 + 2 = 7. The odd byte and first sample also count as input
    // covered, in ib.
    int h = 3 + (has_odd ? 1 : 0) + ((flags & DELTA) ? w : 0) + w;
    st.ob = h;
    st.ib = (has_odd ? 1 : 0) + ((flags & DELTA) ? w : 0);
    st.ratio = 1000.0f;
    float r = 0.0f;
    int rem = 7; // bits of the last data byte still free, plus 7: rounds ob up
    Eval best = st;
    bool stop = false;

    for (int i = 0; i < rec.nsam; i++) {
        const uint32_t v = chan[i];
        if (st.nbits < maxbits) {
            // Distances wrap at the sample size. up is the range if v became the new maximum, down
            // the range if it became the minimum, and the smaller wins. For bytes 250 then 3, up
            // is 9 and down 247, so the range runs from 250 through 0 to 3 and needs 4 bits, not
            // 8.
            const uint32_t up = (v - st.min) & mod_mask;
            const uint32_t down = (st.max - v) & mod_mask;
            if (up > st.range || down > st.range) {
                if (down < up) {
                    st.min = v;
                    st.base = static_cast<uint16_t>(v);
                } else {
                    st.max = v;
                }
                st.range = (st.max - st.min) & mod_mask;
                if (st.range >= pwr2[st.nbits]) {
                    int j = st.nbits;
                    while (st.range >= pwr2[j])
                        j++;
                    // At full width the range covers every value, so the base is no longer stored
                    // and its bytes leave the header cost.
                    if (j >= maxbits) {
                        st.base = 0;
                        st.min = 0;
                        st.max = st.range = mod_mask;
                        h -= w;
                    }
                    st.nbits = j;
                    // A wider field applies to the whole record, so the values already taken are
                    // charged again at the new width. For 3 values of 4 bits, 12 + 7 = 19 gives 2
                    // bytes and a remainder of 3; a fourth value makes it 7 and adds no byte.
                    st.ob = h + (j * st.n + 7) / 8;
                    rem = (j * st.n + 7) % 8;
                    // The share of a sample's bits that the width alone costs. Since width never
                    // shrinks and the header only adds, later lengths cannot get below it, so the
                    // search ends once it exceeds the best ratio.
                    r = static_cast<float>(j) / static_cast<float>(maxbits);
                    if (r > best.ratio)
                        break;
                    if (r > bound)
                        stop = true;
                }
            }
        }
        st.n += 1;
        st.countm1 = st.n - 1;
        rem += st.nbits;
        st.ob += rem / 8;
        rem %= 8;
        st.ib += w;
        st.ratio = static_cast<float>(st.ob) / static_cast<float>(st.ib);
        if (out_items)
            out_items[i] = st;
        // A strict comparison keeps the shorter of two equally good lengths.
        if (st.ratio < best.ratio) {
            best = st;
            if (r > st.ratio)
                break;
        }
        if (stop && st.ratio > bound)
            break;
    }
    rec = best;
}

void evaluate_strat(int flags)
{
    // Set first, so a strategy for which condition_data finds too little input stays out of the
    // choice.
    strat_eval[flags].ratio = unusable;
    if (flags & CHAN1)
        wavpack_perr("flags&CHAN1");
    if (condition_data(flags))
        return;
    if (!(flags & STEREO)) {
        evaluate_chan(flags, nullptr); // a mono record needs no per-length states
        return;
    }
    if (strat_eval[flags].nsam != strat_eval[flags | CHAN1].nsam)
        wavpack_perr("STEREO: nsam!=");
    Eval *t0, *t1;
    class_tables(flags, t0, t1);
    // A DELTA record of n values covers n + 1 samples.
    const int shift = (flags & DELTA) ? 1 : 0;
    for (int c = 0; c < 2; c++) {
        const int f = c == 0 ? flags : flags | CHAN1;
        Eval *table = c == 0 ? t0 : t1;
        evaluate_chan(f, items);
        const int n = strat_eval[f].n;
        // Table indexes count samples, not values: with DELTA, items[0] covers two samples and
        // goes to index 1, and items[127] to index 128, hence the extra table entry. The strict
        // comparison leaves ties with the earlier strategy.
        for (int j = 0; j < n; j++)
            if (items[j].ratio < table[j + shift].ratio)
                table[j + shift] = items[j];
    }
}

} // namespace sphere::wavpack

void wavpack_pack(FOB *in, FOB *out)
{
    // This state is static and a previous call may have ended by an exception, so everything is
    // cleared.
    ninput = 0;
    std::memset(used, 0, sizeof used);
    for (Eval *t : {f0b, f1b, f0s, f1s, f0so, f1so})
        std::fill(t, t + runl + 1, Eval{});
    std::fill(strat_eval, strat_eval + 256, Eval{});

    if (fob_fwrite(magic, magic_size, 1, out) != 1)
        wavpack_perr("fwrite err");
    int64_t obytes = magic_size, ibytes = 0, inbytes = 0;
    int run = 0;
    bool ended = false;
    for (;;) {
        if (!ended) {
            // Refills the space freed by the last run. A run consumes at least one byte, so the
            // request is never for zero bytes, whose result would look like the end of input.
            const int got = fob_fread(input + ninput, 1, window_size - ninput, in);
            if (got <= 0) {
                if (got < 0 || fob_ferror(in))
                    wavpack_perr("input file error");
                ended = true;
            } else {
                ninput += got;
                inbytes += got;
            }
        }
        if (ended && ninput == 0)
            break;

        for (const int *s = strat; *s >= 0; ++s) {
            strat_eval[*s].ratio = unusable;
            if (*s & STEREO)
                strat_eval[*s | CHAN1].ratio = unusable;
        }
        // Ratios and bounds belong to one window position; values kept from the previous run would
        // wrongly cut off or win the new search.
        bm = b0b = b0s = b0so = b1b = b1s = b1so = unusable;
        if (!monoflg) {
            reset_ratios(f0b);
            reset_ratios(f1b);
            if (!byteflg) {
                for (Eval *t : {f0s, f1s, f0so, f1so})
                    reset_ratios(t);
            }
        }

        for (const int *s = strat; *s >= 0; ++s) {
            if (!allowed(*s))
                continue;
            evaluate_strat(*s);
            float &bound = class_bound(*s);
            bound = std::min(bound, strat_eval[*s].ratio);
        }

        if (!monoflg) {
            // So far these ratios cover the first channel alone and cannot be compared with mono
            // ones. They are wiped, and pair then restores only the best complete pair of each
            // class.
            for (const int *s = strat; *s >= 0; ++s)
                if (*s & STEREO)
                    strat_eval[*s].ratio = unusable;
            pair(f0b, f1b);
            if (!byteflg) {
                pair(f0s, f1s);
                pair(f0so, f1so);
            }
        }

        float best = 100.0f;
        int k = -1;
        for (const int *s = strat; *s >= 0; ++s) {
            if (strat_eval[*s].ratio < best) {
                best = strat_eval[*s].ratio;
                k = *s;
            }
        }
        // Strategy 0x00 is never excluded and can code a single byte, at 4 bytes for 1, so a
        // window with data yields a choice.
        if (!(best > 0.0f))
            wavpack_perr("pack: illegal obpib");
        if (k < 0)
            wavpack_perr("pack: no channel found");

        used[k]++;
        output_strat(k, out);
        const Eval &e = strat_eval[k];
        if (vflg > 2) {
            print_run(e, run, static_cast<int>(ibytes));
            if (k & STEREO)
                print_run(strat_eval[e.partner], run, static_cast<int>(ibytes));
        }
        // Checked before the move, because a negative difference converted to size_t would become
        // a huge length. For stereo, e.ib already covers both channels.
        if (ninput < e.ib)
            wavpack_perr("ninput<0");
        std::memmove(input, input + e.ib, static_cast<size_t>(ninput - e.ib));
        ninput -= e.ib;
        ibytes += e.ib;
        obytes += e.ob;

        if (ended && ninput == 0)
            break;
        run++;
    }
    // Each byte read must have been consumed by exactly one run.
    if (ibytes != inbytes)
        wavpack_perr("ibytes!=inbytes");

    if (vflg) {
        if (vflg > 1)
            std::fprintf(stderr, "ib=%d\tob=%d\trec=%d\t", static_cast<int>(ibytes),
                         static_cast<int>(obytes), run);
        // The total output includes the 11 magic bytes. 1000 bytes in and 600 out print 40.0%;
        // output larger than the input gives a negative figure, and empty input avoids the
        // division.
        const double saved = ibytes > 0 ? 100.0 - 100.0 * obytes / ibytes : 0.0;
        std::fprintf(stderr, "compression=%.1f%%\n", saved);
        if (vflg > 1) {
            for (int f = 0; f < 256; f++) {
                if (used[f]) {
                    printstrat(f);
                    std::fprintf(stderr, "\t%d\t", used[f]);
                }
            }
            std::fprintf(stderr, "\n");
        }
    }
}
