// SP_FILEs built by hand for the tests of the file layer, and small helpers
// to look at their headers.
#pragma once

#include "sphere/sphere.h"

#include <cstdint>
#include <string>

namespace spfix {

struct Form {
    SP_sample_encoding encoding = SP_se_pcm2;
    SP_waveform_comp compress = SP_wc_none;
    SP_sample_byte_fmt sbf = SP_sbf_01;
    int channels = 1;
    int n_bytes = 2;
};

// A file in mode, its side's status holding form (file fields in read mode,
// user fields in write mode, both alike otherwise), with empty headers.
inline SP_FILE *hand_file(SP_file_open_mode mode, const Form &f)
{
    SP_FILE *sp = sp_alloc_and_init_sphere_t();
    sp->open_mode = mode;
    SPIFR *side = mode == SP_mode_read ? sp->read_spifr : sp->write_spifr;
    side->header = sp_create_header();
    side->status->file_header = sp_create_header();
    SP_STATUS *s = side->status;
    s->user_encoding = s->file_encoding = f.encoding;
    s->user_compress = s->file_compress = f.compress;
    s->user_sbf = s->file_sbf = f.sbf;
    s->user_channel_count = s->file_channel_count = f.channels;
    s->user_sample_n_bytes = s->file_sample_n_bytes = f.n_bytes;
    s->external_filename = mtrf_strdup("hand");
    return sp;
}

inline std::string str_field(SP_HEADER *h, const char *name)
{
    char *v = nullptr;
    if (h_get_field(h, name, T_STRING, &v) != 0)
        return "(absent)";
    std::string s = v;
    mtrf_free(v);
    return s;
}

inline int64_t int_field(SP_HEADER *h, const char *name)
{
    int32_t v;
    return h_get_field(h, name, T_INTEGER, &v) == 0 ? v : -999;
}

inline std::string status_message()
{
    return get_return_status_message();
}

} // namespace spfix
