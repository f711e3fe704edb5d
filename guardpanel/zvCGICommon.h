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
 * pid file. The file is opened without following a symbolic link and must
 * hold only decimal digits and an optional line end; the process must be
 * the filtering daemon (on Linux its name is "kelpd"); its group must be
 * above 1 and not the caller's own. So a damaged or stale pid file can
 * never signal init, every process, the web server or the page itself.
 * Returns -1 when the pid file cannot be opened, else 0 (also when nothing
 * was signalled). */
int ReloadKelpdConf(void);

/* Runs "../../bin/installipt.sh install" when either flag is non-zero, else
 * "../../bin/installipt.sh remove", through the shell, and waits for it.
 * The script's standard output goes to standard error so that it cannot
 * mix into the page. Always returns 0. */
int zvApplySettingToDaemons(int filter_enable, int second_flag);

#endif /* ZVCGICOMMON_H */
