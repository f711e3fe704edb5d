/*
 * guardpanel_budgets - the daily time budgets on the settings page. The
 * budgets go to the store through the budget module's own stored form
 * (zv_budget_format), so the page and the daemon agree on every value;
 * today's figures come from the usage block the daemon counts in.
 */
#include "guardpanel_budgets.h"

#include <stdint.h>
#include <string.h>
#include <time.h>

#include "guardpanel_page.h"
#include "zvCGICommon.h"
#include "zvbudget.h"
#include "zvcfg.h"
#include "zvfilter.h"
#include "zvplatform.h"

namespace {

constexpr const char kReadFailed[] = "Read html variable failed.";
constexpr const char kOpenFailed[] = "Open config file failed.";
constexpr const char kStale[] = "The time budget changed elsewhere meanwhile; reload";

char g_rows[ZV_BUDGET_PROFILES * ZV_BUDGET_MAX * 2048];
char g_profiles[ZV_BUDGET_PROFILES * 256];

const char *form(const char *name) { return qValue("%s", name); }

// The whole text escaped, as far as the builder holds it (the texts here
// are names of users and categories, well within every builder).
void escape(zv::TextBuilder &b, const char *text) { zv_html_escape(b, text, b.capacity() - 1); }

void refuse(int *error_flag, const char *message)
{
    ShowErrorPage(ZV_ERROR_TITLE, message);
    *error_flag = -1;
}

bool read_small(const char *text, int low, int high, int *out)
{
    if (!text || !*text) return false;
    const char *p = text;
    bool negative = *p == '-';
    if (negative) ++p;
    if (!*p) return false;
    int v = 0;
    for (; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        v = v * 10 + (*p - '0');
        if (v > 100000) return false;
    }
    if (negative) v = -v;
    if (v < low || v > high) return false;
    *out = v;
    return true;
}

void user_key(char *out, size_t cap, int user)
{
    zv::TextBuilder b(out, cap);
    b.append("user").append_decimal(user).append("_name");
}

// The scope as the form sends it: "all", or category codes by ",".
bool read_scope(const char *text, ZvBudget *b)
{
    if (!text) return false;
    if (strcmp(text, "all") == 0) {
        b->all_web = 1;
        return true;
    }
    int n = 0;
    const char *p = text;
    while (*p) {
        int code = 0, digits = 0;
        while (*p >= '0' && *p <= '9' && digits < 3) code = code * 10 + (*p++ - '0'), ++digits;
        if (digits == 0 || code >= ZV_CATEGORY_UNUSED) return false;
        b->categories[code / 32] |= 1u << (code % 32);
        ++n;
        if (*p == ',') ++p;
        else if (*p) return false;
    }
    return n > 0;
}

// The scope in words.
void scope_words(zv::TextBuilder &out, const ZvBudget &b)
{
    if (b.all_web) {
        out.append("All web use");
        return;
    }
    bool first = true;
    for (int c = 0; c < ZV_CATEGORY_UNUSED; ++c) {
        if (!(b.categories[c / 32] & (1u << (c % 32)))) continue;
        out.append(first ? "" : ", ").append(gZvUrlFilterCatName[c]);
        first = false;
    }
}

// The minutes in words: "60 on weekdays, 120 at the weekend", or each day.
void minutes_words(zv::TextBuilder &out, const ZvBudget &b)
{
    bool weekdays_same = true;
    for (int d = 2; d <= 5; ++d) weekdays_same = weekdays_same && b.minutes[d] == b.minutes[1];
    if (weekdays_same && b.minutes[0] == b.minutes[6]) {
        out.append_decimal(b.minutes[1]);
        if (b.minutes[0] == b.minutes[1]) out.append(" minutes every day");
        else out.append(" minutes on weekdays, ").append_decimal(b.minutes[0]).append(" at the weekend");
        return;
    }
    static const char *const kDays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    for (int d = 1; d <= 7; ++d)
        out.append(d > 1 ? ", " : "").append(kDays[d % 7]).append_char(' ').append_decimal(b.minutes[d % 7]);
}

} // namespace

