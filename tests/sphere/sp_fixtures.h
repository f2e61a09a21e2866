// SP_FILEs built by hand for the tests of the file layer, and small helpers
// to look at their headers.
#pragma once

#include "sphere/sphere.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <iterator>
#include <fstream>
#include <string>
#include <vector>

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

// A NIST_1A header of size bytes (label included) holding lines, then end_head.
inline std::string header_image(const std::vector<std::string> &lines, int size = 1024,
                                const std::string &pad_before_end = "")
{
    std::string body;
    for (const auto &l : lines)
        body += l + "\n";
    body += pad_before_end + "end_head\n";
    char label[17];
    std::snprintf(label, sizeof label, "NIST_1A\n%7d\n", size);
    std::string h = std::string(label) + body;
    if (static_cast<int>(h.size()) < size)
        h += std::string(static_cast<size_t>(size) - h.size(), ' ');
    return h;
}

inline std::string le16(const std::vector<int> &values)
{
    std::string s;
    for (int v : values) {
        s += static_cast<char>(v & 0xFF);
        s += static_cast<char>((v >> 8) & 0xFF);
    }
    return s;
}

inline std::string be16(const std::vector<int> &values)
{
    std::string s;
    for (int v : values) {
        s += static_cast<char>((v >> 8) & 0xFF);
        s += static_cast<char>(v & 0xFF);
    }
    return s;
}

// The checksum a header carries: the 16-bit sum of the values.
inline int sum16(const std::vector<int> &values)
{
    unsigned s = 0;
    for (int v : values)
        s += static_cast<uint16_t>(v);
    return static_cast<int>(s & 0xFFFF);
}

inline void write_file(const std::string &path, const std::string &bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs body with the image arriving on standard input through a pipe.
template <typename F>
void with_stdin(const std::string &image, F body)
{
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    ASSERT_LT(image.size(), 60000u); // fits the pipe: no writer thread needed
    ASSERT_EQ(::write(p[1], image.data(), image.size()), static_cast<ssize_t>(image.size()));
    ::close(p[1]);
    int saved = ::dup(0);
    ::dup2(p[0], 0);
    ::close(p[0]);
    std::clearerr(stdin);
    body();
    // Whatever the stream buffered from this pipe must not reach the next user.
    while (std::fgetc(stdin) != EOF) {
    }
    ::dup2(saved, 0);
    ::close(saved);
    std::clearerr(stdin);
}

} // namespace spfix
