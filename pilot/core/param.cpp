/*
 * Keeps two singly linked lists of named floats, one general and one for calibration, behind a
 * single set of helpers that take the store as an argument. A store is reset first, then filled by
 * creates, then loaded. Loading parses the text file line by line and passes each pair to the
 * normal setter, which updates the entry and the variable bound to it; names not yet created are
 * ignored, so creation has to come before loading. Saving formats the whole list into one shared
 * buffer and posts it to the storage worker, whose callback logs the outcome.
 */
#include "core/param.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/board.h"
#include "core/console.h"
#include "core/io_worker.h"

namespace {

struct Entry {
    Entry *next;
    char name[PARAM_NAME_MAX + 1];  // zero-filled, always terminated
    float value;
    // Variable owned by the registering module, or null. Each set writes through it, so it must
    // stay valid for as long as it is bound.
    float *bound;
};

struct Store {
    // Embedded in the store and never freed. Being a real entry, it gives the list its index 0 and
    // reserves the name "count", which a create then refuses as a redefinition.
    Entry head;        // "count"
    uint32_t created;  // what "count" says
    // Last entry, or the head when the list is empty; appending here preserves creation order,
    // which is also the order of lines in the file.
    Entry *tail;
    int name_max;  // 40 or 30
    IoFile file;
    const char *path;  // board path
    size_t line_size;  // the line buffer of a save
    const char *save_done;
    const char *save_failed;
    const char *load_done;
    const char *load_failed;
};

Store g_param = {{nullptr, "count", 0.0f, nullptr},
                 0,
                 nullptr,
                 PARAM_NAME_MAX,
                 IO_PARAM,
                 "/netPrivate/param",
                 80,
                 "param_save done\r\n",
                 "param_save save failed,can not open file\r\n",
                 "param_load done\r\n",
                 "param_load load failed,can not open file\r\n"};
Store g_calib = {{nullptr, "count", 0.0f, nullptr},
                 0,
                 nullptr,
                 CALIB_NAME_MAX,
                 IO_CALIB,
                 "/netPrivate/param_calib",
                 60,
                 "param_calib_save done\r\n",
                 "param_calib_save save failed,can not open file\r\n",
                 "param_calib_load done\r\n",
                 "param_calib_load load failed,can not open file\r\n"};

// What a save formats before handing it to the storage worker.
char g_save_buf[32768];

// Frees the created entries but not the embedded head. The tail must return to the head, or the
// next create would link through freed memory. Bound variables keep their last values.
void reset(Store &s) {
    Entry *e = s.head.next;
    while (e) {
        Entry *next = e->next;
        free(e);
        e = next;
    }
    s.head.next = nullptr;
    s.head.value = 0.0f;
    s.created = 0;
    s.tail = &s.head;
}

// The length test stops a prefix from matching, so "GAIN" does not find "GAIN_X". The search
// includes the head, so callers that modify an entry have to exclude it themselves.
Entry *find(Store &s, const char *name) {
    if (!name) return nullptr;
    size_t len = strlen(name);
    size_t bound = static_cast<size_t>(s.name_max);
    for (Entry *e = &s.head; e; e = e->next) {
        size_t n = len < bound ? len : bound;
        if (strncmp(e->name, name, n) == 0 && strlen(e->name) == len) return e;
    }
    return nullptr;
}

int create(Store &s, const char *name, float value, float *var, bool bind) {
    // The static initialisers leave the tail null; this lets a create work even before the first
    // reset.
    if (!s.tail) s.tail = &s.head;
    // The first registration wins: a duplicate keeps the existing value and binding, and the
    // caller gets 0.
    if (find(s, name)) {
        console_errf(MOD_PARAM, "redefine:%s(%f)\r\n", name, static_cast<double>(value));
        return 0;
    }
    Entry *e = static_cast<Entry *>(calloc(1, sizeof(Entry)));
    if (!e) return 0;
    strncpy(e->name, name, static_cast<size_t>(s.name_max));
    e->value = value;
    if (bind) {
        e->bound = var;
        if (var) *var = value;
    }
    s.tail->next = e;
    s.tail = e;
    s.created++;
    // Mirrors the counter into the head's value, so that "count" can be read by name or by index
    // like an ordinary entry.
    s.head.value = static_cast<float>(s.created);
    console_debugf(MOD_PARAM, "create:%s(%f)\r\n", name, static_cast<double>(value));
    return 1;
}

int set(Store &s, const char *name, float value) {
    Entry *e = find(s, name);
    if (!e || e == &s.head) return 0;  // the counter is not a value
    console_debugf(MOD_PARAM, "param_set:%s(%f)\r\n", name, static_cast<double>(value));
    if (e->bound) *e->bound = value;
    e->value = value;
    return 1;
}

// Unlike set, this accepts the head, so asking for "count" returns the number of created entries.
int get(Store &s, const char *name, float *out) {
    Entry *e = find(s, name);
    if (!e || !out) return 0;
    *out = e->value;
    return 1;
}

// Done callbacks run in the storage worker (or the caller before it runs).
void param_saved(int ok) {
    if (ok)
        console_infof(MOD_PARAM, "%s", g_param.save_done);
    else
        console_errf(MOD_PARAM, "%s", g_param.save_failed);
}

// The callback receives only the result, not the store, so each store has its own function to
// choose the right messages.
void calib_saved(int ok) {
    if (ok)
        console_infof(MOD_PARAM, "%s", g_calib.save_done);
    else
        console_errf(MOD_PARAM, "%s", g_calib.save_failed);
}

// All or nothing: if one line does not fit, nothing is posted and the callback is not called. The
// limit is the smaller of the buffer and what the worker accepts for this file.
int save(Store &s, IoDone done) {
    size_t cap = io_capacity(s.file);
    if (cap > sizeof g_save_buf) cap = sizeof g_save_buf;
    size_t used = 0;
    // Starts after the head, so "count" is never written. Four decimals are kept: 0.123456 is
    // stored as 0.1235.
    for (Entry *e = s.head.next; e; e = e->next) {
        // A line never loses its end: a value too wide for the usual line
        // is written whole rather than cut.
        int n = snprintf(g_save_buf + used, cap - used, "%s %4.4f \r\n", e->name,
                         static_cast<double>(e->value));
        // snprintf returns the length it needed, so a result equal to the remaining space already
        // means a cut line, as the terminator takes one byte. Passing this test keeps used below
        // cap, so the next subtraction cannot wrap.
        if (n < 0 || static_cast<size_t>(n) >= cap - used) {
            console_errf(MOD_PARAM, "%s", s.save_failed);
            return 0;
        }
        used += static_cast<size_t>(n);
    }
    return io_post_file(s.file, g_save_buf, used, 1, done);
}

// One token: skip codes 1..32, then up to the next code <= 32. Returns its
// length, or -1 when it is longer than `max`; *start points at it.
int token(const char *p, const char *end, int max, const char **start, const char **after) {
    // The unsigned cast makes bytes above 127 count as token characters. A zero byte is neither
    // skipped nor accepted, so it yields length 0 and the caller drops the line.
    while (p < end && static_cast<unsigned char>(*p) >= 1 && static_cast<unsigned char>(*p) <= 32)
        p++;
    *start = p;
    while (p<end &&static_cast<unsigned char>(*p)> 32) p++;
    *after = p;
    long len = p - *start;
    return len > max ? -1 : static_cast<int>(len);
}

// For "GAIN 1.5000 \r" the first token call returns 4 and the second, continuing from the space,
// returns 6; whatever follows the number is ignored. A line lacking either token, or with an
// unreadable number, leaves the entry at its current value.
void parse_line(Store &s, const char *line, const char *end, int (*setter)(const char *, float)) {
    const char *name, *after;
    int nlen = token(line, end, s.name_max, &name, &after);
    if (nlen <= 0) return;
    const char *num;
    int vlen = token(after, end, s.name_max, &num, &after);
    if (vlen <= 0) return;
    float value;
    if (!param_parse_number(num, vlen, &value)) return;
    // Sized for the longer of the two name limits, so it serves both stores; the token limit
    // leaves room for the terminator.
    char key[PARAM_NAME_MAX + 1];
    memcpy(key, name, static_cast<size_t>(nlen));
    key[nlen] = '\0';
    setter(key, value);  // unknown names change nothing
}

// The printed number counts from the head as 0, matching the index that param_get_by_index takes
// for the general store.
void list(Store &s) {
    if (!console_debug_enabled(MOD_PARAM)) return;
    int i = 0;
    for (Entry *e = &s.head; e; e = e->next, i++)
        console_debugf(MOD_PARAM, "%3d  %-20s  %f\r\n", i, e->name, static_cast<double>(e->value));
}

int load(Store &s, IoDone done, int (*setter)(const char *, float)) {
    BoardPath bp;
    int fd = open(board_path(bp, s.path), O_RDWR | O_CLOEXEC);
    // When the file cannot be opened, the current values, normally the registered defaults, are
    // saved in its place and the load reports failure.
    if (fd < 0) {
        console_errf(MOD_PARAM, "%s", s.load_failed);
        save(s, done);
        list(s);
        return 0;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        console_errf(MOD_PARAM, "fstat failed\r\n");
        close(fd);
        list(s);
        return 0;
    }
    size_t size = static_cast<size_t>(st.st_size);
    char *text = static_cast<char *>(malloc(size + 1));
    size_t got = 0;
    if (text) {
        // A read may deliver less than asked, so it repeats until the size is reached. An
        // interrupted read is retried; another error or an early end stops reading, and the
        // complete lines received so far are still used.
        while (got < size) {
            ssize_t r = read(fd, text + got, size - got);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            got += static_cast<size_t>(r);
        }
        text[got] = '\0';
        const char *p = text;
        const char *end = text + got;
        for (;;) {
            // Searching by length rather than as a string means that a stray zero byte spoils only
            // its own line. An empty file finds no line end and still counts as loaded.
            const char *nl =
                static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
            if (!nl) break;  // a last line without its end is not used
            parse_line(s, p, nl, setter);
            p = nl + 1;
        }
        free(text);
    }
    close(fd);
    console_infof(MOD_PARAM, "%s", s.load_done);
    list(s);
    return text ? 1 : 0;
}

int calib_setter(const char *name, float value) {
    return param_calib_set(name, value);
}

}  // namespace

