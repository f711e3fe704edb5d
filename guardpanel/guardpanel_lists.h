/*
 * guardpanel_lists - the parents' allow and block lists on the settings
 * page: the rules for every device on the main page, each existing user's
 * on the user page.
 *
 * Commands ("Submit"), each an action of the page (a POST with the page
 * token, checked by the dispatch before anything here runs):
 *   "zv_list_add", "zv_list_remove"            answered with the main page,
 *   "zv_list_user_add", "zv_list_user_remove"  answered with the user page,
 * both as built from the form (changes not saved yet travel and stay
 * marked). Fields: zv_list_profile (-1 the rules for every device, 0..9 a
 * user; the user's commands take a user only), zv_list_kind ("allow" or "block"), zv_list_entry (the site as
 * typed, read through the site lists' one door), and for a user
 * zv_list_user_old, the user's name as the page showed it: a user renamed
 * or replaced since is refused as any stale page is. An entry is added or
 * removed by its text, never by its place, so two pages never remove each
 * other's entries. After a change the daemon is signalled.
 *
 * Markers: "$$ZVLISTROWS$$", the body of the lists table (each entry
 * escaped, its buttons carrying the entry in data- attributes), and
 * "$$ZVLISTPROFILE$$", whose lists the page shows (-1, 1..9, or empty on
 * the page of a user not saved yet).
 */
#ifndef GUARDPANEL_LISTS_H
#define GUARDPANEL_LISTS_H

#include "qDecoder.h"
#include "zvStoreView.h"

/* Runs the list command named by "Submit"; on a refusal the error page is
 * shown and *error_flag set to -1. Returns the list. */
SubstitutionList *zv_list_action(SubstitutionList *list, int *error_flag);

/* Adds the two markers for profile (-1, 0..9), or for no profile when
 * profile is outside that range. */
SubstitutionList *zv_add_list_markers(SubstitutionList *list, const zv_store_view *store, int profile);

/* The router's own LAN address as the lists refuse it (module
 * "hardwareinfo", key "box_ip"), or NULL. */
const char *zv_list_own_address(const zv_store_view *store);

#endif /* GUARDPANEL_LISTS_H */
