// Fixtures shared by the file-kind, ZUNA-header and reader tests: byte
// images, ZUNA headers built in memory and written to files, and Signals.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "signal/file_kind.h"
#include "signal/sig_header.h"
#include "signal/signal.h"
#include "zuna/fea.h"
#include "zuna/feasd.h"
#include "zuna/genhd.h"
#include "zuna/header.h"
#include "zuna/header_io.h"
#include "zuna/types.h"

using Bytes = std::vector<unsigned char>;

inline void put_be16(Bytes &b, size_t at, int v)
{
    b[at] = static_cast<unsigned char>(v >> 8);
    b[at + 1] = static_cast<unsigned char>(v);
}

inline void put_be32(Bytes &b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<unsigned char>(v >> (24 - 8 * i));
}

inline void append_be16(Bytes &b, int v)
{
    b.push_back(static_cast<unsigned char>(v >> 8));
    b.push_back(static_cast<unsigned char>(v));
}

inline void write_bytes(const std::string &path, const void *data, size_t n)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    if (n)
        std::fwrite(data, 1, n, f);
    std::fclose(f);
}

inline void write_bytes(const std::string &path, const Bytes &b) { write_bytes(path, b.data(), b.size()); }
inline void write_text(const std::string &path, const std::string &s) { write_bytes(path, s.data(), s.size()); }

inline std::string read_all(int fd)
{
    std::string out;
    char buf[4096];
    ssize_t r;
    while ((r = ::read(fd, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(r));
    return out;
}

inline std::string file_text(const std::string &path)
{
    int fd = ::open(path.c_str(), O_RDONLY);
    std::string s = read_all(fd);
    ::close(fd);
    return s;
}

// Items of one value, in heap storage as the headers take it.
inline void item_d(header *hd, const char *name, double v) { *add_genhd_d(name, nullptr, 1, hd) = v; }
inline void item_f(header *hd, const char *name, float v) { *add_genhd_f(name, nullptr, 1, hd) = v; }
inline void item_l(header *hd, const char *name, int32_t v) { *add_genhd_l(name, nullptr, 1, hd) = v; }
inline void item_s(header *hd, const char *name, int16_t v) { *add_genhd_s(name, nullptr, 1, hd) = v; }
inline void item_e(header *hd, const char *name, int16_t v, const char *const *codes)
{
    *add_genhd_e(name, nullptr, 1, codes, hd) = v;
}
inline void item_farray(header *hd, const char *name, std::initializer_list<float> v)
{
    float *p = add_genhd_f(name, nullptr, static_cast<int32_t>(v.size()), hd);
    size_t i = 0;
    for (float x : v)
        p[i++] = x;
}

// Code names for a CODED field, in heap storage as the header takes them.
inline char **owned_codes()
{
    auto **l = static_cast<char **>(std::calloc(3, sizeof(char *)));
    l[0] = savestring("NO");
    l[1] = savestring("YES");
    return l;
}

// An FEA_SD header with a "samples" field of the given type and channels
// and no generic items.
inline header *feasd_header(int type, int channels)
{
    header *hd = new_header(FT_FEA);
    add_fea_fld("samples", channels, 1, nullptr, static_cast<int16_t>(type), nullptr, hd);
    hd->hd.fea->fea_type = FEA_SD;
    return hd;
}

// An FT_SD header of SHORT samples at rate sf.
inline header *ft_sd_header(float sf)
{
    header *hd = new_header(FT_SD);
    hd->hd.sd->sf = sf;
    set_sd_type(hd, SHORT);
    return hd;
}

// An FEA_SPEC header with the items that read_zuna_hdr looks at.
inline header *spec_header(int freq_format, int num_freqs)
{
    header *hd = new_header(FT_FEA);
    hd->hd.fea->fea_type = FEA_SPEC;
    item_e(hd, "freq_format", static_cast<int16_t>(freq_format), spfmt_names);
    item_e(hd, "spec_type", 2, sptyp_names);
    item_l(hd, "num_freqs", num_freqs);
    if (num_freqs > 0 && num_freqs < 100000)
        add_fea_fld("re_spec_val", num_freqs, 1, nullptr, BYTE, nullptr, hd);
    return hd;
}

// Writes hd and then the record bytes; returns the header's size in bytes.
inline long write_zuna_file(const std::string &path, header *hd, const Bytes &records = {})
{
    FILE *f = std::fopen(path.c_str(), "wb");
    write_header(hd, f);
    long n = std::ftell(f);
    if (!records.empty())
        std::fwrite(records.data(), 1, records.size(), f);
    std::fclose(f);
    return n;
}

// The bytes of a ZUNA file made from hd and records, for pipes.
inline std::string zuna_image(header *hd, const Bytes &records, long *header_size)
{
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    write_header(hd, f);
    std::fflush(f);
    *header_size = static_cast<long>(len);
    if (!records.empty())
        std::fwrite(records.data(), 1, records.size(), f);
    std::fclose(f);
    std::string out(buf, len);
    std::free(buf);
    return out;
}

// A Signal whose header record names hd as its ZUNA header (owned when
// asked), for calling read_zuna_hdr and the readers directly.
struct ZunaSignal {
    Signal *s;
    explicit ZunaSignal(header *hd, int fd = -1, bool owns = false)
    {
        s = new_signal(nullptr, fd, nullptr, nullptr, 0, 0.0, 0);
        s->header = w_new_header(0);
        s->header->magic = ZUNA_MAGIC;
        s->header->zuna_hdr = hd;
        s->header->owns_zuna_hdr = owns;
    }
    ~ZunaSignal()
    {
        s->file = -1;
        free_signal(s);
    }
    ZunaSignal(const ZunaSignal &) = delete;
    ZunaSignal &operator=(const ZunaSignal &) = delete;
    Signal *operator->() const { return s; }
};

inline std::vector<std::string> names(const NameNode *n)
{
    std::vector<std::string> out;
    for (; n; n = n->next)
        out.emplace_back(n->text);
    return out;
}

// A Signal over the file at path, as the player builds it: get_header, then
// new_signal. Null when the file has no header known here.
inline Signal *open_signal(const std::string &path)
{
    int fd = ::open(path.c_str(), O_RDONLY);
    MirelHeader *h = get_header(fd);
    if (!h) {
        ::close(fd);
        return nullptr;
    }
    return new_signal(path.c_str(), fd, h, nullptr, 0, 0.0, 0);
}