// Collects all digits in one mantissa and tracks the decimal point as a power of ten: "-12.5e1"
// gives mantissa 125 and scale -1 + 1 = 0, hence -125. Characters after the number are ignored,
// and a leading '+' is refused because no digit is found. On failure *out is left unchanged.
int param_parse_number(const char *p, int len, float *out) {
    const char *end = p + len;
    double sign = 1.0;
    if (p < end && *p == '-') {
        sign = -1.0;
        p++;
    }
    // Digits beyond what a double can tell apart only scale the value.
    double mantissa = 0.0;
    // Counts digits on both sides of the point, so ".5" and "5." are accepted but "." alone is
    // not.
    int digits = 0;
    long scale = 0;
    for (; p < end && *p >= '0' && *p <= '9'; p++, digits++) {
        if (mantissa < 1e300)
            mantissa = mantissa * 10.0 + (*p - '0');
        else
            scale++;
    }
    if (p < end && *p == '.') {
        for (p++; p < end && *p >= '0' && *p <= '9'; p++, digits++) {
            // Past the cap a fractional digit is simply dropped, whereas an integer digit has to
            // raise the scale to keep the magnitude.
            if (mantissa < 1e300) {
                mantissa = mantissa * 10.0 + (*p - '0');
                scale--;
            }
        }
    }
    if (digits == 0) return 0;
    if (p < end && (*p == 'e' || *p == 'E')) {
        p++;
        long esign = 1;
        if (p < end && (*p == '+' || *p == '-')) {
            esign = *p == '-' ? -1 : 1;
            p++;
        }
        long exp = 0;
        // Stops accumulating once six digits are reached, so a long run of exponent digits cannot
        // overflow; the scale is clamped further down anyway.
        for (; p < end && *p >= '0' && *p <= '9'; p++)
            if (exp < 100000) exp = exp * 10 + (*p - '0');
        scale += esign * exp;
    }
    double v = mantissa;
    // Zero is left out because 10^400 is infinite in a double and zero times infinity would be
    // NaN. For other values the clamp at 400 still ends in infinity or zero as intended.
    if (v != 0.0) {
        if (scale > 400) scale = 400;
        if (scale < -400) scale = -400;
        // Dividing by a positive power is more accurate than multiplying by a negative one: 100 is
        // exact in a double, 0.01 is not.
        v = scale >= 0 ? v * pow(10.0, static_cast<double>(scale))
                       : v / pow(10.0, static_cast<double>(-scale));
    }
    v *= sign;
    // Converting a double outside float's range is undefined, so such values are turned into
    // infinity explicitly.
    const double fmax = static_cast<double>(std::numeric_limits<float>::max());
    if (v > fmax)
        *out = std::numeric_limits<float>::infinity();
    else if (v < -fmax)
        *out = -std::numeric_limits<float>::infinity();
    else
        *out = static_cast<float>(v);
    return 1;
}

