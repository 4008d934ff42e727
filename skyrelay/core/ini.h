// The settings file "/netPrivate/config.ini": an INI text read on every
// query and updated in place (the edited file is written whole to a
// temporary file and renamed over the old one, so a reader or a power cut
// sees either the old or the new file).
#pragma once

#include <stddef.h>

#define INI_FILE "/netPrivate/config.ini"

enum {
    INI_VALUE_INT = 0,
    INI_VALUE_TEXT = 1,
    INI_VALUE_EMPTY = 2,
};

enum { INI_TEXT_MAX = 1024 };

struct ini_value_t {
    int type;                     // INI_VALUE_*
    int number;                   // INI_VALUE_INT
    char text[INI_TEXT_MAX + 1];  // INI_VALUE_TEXT
};

// The raw value text of the first key beginning with `key` once a section
// beginning with `section` has been seen. 0, or -1 (missing file or key,
// syntax error). `out` receives at most out_size - 1 characters.
int ini_get_string(const char *section, const char *key, char *out, size_t out_size);
// The value with its kind (an integer when the whole text is a decimal
// number, empty as INI_VALUE_EMPTY).
int ini_get(const char *section, const char *key, ini_value_t *value);
// Rewrites an existing key's value; never adds a section or a key.
int ini_set(const char *section, const char *key, const ini_value_t *value);
// Rewrites several keys of one section at once: the file is replaced once
// with every value changed, or left as it was when any key cannot be
// rewritten (-1).
int ini_set_keys(const char *section, const char *const *keys, const ini_value_t *values,
                 int count);

ini_value_t ini_int(int number);
ini_value_t ini_text(const char *text);

// The live image size ("image_trans" "width" and "height"); when either
// cannot be read as a number, 1280 x 720, written back to the file.
void ini_image_trans_size_get(int *width, int *height);
