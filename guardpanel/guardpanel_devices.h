/*
 * guardpanel_devices.h - the devices section of the settings page: the
 * client table's devices with who is logged in and any pause of filtering,
 * and the three commands that change them.
 *
 * Commands ("Submit"), each an action of the page (a POST with the page
 * token, checked by the page's dispatch before anything here runs), each
 * answered with the main page built from the form as "reset_log" is:
 *   "zv_device_logout"     ends the login shown for device zv_device, but
 *                          only while it is still that login: the form
 *                          carries the user name (zv_device_user) and the
 *                          login time (zv_device_login) the page showed;
 *   "zv_device_pause"      pauses filtering for device zv_device for
 *                          zv_pause_duration seconds, which must be one of
 *                          the durations of the setting "pause_durations"
 *                          of module "kelpd" (the block page offers the
 *                          same ones);
 *   "zv_device_pause_end"  ends a pause of device zv_device.
 * zv_device is a hardware address "aa:bb:cc:dd:ee:ff" of a device in the
 * table. Anything else, absent or malformed, shows the error page and
 * changes nothing.
 *
 * The section's rows are one marker, "$$ZVDEVICEROWS$$": table rows whose
 * every text comes escaped from the client table, with the buttons of each
 * device carrying its address and login in data- attributes.
 */
#ifndef GUARDPANEL_DEVICES_H
#define GUARDPANEL_DEVICES_H

#include <stdint.h>

#include "qDecoder.h"
#include "zvStoreView.h"
#include "zvbudget.h"

/* Runs the device command named by "Submit". Returns the list unchanged;
 * on a refusal the error page is shown and *error_flag set to -1. */
SubstitutionList *zv_device_action(SubstitutionList *list, int *error_flag);

/* Adds "$$ZVDEVICEROWS$$" for the main page, read from the client table at
 * this moment (store: for the pause durations; budgets: the time budgets
 * as read from store, for each device's daily time). */
SubstitutionList *zv_add_device_markers(SubstitutionList *list, const zv_store_view *store, const ZvBudgetRules *budgets);

/* Reads a hardware address written "aa:bb:cc:dd:ee:ff" (either letter case,
 * nothing before or after). 0 and the address, or -1 for any other text and
 * for the all-zero address. */
int zv_read_mac(const char *text, uint8_t mac[6]);

/* The durations of "pause_durations" (module "kelpd") as the block page
 * reads them: numbers 1..86400 separated by commas or blanks, anything else
 * skipped, at most 6; none usable gives 1800, 3600, 7200. Returns the
 * count. store may be NULL (the defaults). */
enum { ZV_MAX_PAUSE_DURATIONS = 6 };
int zv_read_pause_durations(const zv_store_view *store, int32_t out[ZV_MAX_PAUSE_DURATIONS]);

#endif /* GUARDPANEL_DEVICES_H */
