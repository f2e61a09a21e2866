// Loading the files that EFILE and AFILE items name, on this host or, for a
// "host:/path" value, through a remote copy into a private temporary file.
#include "zuna/genhd.h"

#include "base/qrv_assert.h"
#include "bridges/sphere_bridge.h"
#include "zuna/header_io.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern char **environ;

namespace {

// Splits "host:/path" at the first colon; false for a value without one.
// A value such as "/a/b:/c" names the host "/a/b", which is then refused.
bool split_host(const std::string &value, std::string &host, std::string &path)
{
    size_t colon = value.find(':');
    if (colon == std::string::npos)
        return false;
    host = value.substr(0, colon);
    path = value.substr(colon + 1);
    return true;
}

// The value names a file on another host: it reaches the copy program as an
// argument, so only a plain host name and an absolute path are accepted.
bool safe_remote(const std::string &host, const std::string &path)
{
    if (host.empty() || host[0] == '-' || path.empty() || path[0] != '/')
        return false;
    for (unsigned char c : host)
        if (!std::isalnum(c) && c != '.' && c != '-' && c != '_')
            return false;
    return true;
}

// Copies value ("host:/path") into a new private temporary file; its name,
// or empty on failure (with the message, and nothing left behind).
std::string fetch_remote(const char *func, const std::string &value, const std::string &host,
                         const std::string &path)
{
    if (!safe_remote(host, path)) {
        std::fprintf(stderr, "%s: problem getting file %s from host %s.\n", func, value.c_str(),
                     host.c_str());
        return "";
    }
    char tmpl[] = "/tmp/genhdXXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) {
        std::fprintf(stderr, "%s: problem getting file %s from host %s.\n", func, value.c_str(),
                     host.c_str());
        return "";
    }
    close(fd);
    char *const argv[] = {const_cast<char *>("rcp"), const_cast<char *>("--"),
                          const_cast<char *>(value.c_str()), tmpl, nullptr};
    pid_t pid;
    int status = -1;
    if (posix_spawnp(&pid, "rcp", nullptr, nullptr, argv, environ) == 0) {
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
        std::fprintf(stderr, "%s: problem getting file %s from host %s.\n", func, value.c_str(),
                     host.c_str());
        unlink(tmpl);
        return "";
    }
    return tmpl;
}

// Opens the file an item names; temp receives the temporary copy's name.
FILE *open_named(const char *func, const char *value, std::string &temp)
{
    std::string host, path;
    temp.clear();
    if (!split_host(value, host, path))
        return std::fopen(value, "r");
    temp = fetch_remote(func, value, host, path);
    if (temp.empty())
        return nullptr;
    FILE *fp = std::fopen(temp.c_str(), "r");
    if (!fp) {
        unlink(temp.c_str());
        temp.clear();
    }
    return fp;
}

} // namespace

header *get_genhd_efile(const char *name, header *hd)
{
    qrv_assert(name != nullptr && hd != nullptr, "Bad args in get_genhd_efile");
    const char *value = get_genhd_efile_name(name, hd);
    if (!value)
        return nullptr;
    std::string temp;
    FILE *fp = open_named("get_genhd_efile", value, temp);
    if (!fp)
        return nullptr;
    header *result = read_header(fp);
    // A SPHERE file's handle keeps reading the stream: it is the handle's now.
    if (!get_sphere_hdr(result))
        std::fclose(fp);
    if (!temp.empty())
        unlink(temp.c_str());
    return result;
}

FILE *get_genhd_afile(const char *name, header *hd)
{
    qrv_assert(name != nullptr && hd != nullptr, "Bad args in get_genhd_afile");
    const char *value = get_genhd_afile_name(name, hd);
    if (!value)
        return nullptr;
    std::string temp;
    FILE *fp = open_named("get_genhd_afile", value, temp);
    if (fp && !temp.empty())
        unlink(temp.c_str());
    return fp;
}