SubstitutionList *zv_budget_action(SubstitutionList *list, int *error_flag)
{
    const char *submit = form("Submit");
    int profile = -2, index = -1;
    if (!submit || !read_small(form("zv_budget_profile"), -1, 9, &profile) ||
        !read_small(form("zv_budget_index"), 0, ZV_BUDGET_MAX - 1, &index)) {
        refuse(error_flag, kReadFailed);
        return list;
    }
    bool save = strcmp(submit, "zv_budget_save") == 0;
    bool remove = strcmp(submit, "zv_budget_remove") == 0;
    ZvBudget wanted;
    memset(&wanted, 0, sizeof wanted);
    int minutes = 0;
    if (save) {
        for (int d = 0; d < 7; ++d) {
            char name[24];
            zv::TextBuilder n(name, sizeof name);
            n.appendf("zv_budget_day_%d", d);
            int v = 0;
            if (!read_small(form(name), 0, ZV_BUDGET_DAY_MAX, &v)) {
                refuse(error_flag, "Give the minutes of each day as a number from 0 to 1440.");
                return list;
            }
            wanted.minutes[d] = static_cast<uint16_t>(v);
        }
        if (!read_scope(form("zv_budget_scope"), &wanted)) {
            refuse(error_flag, "Choose all web use or at least one category for the time budget.");
            return list;
        }
        wanted.in_use = 1;
    } else if (!remove) {
        const char *m = form("zv_budget_minutes");
        if (!m || (strcmp(m, "15") && strcmp(m, "30") && strcmp(m, "60"))) {
            refuse(error_flag, kReadFailed);
            return list;
        }
        minutes = m[0] == '1' ? 15 : m[0] == '3' ? 30 : 60;
    }

    zvcfg_handle *store = zvcfg_open(zv_path(ZV_PATH_CONF), 1);
    if (!store) {
        refuse(error_flag, kOpenFailed);
        return list;
    }
    // The user the page showed must still be the one stored there.
    char message[ZV_MESSAGE_SIZE];
    if (profile >= 0 && !zv_user_unchanged(store, profile, form("zv_budget_user_old"), message)) {
        zvcfg_close(store);
        refuse(error_flag, message);
        return list;
    }
    char key[32];
    zv_budget_key(key, sizeof key, profile, index);
    const char *stored = zvcfg_get_param_value(store, ZV_BUDGET_STORE_MODULE, key, 0);
    ZvBudget current;
    bool exists = stored && zv_budget_parse(stored, &current) == 0;
    if (save || remove) {
        // The budget as the page showed it must still be the stored one.
        const char *old = form("zv_budget_old");
        char shown[200] = "";
        if (exists) zv_budget_format(&current, shown, sizeof shown);
        if (!old || strcmp(old, shown) != 0) {
            zvcfg_close(store);
            refuse(error_flag, kStale);
            return list;
        }
    }
    int r = 0;
    if (save) {
        char value[200];
        r = zv_budget_format(&wanted, value, sizeof value) == 0 &&
                    zvcfg_set_param_value(store, ZV_BUDGET_STORE_MODULE, key, value, 0) == 0
                ? 0
                : -1;
    } else if (remove) {
        r = zvcfg_del_param(store, ZV_BUDGET_STORE_MODULE, key) < 0 ? -1 : 0;
    }
    int flushed = (save || remove) ? zvcfg_flush(store) : 0;
    zvcfg_close(store);
    if (r != 0 || flushed != 0) {
        refuse(error_flag, "The time budget could not be saved to the router's settings.");
        return list;
    }
    if (!save && !remove) {
        if (!exists) {
            refuse(error_flag, kStale);
            return list;
        }
        if (zv_budget_add(profile, index, minutes, static_cast<int64_t>(time(nullptr))) != 0) {
            refuse(error_flag, "The time could not be added. Please try again.");
            return list;
        }
        return list; // the daemon reads the usage block itself: no reload
    }
    ReloadKelpdConf();
    return list;
}

void zv_budget_rules_from_view(const zv_store_view *store, ZvBudgetRules *rules)
{
    memset(rules, 0, sizeof *rules);
    const int module = zv_store_view_module(store, ZV_BUDGET_STORE_MODULE);
    char key[32];
    for (int profile = -1; profile < ZV_USER_COUNT; ++profile)
        for (int i = 0; i < ZV_BUDGET_MAX; ++i) {
            zv_budget_key(key, sizeof key, profile, i);
            const char *value = zv_store_view_get_in(store, module, key, strlen(key));
            if (value && zv_budget_parse(value, &rules->budget[profile + 1][i]) == 0) rules->any = 1;
        }
}

