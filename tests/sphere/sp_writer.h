// Helpers of the write and close tests: SPHERE files opened for writing
// with the standard fields set, and a look at what landed on disk.
#pragma once

#include "sp_fixtures.h"

#include <cstdlib>
#include <string>

namespace spfix {

struct WriteForm {
    const char *coding = "pcm";
    int n_bytes = 2;
    int channels = 1;
    const char *sbf = nullptr; // none: the header carries no byte format
    int rate = 16000;
};

// Opens path in mode with the fields of form set; null on failure.
inline SP_FILE *open_writer(const std::string &path, const WriteForm &form = {},
                            const char *mode = "w")
{
    SP_FILE *sp = sp_open(path.c_str(), mode);
    if (!sp)
        return nullptr;
    int32_t rate = form.rate, channels = form.channels, n_bytes = form.n_bytes;
    bool ok = sp_h_set_field(sp, "sample_n_bytes", T_INTEGER, &n_bytes) < 100 &&
              sp_h_set_field(sp, "channel_count", T_INTEGER, &channels) < 100 &&
              sp_h_set_field(sp, "sample_coding", T_STRING, form.coding) < 100 &&
              (form.rate <= 0 || sp_h_set_field(sp, "sample_rate", T_INTEGER, &rate) < 100) &&
              (!form.sbf || sp_h_set_field(sp, "sample_byte_format", T_STRING, form.sbf) < 100);
    if (!ok) {
        free_sphere_t(sp);
        return nullptr;
    }
    return sp;
}

// A file split into its parsed header and the bytes after it.
struct OnDisk {
    explicit OnDisk(const std::string &path)
    {
        bytes = read_file(path);
        FILE *fp = std::fopen(path.c_str(), "rb");
        const char *error = "";
        if (fp) {
            header = sp_open_header(fp, 1, &error);
            std::fclose(fp);
        }
        if (bytes.size() >= 16 && bytes.compare(0, 8, "NIST_1A\n") == 0)
            header_size = std::atoi(bytes.substr(8, 7).c_str());
        if (header_size > 0 && static_cast<size_t>(header_size) <= bytes.size())
            data = bytes.substr(static_cast<size_t>(header_size));
    }
    ~OnDisk()
    {
        if (header)
            sp_close_header(header);
    }
    OnDisk(const OnDisk &) = delete;
    OnDisk &operator=(const OnDisk &) = delete;

    int64_t field(const char *name) const { return int_field(header, name); }
    std::string text(const char *name) const { return str_field(header, name); }

    std::string bytes;
    SP_HEADER *header = nullptr;
    int header_size = -1;
    std::string data;
};

} // namespace spfix
