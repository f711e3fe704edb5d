/*
 * guardpanel_activity - the activity log on the settings page: the filter's
 * last decisions, newest first, in pages of ZV_ACTIVITY_PAGE lines, in the
 * router's local time, filtered by device, by user and to blocked requests
 * only.
 *
 * Commands ("Submit"):
 *   "zv_log_show"   shows the main page from the form (nothing is written)
 *                   with the filters zv_log_device ("aa:bb:cc:dd:ee:ff" or
 *                   empty), zv_log_user (a user name or empty), zv_log_blocked
 *                   ("1": blocked requests only) and zv_log_page (0, 1, ...);
 *   "zv_log_clear"  an action of the page: hides every line logged so far.
 * "Allow this site" and "Block this site" on a line are the lists' own
 * command "zv_list_add" for the profile that decided the line.
 *
 * Markers: "$$ZVLOGROWS$$" (the rows of the page shown, every text
 * escaped, control bytes of a host written as \xHH), "$$ZVLOGDEVICES$$" and
 * "$$ZVLOGUSERS$$" (the options of the two filters, the chosen one
 * selected), "$$ZVLOGBLOCKED$$" ("checked" or empty), "$$ZVLOGPAGE$$",
 * "$$ZVLOGPAGES$$" (the page shown and how many there are) and
 * "$$ZVLOGCOUNT$$" (lines that pass the filters).
 */
#ifndef GUARDPANEL_ACTIVITY_H
#define GUARDPANEL_ACTIVITY_H

#include "qDecoder.h"

enum { ZV_ACTIVITY_PAGE = 50 };

/* Runs "zv_log_clear". */
void zv_activity_clear(void);

/* Adds the markers above for the main page. */
SubstitutionList *zv_add_activity_markers(SubstitutionList *list);

#endif /* GUARDPANEL_ACTIVITY_H */
