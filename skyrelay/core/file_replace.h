// Replacing a small file as a whole, so that a reader (or a power cut)
// sees either the old bytes or the new ones, never a mix.
#pragma once

#include <stddef.h>

// Writes `data` to a temporary file beside `host_path` with the mode of the
// file it replaces (0644 when there is none), flushes it to the medium,
// renames it over `host_path` and flushes the folder. `host_path` is a host
// path (already through sys_path). 0, or -1 with the old file untouched.
int file_replace(const char *host_path, const void *data, size_t length);
