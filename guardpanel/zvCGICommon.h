/*
 * zvCGICommon.h - what the settings page shares between its handlers: the
 * error page and the two ways of making the filtering daemon take up new
 * settings (a group-wide SIGHUP, or the filter hook script).
 *
 * Both daemon operations are called only after the store was flushed and
 * closed, so the daemon rereads completed settings.
 */
#ifndef ZVCGICOMMON_H
#define ZVCGICOMMON_H

/* Writes the error template "../html/errormessage.htm" with its two markers
 * replaced by the title and the message (both escaped as HTML text). */
void ShowErrorPage(const char *title, const char *message);

/* Sends SIGHUP to the process group of the process named in the daemon's
 * pid file. Only a process id above 1 whose group is above 1 is signalled,
 * so a damaged pid file can never signal init, our own caller's group by
 * way of group 0, or every process. Returns -1 when the pid file cannot be
 * opened, else 0 (also when nothing was signalled). */
int ReloadKelpdConf(void);

/* Runs "../../bin/installipt.sh install" when either flag is non-zero, else
 * "../../bin/installipt.sh remove", through the shell, and waits for it.
 * The script's standard output goes to standard error so that it cannot
 * mix into the page. Always returns 0. */
int zvApplySettingToDaemons(int filter_enable, int second_flag);

#endif /* ZVCGICOMMON_H */
