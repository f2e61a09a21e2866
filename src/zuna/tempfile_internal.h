// Internal to the temporary-file module and its tests.
#pragma once

// Creates path for reading and writing, mode 0600, only when nothing (not
// even a dangling symlink) exists under that name; the descriptor or -1.
int zq_create_exclusive(const char *path);
