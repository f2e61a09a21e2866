// Fixtures of the header reader and writer tests: a byte-image builder for
// hand-made headers, small FEA headers, memory streams and a header
// comparison.
#pragma once

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <initializer_list>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zuna/genhd.h"
#include "zuna/header.h"
#include "zuna/header_io.h"
#include "support/env_guard.h"

namespace hio {

using Bytes = std::vector<uint8_t>;

// Sets or clears an environment key for the life of the object.
using EnvVar = ::EnvGuard;

// The login name as the writer stamps it, or empty when there is none.
inline std::string expected_user()
{
    const char *name = getlogin();
    if (!name && getuid() != 0)
        if (const passwd *pw = getpwuid(getuid()))
            name = pw->pw_name;
    return name ? std::string(name).substr(0, 7) : std::string();
}

inline void set_text(char *field, size_t width, const char *text)
{
    std::memset(field, 0, width);
    std::memcpy(field, text, std::min(std::strlen(text), width - 1));
}

// A malloc'd copy of the values, for storage that a header adopts.
template <typename T>
T *heap(std::initializer_list<T> v)
{
    T *p = static_cast<T *>(std::calloc(v.size(), sizeof(T)));
    std::copy(v.begin(), v.end(), p);
    return p;
}

// Appends values in one byte order, with longs of 4 or 8 bytes (the 8-byte
// form keeps the value in the low half, as its machine writes it).
struct Image {
    bool big = true;
    int long_width = 4;
    Bytes b;

