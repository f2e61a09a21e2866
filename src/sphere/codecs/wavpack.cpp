// wavpack settings, error exit and decoder.
#include "sphere/codecs/wavpack.h"
#include "sphere/codecs/wavpack_format.h"

#include <cstdio>
#include <cstring>

namespace sphere::wavpack {
// The settings are plain globals that no pack or unpack call resets. monoflg and byteflg narrow
// the encoder's choice of strategies; the decoder follows the flags stored in the stream.
int monoflg = 0;
int byteflg = 0;
// Above 0 the encoder prints its compression, above 1 the decoder traces each record and the
// encoder adds totals, and above 2 the encoder also prints each run.
int vflg = 0;
int oflg = 0;
char *oname = nullptr;
char *progname = nullptr;
int64_t max_output = -1;
} // namespace sphere::wavpack

using namespace sphere::wavpack;

namespace {

// Both names are null until set, and passing null to %s is undefined, so a visible text stands in.
const char *shown(const char *name) { return name ? name : "(null)"; }

// Copies first, so that a name may be replaced by itself.
int replace_copy(char **slot, const char *name)
{
    char *copy = mtrf_strdup(name);
    if (*slot)
        mtrf_free(*slot);
    *slot = copy;
    // When the copy is null the old name is already freed and the slot is null, so after -1 no
    // name is set.
    return copy ? 0 : -1;
}

} // namespace

void wavpack_set_monoflg(int flag) { monoflg = flag; }
void wavpack_set_byteflg(int flag) { byteflg = flag; }
void wavpack_set_vflg(int level) { vflg = level; }
void wavpack_set_oflg(int flag) { oflg = flag; }
int wavpack_get_monoflg() { return monoflg; }
int wavpack_get_byteflg() { return byteflg; }
int wavpack_set_progname(const char *name) { return replace_copy(&progname, name); }
int wavpack_set_oname(const char *name) { return replace_copy(&oname, name); }

int wavpack_free_progname()
{
    if (progname)
        mtrf_free(progname);
    // Clearing the pointer keeps a second call, or a later wavpack_set_progname, from freeing the
    // same memory again.
    progname = nullptr;
    return 0;
}

void wavpack_set_max_output(int64_t bytes) { max_output = bytes; }
int64_t wavpack_get_max_output() { return max_output; }

void wavpack_dump_interface(FILE *stream)
{
    std::fprintf(stream, "Wavpack: monoflg=%d\n", monoflg);
    std::fprintf(stream, "Wavpack: byteflg=%d\n", byteflg);
    std::fprintf(stream, "Wavpack: vflg=%d\n", vflg);
    std::fprintf(stream, "Wavpack: oflg=%d\n", oflg);
    std::fprintf(stream, "Wavpack: oname=%s\n", shown(oname));
    std::fprintf(stream, "Wavpack: progname=%s\n", shown(progname));
}

int wavpack_get_nstrat()
{
    int n = 0;
    while (strat[n] >= 0)
        n++;
    return n;
}

void wavpack_perr(const char *message)
{
    // With oflg set but no oname, the short circuit skips std::remove and still reports that
    // removal failed. The caller's message follows in either case.
    if (oflg && (!oname || std::remove(oname) != 0))
        std::fprintf(stderr, "%s err: unable to remove output file\n", shown(progname));
    std::fprintf(stderr, "%s err: %s\n", shown(progname), message);
    throw sphere::codec_exit(1);
}

void printstrat(int flags)
{
    // CHAN1 has no letter, so both records of a stereo run can print alike. For example, 0x2E and
    // 0x2F both give "S_OD2".
    char name[6] = {
        (flags & SHORT) ? 'S' : 'B',  (flags & REV) ? 'R' : '_',    (flags & ODD) ? 'O' : '_',
        (flags & DELTA) ? 'D' : '_', (flags & STEREO) ? '2' : '_', '\0'};
    std::fputs(name, stderr);
}

