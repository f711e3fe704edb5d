#include "kelpd_log.h"

#include <stdarg.h>
#include <stdio.h>
#include <syslog.h>

namespace {
bool g_syslog = false;
KelpdRepeat *g_repeats = nullptr;

__attribute__((format(printf, 1, 0))) void vlog(const char *format, va_list ap)
{
    if (g_syslog) {
        vsyslog(LOG_INFO, format, ap);
    } else {
        char line[512];
        vsnprintf(line, sizeof line, format, ap);
        fprintf(stderr, "kelpd: %s\n", line);
    }
}

void say_left_out(KelpdRepeat *r)
{
    kelpd_log("%u more %s in the last %d s", r->left_out, r->what, KELPD_REPEAT_INTERVAL_MS / 1000);
    r->left_out = 0;
}
} // namespace

void kelpd_log_to_syslog(void)
{
    openlog("kelpd", LOG_PID, LOG_DAEMON);
    g_syslog = true;
}

void kelpd_log(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vlog(format, ap);
    va_end(ap);
}

void kelpd_log_repeat(KelpdRepeat *r, int64_t now_ms, const char *format, ...)
{
    bool listed = false;
    for (KelpdRepeat *p = g_repeats; p && !listed; p = p->next) listed = p == r;
    if (!listed) {
        r->next = g_repeats;
        g_repeats = r;
    }
    if (now_ms >= r->window_end) {
        if (r->left_out) say_left_out(r);
        r->window_end = now_ms + KELPD_REPEAT_INTERVAL_MS;
        r->said = 0;
    }
    if (r->said >= (r->burst ? r->burst : 1)) {
        ++r->left_out;
        return;
    }
    ++r->said;
    va_list ap;
    va_start(ap, format);
    vlog(format, ap);
    va_end(ap);
}

void kelpd_repeat_flush(int64_t now_ms)
{
    for (KelpdRepeat *r = g_repeats; r; r = r->next)
        if (r->left_out && now_ms >= r->window_end) say_left_out(r);
}

void kelpd_log_load(const char *what, int defaults)
{
    if (defaults <= 0) kelpd_log("%s loaded", what);
    else if (defaults == 1) kelpd_log("%s loaded, 1 setting took its default", what);
    else kelpd_log("%s loaded, %d settings took their defaults", what, defaults);
}