    void u(uint64_t v, int width)
    {
        for (int k = 0; k < width; ++k) {
            int shift = big ? 8 * (width - 1 - k) : 8 * k;
            b.push_back(static_cast<uint8_t>(v >> shift));
        }
    }
    Image &s(int v) { u(static_cast<uint16_t>(v), 2); return *this; }
    Image &i(int32_t v) { u(static_cast<uint32_t>(v), 4); return *this; }
    Image &l(int32_t v)
    {
        if (long_width == 8) {
            // Low half first: only little-endian machines write 8-byte longs.
            u(static_cast<uint32_t>(v), 4);
            u(v < 0 ? 0xffffffffu : 0, 4);
        } else {
            u(static_cast<uint32_t>(v), 4);
        }
        return *this;
    }
    Image &f(float v)
    {
        uint32_t w;
        std::memcpy(&w, &v, 4);
        u(w, 4);
        return *this;
    }
    Image &d(double v)
    {
        uint64_t w;
        std::memcpy(&w, &v, 8);
        u(w, 8);
        return *this;
    }
    // A text in a field of `width` bytes, NUL-filled.
    Image &text(const std::string &t, size_t width)
    {
        for (size_t k = 0; k < width; ++k)
            b.push_back(k < t.size() ? static_cast<uint8_t>(t[k]) : 0);
        return *this;
    }
    Image &chars(const std::string &t) { return text(t, t.size()); }
    Image &zeros(size_t n) { b.insert(b.end(), n, 0); return *this; }
    // A text parameter: code, size in words, text and NUL padding.
    Image &par(int code, const std::string &t)
    {
        size_t w = (t.size() + 4) / 4;
        s(code).s(static_cast<int>(w)).chars(t).zeros(4 * w - t.size());
        return *this;
    }
    Image &preamble(int mc, int32_t data_offset, int32_t record_size, int obx, int pad)
    {
        // The preamble always holds eight 4-byte longs.
        int w = long_width;
        long_width = 4;
        l(mc).l(3000).l(data_offset).l(record_size).l(27162).l(obx).l(pad).l(0);
        long_width = w;
        return *this;
    }
    void put_long_at(size_t at, int32_t v)
    {
        Image t;
        t.big = big;
        t.i(v);
        std::memcpy(&b[at], t.b.data(), 4);
    }
};

inline constexpr int32_t USE_NAME_LENGTH = -100000;

// What a small FEA header of one FLOAT field is made of, on disk and in memory.
struct FeaSpec {
    int16_t type = FT_FEA;
    int32_t check = 27162;
    std::string date = "Thu Jan  1 00:00:00 1970 ";
    std::string hdvers = "1.97";
    std::string user = "tester";
    int32_t ndrec = 0;
    int32_t nfloat = 2;        // fixed part's count
    int32_t fixpartsiz = 40;
    int32_t hsize = 89;
    uint16_t field_count = 1;
    int16_t field_order = 0;
    int16_t fea_type = 0;
    std::string name = "x";
    int32_t name_len = USE_NAME_LENGTH;
    int32_t size = 2;
    int32_t start = 0;
    int16_t rank = 1;
    int32_t dim = 2;
    int16_t ftype = FLOAT;
    int32_t group_nfloat = 2;  // FEA part's count
};

// Fixed part and FEA type part of FeaSpec (no preamble, no parameters).
inline void fea_body(Image &im, const FeaSpec &p)
{
    im.s(p.type).s(0).l(p.check);
    im.text(p.date, 26).text(p.hdvers, 8).text("", 16).text("", 8).text("", 26);
    im.l(p.ndrec).s(0).s(0);
    im.l(0).l(p.nfloat).l(0).l(0).l(0).l(p.fixpartsiz).l(p.hsize);
    im.text(p.user, 8).zeros(20);
    if (p.type != FT_FEA)
        return;
    im.s(p.fea_type).s(0).s(static_cast<int16_t>(p.field_count)).s(p.field_order);
    for (int k = 0; k < 9; ++k)
        im.l(0);
    im.zeros(32);
    for (int k = 0; k < p.field_count; ++k)
        im.l(p.size);
    for (int k = 0; k < p.field_count; ++k)
        im.l(p.start);
    for (int k = 0; k < p.field_count; ++k)
        im.s(p.rank);
    for (int k = 0; k < p.field_count; ++k)
        im.s(p.ftype);
    const double version = std::atof(p.hdvers.c_str());
    if (version > 1.70)
        for (int32_t v : {0, p.group_nfloat, 0, 0, 0, 0, 0, 0, 0, 0})
            im.l(v);
    if (version > 1.34)
        for (int k = 0; k < p.field_count; ++k)
            im.s(0);   // derived
    for (int k = 0; k < p.field_count; ++k) {
        im.s(p.name_len != USE_NAME_LENGTH ? p.name_len : static_cast<int>(p.name.size())).chars(p.name);
        if (p.rank > 0)
            im.l(p.dim);
        if (version > 1.34)
            im.s(0);   // source fields
    }
}

// The FEA header of FeaSpec in memory, as the field functions build it.
inline header *make_fea(const char *name = "x", int32_t size = 2)
{
    header *h = new_header(FT_FEA);
    fea_header *f = h->hd.fea;
    f->field_count = 1;
    f->names = static_cast<char **>(std::calloc(2, sizeof(char *)));
    f->names[0] = savestring(name);
    f->sizes = static_cast<int32_t *>(std::calloc(1, sizeof(int32_t)));
    f->sizes[0] = size;
    f->starts = static_cast<int32_t *>(std::calloc(1, sizeof(int32_t)));
    f->ranks = static_cast<int16_t *>(std::calloc(1, sizeof(int16_t)));
    f->ranks[0] = 1;
    f->types = static_cast<int16_t *>(std::calloc(1, sizeof(int16_t)));
    f->types[0] = FLOAT;
    f->derived = static_cast<int16_t *>(std::calloc(1, sizeof(int16_t)));
    f->dimens = static_cast<int32_t **>(std::calloc(1, sizeof(int32_t *)));
    f->dimens[0] = static_cast<int32_t *>(std::calloc(1, sizeof(int32_t)));
    f->dimens[0][0] = size;
    f->enums = static_cast<char ***>(std::calloc(1, sizeof(char **)));
    f->srcfields = static_cast<char ***>(std::calloc(1, sizeof(char **)));
    f->nfloat = size;
    h->common.nfloat = size;
    return h;
}

// A read-only stream over bytes (seekable, without a descriptor).
inline FILE *mem_stream(const Bytes &b)
{
    static const uint8_t empty = 0;
    return fmemopen(const_cast<uint8_t *>(b.empty() ? &empty : b.data()), b.size(), "rb");
}

inline Bytes file_bytes(const std::string &path)
{
    Bytes out;
    if (FILE *f = std::fopen(path.c_str(), "rb")) {
        int c;
        while ((c = std::fgetc(f)) != EOF)
            out.push_back(static_cast<uint8_t>(c));
        std::fclose(f);
    }
    return out;
}

inline void put_file(const std::string &path, const Bytes &b)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    if (!b.empty())
        std::fwrite(b.data(), 1, b.size(), f);
    std::fclose(f);
}

// Reads a header from bytes held in a file (so the record count can look
// at the file's size); the stream position after the header goes to *pos.
inline header *read_file_header(const std::string &path, long *pos = nullptr)
{
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f)
        return nullptr;
    header *h = read_header(f);
    if (pos)
        *pos = std::ftell(f);
    std::fclose(f);
    return h;
}

inline header *read_mem_header(const Bytes &b)
{
    FILE *f = mem_stream(b);
    header *h = read_header(f);
    std::fclose(f);
    return h;
}

// Writes hd to a file with the date kept, returns the bytes.
inline Bytes write_file_header(header *hd, const std::string &path)
{
    FILE *f = std::fopen(path.c_str(), "w+b");
    EXPECT_NE(f, nullptr);
    inhibit_hdr_date();
    write_header(hd, f);
    std::fclose(f);
    return file_bytes(path);
}

// The host and directory stamp that the writer puts in current_path.
inline std::string expected_path()
{
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    char dir[200];
    return std::string(host) + ":" + (getcwd(dir, sizeof dir) ? dir : "Couldn't get directory name");
}

} // namespace hio
