// Temporary files, support-file search along colon-separated paths, the
// installation base directory, and background shell commands.
#pragma once

#include <cstddef>
#include <cstdio>

// Capacity-taking forms: `out` holds `out_size` bytes. A result that would
// not fit is a failure (null), never a truncation or an overrun.

char *e_temp_name(const char *tmpl);
FILE *e_temp_file(const char *tmpl, char **name_out);

namespace zuna {
// A temporary file already unlinked from its directory; never null.
FILE *tmpfile();
} // namespace zuna

char *find_zuna_file(char *out, size_t out_size, const char *name,
                     const char *default_path, const char *env_key);
char *build_filename(char *out, size_t out_size, const char *name, const char *dir_template);
char *expandEnvVar(char *out, size_t out_size, const char *var);
int fileReadable(const char *path);
char *get_zuna_base(char *out, size_t out_size);

void exec_command(const char *command);