namespace {

constexpr int max_samples = runl * 2 + 1; // count 256, plus the first sample

// One record as read, expanded into its samples.
struct Record {
    int flags = 0;
    int oddbyte = 0;
    int nsamples = 0;
    // Only the first nsamples entries hold data; the rest are left unset.
    uint16_t samples[max_samples];
};

// Reads and expands one record; false at the end of the stream. The first
// record of a run must not take its odd byte from a record that has none.
bool read_record(FOB *in, Record &r, bool first_of_run)
{
    // Running out of data is a normal end only here, before the flag byte. Once a record has
    // begun, missing bytes end in wavpack_perr.
    int flags = fob_getc(in);
    if (flags < 0)
        return false;
    unsigned char head[2];
    if (fob_fread(head, 1, 2, in) != 2)
        wavpack_perr("incomplete header");
    // The count is stored less one, so a byte covers 1 to 256 values and an empty record cannot be
    // expressed.
    const int count = head[0] + 1;
    const int nbits = head[1];
    const bool is_short = flags & SHORT;
    const int w = is_short ? 2 : 1;
    // A width beyond the sample size would need more data than a run holds.
    if (!is_strategy(flags) || nbits > (is_short ? 16 : 8) ||
        (first_of_run && (flags & CHAN1) && (flags & ODD)))
        wavpack_perr("illegal header");

    // The optional fields follow in the order odd byte, first sample, base. The base is absent at
    // full width, where values are stored whole. Flags 0x2C with 5 bits have all three: 1 + 2 + 2
    // = 5 bytes, the size of fields.
    const bool has_odd = (flags & ODD) && !(flags & CHAN1);
    const bool has_first = flags & DELTA;
    const bool has_base = nbits < 8 || (is_short && nbits < 16);
    unsigned char fields[5];
    const int nfields = (has_odd ? 1 : 0) + (has_first ? w : 0) + (has_base ? w : 0);
    if (nfields > 0 && fob_fread(fields, 1, nfields, in) != nfields)
        wavpack_perr("incomplete header");
    const unsigned char *f = fields;
    // Two-byte fields are high byte first whatever REV says; REV affects only how put_sample
    // writes the decoded samples.
    auto take = [&]() -> uint16_t {
        uint16_t v = *f++;
        if (w == 2)
            v = static_cast<uint16_t>(v << 8 | *f++);
        return v;
    };
    r.flags = flags;
    r.oddbyte = has_odd ? *f++ : 0;
    const uint16_t first = has_first ? take() : 0;
    const uint16_t base = has_base ? take() : 0;

    uint16_t *v = r.samples;
    if (has_first)
        *v++ = first;
    // Width 0 means that all values equal the base, and no data bytes follow.
    if (nbits == 0) {
        for (int i = 0; i < count; i++)
            v[i] = base;
    } else {
        unsigned char data[runl * 2 * 16 / 8];
        // Rounds the bits up to whole bytes: 5 values of 3 bits are 15 bits, so 2 bytes.
        const int nbytes = (nbits * count + 7) / 8;
        if (fob_fread(data, 1, nbytes, in) != nbytes)
            wavpack_perr("incomplete data");
        const unsigned char *p = data;
        uint64_t acc = 0;
        int have = 0;
        const uint32_t mask = (1u << nbits) - 1;
        for (int i = 0; i < count; i++) {
            // Values are packed from the high bit down. With 3 bits and a first byte of 0xB4
            // (10110100), the first two values are 101 and 101; the remaining 00 waits for the
            // next byte. At most 23 unread bits are held, and used bits above them are masked off.
            while (have < nbits) {
                acc = acc << 8 | *p++;
                have += 8;
            }
            have -= nbits;
            v[i] = static_cast<uint16_t>(base + ((acc >> have) & mask));
        }
    }
    r.nsamples = count + (has_first ? 1 : 0);
    // Differences become samples by a running sum that wraps at 16 bits, so 65534 acts as -2:
    // first 100 with values 3 and 65534 gives 100, 103, 101. For byte samples the high byte is
    // meaningless and put_sample drops it.
    if (has_first) {
        uint16_t *s = r.samples;
        for (int i = 1; i < r.nsamples; i++)
            s[i] = static_cast<uint16_t>(s[i] + s[i - 1]);
    }
    return true;
}

inline unsigned char *put_sample(unsigned char *o, uint16_t s, int flags)
{
    if (!(flags & SHORT)) {
        *o++ = static_cast<unsigned char>(s);
    } else if (flags & REV) {
        *o++ = static_cast<unsigned char>(s);
        *o++ = static_cast<unsigned char>(s >> 8);
    } else {
        *o++ = static_cast<unsigned char>(s >> 8);
        *o++ = static_cast<unsigned char>(s);
    }
    return o;
}

// Writes one run of at most room bytes (negative: any); the bytes written.
int write_data(FOB *out, const Record &c0, const Record *c1, int64_t room)
{
    unsigned char buf[1 + 2 * 2 * max_samples];
    unsigned char *o = buf;
    if (c0.flags & ODD)
        *o++ = static_cast<unsigned char>(c0.oddbyte);
    if (c0.nsamples > max_samples)
        wavpack_perr("nsobuf>RUNL+1");
    // The channels are interleaved sample by sample, so their counts must match. Each is written
    // by its own flags, since the encoder may pair strategies that differ in REV or DELTA.
    if (c1) {
        if (c1->nsamples != c0.nsamples)
            wavpack_perr("nsobuf !=");
        for (int i = 0; i < c0.nsamples; i++) {
            o = put_sample(o, c0.samples[i], c0.flags);
            o = put_sample(o, c1->samples[i], c1->flags);
        }
    } else {
        for (int i = 0; i < c0.nsamples; i++)
            o = put_sample(o, c0.samples[i], c0.flags);
    }
    const int n = static_cast<int>(o - buf);
    // Tested before the write, so a run that would pass the limit adds nothing to the output. A
    // run that fits exactly is accepted.
    if (room >= 0 && n > room)
        wavpack_perr("output exceeds expected size");
    if (fob_fwrite(buf, 1, n, out) != n)
        wavpack_perr("fwrite err");
    return n;
}

void announce(int k, int flags)
{
    if (vflg > 1) {
        std::fprintf(stderr, "k=%d\t", k);
        printstrat(flags);
        std::fprintf(stderr, "\n");
    }
}

} // namespace

void wavpack_unpack(FOB *in, FOB *out)
{
    char head[magic_size];
    if (fob_fread(head, magic_size, 1, in) != 1)
        wavpack_perr("fread err");
    // The comparison includes the terminating NUL, so all 11 bytes must match.
    if (std::memcmp(head, magic, magic_size) != 0)
        wavpack_perr("not a wavpacked file");

    Record c0, c1;
    int64_t written = 0;
    for (int k = 0;; k++) {
        if (!read_record(in, c0, true))
            break;
        announce(k, c0.flags);
        const bool stereo = c0.flags & STEREO;
        if (stereo) {
            // The first record's STEREO flag promises a second one, so the stream may not end
            // between them.
            if (!read_record(in, c1, false))
                wavpack_perr("illegal chan 1");
            announce(k, c1.flags);
        }
        // Here -1 stands for no limit. With a limit of 100 and 60 bytes written, the next run may
        // add 40.
        const int64_t room = max_output < 0 ? -1 : max_output - written;
        written += write_data(out, c0, stereo ? &c1 : nullptr, room);
    }
    if (vflg > 1)
        std::fprintf(stderr, "\n");
}
