// Support-file search along colon-separated paths with $VARIABLE expansion.
#include "zuna/files.h"

#include "base/qrv_assert.h"
#include "zuna/host.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Turns support-file names into paths that can be opened, expanding $NAME parts from the
// environment and trying the directories of a colon-separated path in order. The public functions
// that return a path build it as a std::string and pass it to deliver, which fills the caller's
// buffer or allocates one that the caller must free.
const char default_base[] = "/usr/zuna";

// An empty ZUNA_BASE counts as unset, so the result is never an empty string.
std::string zuna_base()
{
    const char *v = std::getenv("ZUNA_BASE");
    return (v && *v) ? v : default_base;
}

// Only ZUNA_BASE has a fallback; any other variable that is unset expands to nothing.
std::string expand_var(const std::string &var)
{
    if (var == "ZUNA_BASE")
        return zuna_base();
    const char *v = std::getenv(var.c_str());
    return v ? v : "";
}

// A variable name runs from '$' to the next '$', '/' or the end of the template. With ZUNA_BASE
// unset, "$ZUNA_BASE/lib" and the name "x" give "/usr/zuna/lib/x". An empty or null name adds no
// trailing slash.
std::string expand_template(const char *name, const char *dir_template)
{
    std::string out, var;
    bool in_var = false;
    for (const char *p = dir_template ? dir_template : ""; *p; ++p) {
        if (*p == '$') {
            if (in_var)
                out += expand_var(var);
            in_var = true;
            var.clear();
        } else if (*p == '/') {
            if (in_var)
                out += expand_var(var);
            in_var = false;
            var.clear();
            out += '/';
        } else if (in_var) {
            var += *p;
        } else {
            out += *p;
        }
    }
    // A variable at the very end has no delimiter after it, so it is expanded here.
    if (in_var)
        out += expand_var(var);
    if (name && *name) {
        out += '/';
        out += name;
    }
    return out;
}

// Copies s into out (capacity out_size), or into new storage of at least
// `min_alloc` zeroed bytes when out is null; null when it does not fit.
char *deliver(const std::string &s, char *out, size_t out_size, size_t min_alloc = 0)
{
    if (!out) {
        size_t n = s.size() + 1 > min_alloc ? s.size() + 1 : min_alloc;
        out = static_cast<char *>(std::calloc(n, 1));
        if (!out)
            return nullptr;
    } else if (s.size() + 1 > out_size) {
        return nullptr;
    }
    std::memcpy(out, s.c_str(), s.size() + 1);
    return out;
}

} // namespace

char *build_filename(char *out, size_t out_size, const char *name, const char *dir_template)
{
    return deliver(expand_template(name, dir_template), out, out_size);
}

char *expandEnvVar(char *out, size_t out_size, const char *var)
{
    return deliver(expand_var(var ? var : ""), out, out_size);
}

int fileReadable(const char *path)
{
    FILE *fp = path ? std::fopen(path, "r") : nullptr;
    if (!fp)
        return 0;
    std::fclose(fp);
    return 1;
}

char *get_zuna_base(char *out, size_t out_size)
{
    std::string base = zuna_base();
    char *r = deliver(base, out, out_size, 512);
    // Only a failed allocation is fatal. When the caller's buffer is too small, null is returned
    // instead.
    qrv_assert(r != nullptr || out != nullptr, "Could not allocate memory.");
    return r;
}

char *find_zuna_file(char *out, size_t out_size, const char *name,
                     const char *default_path, const char *env_key)
{
    // out may be name's own storage: keep the name for the report.
    const std::string asked = name ? name : "";
    std::string expanded = expand_template("", name);
    std::string found;
    bool ok = false;

    // Absolute names and names starting with "./" are tried as they are, without the search path.
    if (expanded.rfind("/", 0) == 0 || expanded.rfind("./", 0) == 0) {
        ok = fileReadable(expanded.c_str());
        if (ok)
            found = expanded;
    } else {
        // A variable that is set replaces the default path entirely, even when it is empty, in
        // which case no directory is tried.
        const char *env = env_key ? std::getenv(env_key) : nullptr;
        if (!env)
            qrv_assert(default_path != nullptr, "find_zuna_file: default path is NULL");
        std::string path = env ? env : default_path;
        size_t pos = 0;
        // The last piece moves pos past the end and stops the loop: for "a:b" the pieces start at
        // 0 and 2, then pos is 4 while the size is 3.
        while (!ok && pos <= path.size()) {
            size_t colon = path.find(':', pos);
            if (colon == std::string::npos)
                colon = path.size();
            std::string dir = path.substr(pos, colon - pos);
            pos = colon + 1;
            if (dir.empty())
                continue;
            std::string candidate = expand_template(expanded.c_str(), dir.c_str());
            if (fileReadable(candidate.c_str())) {
                found = candidate;
                ok = true;
            }
        }
    }

    // A file whose path does not fit the buffer also gives null, and the message below then
    // reports it as not found.
    char *result = ok ? deliver(found, out, out_size) : nullptr;
    if (debug_level > 1) {
        if (result)
            std::fprintf(stderr, "find_zuna_file: %s found as %s\n", asked.c_str(),
                         result);
        else
            std::fprintf(stderr, "find_zuna_file: %s not found\n", asked.c_str());
    }
    return result;
}
