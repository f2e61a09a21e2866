// Temporary names, string comparison, enumeration names, host byte order
// and the verbosity level.
#include "sphere/sphere.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

int sp_verbose = 0;

namespace sphere {
// Number for the next temporary name. Every attempt in sptemp_dirfile uses one up, successful or
// not, and it stays within 0 to 9999.
int call = 0;
// Directory for temporary files, fixed by the first sptemp_dirfile call. While it is set, a later
// change of ZUNA_TEMP_PATH has no effect.
char *temp_path = nullptr;
} // namespace sphere

// Returns a newly allocated copy of path with a dash appended, or NULL for a NULL path or a failed
// allocation. The two extra bytes hold the dash and the terminator: "a.sph" needs 5 + 2 = 7 bytes
// for "a.sph-".
char *sptemp(const char *path)
{
    if (!path)
        return nullptr;
    size_t len = std::strlen(path);
    char *p = static_cast<char *>(mtrf_malloc(static_cast<int64_t>(len) + 2));
    if (!p)
        return nullptr;
    std::memcpy(p, path, len);
    p[len] = '-';
    p[len + 1] = '\0';
    return p;
}

// Returns the name of an empty file that already exists on disk, readable and writable by its
// owner only. The caller owns both the string and the file. NULL means a failed allocation, an
// open error or 999 taken names in a row.
char *sptemp_dirfile()
{
    using sphere::call;
    using sphere::temp_path;
    if (!temp_path) {
        const char *env = std::getenv("ZUNA_TEMP_PATH");
        temp_path = mtrf_strdup(env ? env : "/tmp");
        if (!temp_path)
            return nullptr;
    }
    for (int tries = 0; tries < 999; tries++) {
        std::string name = std::string(temp_path) + "/spt" + std::to_string(call) + ".sph";
        // The number advances before the open is tried, so a retry after a collision gets a
        // different name.
        if (++call > 9999)
            call = 0;
        // Created new and exclusive, so no other process can have planted
        // the name (or a link under it) first.
        int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd < 0) {
            // Only a taken name is worth another number; an error such as a missing directory
            // would come back for each one.
            if (errno == EEXIST)
                continue;
            return nullptr;
        }
        ::close(fd);
        char *result = mtrf_strdup(name.c_str());
        // With no name to return, the caller could never remove the file, so it goes now.
        if (!result)
            ::unlink(name.c_str());
        return result;
    }
    return nullptr;
}

int strsame(const char *a, const char *b)
{
    // Two null pointers count as equal, a null pointer and a string as different; strcmp must not
    // see either.
    if (!a || !b)
        return a == b ? 1 : 0;
    return std::strcmp(a, b) == 0 ? 1 : 0;
}

int strdiff(const char *a, const char *b) { return strsame(a, b) ? 0 : 1; }

const char *enum_str_SP_file_open_mode(int value)
{
    switch (value) {
    case SP_mode_null: return "SP_mode_null";
    case SP_mode_read: return "SP_mode_read";
    case SP_mode_write: return "SP_mode_write";
    case SP_mode_update: return "SP_mode_update";
    default: return "UNKNOWN";
    }
}

const char *enum_str_SP_sample_encoding(int value)
{
    switch (value) {
    case SP_se_null: return "SP_se_null";
    case SP_se_pcm2: return "SP_se_pcm2";
    case SP_se_pcm1: return "SP_se_pcm1";
    case SP_se_ulaw: return "SP_se_ulaw";
    case SP_se_alaw: return "SP_se_alaw";
    case SP_se_pculaw: return "SP_se_pculaw";
    case SP_se_raw: return "SP_se_raw";
    default: return "UNKNOWN";
    }
}

const char *enum_str_SP_waveform_comp(int value)
{
    switch (value) {
    case SP_wc_null: return "SP_wc_null";
    case SP_wc_shorten: return "SP_wc_shorten";
    case SP_wc_wavpack: return "SP_wc_wavpack";
    case SP_wc_shortpack: return "SP_wc_shortpack";
    case SP_wc_none: return "SP_wc_none";
    default: return "UNKNOWN";
    }
}

