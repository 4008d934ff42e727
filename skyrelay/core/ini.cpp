/*
 * Reads and rewrites an INI file with one line classifier shared by both directions. A lookup
 * opens the file, joins continued lines, parses them one by one and stops at the first match or
 * syntax error; ini_get then sorts the text into integer, text or empty. A change loads the whole
 * file, replaces single lines in memory and swaps the result in through a temporary file. Writers
 * hold one mutex from the read to the rename, while readers take no lock and rely on the rename.
 */
#include "core/ini.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/sys_path.h"

// LINE_READ is the size given to fgets, so one read brings at most 1023 characters; the extra byte
// of LINE_SIZE leaves room for a terminator after 1024 characters of text.
enum { LINE_SIZE = 1025, LINE_READ = 1024 };

enum line_kind { LINE_EMPTY, LINE_COMMENT, LINE_SECTION, LINE_VALUE, LINE_ERROR };

// Writers of the file are serialised (start-up and the command server may
// both write).
static pthread_mutex_t g_write_lock = PTHREAD_MUTEX_INITIALIZER;

// The range 9 to 13 takes in tab, newline and carriage return, so files with CR LF line ends parse
// like the others. The locale plays no part.
static bool is_space(char c) {
    return c == ' ' || (c >= 9 && c <= 13);
}

// Bounded copy of [s, s + n) into out.
static void copy_n(char *out, size_t out_size, const char *s, size_t n) {
    if (out_size == 0) return;
    if (n >= out_size) n = out_size - 1;
    memcpy(out, s, n);
    out[n] = '\0';
}

// Trims [*s, *s + *n) in place (pointer and length).
static void trim(const char **s, size_t *n) {
    while (*n > 0 && is_space(**s)) {
        (*s)++;
        (*n)--;
    }
    while (*n > 0 && is_space((*s)[*n - 1])) (*n)--;
}

// Over 2 KB in size, which is why the functions that need one take it from the heap instead of the
// stack.
struct ini_line_t {
    line_kind kind;
    char name[LINE_SIZE];   // section name or key
    char value[LINE_SIZE];  // value text
};

// Classifies one line of text (without its newline).
static void ini_parse_line(const char *text, size_t len, ini_line_t *out) {
    // Both texts are emptied first, because several returns below set only the kind: "key=" comes
    // back as LINE_VALUE with an empty value.
    out->name[0] = '\0';
    out->value[0] = '\0';
    const char *s = text;
    size_t n = len;
    trim(&s, &n);
    if (n == 0) {
        out->kind = LINE_EMPTY;
        return;
    }
    if (s[0] == '#' || s[0] == ';') {
        out->kind = LINE_COMMENT;
        return;
    }
    // A section line must end with its bracket; with text behind it, it is judged as a key line
    // instead. "[ wifi ]" has n = 8, and the 6 characters inside trim to "wifi".
    if (s[0] == '[' && s[n - 1] == ']' && n >= 2) {
        const char *name = s + 1;
        size_t nn = n - 2;
        trim(&name, &nn);
        copy_n(out->name, sizeof out->name, name, nn);
        out->kind = LINE_SECTION;
        return;
    }
    const char *eq = static_cast<const char *>(memchr(s, '=', n));
    // There must be an equals sign with something before it. As the line is already trimmed, that
    // something is never just blanks, so a LINE_VALUE always has a key.
    if (eq == nullptr || eq == s) {
        out->kind = LINE_ERROR;
        return;
    }
    const char *key = s;
    size_t kn = (size_t)(eq - s);
    trim(&key, &kn);
    copy_n(out->name, sizeof out->name, key, kn);
    const char *v = eq + 1;
    size_t vn = (size_t)(s + n - v);
    trim(&v, &vn);
    out->kind = LINE_VALUE;
    if (vn == 0 || v[0] == ';' || v[0] == '#') return;
    // Inside quotes the comment characters are ordinary text: "a;b" in quotes gives a;b. Only the
    // same kind of quote closes the value, what follows it is dropped, and without a closing quote
    // the rest of the line is taken.
    if (v[0] == '"' || v[0] == '\'') {
        const char *close = static_cast<const char *>(memchr(v + 1, v[0], vn - 1));
        size_t cn = close != nullptr ? (size_t)(close - v - 1) : vn - 1;
        copy_n(out->value, sizeof out->value, v + 1, cn);
        return;
    }
    // An unquoted value ends at the first comment character. For "1280 ; px" cut stops at 5, and
    // the second trim removes the blank before it, leaving "1280".
    size_t cut = 0;
    while (cut < vn && v[cut] != ';' && v[cut] != '#') cut++;
    const char *val = v;
    trim(&val, &cut);
    copy_n(out->value, sizeof out->value, val, cut);
}

