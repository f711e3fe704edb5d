/*
 * zvCGICommon - the settings page's error page and its two ways of making
 * the filtering daemon take up new settings.
 *
 * The daemon keeps its process id in its pid file and rereads the store
 * when its process group receives SIGHUP. The pid file is only as good as
 * whoever wrote it last, so its number is checked before anything is
 * signalled: kill() with a group of 0 or a negative group of 1 would reach
 * our own group or every process on the router.
 */
#include "zvCGICommon.h"

#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "guardpanel_page.h"
#include "qDecoder.h"
#include "zv_internal.h"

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

int ReloadKelpdConf(void)
{
    FILE *f = fopen(zv_path(ZV_PATH_KELPD_PID), "r");
    if (!f) return -1;

    char line[1023];
    if (fgets(line, sizeof line, f)) {
        // A number too large for a process id saturates in the reader and is
        // rejected here rather than wrapped into some other process's id.
        int64_t pid = zv_read_number(line);
        if (pid > 1 && pid <= INT_MAX) {
            pid_t group = getpgid(static_cast<pid_t>(pid));
            if (group > 1) kill(-group, SIGHUP);
        }
    }
    fclose(f);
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
