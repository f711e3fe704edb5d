/*
 * zvCGICommon - the settings page's error page and its two ways of making
 * the filtering daemon take up new settings.
 *
 * The daemon keeps its process id in its pid file and rereads the store
 * when its process group receives SIGHUP. The pid file is only as good as
 * whoever wrote it last, so before anything is signalled: the file must be
 * a plain file holding only the number, the process must be the filtering
 * daemon, and its group must be a real one (kill() with a group of 0 or a
 * negative group of 1 reaches our own group or every process) other than
 * the page's own (a stale pid reused by the web server would otherwise
 * stop the server and the page).
 */
#include "zvCGICommon.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <string.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "guardpanel_page.h"
#include "qDecoder.h"
#include "zvfile.h"
#include "zvplatform.h"

void ShowErrorPage(const char *title, const char *message)
{
    char title_text[ZV_MESSAGE_SIZE * 6];
    char message_text[ZV_MESSAGE_SIZE * 6];
    zv::TextBuilder t(title_text, sizeof title_text);
    zv::TextBuilder m(message_text, sizeof message_text);
    zv_html_escape(t, title, sizeof title_text - 1);
    zv_html_escape(m, message, sizeof message_text - 1);

    SubstitutionList *list = qSedArgAdd(nullptr, "<!--ERROR_TITLE-->", "%s", t.c_str());
    list = qSedArgAdd(list, "<!--ERROR_STR-->", "%s", m.c_str());
    qSedFile(list, "../html/errormessage.htm", stdout);
    qSedArgFree(list);
}

namespace {

// The pid file's whole text: decimal digits and at most one line end after
// them. Anything else ("  42", "42abc", "-42", a number above INT_MAX)
// names no process.
pid_t parse_pid_text(const char *text, size_t n)
{
    if (n > 0 && text[n - 1] == '\n') --n;
    if (n == 0 || n > 10) return 0;
    int64_t value = 0;
    for (size_t i = 0; i < n; ++i) {
        if (text[i] < '0' || text[i] > '9') return 0;
        value = value * 10 + (text[i] - '0');
    }
    return value > 1 && value <= INT_MAX ? static_cast<pid_t>(value) : 0;
}

// Whether pid is the filtering daemon. On Linux the kernel gives each
// process's name in /proc/PID/comm. Other systems have no such file; there
// the check is left out and the pid file and group checks stand alone (a
// port to one should add its own way of naming a process).
bool is_filtering_daemon(pid_t pid)
{
#ifdef __linux__
    char path[40];
    zv::TextBuilder p(path, sizeof path);
    p.appendf("/proc/%d/comm", static_cast<int>(pid));
    int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char name[32];
    ssize_t n;
    do {
        n = read(fd, name, sizeof name);
    } while (n < 0 && errno == EINTR);
    close(fd);
    static constexpr char kDaemonName[] = "kelpd\n";
    return n == static_cast<ssize_t>(sizeof kDaemonName - 1) && memcmp(name, kDaemonName, sizeof kDaemonName - 1) == 0;
#else
    (void)pid;
    return true;
#endif
}

} // namespace

int ReloadKelpdConf(void)
{
    // A symbolic link in place of the pid file is never followed: it could
    // name any file, the page's own status files included.
    char text[24];
    ssize_t got = zv_file_read(zv_path(ZV_PATH_KELPD_PID), text, sizeof text, 1);
    if (got < 0 && errno != EFBIG) return -1;

    // A longer file names no process.
    pid_t pid = got >= 0 ? parse_pid_text(text, static_cast<size_t>(got)) : 0;
    if (pid > 1 && is_filtering_daemon(pid)) {
        // Never the page's own group: that would stop the web server and
        // the page in the middle of the response.
        pid_t group = getpgid(pid);
        if (group > 1 && group != getpgrp()) kill(-group, SIGHUP);
    }
    return 0;
}

int zvApplySettingToDaemons(int filter_enable, int second_flag)
{
    char command[64];
    zv::TextBuilder cmd(command, sizeof command);
    cmd.append("../../bin/installipt.sh ");
    cmd.append(filter_enable || second_flag ? "install" : "remove");
    // The response header may still sit in our buffer: write it out before
    // the script runs, and keep the script's own output out of the page.
    cmd.append(" 1>&2");
    fflush(stdout);
    int status = system(cmd.c_str());
    (void)status;
    return 0;
}