// The order of the arguments matters: "width2" starts with "width", but not the other way round.
// An empty prefix matches any text.
static bool starts_with(const char *text, const char *prefix) {
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

int ini_get_string(const char *section, const char *key, char *out, size_t out_size) {
    if (section == nullptr || key == nullptr || out == nullptr || out_size == 0) {
        printf("iniparser: invalid param");
        fflush(stdout);
        return -1;
    }
    // The "e" opens the stream close-on-exec, so programs the service spawns meanwhile do not
    // inherit it.
    FILE *f = fopen(sys_path(INI_FILE).s, "re");
    if (f == nullptr) {
        printf("iniparser: cannot open %s\n", INI_FILE);
        return -1;
    }
    char *line = static_cast<char *>(malloc(LINE_SIZE));
    ini_line_t *parsed = static_cast<ini_line_t *>(malloc(sizeof(ini_line_t)));
    if (line == nullptr || parsed == nullptr) {
        free(line);
        free(parsed);
        fclose(f);
        printf("iniparser: cannot allocate memory\n");
        return -1;
    }
    // Stays -1 until a key matches, so the end of the file and a syntax error leave the loop with
    // the failure result and share the clean-up below.
    int rc = -1;
    bool section_seen = false;
    size_t last = 0;  // length of the text a continuation line joins
    int lineno = 0;
    for (;;) {
        // The space behind the carried-over text bounds the read: with 100 characters kept, room
        // is 925 and fgets, terminator included, ends at the buffer's last byte.
        size_t room = LINE_SIZE - last;
        if (room > LINE_READ) room = LINE_READ;
        // Given a size of 1, fgets stores no character, so the loop would never get past this
        // point of the file.
        if (room < 2) {
            // A continued line filled the buffer: take what follows as a
            // line of its own.
            last = 0;
            room = LINE_READ;
        }
        if (fgets(line + last, (int)room, f) == nullptr) break;
        lineno++;
        size_t len = strlen(line);
        if (len <= 1) {
            last = 0;
            continue;
        }
        while (len > 0 && is_space(line[len - 1])) line[--len] = '\0';
        // Trailing blanks are already gone, so a backslash followed by spaces still continues the
        // line. "key=12\" sets last to 6, and a next line "80" makes it "key=1280".
        if (len > 0 && line[len - 1] == '\\') {
            last = len - 1;  // the next line's text replaces the backslash
            continue;
        }
        last = 0;
        ini_parse_line(line, len, parsed);
        // A bad line ends the lookup even if the key stands further down; a key above it is still
        // found, because the loop stops at its match.
        if (parsed->kind == LINE_ERROR) {
            printf("iniparser: syntax error in the ini file (%d):\n", lineno);
            printf("-> %s\n", line);
            printf("iniparser: error occur\n");
            break;
        }
        if (parsed->kind == LINE_SECTION && starts_with(parsed->name, section)) section_seen = true;
        if (parsed->kind == LINE_VALUE && section_seen && starts_with(parsed->name, key)) {
            copy_n(out, out_size, parsed->value, strlen(parsed->value));
            rc = 0;
            break;
        }
    }
    free(parsed);
    free(line);
    fclose(f);
    return rc;
}

// Checks the whole text itself because strtol alone would skip leading blanks and accept "12px" as
// 12. A sign needs a digit after it.
static bool parse_int(const char *text, int *number) {
    const char *p = text;
    if (*p == '+' || *p == '-') p++;
    if (*p < '0' || *p > '9') return false;
    for (const char *q = p; *q != '\0'; q++) {
        if (*q < '0' || *q > '9') return false;
    }
    errno = 0;
    long v = strtol(text, nullptr, 10);
    // Where long has 64 bits, 3000000000 converts without an error and is refused only by the
    // INT_MAX comparison; where it has 32, errno reports it. Such a number is then kept as text.
    if (errno != 0 || v < INT_MIN || v > INT_MAX) return false;
    *number = (int)v;
    return true;
}

// An empty value still returns 0, so callers have to look at the type before using number or text.
int ini_get(const char *section, const char *key, ini_value_t *value) {
    if (value == nullptr) {
        printf("iniparser: invalid param\n");
        return -1;
    }
    char text[LINE_SIZE];
    if (ini_get_string(section, key, text, sizeof text) != 0) return -1;
    value->number = 0;
    value->text[0] = '\0';
    if (text[0] == '\0') {
        value->type = INI_VALUE_EMPTY;
        printf("iniparser: find a unknown type\n");
    } else if (parse_int(text, &value->number)) {
        value->type = INI_VALUE_INT;
    } else {
        value->type = INI_VALUE_TEXT;
        copy_n(value->text, sizeof value->text, text, strlen(text));
    }
    return 0;
}

ini_value_t ini_int(int number) {
    ini_value_t v;
    v.type = INI_VALUE_INT;
    v.number = number;
    v.text[0] = '\0';
    return v;
}

// Null becomes an empty text, and a text longer than INI_TEXT_MAX is cut to that length.
ini_value_t ini_text(const char *text) {
    ini_value_t v;
    v.type = INI_VALUE_TEXT;
    v.number = 0;
    copy_n(v.text, sizeof v.text, text != nullptr ? text : "", text != nullptr ? strlen(text) : 0);
    return v;
}

// Succeeds only with exactly size bytes: short reads are continued, interrupted ones repeated, and
// an early end of file, as when the file shrank after its size was taken, is a failure.
static bool read_all(int fd, char *buf, size_t size) {
    size_t got = 0;
    while (got < size) {
        ssize_t n = read(fd, buf + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += (size_t)n;
    }
    return true;
}

// One write may take only part of the data, so the rest is offered again until everything is
// written or an error comes.
static bool write_all(int fd, const char *buf, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, buf + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += (size_t)n;
    }
    return true;
}

// Finds the line to rewrite: the first value line whose last seen section
// name is a prefix of `section` and whose key is a prefix of `key`. Sets the
// offsets of its start and of its newline.
static int ini_locate(const char *data, size_t size, const char *section, const char *key,
                      size_t *start, size_t *end) {
    ini_line_t *parsed = static_cast<ini_line_t *>(malloc(sizeof(ini_line_t)));
    char *last_section = static_cast<char *>(malloc(LINE_SIZE));
    if (parsed == nullptr || last_section == nullptr) {
        free(parsed);
        free(last_section);
        printf("iniparser: allocate memory error!\n");
        return -1;
    }
    last_section[0] = '\0';
    int rc = -1;
    size_t pos = 0;
    int lineno = 0;
    // Keeps the closing message for a search that saw the whole text; one cut short has already
    // printed its own.
    bool reached_end = true;
    while (pos < size) {
        lineno++;
        const char *nl = static_cast<const char *>(memchr(data + pos, '\n', size - pos));
        // A line of 1023 characters or more ends the search, and so does a last line without its
        // newline. A match further up has returned before this can happen.
        if (nl == nullptr || (size_t)(nl - (data + pos)) >= LINE_READ - 1) {
            printf("iniparser: input line too long(%d)\n", lineno);
            reached_end = false;
            break;
        }
        size_t len = (size_t)(nl - (data + pos));
        ini_parse_line(data + pos, len, parsed);
        if (parsed->kind == LINE_SECTION) {
            copy_n(last_section, LINE_SIZE, parsed->name, strlen(parsed->name));
        } else if (parsed->kind == LINE_VALUE && starts_with(section, last_section) &&
                   starts_with(key, parsed->name)) {
            *start = pos;
            *end = pos + len;
            rc = 0;
            break;
        }
        pos += len + 1;
    }
    if (rc != 0 && reached_end)
        printf("iniparser:confirm_location_of_key: can not confirm the location\n");
    free(last_section);
    free(parsed);
    return rc;
}

static int ini_write_file(const char *data, size_t size, mode_t mode) {
    sys_path_t path = sys_path(INI_FILE);
    sys_path_t tmp = sys_path(INI_FILE ".tmp");
    // The temporary file becomes the settings file by the rename, so it is created with the old
    // one's permission bits, less the umask.
    int fd = open(tmp.s, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode & 07777);
    if (fd < 0) {
        printf("iniparser: write ini file error\n");
        return -1;
    }
    // The data must be on the disk before the rename. Otherwise a power cut could leave the new
    // name pointing at a file whose contents never arrived.
    bool ok = write_all(fd, data, size) && fsync(fd) == 0;
    // Closing can still report a failed write, so it counts before the old file is replaced.
    if (close(fd) != 0) ok = false;
    if (ok && rename(tmp.s, path.s) != 0) ok = false;
    if (!ok) {
        unlink(tmp.s);
        printf("iniparser: write ini file error\n");
        return -1;
    }
    // Make the rename itself durable.
    sys_path_t dir = sys_path("/netPrivate");
    // The new file is already in place here, so a directory that cannot be opened or synced does
    // not turn the result into a failure.
    int dfd = open(dir.s, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return 0;
}

// Replaces the line of `key` in the text [data, data + *size) with
// "key=text", padded with spaces to the old line's length when shorter; the
// old newline and the rest of the text follow. The new text is returned
// (malloc) and *size updated; nullptr when the key has no line.
static char *ini_edit(const char *data, size_t *size, const char *section, const char *key,
                      const char *text) {
    size_t start = 0, end = 0;
    if (ini_locate(data, *size, section, key, &start, &end) != 0) {
        printf("confirm location of %s fail\n", key);
        return nullptr;
    }
    size_t old_len = end - start;
    size_t key_len = strlen(key);
    size_t text_len = strlen(text);
    size_t new_len = key_len + 1 + text_len;
    // With 100 bytes and the old line at 20 to 30, "width=640" (9) is padded to 10 and the size
    // stays 100; a 12-character line moves the rest and gives 102. Indentation, quotes or a
    // comment on the old line are not carried over.
    size_t line_len = new_len < old_len ? old_len : new_len;
    size_t out_size = start + line_len + (*size - end);
    char *out = static_cast<char *>(malloc(out_size + 1));
    if (out == nullptr) {
        printf("iniparser: allocate memory error!\n");
        return nullptr;
    }
    memcpy(out, data, start);
    char *p = out + start;
    memcpy(p, key, key_len);
    p[key_len] = '=';
    memcpy(p + key_len + 1, text, text_len);
    memset(p + new_len, ' ', line_len - new_len);
    // The copy starts at the old newline, which therefore ends the new line too.
    memcpy(p + line_len, data + end, *size - end);
    *size = out_size;
    return out;
}

int ini_set(const char *section, const char *key, const ini_value_t *value) {
    return ini_set_keys(section, &key, value, 1);
}

int ini_set_keys(const char *section, const char *const *keys, const ini_value_t *values,
                 int count) {
    if (section == nullptr || keys == nullptr || values == nullptr || count <= 0) {
        printf("iniparser: invalid param\n");
        return -1;
    }
    for (int i = 0; i < count; i++) {
        if (keys[i] == nullptr) {
            printf("iniparser: invalid param\n");
            return -1;
        }
        ini_value_t current;
        // A type that differs from the stored one, or a key that cannot be read, only prints a
        // hint; the rewrite is still tried.
        if (ini_get(section, keys[i], &current) != 0 || current.type != values[i].type ||
            current.type == INI_VALUE_EMPTY)
            printf("please check the value type\n");
        // Checked for every value before the lock is taken and the file read, so a bad type leaves
        // the file alone.
        if (values[i].type != INI_VALUE_INT && values[i].type != INI_VALUE_TEXT) {
            printf("iniparser: unknown value type\n");
            return -1;
        }
    }

    // Held from the read to the rename. If two writers both read the old text, the later rename
    // would undo the earlier one's change.
    pthread_mutex_lock(&g_write_lock);
    int rc = -1;
    char *data = nullptr;
    int fd = open(sys_path(INI_FILE).s, O_RDONLY | O_CLOEXEC);
    struct stat st;
    // Runs once; the loop form lets each failure break out to the single clean-up with rc still
    // -1.
    do {
        if (fd < 0) {
            printf("iniparser: cannot open %s\n", INI_FILE);
            break;
        }
        if (fstat(fd, &st) != 0) {
            printf("get file stat fail\n");
            break;
        }
        size_t size = (size_t)st.st_size;
        data = static_cast<char *>(malloc(size + 1));
        if (data == nullptr) {
            printf("iniparser: allocate memory error!\n");
            break;
        }
        if (!read_all(fd, data, size)) {
            printf("iniparser: read ini file error\n");
            break;
        }
        // Every key is edited in memory first; the file is replaced once,
        // so either all of them change or none does.
        bool edited = true;
        for (int i = 0; i < count && edited; i++) {
            char text[LINE_SIZE];
            if (values[i].type == INI_VALUE_INT)
                snprintf(text, sizeof text, "%d", values[i].number);
            else
                snprintf(text, sizeof text, "%s", values[i].text);
            // Each key is looked up in the text the previous edit produced, with size kept in
            // step. After a failed edit data is null, which the free at the end accepts.
            char *next = ini_edit(data, &size, section, keys[i], text);
            if (next == nullptr) edited = false;
            free(data);
            data = next;
        }
        if (edited) rc = ini_write_file(data, size, st.st_mode);
    } while (false);
    if (fd >= 0) close(fd);
    free(data);
    pthread_mutex_unlock(&g_write_lock);
    return rc;
}

// The pair counts only as a whole: if one number is unusable, the other is replaced as well. Since
// ini_set adds no keys, the write-back fails where a key is missing; that result is ignored and
// the caller still gets 1280 x 720.
void ini_image_trans_size_get(int *width, int *height) {
    ini_value_t w, h;
    bool ok = ini_get("image_trans", "width", &w) == 0 && w.type == INI_VALUE_INT;
    ok = ok && ini_get("image_trans", "height", &h) == 0 && h.type == INI_VALUE_INT;
    int wv = 1280, hv = 720;
    if (ok) {
        wv = w.number;
        hv = h.number;
    } else {
        ini_value_t v = ini_int(wv);
        ini_set("image_trans", "width", &v);
        v = ini_int(hv);
        ini_set("image_trans", "height", &v);
    }
    if (width != nullptr) *width = wv;
    if (height != nullptr) *height = hv;
}
