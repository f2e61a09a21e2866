// Temporary files under ZUNA_TEMP_PATH. Files are always created exclusively
// with mode 0600, so a name planted by someone else is never opened.
#include "zuna/files.h"

#include "base/qrv_assert.h"
#include "zuna/host.h"
#include "zuna/tempfile_internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

namespace {

const char default_template[] = "zunaXXXXXX";
const char default_temp_dir[] = "/usr/tmp";

std::string temp_directory()
{
    if (const char *dir = std::getenv("ZUNA_TEMP_PATH"))
        return dir;
    // The traditional default is missing on many systems.
    struct stat st;
    if (stat(default_temp_dir, &st) == 0 && S_ISDIR(st.st_mode))
        return default_temp_dir;
    return "/tmp";
}

// Replaces the trailing "XXXXXX" with a fresh suffix; false without one.
bool fill_template(std::string &path)
{
    static const char alphabet[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    static std::mt19937_64 rng{std::random_device{}() ^ static_cast<uint64_t>(getpid())};
    if (path.size() < 6 || path.compare(path.size() - 6, 6, "XXXXXX") != 0)
        return false;
    for (size_t i = path.size() - 6; i < path.size(); ++i)
        path[i] = alphabet[rng() % (sizeof alphabet - 1)];
    return true;
}

// Creates a file under a fresh name from `tmpl_path`, exclusively; the
// descriptor, or -1 with the last tried name left in path.
int create_unique(const std::string &tmpl_path, std::string &path)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        path = tmpl_path;
        if (!fill_template(path))
            return -1;
        int fd = zq_create_exclusive(path.c_str());
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

char *copy_out(const std::string &s)
{
    char *p = static_cast<char *>(std::malloc(s.size() + 1));
    if (p)
        std::memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

std::string template_path(const char *tmpl)
{
    if (tmpl && std::strchr(tmpl, '/'))
        return tmpl;
    return temp_directory() + "/" + (tmpl ? tmpl : default_template);
}

} // namespace

int zq_create_exclusive(const char *path)
{
    return open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

char *e_temp_name(const char *tmpl)
{
    std::string path;
    int fd = create_unique(template_path(tmpl), path);
    if (fd < 0) {
        if (debug_level)
            std::fprintf(stderr, "e_temp_name: file %s not writable\n", path.c_str());
        return nullptr;
    }
    close(fd);
    unlink(path.c_str());
    char *result = copy_out(path);
    if (!result && debug_level)
        std::fprintf(stderr, "etempname: malloc failed for new name\n");
    return result;
}

FILE *e_temp_file(const char *tmpl, char **name_out)
{
    std::string path;
    FILE *fp = nullptr;
    char *name = nullptr;
    int fd = create_unique(template_path(tmpl), path);
    if (fd >= 0) {
        name = copy_out(path);
        fp = fdopen(fd, "w+");
        if (!fp) {
            close(fd);
            unlink(path.c_str());
        }
    }
    if (name_out)
        *name_out = name;
    else
        std::free(name);
    if (!fp && debug_level) {
        if (fd >= 0) {
            std::fprintf(stderr, "e_temp_file: couldn't open file %s\n", path.c_str());
        } else {
            // No name could be made: e_temp_name's report, then ours.
            std::fprintf(stderr, "e_temp_name: file %s not writable\n", path.c_str());
            std::fprintf(stderr, "e_temp_file: couldn't open file\n");
        }
    }
    return fp;
}

FILE *zuna::tmpfile()
{
    char *name = nullptr;
    FILE *fp = e_temp_file(nullptr, &name);
    if (!fp)
        qrv_assert_fail("Cannot create temporary file!\n");
    unlink(name);
    std::free(name);
    return fp;
}