const char *enum_str_SP_sample_byte_fmt(int value)
{
    switch (value) {
    case SP_sbf_null: return "SP_sbf_null";
    case SP_sbf_01: return "SP_sbf_01";
    case SP_sbf_10: return "SP_sbf_10";
    case SP_sbf_1: return "SP_sbf_1";
    case SP_sbf_0123: return "SP_sbf_0123";
    case SP_sbf_1032: return "SP_sbf_1032";
    case SP_sbf_2301: return "SP_sbf_2301";
    case SP_sbf_3210: return "SP_sbf_3210";
    case SP_sbf_N: return "SP_sbf_N";
    case SP_sbf_orig: return "SP_sbf_orig";
    default: return "UNKNOWN";
    }
}

const char *enum_str_SP_data_format(int value)
{
    switch (value) {
    case SP_df_null: return "SP_df_null";
    case SP_df_raw: return "SP_df_raw";
    case SP_df_array: return "SP_df_array";
    default: return "UNKNOWN";
    }
}

// Gives the bare text without the enumerator's prefix. SP_sbf_null and SP_sbf_orig have no such
// text and yield "UNKNOWN".
const char *header_str_SP_sample_byte_fmt(int sbf)
{
    switch (sbf) {
    case SP_sbf_01: return "01";
    case SP_sbf_10: return "10";
    case SP_sbf_1: return "1";
    case SP_sbf_0123: return "0123";
    case SP_sbf_1032: return "1032";
    case SP_sbf_2301: return "2301";
    case SP_sbf_3210: return "3210";
    case SP_sbf_N: return "N";
    default: return "UNKNOWN";
    }
}

const char *get_natural_byte_order(int n) { return header_str_SP_sample_byte_fmt(get_natural_sbf(n)); }

// Finds the host's order for values of n bytes by looking at how a known number lies in memory.
// Sizes other than 1, 2 and 4 give SP_sbf_N.
SP_sample_byte_fmt get_natural_sbf(int n)
{
    switch (n) {
    case 1:
        return SP_sbf_1;
    case 2: {
        uint16_t one = 1;
        unsigned char first;
        std::memcpy(&first, &one, 1);
        // A first byte of 0 means the high byte of 0x0001 comes first, which is SP_sbf_10.
        return first == 0 ? SP_sbf_10 : SP_sbf_01;
    }
    case 4: {
        // Each byte's value is its own significance, so memory spells out the order: a
        // little-endian host stores 00 01 02 03 and yields "0123", a big-endian one "3210".
        uint32_t word = 0x03020100u;
        unsigned char bytes[4];
        std::memcpy(bytes, &word, 4);
        char text[5];
        for (int i = 0; i < 4; i++)
            text[i] = static_cast<char>('0' + bytes[i]);
        text[4] = '\0';
        if (std::strcmp(text, "3210") == 0) return SP_sbf_3210;
        if (std::strcmp(text, "2301") == 0) return SP_sbf_2301;
        if (std::strcmp(text, "1032") == 0) return SP_sbf_1032;
        if (std::strcmp(text, "0123") == 0) return SP_sbf_0123;
        return SP_sbf_N;
    }
    default:
        return SP_sbf_N;
    }
}

int32_t netswapl(int32_t value)
{
    // The word's bytes lie in memory in network order; assembling them most
    // significant first gives the host value on any host.
    unsigned char b[4];
    std::memcpy(b, &value, 4);
    // The bytes are widened to unsigned before shifting, since a byte of 128 or more shifted by 24
    // would not fit a signed int. Bytes 00 00 01 02 give 258.
    uint32_t host = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
    return static_cast<int32_t>(host);
}

int sp_htons(int value)
{
    // The host order cannot change while the program runs, so it is looked up once.
    static SP_sample_byte_fmt order = SP_sbf_null;
    if (order == SP_sbf_null)
        order = get_natural_sbf(2);
    uint16_t v = static_cast<uint16_t>(value);
    if (order != SP_sbf_10)
        v = static_cast<uint16_t>((v >> 8) | (v << 8));
    // The result is sign-extended: on a little-endian host 128 (0x0080) becomes 0x8000 and is
    // returned as -32768. Callers that want the bit pattern must keep the low 16 bits.
    return static_cast<int16_t>(v);
}

// Returns the new level, not the previous one.
int sp_set_verbose(int level) { return sp_verbose = level; }