// Has to precede every other param_create, since the reset discards existing entries. The entry
// made here therefore gets index 1.
int param_store_init() {
    console_infof(MOD_PARAM, "init\r\n");
    reset(g_param);
    return param_create("MOTOR__GROUP_NUM", 1.0f);
}

int param_create(const char *name, float value) {
    if (!name) return 0;
    return create(g_param, name, value, nullptr, false);
}

// Works before or after the load: the variable takes the entry's current value now, and later sets
// reach it through the binding. A null var removes the binding.
int param_set_var(const char *name, float *var) {
    Entry *e = find(g_param, name);
    if (!e || e == &g_param.head) {
        console_errf(MOD_PARAM, "param_set_var failed:(%s)\r\n", name ? name : "");
        return 0;
    }
    e->bound = var;
    if (var) *var = e->value;
    console_debugf(MOD_PARAM, "param_set_var:%s\r\n", name);
    return 1;
}

int param_set(const char *name, float value) {
    return set(g_param, name, value);
}

int param_get(const char *name, float *out) {
    return get(g_param, name, out);
}

uint16_t param_count() {
    return static_cast<uint16_t>(g_param.created);
}

// An index equal to the count is valid because the head occupies 0: with three created entries, 0
// to 3 can be read.
int param_get_by_index(uint16_t index, char *name_out, float *value_out) {
    if (index > param_count() || !name_out || !value_out) return 0;
    Entry *e = &g_param.head;
    for (uint16_t i = 0; i < index && e; i++) e = e->next;
    if (!e) return 0;
    // Copies the full fixed-size array, terminator included, whatever the name's length; a smaller
    // destination would be overrun.
    memcpy(name_out, e->name, PARAM_NAME_SIZE);
    *value_out = e->value;
    return 1;
}

int param_save() {
    return save(g_param, param_saved);
}

int param_load() {
    return load(g_param, param_saved, param_set);
}

int param_calib_init() {
    console_infof(MOD_PARAM, "init\r\n");
    reset(g_calib);
    return 1;
}

// Binds at creation, so the default reaches the module's variable at once and a later load
// overwrites it through the same pointer.
int param_calib_create(const char *name, float value, float *var) {
    if (!name) return 0;
    return create(g_calib, name, value, var, true);
}

int param_calib_set(const char *name, float value) {
    return set(g_calib, name, value);
}

int param_calib_get(const char *name, float *out) {
    return get(g_calib, name, out);
}

int param_calib_save() {
    return save(g_calib, calib_saved);
}

int param_calib_load() {
    return load(g_calib, calib_saved, calib_setter);
}

void param_reset_all() {
    reset(g_param);
    reset(g_calib);
}
