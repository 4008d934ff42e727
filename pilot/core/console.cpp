/*
 * Lines take one of two ways out. INFO and ERR text is built in a fixed buffer by format_line and
 * passes through emit, which gives it to the log sink and then to stdout; DEBUG text goes straight
 * to stdout. Level and selected module are atomics, so any thread may print while another changes
 * them, and the tag table is filled once by console_init.
 */
#include "core/console.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

char g_tags[MOD_COUNT][CONSOLE_TAG_SIZE];
std::atomic<uint8_t> g_level{1};
std::atomic<uint16_t> g_selected{MOD_NULL};
std::atomic<ConsoleLogSink> g_log_sink{nullptr};

// Indexed by ModuleIndex, so the order here must follow the enum.
const char *const k_tag_names[MOD_COUNT] = {
    "NULL",  "IMU",  "MAG",  "BARO", "RF",   "LOG", "PARAM", "CON", "SYS",
    "MOTOR", "RC",   "ATT",  "NAV",  "INAV", "GPS", "FS",    "HAL", "NET",
    "BATT",  "FLOW", "LINK", "MAIN", "MISS", "LOC", "INTD",
};

void emit(uint8_t log_level, const char *prefix, const char *line) {
    ConsoleLogSink sink = g_log_sink.load(std::memory_order_acquire);
    if (sink) sink(log_level, line);
    // Holds stdout over both writes, so another thread's output cannot land between the prefix and
    // the text. The sink has already run by then, outside this lock.
    flockfile(stdout);
    fputs(prefix, stdout);
    fputs(line, stdout);
    funlockfile(stdout);
}

// "[TAG]" + formatted text, cut to the 64-byte line.
void format_line(char (&buf)[CONSOLE_LINE_SIZE], uint16_t index, const char *fmt, va_list ap) {
    int n = snprintf(buf, sizeof buf, "[%s]", console_tag(index));
    if (n < 0) n = 0;
    // snprintf returns the length it wanted, not what it wrote, so the offset is held inside the
    // buffer. "[PARAM]" takes 7 bytes, which leaves 56 characters for text and one for the
    // terminator.
    size_t used = static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1;
    vsnprintf(buf + used, sizeof buf - used, fmt, ap);
}

}  // namespace

void console_init() {
    for (int i = 0; i < MOD_COUNT; i++) {
        memset(g_tags[i], 0, CONSOLE_TAG_SIZE);
        // The copy stops one byte short, so the zero from memset always ends the tag.
        strncpy(g_tags[i], k_tag_names[i], CONSOLE_TAG_SIZE - 1);
    }
    g_level.store(1);
    g_selected.store(MOD_NULL);
    // Each line reaches a pipe or a serial console as it is printed.
    setvbuf(stdout, nullptr, _IOLBF, 0);
}

void console_info(const char *line) {
    emit(1, "[INFO]", line);
}

void console_err(const char *line) {
    emit(0, "[ERR]", line);
}

bool console_debug_enabled(uint16_t index) {
    return g_level.load(std::memory_order_relaxed) > 1 &&
           g_selected.load(std::memory_order_relaxed) == index;
}

void console_list_modules() {
    puts("modules:\r");
    for (int i = 0; i < MOD_COUNT; i++)
        printf("[%d][%s]\r\n", i, console_tag(static_cast<uint16_t>(i)));
}

void console_select_module(const char *name) {
    // The level goes up even when no tag matches.
    g_level.store(2);
    size_t len = strlen(name);
    for (int i = 0; i < MOD_COUNT; i++) {
        // Compares only the length of `name`: "MA" matches MAG and then MAIN, which stays
        // selected, and an empty name matches every tag and ends on INTD. The tags must have been
        // filled by console_init, or no non-empty name matches.
        if (strncmp(g_tags[i], name, len) == 0) {
            g_selected.store(static_cast<uint16_t>(i));
            printf("debug module:[%d][%s]\r\n", i, g_tags[i]);
        }
    }
}

uint8_t console_level() {
    return g_level.load(std::memory_order_relaxed);
}

void console_set_level(uint8_t level) {
    g_level.store(level);
}

uint16_t console_selected() {
    return g_selected.load(std::memory_order_relaxed);
}

const char *console_tag(uint16_t index) {
    if (index >= MOD_COUNT) index = MOD_NULL;
    // Before console_init the table is empty; the names are the same.
    return g_tags[index][0] ? g_tags[index] : k_tag_names[index];
}

void console_set_log_sink(ConsoleLogSink sink) {
    // Pairs with the acquire load in emit: whatever the installer set up before this call is
    // visible to the sink when it runs.
    g_log_sink.store(sink, std::memory_order_release);
}

void console_infof(uint16_t index, const char *fmt, ...) {
    if (console_level() == 0) return;
    char buf[CONSOLE_LINE_SIZE];
    va_list ap;
    va_start(ap, fmt);
    format_line(buf, index, fmt, ap);
    va_end(ap);
    console_info(buf);
}

void console_errf(uint16_t index, const char *fmt, ...) {
    char buf[CONSOLE_LINE_SIZE];
    va_list ap;
    va_start(ap, fmt);
    format_line(buf, index, fmt, ap);
    va_end(ap);
    console_err(buf);
}

void console_debugf(uint16_t index, const char *fmt, ...) {
    if (!console_debug_enabled(index)) return;
    // The stdio lock is recursive, so the printf calls below can take it again in the same thread.
    flockfile(stdout);  // one line, even when another thread prints
    printf("[%s][%s]", "DEBUG", console_tag(index));
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    funlockfile(stdout);
}