void zv_append_budget_today(zv::TextBuilder &b, const ZvBudgetRules *rules, int profile)
{
    int64_t now = static_cast<int64_t>(time(nullptr));
    for (int i = 0; rules && rules->any && i < ZV_BUDGET_MAX; ++i) {
        const ZvBudget *budget = zv_budget_get(rules, profile, i);
        if (!budget) continue;
        ZvBudgetToday t;
        zv_budget_today(rules, profile, i, now, &t);
        char words[512];
        zv::TextBuilder w(words, sizeof words);
        scope_words(w, *budget);
        b.append("<br><span class=\"dev_budget\">Daily time for ");
        escape(b, words);
        b.append(": ").append_decimal(t.used).append(" of ").append_decimal(t.allowed).append(" minutes used, ");
        b.append_decimal(t.allowed > t.used ? t.allowed - t.used : 0).append(" left</span>");
    }
}

SubstitutionList *zv_add_budget_markers(SubstitutionList *list, const zv_store_view *store, const ZvBudgetRules *rules)
{
    zv::TextBuilder rows(g_rows, sizeof g_rows);
    zv::TextBuilder options(g_profiles, sizeof g_profiles);
    int64_t now = static_cast<int64_t>(time(nullptr));
    const int users = zv_store_view_module(store, ZV_STORE_MODULE);
    char row_text[2048];
    for (int profile = -1; profile < ZV_USER_COUNT; ++profile) {
        const char *name = "";
        if (profile >= 0) {
            char key[24];
            user_key(key, sizeof key, profile);
            name = zv_store_view_get_in(store, users, key, strlen(key));
            if (!name || !*name) continue;
        }
        int free_place = -1;
        for (int i = 0; i < ZV_BUDGET_MAX; ++i) {
            const ZvBudget *b = zv_budget_get(rules, profile, i);
            if (!b) {
                if (free_place < 0) free_place = i;
                continue;
            }
            ZvBudgetToday t;
            zv_budget_today(rules, profile, i, now, &t);
            char stored_form[200];
            zv_budget_format(b, stored_form, sizeof stored_form);
            zv::TextBuilder row(row_text, sizeof row_text);
            row.append("<tr class=\"budget\" data-profile=\"").append_decimal(profile);
            row.append("\" data-index=\"").append_decimal(i).append("\" data-old=\"");
            escape(row, stored_form);
            row.append("\" data-user=\"");
            escape(row, name);
            row.append("\"><td class=\"budget_who\">");
            if (profile < 0) row.append("Every device");
            else escape(row, name);
            row.append("</td><td class=\"budget_scope\">");
            char words[512];
            zv::TextBuilder w(words, sizeof words);
            scope_words(w, *b);
            escape(row, words);
            row.append("</td><td class=\"budget_minutes\">");
            w.clear();
            minutes_words(w, *b);
            escape(row, words);
            int left = t.allowed > t.used ? t.allowed - t.used : 0;
            row.append("</td><td class=\"budget_used\">").append_decimal(t.used);
            row.append(" of ").append_decimal(t.allowed);
            row.append(" minutes</td><td class=\"budget_left\">").append_decimal(left).append(" minutes");
            row.append(t.spent ? " (used up)" : "");
            row.append("</td><td class=\"budget_actions\"><button type=\"button\" class=\"budget_add small\" data-minutes=\"15\">"
                       "+15</button> <button type=\"button\" class=\"budget_add small\" data-minutes=\"30\">+30</button> "
                       "<button type=\"button\" class=\"budget_add small\" data-minutes=\"60\">+60</button> "
                       "<button type=\"button\" class=\"budget_remove small\">Remove</button></td></tr>\n");
            if (!row.truncated() && rows.size() + row.size() < rows.capacity()) rows.append(row.c_str(), row.size());
        }
        char option[256];
        zv::TextBuilder o(option, sizeof option);
        o.append("<option value=\"").append_decimal(profile).append("\" data-free=\"").append_decimal(free_place);
        o.append("\" data-user=\"");
        escape(o, name);
        o.append("\">");
        if (profile < 0) o.append("Every device");
        else escape(o, name);
        o.append(free_place < 0 ? " (3 budgets: remove one first)" : "").append("</option>");
        if (!o.truncated()) options.append(option, o.size());
    }
    static char categories[ZV_CATEGORY_UNUSED * 80];
    zv::TextBuilder c(categories, sizeof categories);
    for (int code = 0; code < ZV_CATEGORY_UNUSED; ++code) {
        c.append("<option value=\"").append_decimal(code).append("\">");
        escape(c, gZvUrlFilterCatName[code]);
        c.append("</option>");
    }
    list = qSedArgAdd(list, "$$ZVBUDGETCATEGORIES$$", "%s", categories);
    list = qSedArgAdd(list, "$$ZVBUDGETPROFILES$$", "%s", g_profiles);
    return qSedArgAdd(list, "$$ZVBUDGETROWS$$", "%s", g_rows);
}
