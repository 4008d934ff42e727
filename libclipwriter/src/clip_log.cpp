/*
 * Prints log lines to stdout and drops those whose level is below a shared threshold. The
 * threshold is atomic because callers on several threads read it while clip_log_set_level may
 * change it.
 */
#include "clip_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace {
std::atomic<int> g_log_level{CLIP_LOG_INFO};
}

void clip_log_set_level(int level) {
    g_log_level.store(level);
}

void clip_log(int level, const char *tag, const char *func, unsigned line, const char *fmt, ...) {
    if (level < g_log_level.load()) return;
    const char *name = level >= CLIP_LOG_ERROR  ? "ERROR"
                       : level >= CLIP_LOG_WARN ? "WARNING"
                                                : "INFO";
    // Longer messages are cut to 511 characters.
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (level >= CLIP_LOG_ERROR)
        printf("%s: %s <%s:%u>: \33[40;31m%s\33[0m\n", name, tag, func, line, text);
    else
        printf("%s: %s <%s:%u>: %s\n", name, tag, func, line, text);
}
