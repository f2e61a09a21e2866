// Feeds arbitrary bytes to read_header and reads the samples of an old
// sampled-data or FEA_SD header with every sample reader: the single-channel
// readers into floats, shorts and doubles, their overlapping-frame forms,
// and FEA_SD frame blocks, plain and overlapping, into each numeric type.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bridges/sphere_bridge.h"
#include "memfd_input.h"
#include "sphere_input.h"
#include "record_budget.h"
#include "zuna/feasd.h"
#include "zuna/genhd.h"
#include "zuna/handles.h"
#include "zuna/header_io.h"

namespace {

constexpr int32_t kFrames = 64;
constexpr int kCalls = 64;
constexpr int32_t kMaxChannels = 4096;

// What the sample readers take for granted of a header, as a careful caller
// checks it: a numeric sample type (CHAR has no conversion), an untagged
// FEA_SD file, and a channel count that a test-sized buffer holds.
int32_t channels(header *h)
{
    if (h->common.type == FT_SD)
        return h->hd.sd && is_type_numeric(get_sd_type(h)) ? 1 : 0;
    if (h->common.type != FT_FEA || !h->hd.fea || h->hd.fea->fea_type != FEA_SD || h->common.tag != 0)
        return 0;
    const int32_t nch = get_fea_siz("samples", h, nullptr, nullptr);
    if (nch <= 0 || nch > kMaxChannels)
        return 0;
    const bool coded = h->hd.fea->field_count == 1 && get_genhd_val("encoding", h, 0.0) != 0;
    return get_sphere_hdr(h) || coded || is_type_numeric(get_fea_type("samples", h)) ? nch : 0;
}

// At most the bytes one frame takes from the stream.
int64_t frame_bytes(header *h)
{
    if (h->common.type == FT_FEA)
        return fea_record_bytes(h);
    const bool wide = h->common.machine_code == 22 && h->common.obx == 0;
    switch (get_sd_type(h)) {
    case DOUBLE: return 8;
    case LONG: return wide ? 8 : 4;
    case FLOAT: return 4;
    case SHORT: return 2;
    default: return 1;
    }
}

struct Reader {
    header *h;
    FILE *fp;
    size_t size;
    long data_start;
    int64_t per_frame;

    bool rewind() const { return std::fseek(fp, data_start, SEEK_SET) == 0; }
    bool room(int32_t frames) const { return room_for(h, fp, size, per_frame * frames); }

    template <class T, class Get> void plain(Get get) const
    {
        if (!rewind())
            return;
        std::vector<T> buf(kFrames);
        for (int i = 0; i < kCalls && room(kFrames); ++i)
            if (get(buf.data(), kFrames, h, fp) < kFrames)
                break;
    }

    // Frames of 48 moving by 16, then by 64 (skipping), then a fresh one.
    template <class T, class Get> void overlapping(Get get) const
    {
        if (!rewind())
            return;
        std::vector<T> buf(kFrames);
        const int32_t len = 48;
        for (int i = 0; i < kCalls && room(2 * kFrames); ++i) {
            const int32_t move = i % 3 == 0 ? 16 : i % 3 == 1 ? 64 : len;
            if (get(buf.data(), len, move, i == 0 || i % 7 == 6, h, fp) < len)
                break;
        }
    }

    void blocks(int type) const
    {
        if (!rewind())
            return;
        if (!within_memory_budget(h, 2 * kFrames)) // any type: up to twice a stored value
            return;
        feasd *rec = allo_feasd_recs(h, type, kFrames, nullptr, 1);
        for (int i = 0; i < kCalls && room(kFrames); ++i) {
            const int32_t got = i % 2 == 0 ? get_feasd_recs(rec, 8, kFrames - 8, h, fp)
                                           : get_feasd_orecs(rec, 0, 40, i % 4 == 1 ? 10 : 56, h, fp);
            if (got <= 0)
                break;
        }
        std::free(rec->data);
        std::free(rec->ptrs);
        std::free(rec);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FILE *fp = input_as_file(data, size);
    if (!fp)
        return 0;
    header *h = read_header(fp);
    const int32_t nch = h ? channels(h) : 0;
    if (nch > 0) {
        const Reader r{h, fp, size, std::ftell(fp), frame_bytes(h)};
        if (nch == 1) {
            r.plain<float>(get_sd_recf);
            r.plain<int16_t>(get_sd_recs);
            r.plain<double>(get_sd_recd);
            r.overlapping<float>(get_sd_orecf);
            r.overlapping<int16_t>(get_sd_orecs);
            r.overlapping<double>(get_sd_orecd);
        }
        if (h->common.type == FT_FEA)
            for (int type : {SHORT, FLOAT, DOUBLE, LONG, BYTE, FLOAT_CPLX})
                r.blocks(type);
    }
    release_all(h, fp);
    return 0;
}
