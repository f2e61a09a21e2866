// Stand-ins for the record-size, sample-type, bridge and registry functions
// that the header reader and writer call, until their modules exist.
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "zuna/genhd.h"
#include "zuna/header_io_priv.h"

int size_rec2(header *hd)
{
    const fixpart &c = hd->common;
    int tag = c.tag == 1 || c.tag == 89 || c.tag == 121;
    int64_t l = c.machine_code == 22 && c.obx == 0 ? 8 : 4;
    int64_t n = 8LL * c.ndouble + 4LL * c.nfloat + l * c.nlong + 2LL * c.nshort + c.nchar + l * tag;
    return static_cast<int>(n);
}

int get_sd_type(header *hd)
{
    const fixpart &c = hd->common;
    if (hd->common.type != FT_SD)
        return UNDEF;
    return c.ndouble ? DOUBLE : c.nfloat ? FLOAT : c.nlong ? LONG : c.nshort ? SHORT : c.nchar ? CHAR : 0;
}

int KaverilPrefixSize = 8;

int kaveril_check_prefix(const char *bytes)
{
    return bytes && std::memcmp(bytes, "Kaveril", 7) == 0 && bytes[7] == '\n';
}

header *kaveril_to_fea(const char *, int, FILE *) { return nullptr; }

header *sphere_to_feasd(FILE *fp)
{
    if (!fp) {
        std::fputs("sphere_to_fea: fp is NULL", stderr);
        std::exit(1);
    }
    return nullptr;
}

SP_FILE *get_sphere_hdr(header *) { return nullptr; }

namespace {
std::map<int32_t, std::vector<unsigned char>> &foreign_table()
{
    static std::map<int32_t, std::vector<unsigned char>> t;
    return t;
}
} // namespace

int32_t foreign_register(unsigned char *bytes, size_t n)
{
    static int32_t next = 1;
    foreign_table()[next].assign(bytes, bytes + n);
    std::free(bytes);
    return next++;
}

const unsigned char *foreign_bytes(int32_t id, size_t *n)
{
    auto it = foreign_table().find(id);
    if (it == foreign_table().end())
        return nullptr;
    *n = it->second.size();
    return it->second.data();
}
