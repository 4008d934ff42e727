// Log lines of the recording library: "LEVEL: tag <function:line>: text",
// errors in red, printed when the level admits them.
#pragma once

enum { CLIP_LOG_INFO = 3, CLIP_LOG_WARN = 5, CLIP_LOG_ERROR = 6 };

void clip_log(int level, const char *tag, const char *func, unsigned line, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));
void clip_log_set_level(int level);

#define CLIP_LOGI(tag, ...) clip_log(CLIP_LOG_INFO, tag, __func__, __LINE__, __VA_ARGS__)
#define CLIP_LOGW(tag, ...) clip_log(CLIP_LOG_WARN, tag, __func__, __LINE__, __VA_ARGS__)
#define CLIP_LOGE(tag, ...) clip_log(CLIP_LOG_ERROR, tag, __func__, __LINE__, __VA_ARGS__)

#define REC_TAG "recoderdemo"
#define WRITER_TAG "qvplayer"
