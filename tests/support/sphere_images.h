// Byte images of SPHERE files for the bridge tests: a NIST_1A header of
// given lines, 16-bit samples in either byte order, and waveforms coded
// with the SPHERE library's own encoders.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "sphere/codecs/shorten.h"
#include "sphere/codecs/shortpack.h"
#include "sphere/codecs/wavpack.h"
#include "sphere/sphere.h"

namespace sphimg {

// "NIST_1A", the header size, the lines, "end_head", blanks up to size.
inline std::string header(const std::vector<std::string> &lines, int size = 1024)
{
    char label[17];
    std::snprintf(label, sizeof label, "NIST_1A\n%7d\n", size);
    std::string h = label;
    for (const auto &l : lines)
        h += l + "\n";
    h += "end_head\n";
    if (h.size() < static_cast<size_t>(size))
        h.resize(static_cast<size_t>(size), ' ');
    return h;
}

inline std::string pcm16(const std::vector<int> &values, bool big_endian)
{
    std::string s;
    for (int v : values) {
        const char lo = static_cast<char>(v & 0xFF), hi = static_cast<char>((v >> 8) & 0xFF);
        s += big_endian ? hi : lo;
        s += big_endian ? lo : hi;
    }
    return s;
}

// The header line of a string field.
inline std::string str_line(const std::string &name, const std::string &value)
{
    return name + " -s" + std::to_string(value.size()) + " " + value;
}

inline int sum16(const std::vector<int> &values)
{
    unsigned s = 0;
    for (int v : values)
        s += static_cast<unsigned>(v) & 0xFFFF;
    return static_cast<int>(s & 0xFFFF);
}

enum class Codec { shorten, wavpack, shortpack };

inline const char *coding_name(Codec c)
{
    switch (c) {
    case Codec::shorten: return "pcm,embedded-shorten-v2.00";
    case Codec::wavpack: return "pcm,embedded-wavpack1.0";
    default: return "pcm,embedded-shortpack-v0";
    }
}

// The coded stream of little-endian 16-bit samples, interleaved channels.
inline std::string coded(Codec c, const std::vector<int> &values, int channels)
{
    const std::string raw = pcm16(values, false);
    FOB *in = fob_create(nullptr);
    fob_fwrite(raw.data(), 1, static_cast<int>(raw.size()), in);
    fob_rewind(in);
    FOB *out = fob_create(nullptr);
    char msg[sphere::exit_message_capacity] = "";
    switch (c) {
    case Codec::shorten:
        shorten_init();
        shorten_set_ftype("s16lh");
        shorten_set_channel_count(channels);
        EXPECT_GE(shorten_compress(in, out, msg), 0) << msg;
        exitmessage = nullptr;
        break;
    case Codec::wavpack:
        wavpack_set_progname("wavpack");
        wavpack_set_monoflg(channels == 1);
        wavpack_set_byteflg(0);
        wavpack_pack(in, out);
        wavpack_free_progname();
        wavpack_set_monoflg(0);
        break;
    case Codec::shortpack: {
        std::vector<short> s(values.begin(), values.end());
        EXPECT_EQ(write_shortpacked_data(s.data(), static_cast<int>(s.size()), out),
                  static_cast<int>(s.size()));
        break;
    }
    }
    std::string bytes = out->buf ? std::string(out->buf, static_cast<size_t>(out->length)) : "";
    fob_destroy(in);
    fob_destroy(out);
    return bytes;
}

// A waveform of n values that every predictor has work with.
inline std::vector<int> wave(int n)
{
    std::vector<int> v(static_cast<size_t>(n));
    for (int i = 0; i < n; i++)
        v[i] = ((i * 37) % 2000 - 1000) * ((i % 7) + 1);
    return v;
}

// A whole coded file: 16000 Hz, little-endian samples, checksum of values.
inline std::string coded_file(Codec c, const std::vector<int> &values, int channels,
                              const std::vector<std::string> &extra = {})
{
    std::vector<std::string> lines = {
        "sample_count -i " + std::to_string(values.size() / static_cast<size_t>(channels)),
        "channel_count -i " + std::to_string(channels), "sample_n_bytes -i 2",
        "sample_rate -i 16000", str_line("sample_byte_format", "01"),
        str_line("sample_coding", coding_name(c)),
        "sample_checksum -i " + std::to_string(sum16(values))};
    lines.insert(lines.end(), extra.begin(), extra.end());
    return header(lines) + coded(c, values, channels);
}

} // namespace sphimg
