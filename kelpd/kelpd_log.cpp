#include "kelpd_log.h"

#include <stdarg.h>
#include <stdio.h>
#include <syslog.h>

namespace {
bool g_syslog = false;
}

void kelpd_log_to_syslog(void)
{
    openlog("kelpd", LOG_PID, LOG_DAEMON);
    g_syslog = true;
}

void kelpd_log(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    if (g_syslog) {
        vsyslog(LOG_INFO, format, ap);
    } else {
        char line[512];
        vsnprintf(line, sizeof line, format, ap);
        fprintf(stderr, "kelpd: %s\n", line);
    }
    va_end(ap);
}
