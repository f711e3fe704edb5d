/*
 * guardpanel_budgets - the daily time budgets on the settings page's main
 * page: every profile's budgets (the rules for every device and each saved
 * user), what each has used and has left today in the router's local time,
 * and "add 15 / 30 / 60 minutes today".
 *
 * Commands ("Submit"), each an action of the page (a POST with the page
 * token, checked by the dispatch before anything here runs), answered with
 * the main page as built from the form (changes not saved yet travel and
 * stay marked), the daemon signalled after a change:
 *   "zv_budget_save"    zv_budget_profile (-1, 0..9), zv_budget_index
 *                       (0..2), zv_budget_day_0 .. zv_budget_day_6 (minutes
 *                       of Sunday to Saturday, 0..1440), zv_budget_scope
 *                       ("all" or category codes separated by ","),
 *                       zv_budget_old (the budget as the page showed it,
 *                       empty for a new one)
 *   "zv_budget_remove"  profile, index, zv_budget_old
 *   "zv_budget_add"     profile, index, zv_budget_minutes (15, 30 or 60)
 * A user's commands carry zv_budget_user_old, the user's name as the page
 * showed it. A budget or user changed elsewhere since the page was made is
 * refused as any stale page is.
 *
 * Markers: "$$ZVBUDGETROWS$$" (the budgets table's body) and
 * "$$ZVBUDGETPROFILES$$" (the options of the add form's profile choice,
 * each with the first free place).
 */
#ifndef GUARDPANEL_BUDGETS_H
#define GUARDPANEL_BUDGETS_H

#include "qDecoder.h"
#include "zvStoreView.h"

#include "zvbudget.h"
#include "zvplatform.h"

SubstitutionList *zv_budget_action(SubstitutionList *list, int *error_flag);

/* The budgets as the store view holds them. The page reads them once and
 * hands them to the devices and the budgets sections. */
void zv_budget_rules_from_view(const zv_store_view *store, ZvBudgetRules *rules);

/* A device's daily time today, for the devices section: one line per
 * budget of its profile (-1 the rules for every device, 0..9 a user),
 * "Daily time for Games: 7 of 60 minutes used, 53 left"; nothing when the
 * profile has none. */
void zv_append_budget_today(zv::TextBuilder &b, const ZvBudgetRules *rules, int profile);
/* The section's markers: rules are the budgets read from store (user names
 * come from store too). */
SubstitutionList *zv_add_budget_markers(SubstitutionList *list, const zv_store_view *store, const ZvBudgetRules *rules);

#endif /* GUARDPANEL_BUDGETS_H */
