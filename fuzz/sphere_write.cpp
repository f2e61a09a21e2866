// Writes arbitrary samples as a SPHERE file in a coding, compression and
// channel count picked by the first byte, closes it and reads it back: the
// close must succeed and the samples must come back unchanged.
#include "sphere/sphere.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// The initializer makes a private temporary directory and sets this path, which each later run
// writes, reads back and removes. A run picks a coding from the table, sets the header fields,
// then the data mode, and only then writes samples. It closes the file before reopening it, so
// that reading back sees the finished file. Any refusal along the way aborts.
std::string path;

struct Coding {
    const char *name;
    int n_bytes;
    const char *sbf;
};

const Coding codings[] = {{"pcm", 2, "01"},  {"pcm", 2, "10"},  {"ulaw", 1, "1"},
                          {"pcm", 1, "1"},   {"alaw", 1, "1"},  {"pculaw", 1, "1"}};
const char *const compressions[] = {"", "SE-SHORTEN", "SE-WAVPACK"};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (FILE *null = std::fopen("/dev/null", "w"))
        stderr = null;
    char tmpl[] = "/tmp/fuzz_sphere_write_XXXXXX";
    if (!mkdtemp(tmpl))
        std::abort();
    path = std::string(tmpl) + "/f.sph";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2 || size > 1 << 16)
        return 0;
    // A first byte of 7 gives coding 1, pcm with format 10, and compression 1, SE-SHORTEN. The
    // mode string then becomes SE-SHORTEN:SBF-10.
    const Coding &c = codings[data[0] % 6];
    const char *compress = compressions[data[0] / 6 % 3];
    const int channels = 1 + (data[1] & 3);
    const int frame = channels * c.n_bytes;
    // Bytes after the last whole frame are dropped. With zero frames the write is skipped, but the
    // file is still closed and reopened.
    const int frames = static_cast<int>((size - 2) / static_cast<size_t>(frame));
    const uint8_t *samples = data + 2;

    SP_FILE *sp = sp_open(path.c_str(), "w");
    if (!sp)
        std::abort();
    int32_t n_bytes = c.n_bytes, count = channels, rate = 8000;
    // Only a status of 100 or more counts as a failure here; lower nonzero ones are let through.
    if (sp_h_set_field(sp, "sample_n_bytes", T_INTEGER, &n_bytes) >= 100 ||
        sp_h_set_field(sp, "channel_count", T_INTEGER, &count) >= 100 ||
        sp_h_set_field(sp, "sample_rate", T_INTEGER, &rate) >= 100 ||
        sp_h_set_field(sp, "sample_coding", T_STRING, c.name) >= 100 ||
        sp_h_set_field(sp, "sample_byte_format", T_STRING, c.sbf) >= 100)
        std::abort();
    std::string mode = compress;
    if (c.n_bytes == 2)
        mode += std::string(*compress ? ":" : "") + "SBF-" + c.sbf;
    if (sp_set_data_mode(sp, mode.c_str()) != 0)
        std::abort();
    std::vector<uint8_t> in(samples, samples + static_cast<size_t>(frames) * frame);
    if (frames > 0 && sp_mc_write_data(in.data(), frames, sp) != frames)
        std::abort();
    if (sp_close(sp) != 0)
        std::abort();

    // Read back in the file's own byte order.
    SP_FILE *back = sp_open(path.c_str(), "rv");
    if (!back)
        std::abort();
    if (c.n_bytes == 2 && sp_set_data_mode(back, (std::string("SBF-") + c.sbf).c_str()) != 0)
        std::abort();
    // There is room for one frame more than was written, and the read asks for it, so a file that
    // yields extra samples fails the count check below.
    std::vector<uint8_t> out(in.size() + static_cast<size_t>(frame));
    const int got = frames > 0 ? sp_mc_read_data(out.data(), frames + 1, back) : 0;
    if (got != frames || (frames > 0 && std::memcmp(out.data(), in.data(), in.size()) != 0))
        std::abort();
    if (sp_close(back) != 0)
        std::abort();
    std::remove(path.c_str());
    return 0;
}
