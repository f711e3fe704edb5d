/*
 * guardpanel_lists - the parents' allow and block lists on the settings
 * page. Entries come from the form through the site lists' one door
 * (zv_site_entry_normalize) and go to the store through the site lists'
 * own changes, so the page, the block page's form and the daemon agree on
 * every entry's form and key. The rows are read from the store each time a
 * page is made and never travel with the form.
 */
#include "guardpanel_lists.h"

#include <stdint.h>
#include <string.h>

#include "guardpanel_page.h"
#include "zvCGICommon.h"
#include "zvcfg.h"
#include "zvplatform.h"
#include "zvsitelist.h"

namespace {

constexpr const char kReadFailed[] = "Read html variable failed.";
constexpr const char kOpenFailed[] = "Open config file failed.";

// Both lists of a full profile, each entry escaped (up to six times its
// length) with its buttons.
constexpr size_t kRowSize = 2 * 1024;
char g_rows[2 * ZV_SITE_LIST_MAX * kRowSize];
ZvSiteLists g_lists;

const char *form(const char *name) { return qValue("%s", name); }

void refuse(int *error_flag, const char *message)
{
    ShowErrorPage(ZV_ERROR_TITLE, message);
    *error_flag = -1;
}

// A profile as the page writes it: "-1", or one digit 0..9.
bool read_profile(const char *text, int *out)
{
    if (!text) return false;
    if (strcmp(text, "-1") == 0) {
        *out = -1;
        return true;
    }
    if (text[0] >= '0' && text[0] <= '9' && text[1] == '\0') {
        *out = text[0] - '0';
        return true;
    }
    return false;
}

bool read_kind(const char *text, int *out)
{
    if (!text) return false;
    if (strcmp(text, "allow") == 0) *out = ZV_SITE_ALLOW;
    else if (strcmp(text, "block") == 0) *out = ZV_SITE_BLOCK;
    else return false;
    return true;
}

} // namespace

const char *zv_list_own_address(const zv_store_view *store)
{
    const char *ip = store ? zv_store_view_get(store, "hardwareinfo", "box_ip") : nullptr;
    return ip && *ip ? ip : nullptr;
}

SubstitutionList *zv_list_action(SubstitutionList *list, int *error_flag)
{
    const char *submit = form("Submit");
    bool add = submit && (strcmp(submit, "zv_list_add") == 0 || strcmp(submit, "zv_list_user_add") == 0);
    // A user's lists change from the user's page, and from a line of the
    // activity log on the main page: either way with the user's name as
    // the page showed it.
    bool for_user = submit && strncmp(submit, "zv_list_user_", 13) == 0;
    int profile = -2, kind = -1;
    const char *typed = form("zv_list_entry");
    if (!read_profile(form("zv_list_profile"), &profile) || !read_kind(form("zv_list_kind"), &kind) || !typed ||
        (for_user && profile < 0)) {
        refuse(error_flag, kReadFailed);
        return list;
    }

    zv_store_view *view = zv_store_view_open(zv_path(ZV_PATH_CONF));
    char own[16] = "";
    if (view) {
        const char *ip = zv_list_own_address(view);
        if (ip) zv::copy_field(own, sizeof own, ip);
        zv_store_view_close(view);
    }
    char entry[ZV_SITE_ENTRY_MAX + 1];
    int r = zv_site_entry_normalize(typed, strlen(typed), own[0] ? own : nullptr, entry);
    if (r != ZV_SITE_OK) {
        refuse(error_flag, zv_site_result_text(r));
        return list;
    }

    zvcfg_handle *store = zvcfg_open(zv_path(ZV_PATH_CONF), 1);
    if (!store) {
        refuse(error_flag, kOpenFailed);
        return list;
    }
    // The user the page showed must still be the one stored there.
    char message[ZV_MESSAGE_SIZE];
    if (profile >= 0 && !zv_user_unchanged(store, profile, form("zv_list_user_old"), message)) {
        zvcfg_close(store);
        refuse(error_flag, message);
        return list;
    }
    r = add ? zv_site_list_add(store, profile, kind, entry) : zv_site_list_remove(store, profile, kind, entry);
    zvcfg_flush(store);
    zvcfg_close(store);
    // Adding what is already there, or removing what another page removed
    // first, leaves the list as the parent wants it.
    if (r != ZV_SITE_OK && r != ZV_SITE_PRESENT && r != ZV_SITE_ABSENT) {
        refuse(error_flag, zv_site_result_text(r));
        return list;
    }
    if (r == ZV_SITE_OK) ReloadKelpdConf();
    return list;
}

SubstitutionList *zv_add_list_markers(SubstitutionList *list, const zv_store_view *store, int profile)
{
    zv::TextBuilder rows(g_rows, sizeof g_rows);
    if (profile < -1 || profile > 9) {
        list = qSedArgAdd(list, "$$ZVLISTPROFILE$$", "%s", "");
        return qSedArgAdd(list, "$$ZVLISTROWS$$", "%s", "");
    }
    const int module = zv_store_view_module(store, ZV_SITE_STORE_MODULE);
    zv_site_lists_fill(&g_lists, [store, module](const char *key) {
        return zv_store_view_get_in(store, module, key, strlen(key));
    });
    char entry[ZV_SITE_ENTRY_MAX + 1];
    char row_text[kRowSize];
    for (int kind = ZV_SITE_BLOCK; kind >= ZV_SITE_ALLOW; --kind) {
        const char *word = kind == ZV_SITE_ALLOW ? "allow" : "block";
        for (int i = 0; zv_site_lists_entry(&g_lists, profile, kind, i, entry) == 0; ++i) {
            zv::TextBuilder row(row_text, sizeof row_text);
            row.append("<tr data-kind=\"").append(word).append("\" data-entry=\"");
            zv_html_escape(row, entry, sizeof row_text - 1);
            row.append("\"><td class=\"list_kind ").append(word).append("\">");
            row.append(kind == ZV_SITE_ALLOW ? "Allowed" : "Blocked").append("</td><td class=\"list_entry\">");
            zv_html_escape(row, entry, sizeof row_text - 1);
            row.append("</td><td class=\"list_actions\"><button type=\"button\" class=\"list_remove\">Remove"
                       "</button></td></tr>\n");
            if (!row.truncated() && rows.size() + row.size() < rows.capacity()) rows.append(row.c_str(), row.size());
        }
    }
    list = qSedArgAdd(list, "$$ZVLISTPROFILE$$", "%d", profile);
    return qSedArgAdd(list, "$$ZVLISTROWS$$", "%s", rows.c_str());
}
