// Allocation and release of the SP_FILE records.
#include "sphere/sphere.h"

#include <cstdio>

namespace {

// Builds and tears down the two-sided file record, its channel tables and its work buffers. An
// SP_FILE owns a read and a write SPIFR, and each SPIFR owns its waveform, status, headers,
// streams and buffers. Records start zeroed, so the release code can tell from null pointers what
// was never filled in, and a half-built record can go through the same release path. On release,
// streams are closed before a temporary file is removed, and the records go last.
bool is_standard_stream(FILE *fp)
{
    return fp == stdin || fp == stdout || fp == stderr;
}

// Standard streams are flushed but left open, because the rest of the process may still use them.
void release_stream(FILE *fp)
{
    std::fflush(fp);
    if (!is_standard_stream(fp))
        std::fclose(fp);
}

template <typename T>
T *alloc_zeroed()
{
    T *p = static_cast<T *>(mtrf_malloc(sizeof(T)));
    if (p)
        *p = T{};
    return p;
}

} // namespace

SPIFR *alloc_SPIFR()
{
    SPIFR *spifr = alloc_zeroed<SPIFR>();
    SP_WAVE *wave = alloc_zeroed<SP_WAVE>();
    SP_STATUS *status = alloc_zeroed<SP_STATUS>();
    // The three blocks are checked together, so one failure releases whichever of the others
    // succeeded.
    if (!spifr || !wave || !status) {
        mtrf_free(spifr);
        mtrf_free(wave);
        mtrf_free(status);
        return nullptr;
    }
    wave->header_data_size = -1;
    status->file_checksum = 0xFFFF;
    status->user_encoding = SP_se_pcm2;
    status->file_encoding = SP_se_pcm2;
    status->user_compress = SP_wc_none;
    status->file_compress = SP_wc_none;
    status->user_sbf = SP_sbf_null;
    status->file_sbf = SP_sbf_null;
    status->natural_sbf = get_natural_sbf(2);
    status->user_data_fmt = SP_df_raw;
    spifr->waveform = wave;
    spifr->status = status;
    return spifr;
}

SP_FILE *sp_alloc_and_init_sphere_t()
{
    if (sp_verbose > 10)
        std::fprintf(stderr, "Proc sp_alloc_and_init_sphere_t:\n");
    SP_FILE *sp = alloc_zeroed<SP_FILE>();
    if (!sp)
        return nullptr;
    sp->open_mode = SP_mode_null;
    sp->read_spifr = alloc_SPIFR();
    sp->write_spifr = alloc_SPIFR();
    // free_sphere_t copes with a missing side because free_SPIFR returns at once on null.
    if (!sp->read_spifr || !sp->write_spifr) {
        free_sphere_t(sp);
        return nullptr;
    }
    return sp;
}

// Makes a table with room for n outputs of up to m sources each. It starts with no outputs in use;
// the limits are kept in max_outputs and max_sources.
CHANNELS *alloc_CHANNELS(int n, int m)
{
    if (n <= 0 || m <= 0)
        return nullptr;
    CHANNELS *c = alloc_zeroed<CHANNELS>();
    if (!c)
        return nullptr;
    c->outputs = static_cast<CHANNEL_SOURCES *>(
        mtrf_malloc(static_cast<int64_t>(n) * static_cast<int64_t>(sizeof(CHANNEL_SOURCES))));
    if (!c->outputs) {
        mtrf_free(c);
        return nullptr;
    }
    for (int i = 0; i < n; i++) {
        c->outputs[i].source_count = 0;
        c->outputs[i].sources =
            static_cast<int *>(mtrf_malloc(static_cast<int64_t>(m) * static_cast<int64_t>(sizeof(int))));
        if (!c->outputs[i].sources) {
            // Only entries before i hold a source array: a failure at i = 2 releases those of 0
            // and 1, then the table.
            for (int j = 0; j < i; j++)
                mtrf_free(c->outputs[j].sources);
            mtrf_free(c->outputs);
            mtrf_free(c);
            return nullptr;
        }
    }
    c->num_outputs = 0;
    c->max_outputs = n;
    c->max_sources = m;
    return c;
}

namespace sphere {
void release_channels(CHANNELS *c)
{
    if (!c)
        return;
    // Runs to max_outputs, not num_outputs, because every slot got a source array: a table made
    // for 4 outputs with 1 in use still has 4 to release.
    for (int i = 0; i < c->max_outputs; i++)
        mtrf_free(c->outputs[i].sources);
    mtrf_free(c->outputs);
    mtrf_free(c);
}
} // namespace sphere

int free_CHANNELS(SPIFR *spifr)
{
    if (!spifr || !spifr->status || !spifr->status->channels)
        return 0;
    sphere::release_channels(spifr->status->channels);
    // Clearing the pointer makes a second call do nothing.
    spifr->status->channels = nullptr;
    return 0;
}

// Leaves the side itself usable: the pointers and the length are reset, so buffers can be
// allocated anew or released again.
SPIFR *free_SPIFR_waveform_buffers(SPIFR *spifr)
{
    if (!spifr || !spifr->waveform)
        return spifr;
    SP_WAVE *w = spifr->waveform;
    mtrf_free(w->file_trans_buf);
    mtrf_free(w->code_trans_buf);
    mtrf_free(w->interleave_buf);
    mtrf_free(w->byteswap_buf);
    w->file_trans_buf = nullptr;
    w->code_trans_buf = nullptr;
    w->interleave_buf = nullptr;
    w->byteswap_buf = nullptr;
    w->file_trans_len = 0;
    return spifr;
}

int free_SPIFR(SPIFR *spifr)
{
    if (!spifr)
        return 0;
    SP_WAVE *w = spifr->waveform;
    SP_STATUS *s = spifr->status;
    if (w) {
        // The same stream may be held by the FOB, sp_fp and detached_fp. The comparisons below
        // close it once, since closing a stream twice is undefined.
        FILE *handled = nullptr;
        if (w->sp_fob) {
            if (w->sp_fob->fp) {
                handled = w->sp_fob->fp;
                // Must come before fob_destroy, which frees the FOB without closing its stream.
                release_stream(handled);
            }
            fob_destroy(w->sp_fob);
            w->sp_fob = nullptr;
        }
        if (w->sp_fp && w->sp_fp != handled)
            release_stream(w->sp_fp);
        if (w->detached_fp && w->detached_fp != handled && w->detached_fp != w->sp_fp)
            release_stream(w->detached_fp);
        // Cleared only now because the detached_fp test still compares against sp_fp.
        w->sp_fp = nullptr;
        w->detached_fp = nullptr;
    }
    // Needs temp_filename, so it runs before the strings are released, and after the streams on
    // the file are closed.
    if (s && s->is_temp_file && s->temp_filename && !s->temp_file_unlinked)
        std::remove(s->temp_filename);
    free_SPIFR_waveform_buffers(spifr);
    if (s) {
        mtrf_free(s->external_filename);
        if (s->file_header)
            sp_close_header(s->file_header);
        mtrf_free(s->temp_filename);
        // Reaches the table through spifr->status, so the status must still exist here.
        free_CHANNELS(spifr);
    }
    if (spifr->header)
        sp_close_header(spifr->header);
    mtrf_free(w);
    mtrf_free(s);
    mtrf_free(spifr);
    return 0;
}

int free_sphere_t(SP_FILE *sp)
{
    if (!sp)
        return 0;
    free_SPIFR(sp->read_spifr);
    free_SPIFR(sp->write_spifr);
    mtrf_free(sp);
    return 0;
}
