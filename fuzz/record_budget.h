// What the record readers consume from a stream, so that a harness reads
// only while it remains. A value that the data end inside ends the process
// by design in a byte-swapped file, and so does a complex pair cut short
// anywhere; other files are read to their end.
#pragma once

#include <cstdint>
#include <cstdio>

#include "zuna/fea.h"
#include "zuna/fea_internal.h"
#include "zuna/genhd.h"
#include "zuna/handles.h"
#include "zuna/header.h"
#include "zuna/miio.h"
#include "zuna/types.h"

#include "sphere_input.h"

inline bool exits_when_cut(header *h)
{
    return (h->common.type == FT_FEA && h->hd.fea && is_file_complex(h)) ||
           (h->common.obx == 0 && !obx_default(h->common.machine_code));
}

// Bytes of one stored value of a record group; longs may be 8 wide.
inline int64_t group_disk_bytes(int group, const fixpart &c)
{
    const int64_t wide = c.machine_code == 22 && c.obx == 0 ? 2 : 1;
    const int64_t b = static_cast<int64_t>(zuna::fea_groups[group].elem_size);
    return group == zuna::G_LONG || group == zuna::G_LCPLX ? b * wide : b;
}

// What one get_fea_rec reads from the stream: exactly that for a plain
// file, at least that for one with a SPHERE handle (whose samples come from
// the handle). The tag, then the groups (order 0, coded samples one byte
// each) or the fields (order 1).
inline int64_t fea_record_bytes(header *h)
{
    const fixpart &c = h->common;
    fea_header *f = h->hd.fea;
    const int64_t longs = c.machine_code == 22 && c.obx == 0 ? 8 : 4;
    int64_t n = c.tag ? longs : 0;
    if (f->field_order == 0) {
        const bool coded = get_genhd_val("encoding", h, 0.0) != 0;
        for (int g = 0; g < zuna::N_GROUPS; ++g) {
            const int32_t k = zuna::fea_group_count(f, g);
            if (k > 0)
                n += k * (g == zuna::G_SHORT && coded ? 1 : group_disk_bytes(g, c));
        }
    } else {
        for (int i = 0; i < f->field_count; ++i) {
            const int g = zuna::fea_group_of(f->types[i]);
            if (g >= 0 && f->sizes[i] > 0)
                n += f->sizes[i] * group_disk_bytes(g, c);
        }
    }
    return n;
}

// A header may declare records far larger than its input, and the record
// allocators take what it declares: the harnesses make records only within
// this budget, so that a big declaration is not taken for a fault.
constexpr int64_t kRecordMemoryBudget = int64_t{256} << 20;

inline bool within_memory_budget(header *h, int64_t records)
{
    return fea_record_bytes(h) <= kRecordMemoryBudget / (records > 0 ? records : 1);
}

// Releases a header read over fp, and fp (a SPHERE handle owns the stream
// it reads); a loaded foreign header lives for the process unless its
// handle is dropped too.
inline void release_all(header *h, FILE *fp)
{
    if (h)
        zuna::release_handle(get_genhd_val_l("foreign_hd_ptr", h, 0));
    release_input(h, fp);
}

// Whether `need` more bytes remain in the size-byte input behind fp, or
// reading cannot end the process anyway.
inline bool room_for(header *h, FILE *fp, size_t size, int64_t need)
{
    if (!exits_when_cut(h))
        return true;
    const long at = std::ftell(fp);
    return at >= 0 && static_cast<int64_t>(size) - at >= need;
}
