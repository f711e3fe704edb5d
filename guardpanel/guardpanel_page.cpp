/*
 * guardpanel_page - the parental-controls settings page: dispatch of the
 * "Submit" command, the three save handlers, the validators, the forced
 * re-login, the renderer of the main and the user edit page, and the
 * statistics section.
 *
 * One run serves one request: decode, act, render, exit. The page holds no
 * lock of its own; the store guards itself between writers, and the
 * statistics block is only read and reset through its own locked
 * operations. A handler flushes and closes its store handle before it tells
 * the daemon anything, so the daemon always rereads completed settings.
 *
 * Unsaved changes travel between the two pages as hidden inputs. Every
 * value put into a page, from the form or from the store, is escaped for
 * HTML, so the browser submits back exactly the text it was given and no
 * value can add markup. Hidden inputs are composed one at a time in a piece
 * of ZV_PIECE_SIZE bytes and appended whole to a block of ZV_BLOCK_SIZE
 * bytes; a value too long for its piece is cut, never the markup around it.
 */
#include "guardpanel_page.h"

#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "guardpanel_activity.h"
#include "guardpanel_devices.h"
#include "guardpanel_budgets.h"
#include "guardpanel_lists.h"
#include "zvCGICommon.h"
#include "zvPageGuard.h"
#include "zvURLFilterSchedule_internal.h"
#include "zvClientInfo.h"
#include "zvfilter.h"
#include "zvsitelist.h"

namespace {

constexpr const char kMainTemplate[] = "../html/parental1.htm";
constexpr const char kEditTemplate[] = "../html/parental_pcedit.htm";

constexpr const char kOpenFailed[] = "Open config file failed.";
constexpr const char kReadFailed[] = "Read html variable failed.";
constexpr const char kNullInput[] = "Error: NULL Input.";
constexpr const char kRefused[] = "Request refused: it did not come from this settings page. Reload the page.";

constexpr int kUserCount = 10;     // user slots 0 to 9; 0 is the parents' own account
constexpr int kScheduleSlots = 10; // schedule entries 0 to 9 of one owner
static_assert(kScheduleSlots <= 10, "schedule slot numbers are one digit in the page's names");
constexpr int64_t kNoEntryDay = 7;

/* ------------------------------------------------------------------------
 * Names of keys, fields and markers. Every numbered name is composed here:
 * owner, optional owner index, part, optional slot. So user 3's slot 9 end
 * key is ("user", 3, "_schedule_time_end_", 9) and the default profile's
 * day key of slot 0 is ("default", -1, "_schedule_day_", 0).
 * ------------------------------------------------------------------------ */
class Name {
public:
    Name(const char *owner, int owner_index, const char *part, int slot = -1)
    {
        zv::TextBuilder b(text_, sizeof text_);
        b.append(owner);
        if (owner_index >= 0) b.append_decimal(owner_index);
        b.append(part);
        if (slot >= 0) b.append_decimal(slot);
        size_ = b.size();
    }
    const char *c_str() const { return text_; }
    size_t size() const { return size_; }

private:
    char text_[80];
    size_t size_;
};

// The name of the "_old" input that goes with a key or field name.
class OldName {
public:
    explicit OldName(const Name &name)
    {
        zv::TextBuilder b(text_, sizeof text_);
        b.append(name.c_str(), name.size()).append("_old");
        size_ = b.size();
    }
    const char *c_str() const { return text_; }
    size_t size() const { return size_; }

private:
    char text_[84];
    size_t size_;
};

constexpr const char *kScheduleParts[3] = {"_schedule_day_", "_schedule_time_start_", "_schedule_time_end_"};

/* The five keys (and form fields) of one user, in the order in which they
 * are read, written and deleted. */
constexpr const char *kUserParts[5] = {"_name", "_pass", "_status", "_category_preset", "_category_custom"};
enum { kPartName, kPartPass, kPartStatus, kPartPreset, kPartCustom };

/* The names every page shows for each user slot, composed at build time
 * from the same parts: the keys "user3_name" ... (in kUserParts order),
 * their "_old" inputs "user3_name_old" ..., the slot's block marker
 * "$$USER3$$", its statistics marker "$$STATISTICS_LOG_USER3$$" and its
 * statistics name input "ParentalControls_U3_Name". */
struct BuiltName {
    char text[26] = {};
    uint8_t length = 0;
    constexpr void put(const char *s)
    {
        while (*s) text[length++] = *s++;
    }
    const char *c_str() const { return text; }
    size_t size() const { return length; }
};

static_assert(kUserCount <= 10, "user numbers are one digit in the page's names");
constexpr BuiltName build_name(const char *owner, int user, const char *part, const char *suffix = "")
{
    BuiltName n;
    n.put(owner);
    n.text[n.length++] = static_cast<char>('0' + user);
    n.put(part);
    n.put(suffix);
    n.text[n.length] = '\0'; // a name too long for its buffer does not build
    return n;
}

struct UserNames {
    BuiltName key[5];
    BuiltName old[5];
    BuiltName marker;
    BuiltName statistics_marker;
    BuiltName statistics_name;
};

constexpr struct UserNamesTable {
    UserNames user[kUserCount];
} kUserNames = [] {
    UserNamesTable t{};
    for (int u = 0; u < kUserCount; ++u) {
        for (int p = 0; p < 5; ++p) {
            t.user[u].key[p] = build_name("user", u, kUserParts[p]);
            t.user[u].old[p] = build_name("user", u, kUserParts[p], "_old");
        }
        t.user[u].marker = build_name("$$USER", u, "$$");
        t.user[u].statistics_marker = build_name("$$STATISTICS_LOG_USER", u, "$$");
        t.user[u].statistics_name = build_name("ParentalControls_U", u, "_Name");
    }
    return t;
}();

const char *form(const char *name) { return qValue("%s", name); }

const char *stored(zvcfg_handle *store, const char *key)
{
    return zvcfg_get_param_value(store, ZV_STORE_MODULE, key, 0);
}

// The renderer reads through the store's read-only view.
// The renderer reads through the store's read-only view, with the page's
// module found once: it looks up a few hundred of its keys.
struct PageStore {
    explicit PageStore(const zv_store_view *v) : view(v), module(zv_store_view_module(v, ZV_STORE_MODULE)) {}
    const zv_store_view *view;
    int module;
};

const char *stored(const PageStore &store, const char *key, size_t length)
{
    return zv_store_view_get_in(store.view, store.module, key, length);
}

const char *stored(const PageStore &store, const char *key) { return stored(store, key, strlen(key)); }

const char *stored(const PageStore &store, const Name &key) { return stored(store, key.c_str(), key.size()); }

const char *stored(const PageStore &store, const BuiltName &key) { return stored(store, key.c_str(), key.size()); }

bool reads_as(const char *text, int64_t value) { return zv_read_number(text) == value; }

int clamp_int(int64_t v)
{
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

void show_error(const char *message) { ShowErrorPage(ZV_ERROR_TITLE, message); }

/* Messages are composed in the fixed message buffer: what passes its 84th
 * character is cut (the longest schedule keys lose the closing words). */
void show_write_failed()
{
    char message[ZV_MESSAGE_SIZE];
    zv::TextBuilder m(message, sizeof message);
    m.appendf("Write config file (module: %s) failed.", ZV_STORE_MODULE);
    show_error(m.c_str());
}

void show_delete_failed(const char *key)
{
    char message[ZV_MESSAGE_SIZE];
    zv_compose_delete_failed(message, key);
    show_error(message);
}

// v as "%0*d" (pad '0') or "%*d" (pad ' ') writes it at the given width.
zv::TextBuilder &append_padded(zv::TextBuilder &b, int v, int width, char pad)
{
    if (v < 0) return pad == '0' ? b.appendf("%0*d", width, v) : b.appendf("%*d", width, v);
    int digits = 1;
    for (int rest = v; rest >= 10; rest /= 10) ++digits;
    for (; digits < width; ++digits) b.append_char(pad);
    return b.append_decimal(v);
}

/* ------------------------------------------------------------------------
 * Adding markers. Text values are escaped into a bounded buffer; blocks are
 * already made of escaped pieces and go in as they are.
 * ------------------------------------------------------------------------ */
char g_text_value[ZV_BLOCK_SIZE];

SubstitutionList *add_text(SubstitutionList *list, const char *marker, const char *value)
{
    zv::TextBuilder b(g_text_value, sizeof g_text_value);
    zv_html_escape(b, value ? value : "", sizeof g_text_value - 1);
    return qSedArgAdd(list, marker, "%s", b.c_str());
}

SubstitutionList *add_number(SubstitutionList *list, const char *marker, int64_t value)
{
    return qSedArgAdd(list, marker, "%d", clamp_int(value));
}

SubstitutionList *add_block(SubstitutionList *list, const char *marker, const zv::TextBuilder &block)
{
    return qSedArgAdd(list, marker, "%s", block.c_str());
}

/* Appends a finished piece only when it fits whole, so a block never ends
 * in half an input. */
void append_piece(zv::TextBuilder &block, const zv::TextBuilder &piece)
{
    if (block.size() + piece.size() < block.capacity()) block.append(piece.c_str(), piece.size());
}

/* ------------------------------------------------------------------------
 * Dispatch
 * ------------------------------------------------------------------------ */
enum class Action : uint8_t { None, SaveGeneral, SaveSchedules, ResetLog, SaveUsers, Devices, Lists, LogClear, Budgets };

struct Route {
    const char *submit;
    Action action;
    bool edit_page; // the user edit page, else the main page
    bool submitted; // values from the form, else from the store
};

constexpr Route kRoutes[] = {
    {"cancel_parental_setting", Action::None, false, false},
    {"save_settings", Action::SaveGeneral, false, false},
    {"delete_schedule", Action::SaveSchedules, false, true},
    {"add_edit_schedule", Action::SaveSchedules, false, true},
    {"delete_existing_user_schedule", Action::SaveSchedules, true, true},
    {"add_edit_existing_user_schedule", Action::SaveSchedules, true, true},
    {"delete_new_user_schedule", Action::SaveSchedules, true, true},
    {"add_edit_new_user_schedule", Action::SaveSchedules, true, true},
    {"reset_log", Action::ResetLog, false, true},
    {"remove_user", Action::SaveUsers, false, true},
    {"save_add_or_edit_existing_user", Action::SaveUsers, false, true},
    {"save_add_or_edit_new_user", Action::SaveUsers, false, true},
    {"add_user", Action::None, true, true},
    {"edit_user", Action::None, true, true},
    {"cancel_add_or_edit_user", Action::None, false, true},
    {"zv_device_logout", Action::Devices, false, true},
    {"zv_device_pause", Action::Devices, false, true},
    {"zv_device_pause_end", Action::Devices, false, true},
    {"zv_list_add", Action::Lists, false, true},
    {"zv_list_remove", Action::Lists, false, true},
    {"zv_list_user_add", Action::Lists, true, true},
    {"zv_list_user_remove", Action::Lists, true, true},
    {"zv_log_show", Action::None, false, true},
    {"zv_log_clear", Action::LogClear, false, true},
    {"zv_budget_save", Action::Budgets, false, true},
    {"zv_budget_remove", Action::Budgets, false, true},
    {"zv_budget_add", Action::Budgets, false, true},
};
static_assert(sizeof kRoutes / sizeof kRoutes[0] == 27);

// An absent "Submit", and any value the table does not know, shows the main
// page from the store and does nothing else.
constexpr Route kDefaultRoute = {nullptr, Action::None, false, false};

const Route &find_route(const char *submit)
{
    if (submit)
        for (const Route &r : kRoutes)
            if (strcmp(r.submit, submit) == 0) return r;
    return kDefaultRoute;
}

bool submit_is(const char *submit, const char *value) { return submit && strcmp(submit, value) == 0; }

// After these commands the list of users was just saved or its edit
// cancelled: the user blocks come from the store and re-login is off.
bool users_settled(const char *submit)
{
    return submit_is(submit, "remove_user") || submit_is(submit, "save_add_or_edit_existing_user") ||
           submit_is(submit, "save_add_or_edit_new_user") || submit_is(submit, "cancel_add_or_edit_user");
}

/* ------------------------------------------------------------------------
 * Validators: the numeric ones share one rule table.
 * ------------------------------------------------------------------------ */
struct NumberRule {
    bool low16; // only the low 16 bits count
    uint64_t low, high;
};

enum { kRuleScheduleDay, kRuleHalfHour, kRuleFlag, kRuleIdleTimeout, kRulePreset, kRuleCount };
constexpr NumberRule kNumberRules[] = {
    {false, 0, 7},       // schedule day, 7 = no entry
    {false, 0, 47},      // half-hour slot
    {false, 0, 1},       // flag
    {false, 60, 43200},  // idle timeout in seconds
    {true, 0, 5},        // category preset
};
static_assert(sizeof kNumberRules / sizeof kNumberRules[0] == kRuleCount);

// Compared unsigned: a negative number counts as a very large one.
int check_number(int rule, const char *value)
{
    if (!value) return -1;
    const NumberRule &r = kNumberRules[rule];
    uint64_t n = r.low16 ? zv_read_u16(value) : static_cast<uint64_t>(zv_read_number(value));
    return n >= r.low && n <= r.high ? 0 : -1;
}

/* ------------------------------------------------------------------------
 * Store writes: every write of a step is attempted; the step fails when
 * any of them failed.
 * ------------------------------------------------------------------------ */
class WriteStep {
public:
    explicit WriteStep(zvcfg_handle *store) : store_(store) {}
    void set(const char *key, const char *value)
    {
        if (zvcfg_set_param_value(store_, ZV_STORE_MODULE, key, value, 0) != 0) failed_ = true;
    }
    bool failed() const { return failed_; }

private:
    zvcfg_handle *store_;
    bool failed_ = false;
};

void flush_and_close(zvcfg_handle *store)
{
    zvcfg_flush(store);
    zvcfg_close(store);
}

void relogin_if_asked()
{
    if (reads_as(form("relogin"), 1)) zv_force_relogin();
}

/* ------------------------------------------------------------------------
 * Renderer helpers
 * ------------------------------------------------------------------------ */
// The loader's default of idle_timeout (the filter library's key table).
constexpr const char *kDefaultIdleTimeout = "1800";

struct Source {
    const PageStore &store;
    bool submitted;
    const char *get(const Name &name) const { return submitted ? form(name.c_str()) : stored(store, name); }
    const char *get(const BuiltName &name) const { return submitted ? form(name.c_str()) : stored(store, name); }
    const char *get(const char *name) const { return submitted ? form(name) : stored(store, name); }
};

/* The stored schedule of one owner ("default", or "user" with an index) as
 * hidden inputs: slots whose day is absent or 7 are left out. */
void append_hidden_input_measured(zv::TextBuilder &block, const char *name, size_t name_length, const char *value);

// Names are made of the page's fixed parts and digits: they need no
// escaping, and their length is known.
void append_hidden_input(zv::TextBuilder &block, const Name &name, const char *value)
{
    append_hidden_input_measured(block, name.c_str(), name.size(), value);
}

void append_hidden_input(zv::TextBuilder &block, const BuiltName &name, const char *value)
{
    append_hidden_input_measured(block, name.c_str(), name.size(), value);
}

void append_stored_schedule(zv::TextBuilder &block, const PageStore &store, const char *owner, int owner_index)
{
    // The names of one owner's entries differ only in their part and slot
    // digit: they are put together from the owner's prefix here, not
    // composed afresh for each of the slots' nine inputs.
    static constexpr size_t kPartLengths[3] = {14, 21, 19};
    static_assert(sizeof "_schedule_day_" - 1 == 14 && sizeof "_schedule_time_start_" - 1 == 21 &&
                  sizeof "_schedule_time_end_" - 1 == 19);
    const Name prefix(owner, owner_index, "");
    const size_t prefix_length = strlen(prefix.c_str());
    char names[3][96];
    size_t digit_at[3];
    for (int p = 0; p < 3; ++p) {
        memcpy(names[p], prefix.c_str(), prefix_length);
        memcpy(names[p] + prefix_length, kScheduleParts[p], kPartLengths[p]);
        digit_at[p] = prefix_length + kPartLengths[p];
        memcpy(names[p] + digit_at[p] + 1, "\0old", 5); // "_old" goes over the zero
    }
    // The prefix is made of the fixed owner names and digits: plain text.
    auto name_length = [&](int p, bool old) { return digit_at[p] + 1 + (old ? 4 : 0); };
    for (int i = 0; i < kScheduleSlots; ++i) {
        for (int p = 0; p < 3; ++p) names[p][digit_at[p]] = static_cast<char>('0' + i);
        const char *day_value = stored(store, names[0], name_length(0, false));
        if (!day_value || reads_as(day_value, kNoEntryDay)) continue;
        const char *v[3] = {day_value, nullptr, nullptr};
        append_hidden_input_measured(block, names[0], name_length(0, false), day_value);
        for (int p = 1; p < 3; ++p) {
            v[p] = stored(store, names[p], name_length(p, false));
            append_hidden_input_measured(block, names[p], name_length(p, false), v[p]);
        }
        // What the entry was when the page was made, so that a save can
        // tell its own changes from another page's.
        for (int p = 0; p < 3; ++p) {
            names[p][digit_at[p] + 1] = '_';
            append_hidden_input_measured(block, names[p], name_length(p, true), v[p]);
            names[p][digit_at[p] + 1] = '\0';
        }
    }
}

SubstitutionList *add_user_blocks(SubstitutionList *list, const Source &src, const char *submit)
{
    const Source user_src = {src.store, users_settled(submit) ? false : src.submitted};
    static char block_text[ZV_BLOCK_SIZE];
    for (int w = 1; w < kUserCount; ++w) {
        zv::TextBuilder block(block_text, sizeof block_text);
        const UserNames &names = kUserNames.user[w];
        const char *name = user_src.get(names.key[kPartName]);
        if (!name) {
            list = add_block(list, names.marker.c_str(), block);
            continue;
        }

        // Each stored value is read once: it goes into its "_old" input,
        // and into its own one too unless the page shows the form's.
        const char *stored_name = user_src.submitted ? stored(src.store, names.key[kPartName]) : name;
        const char *stored_status = stored(src.store, names.key[kPartStatus]);
        const char *stored_preset = stored(src.store, names.key[kPartPreset]);
        const char *stored_custom = stored(src.store, names.key[kPartCustom]);
        const char *status = user_src.submitted ? form(names.key[kPartStatus].c_str()) : stored_status;
        const char *preset = user_src.submitted ? form(names.key[kPartPreset].c_str()) : stored_preset;
        const char *custom = user_src.submitted ? form(names.key[kPartCustom].c_str()) : stored_custom;
        // The "_old" inputs hold what the store held when the user's
        // values were first put on a page: a page shown again from its own
        // form passes on the ones it carries.
        auto old_of = [&](int part, const char *stored_value) {
            const char *carried = user_src.submitted ? form(names.old[part].c_str()) : nullptr;
            return carried ? carried : stored_value ? stored_value : "";
        };
        append_hidden_input(block, names.key[kPartName], name);
        append_hidden_input(block, names.old[kPartName], old_of(kPartName, stored_name));
        append_hidden_input(block, names.key[kPartPass], ZV_PLACEHOLDER_HASH);
        append_hidden_input(block, names.old[kPartPass], ZV_PLACEHOLDER_HASH);
        append_hidden_input(block, names.key[kPartStatus], status ? status : "");
        append_hidden_input(block, names.old[kPartStatus], old_of(kPartStatus, stored_status));
        append_hidden_input(block, names.key[kPartPreset], preset ? preset : "");
        append_hidden_input(block, names.key[kPartCustom], custom ? custom : "");
        append_hidden_input(block, names.old[kPartPreset], old_of(kPartPreset, stored_preset));
        append_hidden_input(block, names.old[kPartCustom], old_of(kPartCustom, stored_custom));
        append_stored_schedule(block, src.store, "user", w);
        list = add_block(list, names.marker.c_str(), block);
    }
    return list;
}

/* The edit page's own markers; returns false after showing the error page. */
bool add_edit_markers(SubstitutionList **list, const char *submit)
{
    const char *edit_index = form("ParentalControlsEditUserIndex");
    if (!edit_index) {
        show_error(kReadFailed);
        return false;
    }
    SubstitutionList *l = add_text(*list, "$$PARENTALCONTROLSEDITUSERINDEX$$", edit_index);
    if (submit_is(submit, "add_user") || submit_is(submit, "edit_user")) {
        // The page is being opened: a fresh new-user form. For an edit, the
        // password markers carry the edited user's password field, which is
        // the placeholder of that user's block.
        const char *pass = "";
        if (submit_is(submit, "edit_user")) {
            pass = qValue("%s%s%s", "user", edit_index, "_pass");
            if (!pass) pass = "";
        }
        l = add_text(l, "$$PARENTALCONTROLSNEWUSERINDEX$$", "-1");
        l = add_text(l, "$$PARENTALCONTROLSNEWUSERPAS1$$", pass);
        l = add_text(l, "$$PARENTALCONTROLSNEWUSERPAS2$$", pass);
        l = add_text(l, "$$PARENTALCONTROLSNEWUSERNAME$$", "");
        l = add_text(l, "$$PARENTALCONTROLSNEWUSERSTATUS$$", "1");
        l = add_text(l, "$$PARENTALCONTROLSNEWUSERCATEGORYPRESET$$", "0");
        l = add_text(l, "$$PARENTALCONTROLSNEWUSERCATEGORYCUSTOM$$", "");
    } else {
        // Shown again after a schedule action: the page's fields as submitted.
        l = add_text(l, "$$PARENTALCONTROLSNEWUSERINDEX$$", form("new_user_index"));
        l = add_text(l, "$$PARENTALCONTROLSNEWUSERNAME$$", form("new_user_name"));
        l = add_text(l, "$$PARENTALCONTROLSNEWUSERPAS1$$", form("add_edit_pcpwd1"));
        l = add_text(l, "$$PARENTALCONTROLSNEWUSERPAS2$$", form("add_edit_pcpwd2"));
        l = add_text(l, "$$PARENTALCONTROLSNEWUSERSTATUS$$", form("new_user_status"));
        l = add_text(l, "$$PARENTALCONTROLSNEWUSERCATEGORYPRESET$$", form("new_user_category_preset"));
        l = add_text(l, "$$PARENTALCONTROLSNEWUSERCATEGORYCUSTOM$$", form("new_user_category_custom"));
    }
    *list = l;
    return true;
}

// The categories the statistics section shows, in display order.
constexpr int16_t kShownCategories[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 14, 25};
static_assert(sizeof kShownCategories / sizeof kShownCategories[0] == 12);

/* What a command that succeeded wrote, as the page's confirmation names
 * it; empty for commands that write nothing. The times of a user being
 * added are not written until the user is saved. */
const char *done_word(const char *submit)
{
    static constexpr const char *kDone[][2] = {
        {"save_settings", "settings"},
        {"delete_schedule", "times"},
        {"add_edit_schedule", "times"},
        {"delete_existing_user_schedule", "times"},
        {"add_edit_existing_user_schedule", "times"},
        {"reset_log", "counts"},
        {"save_add_or_edit_existing_user", "user"},
        {"save_add_or_edit_new_user", "user"},
        {"remove_user", "removed"},
        {"zv_device_logout", "device_logout"},
        {"zv_device_pause", "device_pause"},
        {"zv_device_pause_end", "device_pause_end"},
        {"zv_list_add", "list_add"},
        {"zv_list_remove", "list_remove"},
        {"zv_list_user_add", "list_add"},
        {"zv_list_user_remove", "list_remove"},
        {"zv_log_clear", "log_cleared"},
        {"zv_budget_save", "budget_saved"},
        {"zv_budget_remove", "budget_removed"},
        {"zv_budget_add", "budget_added"},
    };
    if (submit)
        for (const auto &d : kDone)
            if (strcmp(d[0], submit) == 0) return d[1];
    return "";
}

int32_t attempts_of(const CategoryCounter &c) { return static_cast<int32_t>(c.attempts); }
int32_t accesses_of(const CategoryCounter &c) { return static_cast<int32_t>(c.attempts - c.blocked); }

/* The counters of one owner, an input pair per shown category:
 *   <input type="hidden" name="ParentalControls_G_AttemptsCat3" value="17">
 *   <input type="hidden" name="ParentalControls_G_AccessedCat3" value="12">
 * with "G" for the global counters, or "U" and the user number ("U2_").
 * Each pair goes into the block whole or not at all. */
void append_counters(zv::TextBuilder &block, int user, const CategoryCounter *counts)
{
    static constexpr char kHead[] = "<input type=\"hidden\" name=\"ParentalControls_";
    static constexpr char kValue[] = "\" value=\"";
    // Everything before "_AttemptsCat", the same in every input of the owner.
    char head[sizeof kHead + 24];
    memcpy(head, kHead, sizeof kHead - 1);
    size_t head_length = sizeof kHead - 1;
    if (user < 0) {
        head[head_length++] = 'G';
    } else {
        head[head_length++] = 'U';
        head_length += zv::put_decimal(head + head_length, user);
    }
    for (int16_t c : kShownCategories) {
        // At most 2 * 95 bytes.
        char text[256];
        size_t n = 0;
        for (int which = 0; which < 2; ++which) {
            memcpy(text + n, head, head_length);
            n += head_length;
            memcpy(text + n, which == 0 ? "_AttemptsCat" : "_AccessedCat", 12);
            n += 12;
            n += zv::put_decimal(text + n, c);
            memcpy(text + n, kValue, sizeof kValue - 1);
            n += sizeof kValue - 1;
            n += zv::put_decimal(text + n, which == 0 ? attempts_of(counts[c]) : accesses_of(counts[c]));
            memcpy(text + n, "\">", 2);
            n += 2;
        }
        if (block.size() + n < block.capacity()) block.append(text, n);
    }
}

} // namespace

/* ------------------------------------------------------------------------
 * Escaping and hidden inputs
 * ------------------------------------------------------------------------ */
namespace {

// The bytes that stand for themselves in element text and quoted attribute
// values (the zero byte ends a text and is not one of them).
constexpr struct PlainTable {
    bool plain[256];
} kPlainByte = [] {
    PlainTable t{};
    for (int c = 1; c < 256; ++c)
        t.plain[c] = c != '&' && c != '<' && c != '>' && c != '"' && c != '\'' && c != '\r' && c != '\n';
    return t;
}();

} // namespace

bool zv_html_escape(zv::TextBuilder &out, const char *text, size_t max_length)
{
    if (!text) return true;
    if (out.capacity() == 0) return *text == '\0';
    if (max_length > out.capacity() - 1) max_length = out.capacity() - 1;
    // Bytes that stand for themselves go in runs: most values have none
    // of the others. A run is scanned four bytes a step while they all are
    // plain (the && stops at the first that is not, the zero among them).
    auto plain = [](const char *c) { return kPlainByte.plain[static_cast<unsigned char>(*c)]; };
    for (const char *p = text; *p;) {
        const char *run = p;
        while (plain(p) && plain(p + 1) && plain(p + 2) && plain(p + 3)) p += 4;
        while (plain(p)) ++p;
        if (p != run) {
            size_t n = static_cast<size_t>(p - run);
            size_t room = max_length > out.size() ? max_length - out.size() : 0;
            if (n > room) {
                out.append(run, room);
                return false;
            }
            out.append(run, n);
            continue;
        }
        const char *ref;
        switch (*p) {
        case '&': ref = "&amp;"; break;
        case '<': ref = "&lt;"; break;
        case '>': ref = "&gt;"; break;
        case '"': ref = "&quot;"; break;
        case '\'': ref = "&#39;"; break;
        // Line ends as references: the parser would fold a raw CR LF into LF.
        case '\r': ref = "&#13;"; break;
        case '\n': ref = "&#10;"; break;
        default: ref = ""; break; // not reached: the table holds every other byte
        }
        size_t n = strlen(ref);
        if (out.size() + n > max_length) return false;
        out.append(ref, n);
        ++p;
    }
    return true;
}

namespace {

// Length of text when every byte stands for itself in HTML, else SIZE_MAX.
size_t plain_length(const char *text)
{
    const char *p = text;
    while (kPlainByte.plain[static_cast<unsigned char>(*p)]) ++p;
    return *p ? SIZE_MAX : static_cast<size_t>(p - text);
}

} // namespace

namespace {

// zv_append_hidden_input with the name's plain length known (SIZE_MAX: the
// name needs escaping).
void append_hidden_input_measured(zv::TextBuilder &block, const char *name, size_t name_length, const char *value)
{
    static constexpr char kHead[] = "<input type=\"hidden\" name=\"";
    static constexpr char kMiddle[] = "\" value=\"";
    static constexpr char kTail[] = "\">";
    constexpr size_t kLimit = ZV_PIECE_SIZE - 1;
    constexpr size_t kFixed = sizeof kHead - 1 + sizeof kMiddle - 1 + sizeof kTail - 1;
    if (!value) value = "";
    // Nearly every input: nothing to escape and it fits its piece, so it
    // goes straight into the block, as the piece would have put it there.
    // The value (most are a digit or two) is copied as it is checked.
    if (name_length <= kLimit - kFixed) {
        char text[ZV_PIECE_SIZE];
        memcpy(text, kHead, sizeof kHead - 1);
        size_t n = sizeof kHead - 1;
        memcpy(text + n, name, name_length);
        n += name_length;
        memcpy(text + n, kMiddle, sizeof kMiddle - 1);
        n += sizeof kMiddle - 1;
        const char *p = value;
        while (n < kLimit - (sizeof kTail - 1) && kPlainByte.plain[static_cast<unsigned char>(*p)]) text[n++] = *p++;
        if (*p == '\0') {
            memcpy(text + n, kTail, sizeof kTail - 1);
            n += sizeof kTail - 1;
            if (block.size() + n < block.capacity()) block.append(text, n);
            return;
        }
    }
    char piece_text[ZV_PIECE_SIZE];
    zv::TextBuilder piece(piece_text, sizeof piece_text);
    piece.append(kHead);
    zv_html_escape(piece, name, kLimit - (sizeof kMiddle - 1) - (sizeof kTail - 1));
    piece.append(kMiddle);
    zv_html_escape(piece, value, kLimit - (sizeof kTail - 1));
    piece.append(kTail);
    append_piece(block, piece);
}

} // namespace

void zv_append_hidden_input(zv::TextBuilder &block, const char *name, const char *value)
{
    if (!name) name = "";
    append_hidden_input_measured(block, name, plain_length(name), value);
}

bool zv_user_unchanged(zvcfg_handle *store, int profile, const char *shown, char *message)
{
    char key[24];
    zv::TextBuilder k(key, sizeof key);
    k.append("user").append_decimal(profile).append("_name");
    const char *name = zvcfg_get_param_value(store, ZV_STORE_MODULE, key, 0);
    if (name && *name && shown && strcmp(name, shown) == 0) return true;
    zv::TextBuilder m(message, ZV_MESSAGE_SIZE);
    m.appendf("User %d changed elsewhere meanwhile; reload", profile);
    return false;
}

void zv_compose_delete_failed(char *message, const char *key)
{
    zv::TextBuilder m(message, ZV_MESSAGE_SIZE);
    m.appendf("Write config file (module: %s, parameter: %s) failed.", ZV_STORE_MODULE, key);
}

/* ------------------------------------------------------------------------
 * Validators
 * ------------------------------------------------------------------------ */
int zv_check_schedule_day(const char *value) { return check_number(kRuleScheduleDay, value); }
int zv_check_half_hour(const char *value) { return check_number(kRuleHalfHour, value); }
int zv_check_flag(const char *value) { return check_number(kRuleFlag, value); }
int zv_check_idle_timeout(const char *value) { return check_number(kRuleIdleTimeout, value); }
int zv_check_category_preset(const char *value) { return check_number(kRulePreset, value); }

int zv_check_password_hash(const char *value) { return value && strlen(value) == 32 ? 0 : -1; }

int zv_check_user_name(const char *value)
{
    if (!value) return -1;
    return strlen(value) <= 32 && !strchr(value, '"') ? 0 : -1;
}

int zv_check_category_list(const char *value)
{
    if (!value) return -1;
    size_t n = strlen(value);
    // No list needs more than one pair per category code 0 to 51.
    if (n % 2 || n > 2 * 52) return -1;
    for (size_t i = 0; i < n; i += 2) {
        char pair[3] = {value[i], value[i + 1], '\0'};
        if (static_cast<uint64_t>(zv_read_number(pair)) > 51) return -1;
    }
    return 0;
}

/* ------------------------------------------------------------------------
 * Forced re-login
 * ------------------------------------------------------------------------ */
void zv_force_relogin(void)
{
    const char *index_text = form("ParentalControlsEditUserIndex");
    if (!index_text) return;
    int16_t index = zv_read_i16(index_text);
    if (index == -1) {
        // The parents' own account is logged in under this name.
        zvci_CleanParentalbyName("Parents");
        return;
    }
    // Any other index names its account by the "_old" name field of that
    // index ("user10_name_old", "user-2_name_old"): its logins end by that
    // name. Outside the ten slots the statistics reset leaves the block as
    // it is.
    const char *name = qValue("user%d_name_old", static_cast<int>(index));
    if (!name) return;
    zvci_CleanParentalbyName(name);
    zvResetUrlFilterCountByClient(name, index);
}

/* ------------------------------------------------------------------------
 * Save general settings ("save_settings")
 * ------------------------------------------------------------------------ */
SubstitutionList *zv_save_general_settings(SubstitutionList *list, int *error_flag)
{
    *error_flag = 0;
    const char *enable = form("url_filter_enable");
    const char *per_user = form("per_user_setting");
    const char *idle = form("idle_timeout");
    const char *pass = form("superuser_pass");
    const char *preset = form("default_category_preset");
    const char *custom = form("default_category_custom");
    if (!enable || !per_user || !idle || !pass || !preset || !custom) {
        show_error(kNullInput);
        *error_flag = -1;
        return list;
    }

    zvcfg_handle *store = zvcfg_open(zv_path(ZV_PATH_CONF), 1);
    if (!store) {
        show_error(kOpenFailed);
        *error_flag = -1;
        return list;
    }

    bool failed = false;
    int64_t previous_enable = 0, new_enable = 0, av_enable = 0;
    int invalid = zv_check_flag(enable) + zv_check_flag(per_user) + zv_check_idle_timeout(idle) +
                  zv_check_password_hash(pass) + zv_check_category_preset(preset) +
                  zv_check_category_list(custom);
    if (invalid) {
        show_error(kReadFailed);
        failed = true;
    } else {
        previous_enable = zv_read_number(stored(store, "url_filter_enable"));
        WriteStep w(store);
        w.set("url_filter_enable", enable);
        w.set("per_user_setting", per_user);
        w.set("idle_timeout", idle);
        w.set("default_category_preset", preset);
        w.set("default_category_custom", custom);
        if (strcmp(pass, ZV_PLACEHOLDER_HASH) != 0) {
            w.set("superuser_pass", pass);
            w.set("user0_pass", pass);
        }
        if (w.failed()) {
            show_write_failed();
            failed = true;
        } else {
            new_enable = zv_read_number(enable);
            av_enable = zv_read_number(zvcfg_get_param_value(store, "avenforcer", "enable", 0));
        }
    }
    flush_and_close(store);
    if (failed) *error_flag = -1;

    relogin_if_asked();

    if (failed || new_enable == previous_enable || av_enable != 0)
        ReloadKelpdConf();
    else
        zvApplySettingToDaemons(new_enable != 0, 0);
    return list;
}

/* ------------------------------------------------------------------------
 * User editor ("remove_user", "save_add_or_edit_existing_user",
 * "save_add_or_edit_new_user")
 * ------------------------------------------------------------------------ */
namespace {

// Texts compared as the page shows them: an absent one is empty.
const char *shown(const char *value) { return value ? value : ""; }
bool same(const char *a, const char *b) { return strcmp(shown(a), shown(b)) == 0; }

void remove_user(zvcfg_handle *store, int u)
{
    // A user added later in the same place starts without this one's sites.
    zv_site_list_clear_profile(store, u);
    // Deleting a key that was never written is no error: results unused.
    for (const char *part : kUserParts) zvcfg_del_param(store, ZV_STORE_MODULE, Name("user", u, part).c_str());
    for (int i = 0; i < kScheduleSlots; ++i)
        for (const char *part : kScheduleParts)
            zvcfg_del_param(store, ZV_STORE_MODULE, Name("user", u, part, i).c_str());
}

/* One schedule entry: a day, and a span of half hours that does not end
 * before it starts (an entry from 22:00 until 02:30 would be drawn nowhere
 * and never be active). */
int check_schedule_entry(const char *day, const char *start, const char *end)
{
    if (zv_check_schedule_day(day) + zv_check_half_hour(start) + zv_check_half_hour(end)) return -1;
    return zv_read_number(end) < zv_read_number(start) ? -1 : 0;
}

/* Whether the new user's times may go into the schedule of user u, which
 * the page showed as a user of its own: each entry only into a slot that
 * still holds what the page showed there (nothing, unless it carries the
 * slot's "_old" inputs), or that already holds exactly this entry. */
bool new_user_times_fit(zvcfg_handle *store, int u)
{
    for (int i = 0; i < kScheduleSlots; ++i) {
        const char *v[3];
        bool absent = false;
        for (int p = 0; p < 3; ++p) {
            v[p] = form(Name("new_user", -1, kScheduleParts[p], i).c_str());
            absent = absent || !v[p];
        }
        if (absent || reads_as(v[0], kNoEntryDay)) continue;
        for (int p = 0; p < 3; ++p) {
            Name key("user", u, kScheduleParts[p], i);
            const char *now = stored(store, key.c_str());
            const char *old = form(OldName(key).c_str());
            if (!same(now, v[p]) && !same(now, old)) return false;
        }
    }
    return true;
}

/* Writes the new user's schedule into slot u; false after an error page. */
bool save_new_user_schedule(zvcfg_handle *store, int u)
{
    for (int i = 0; i < kScheduleSlots; ++i) {
        const char *v[3];
        bool absent = false;
        for (int p = 0; p < 3; ++p) {
            v[p] = form(Name("new_user", -1, kScheduleParts[p], i).c_str());
            absent = absent || !v[p];
        }
        if (absent || reads_as(v[0], kNoEntryDay)) continue;
        if (check_schedule_entry(v[0], v[1], v[2])) {
            show_error(kReadFailed);
            return false;
        }
        WriteStep w(store);
        for (int p = 0; p < 3; ++p) w.set(Name("user", u, kScheduleParts[p], i).c_str(), v[p]);
        if (w.failed()) {
            show_write_failed();
            return false;
        }
    }
    return true;
}

} // namespace

namespace {

/* Stale pages. A page carries, beside each value it can change, an "_old"
 * input with what the store held when the page was made. A save writes a
 * key only where the page's value differs from its "_old" one, and first
 * checks that the store still holds the "_old" value of every key it is
 * about to change: if not, another page saved in between, and the save is
 * refused as a whole before anything is written. An entry the page adds
 * into a free slot carries "_old" inputs that are empty (the store held
 * nothing there), so it too goes in only where the store still holds
 * nothing, or that very entry; so does a new user (the new-user fields)
 * and the new user's times. A value that comes without any "_old" input
 * was not sent by such a page (a script, the router's own interface): it
 * is written as sent, the last writer winning, as the page always did
 * before it carried them. */

// "User 3", "The schedule of user 3", "The default schedule" (index -1).
void show_changed_elsewhere(const char *what, int index)
{
    char message[ZV_MESSAGE_SIZE];
    zv::TextBuilder m(message, sizeof message);
    m.append(what);
    if (index >= 0) m.appendf(" %d", index);
    m.append(" changed elsewhere meanwhile; reload");
    show_error(m.c_str());
}

// A schedule entry the page shows: a stored day that is not "no entry".
bool entry_held(zvcfg_handle *store, const char *owner, int owner_index, int slot)
{
    const char *day = stored(store, Name(owner, owner_index, kScheduleParts[0], slot).c_str());
    return day && !reads_as(day, kNoEntryDay);
}

struct UserPlan {
    bool skip;        // the page does not change this slot
    bool remove;      // the name was emptied
    bool from_new;    // the new-user fields fill the slot
    const char *f[5]; // the values, in kUserParts order
    bool write[5];    // which of them to write
};

/* Works out what the page changes for user u; false when that clashes
 * with what another page saved in between. */
bool plan_user(zvcfg_handle *store, int u, int new_slot, UserPlan &plan)
{
    static constexpr const char *kNewUserFields[5] = {"new_user_name", "new_user_pass", "new_user_status",
                                                      "new_user_category_preset", "new_user_category_custom"};
    plan = UserPlan{};
    bool complete = true;
    for (int p = 0; p < 5; ++p) {
        plan.f[p] = form(Name("user", u, kUserParts[p]).c_str());
        complete = complete && plan.f[p];
    }
    if (!complete) {
        if (u != new_slot) {
            plan.skip = true;
            return true;
        }
        for (int p = 0; p < 5; ++p) plan.f[p] = form(kNewUserFields[p]);
        plan.from_new = true;
    }
    const char *held = stored(store, Name("user", u, kUserParts[kPartName]).c_str());
    const bool held_user = held && *held;
    const char *name_old = plan.from_new ? nullptr : form(OldName(Name("user", u, kUserParts[kPartName])).c_str());
    plan.remove = plan.f[kPartName] && plan.f[kPartName][0] == '\0';

    if (!name_old) {
        for (bool &w : plan.write) w = true;
        // A user the page added (or an emptied new-user name): never into
        // a slot that is taken now. A user's own fields without "_old"
        // inputs are written, or the user removed, as sent.
        return !plan.from_new || !held_user;
    }
    if (plan.remove) {
        if (*name_old == '\0') plan.skip = true; // nothing was there, nothing is asked
        return plan.skip || same(held, name_old);
    }
    bool changes = false, clash = false;
    for (int p = 0; p < 5; ++p) {
        if (p == kPartPass) {
            plan.write[p] = strcmp(shown(plan.f[p]), ZV_PLACEHOLDER_HASH) != 0;
        } else {
            Name key("user", u, kUserParts[p]);
            const char *old = form(OldName(key).c_str());
            plan.write[p] = !old || !same(plan.f[p], old);
            const char *now = stored(store, key.c_str());
            // The store may already hold this page's value (a save sent
            // again after a failure): that is no clash.
            if (old && plan.write[p] && !same(now, old) && !same(now, plan.f[p])) clash = true;
        }
        changes = changes || plan.write[p];
    }
    // Any change goes only to the user the page was made for.
    if (changes && !same(held, name_old)) clash = true;
    plan.skip = !changes && u != new_slot;
    return !clash;
}

} // namespace

SubstitutionList *zv_save_users(SubstitutionList *list, int *error_flag)
{
    *error_flag = 0;
    zvcfg_handle *store = zvcfg_open(zv_path(ZV_PATH_CONF), 1);
    if (!store) {
        show_error(kOpenFailed);
        *error_flag = -1;
        return list;
    }

    const char *new_index_text = form("new_user_index");
    const int new_slot = new_index_text ? zv_read_i16(new_index_text) : -1;

    UserPlan plans[kUserCount];
    for (int u = 0; u < kUserCount && *error_flag == 0; ++u) {
        if (!plan_user(store, u, new_slot, plans[u])) {
            show_changed_elsewhere("User", u);
            *error_flag = -1;
        } else if (u == new_slot && !plans[u].from_new && !plans[u].remove &&
                   form(OldName(Name("user", u, kUserParts[kPartName])).c_str()) &&
                   !new_user_times_fit(store, u)) {
            show_changed_elsewhere("The schedule of user", u);
            *error_flag = -1;
        }
    }

    for (int u = 0; u < kUserCount && *error_flag == 0; ++u) {
        UserPlan &plan = plans[u];
        if (plan.skip) continue;
        const char *const *f = plan.f;
        if (plan.remove) {
            remove_user(store, u);
            continue;
        }

        if (zv_check_user_name(f[kPartName]) + zv_check_password_hash(f[kPartPass]) +
            zv_check_flag(f[kPartStatus]) + zv_check_category_preset(f[kPartPreset]) +
            zv_check_category_list(f[kPartCustom])) {
            show_error(kReadFailed);
            *error_flag = -1;
            break;
        }

        WriteStep w(store);
        for (int p = 0; p < 5; ++p) {
            if (!plan.write[p]) continue;
            if (p == kPartPass && strcmp(f[p], ZV_PLACEHOLDER_HASH) == 0) continue;
            w.set(Name("user", u, kUserParts[p]).c_str(), f[p]);
        }
        if (w.failed()) {
            show_write_failed();
            *error_flag = -1;
            break;
        }

        if (u == new_slot && !save_new_user_schedule(store, u)) {
            *error_flag = -1;
            break;
        }
    }

    flush_and_close(store);
    relogin_if_asked();
    ReloadKelpdConf();
    return list;
}

/* ------------------------------------------------------------------------
 * Schedule editor (the six schedule commands)
 * ------------------------------------------------------------------------ */
namespace {

enum class SlotPlan : uint8_t { Skip, Delete, Write };

/* Works out what the page does to slot i of the owner, with the values in
 * v. Returns false after showing the error page (a missing field or a
 * clash with another page's save). */
bool plan_slot(zvcfg_handle *store, const char *owner, int owner_index, int i, int new_slot, const char *v[3],
               SlotPlan &plan)
{
    plan = SlotPlan::Skip;
    bool absent = false;
    for (int p = 0; p < 3; ++p) {
        v[p] = form(Name(owner, owner_index, kScheduleParts[p], i).c_str());
        absent = absent || !v[p];
    }
    const char *old[3] = {nullptr, nullptr, nullptr};
    if (absent) {
        if (i != new_slot) return true;
        v[0] = form("new_schedule_day");
        v[1] = form("new_schedule_time_start");
        v[2] = form("new_schedule_time_end");
        if (!v[0] || !v[1] || !v[2]) {
            show_error(kReadFailed);
            return false;
        }
    } else {
        for (int p = 0; p < 3; ++p) old[p] = form(OldName(Name(owner, owner_index, kScheduleParts[p], i)).c_str());
    }
    const bool deleting = reads_as(v[0], kNoEntryDay);
    bool clash;
    if (!absent && !old[0] && !old[1] && !old[2]) {
        // An entry sent without what the page saw: written (or deleted)
        // as sent.
        clash = false;
    } else if (old[0]) {
        bool changed = false;
        for (int p = 0; p < 3; ++p) changed = changed || !old[p] || !same(v[p], old[p]);
        if (!changed) return true;
        clash = false;
        for (int p = 0; p < 3; ++p) {
            const char *now = stored(store, Name(owner, owner_index, kScheduleParts[p], i).c_str());
            if (old[p] && !same(now, old[p]) && !same(now, v[p])) clash = true;
        }
        // An entry this page deletes that is gone already: nothing to do.
        if (deleting && !entry_held(store, owner, owner_index, i)) return true;
    } else {
        // An entry the page added: only into a slot that is still free, or
        // that already holds exactly this entry.
        clash = false;
        if (entry_held(store, owner, owner_index, i)) {
            for (int p = 0; p < 3; ++p)
                if (!same(stored(store, Name(owner, owner_index, kScheduleParts[p], i).c_str()), v[p]))
                    clash = true;
            if (deleting) clash = true;
        }
    }
    if (clash) {
        show_changed_elsewhere(owner_index < 0 ? "The default schedule" : "The schedule of user", owner_index);
        return false;
    }
    plan = deleting ? SlotPlan::Delete : SlotPlan::Write;
    return true;
}

} // namespace

SubstitutionList *zv_save_schedules(SubstitutionList *list, int *error_flag)
{
    *error_flag = 0;
    const char *submit = form("Submit");
    zvcfg_handle *store = zvcfg_open(zv_path(ZV_PATH_CONF), 1);
    if (!store) {
        show_error(kOpenFailed);
        *error_flag = -1;
        return list;
    }

    const char *new_index_text = form("new_schedule_index");
    const char *user_index_text = form("ParentalControlsEditUserIndex");
    if (!new_index_text || !user_index_text) {
        show_error(kReadFailed);
        *error_flag = -1;
    } else {
        const char *owner;
        int owner_index = -1;
        if (submit_is(submit, "delete_schedule") || submit_is(submit, "add_edit_schedule")) {
            owner = "default";
        } else if (submit_is(submit, "delete_existing_user_schedule") ||
                   submit_is(submit, "add_edit_existing_user_schedule")) {
            owner = "user";
            owner_index = zv_read_i16(user_index_text);
        } else {
            // A user being added keeps its schedule in the page until saved.
            zvcfg_close(store);
            return list;
        }

        const int new_slot = zv_read_i16(new_index_text);
        // Keys are only ever composed for the ten configured user slots.
        bool ok = owner_index < kUserCount && (owner_index >= 0 || strcmp(owner, "default") == 0);
        if (!ok) show_error(kReadFailed);

        // Every slot is looked at before the first one is written.
        const char *values[kScheduleSlots][3] = {};
        SlotPlan plans[kScheduleSlots] = {};
        for (int i = 0; ok && i < kScheduleSlots; ++i)
            ok = plan_slot(store, owner, owner_index, i, new_slot, values[i], plans[i]);

        for (int i = 0; ok && i < kScheduleSlots; ++i) {
            const char *const *v = values[i];
            if (plans[i] == SlotPlan::Skip) continue;
            if (plans[i] == SlotPlan::Delete) {
                for (int p = 0; ok && p < 3; ++p) {
                    Name key(owner, owner_index, kScheduleParts[p], i);
                    if (zvcfg_del_param(store, ZV_STORE_MODULE, key.c_str()) < 0) {
                        show_delete_failed(key.c_str());
                        ok = false;
                    }
                }
                continue;
            }

            if (check_schedule_entry(v[0], v[1], v[2])) {
                show_error(kReadFailed);
                ok = false;
                break;
            }
            WriteStep w(store);
            for (int p = 0; p < 3; ++p) w.set(Name(owner, owner_index, kScheduleParts[p], i).c_str(), v[p]);
            if (w.failed()) {
                show_write_failed();
                ok = false;
            }
        }
        if (!ok) *error_flag = -1;
    }

    flush_and_close(store);
    ReloadKelpdConf();
    return list;
}

/* ------------------------------------------------------------------------
 * Renderer
 * ------------------------------------------------------------------------ */
SubstitutionList *zv_add_category_markers(SubstitutionList *list, const zv_store_view *view, int submitted)
{
    const PageStore store(view);
    const Source src = {store, submitted != 0};
    list = add_number(list, "$$PARENTALCONTROLSDEFAULTCATPRESET$$", zv_read_number(src.get("default_category_preset")));
    return add_text(list, "$$PARENTALCONTROLSDEFAULTCATCUSTOM$$", src.get("default_category_custom"));
}

SubstitutionList *zv_add_schedule_markers(SubstitutionList *list, const zv_store_view *view)
{
    const PageStore store(view);
    static char block_text[ZV_BLOCK_SIZE];
    zv::TextBuilder block(block_text, sizeof block_text);

    // The default schedule, always as stored.
    append_stored_schedule(block, store, "default", -1);
    list = add_block(list, "$$SCHEDULE_G$$", block);

    // The schedule of a user being added travels in the page until saved.
    block.clear();
    const char *submit = form("Submit");
    if (submit_is(submit, "delete_new_user_schedule") || submit_is(submit, "add_edit_new_user_schedule")) {
        for (int i = 0; i < kScheduleSlots; ++i) {
            Name day("new_user", -1, kScheduleParts[0], i);
            const char *day_value = form(day.c_str());
            if (!day_value || reads_as(day_value, kNoEntryDay)) continue;
            append_hidden_input(block, day, day_value);
            for (int p = 1; p < 3; ++p) {
                Name field("new_user", -1, kScheduleParts[p], i);
                const char *v = form(field.c_str());
                append_hidden_input(block, field, v ? v : "");
            }
        }
        const char *new_index = form("new_schedule_index");
        if (submit_is(submit, "add_edit_new_user_schedule") && new_index && !reads_as(new_index, -1)) {
            // The slot just entered, named by the index as submitted.
            static constexpr const char *kNewFields[3] = {"new_schedule_day", "new_schedule_time_start",
                                                          "new_schedule_time_end"};
            for (int p = 0; p < 3; ++p) {
                char name_text[ZV_PIECE_SIZE];
                zv::TextBuilder name(name_text, sizeof name_text);
                name.append("new_user").append(kScheduleParts[p]).append(new_index);
                const char *v = form(kNewFields[p]);
                zv_append_hidden_input(block, name.c_str(), v ? v : "");
            }
        }
    }
    return add_block(list, "$$SCHEDULE_U_NEW$$", block);
}

namespace {

// Whether the section shows a category in its own inputs, by code.
constexpr struct ShownTable {
    bool shown[ZV_CATEGORY_COUNT];
} kShownCategory = [] {
    ShownTable t{};
    for (int16_t c : kShownCategories) t.shown[c] = true;
    return t;
}();

// Every other category that has a count, for the devices without a user
// and for each user: "$$ZVOTHERCOUNTS$$", a table per owner with any.
SubstitutionList *add_other_counts(SubstitutionList *list, const char *const names[kUserCount],
                                   const StatisticsBlock &snap)
{
    static char text[ZV_BLOCK_SIZE * 4];
    zv::TextBuilder out(text, sizeof text);
    char name_text[128];
    for (int v = 0; v < kUserCount; ++v) {
        const CategoryCounter *counts = v == 0 ? snap.global_counts : snap.user_counts[v];
        const char *owner = "Devices without a logged-in user";
        if (v > 0) {
            const char *name = names[v];
            if (!name || !*name) continue;
            zv::TextBuilder n(name_text, sizeof name_text);
            zv_html_escape(n, name, sizeof name_text - 1);
            owner = nullptr;
        }
        bool any = false;
        for (int c = 0; c < ZV_CATEGORY_COUNT; ++c) {
            if (counts[c].attempts == 0 || kShownCategory.shown[c]) continue;
            if (!any) {
                out.appendf("<div class=\"stat_other\" data-owner=\"%s%d\"><h3>Other categories: %s</h3>"
                            "<table><thead><tr><th>Category</th><th>Attempts</th><th>Blocked</th></tr></thead><tbody>",
                            v == 0 ? "G" : "U", v, owner ? owner : name_text);
                any = true;
            }
            out.append("<tr><td>");
            zv_html_escape(out, gZvUrlFilterCatName[c], out.capacity() - 1);
            out.appendf("</td><td>%u</td><td>%u</td></tr>", counts[c].attempts, counts[c].blocked);
        }
        if (any) out.append("</tbody></table></div>\n");
    }
    return qSedArgAdd(list, "$$ZVOTHERCOUNTS$$", "%s", out.truncated() ? "" : out.c_str());
}

} // namespace

SubstitutionList *zv_add_statistics_markers(SubstitutionList *list, const zv_store_view *view)
{
    const PageStore store(view);
    static StatisticsBlock snapshot;
    memset(&snapshot, 0, sizeof snapshot);
    zvGetURLStatisticCount(&snapshot, static_cast<int>(sizeof snapshot));

    static char block_text[ZV_BLOCK_SIZE];
    zv::TextBuilder block(block_text, sizeof block_text);
    append_counters(block, -1, snapshot.global_counts);
    list = add_block(list, "$$STATISTICS_LOG_G$$", block);

    // The reset date in the router's local time, taken as the schedules
    // take it: its time zone and its daylight shift.
    zv_apply_router_timezone();
    const int64_t shifted = static_cast<int64_t>(snapshot.reset_time) + int64_t{zv_router_daylight_shift()} * 3600;
    time_t reset = static_cast<time_t>(shifted);
    struct tm local;
    char when[64];
    zv::TextBuilder w(when, sizeof when);
    if (static_cast<int64_t>(reset) == shifted && localtime_r(&reset, &local)) {
        // "%02d/%02d/%04d %2d:%02d:%02d"
        append_padded(w, local.tm_mon + 1, 2, '0').append_char('/');
        append_padded(w, local.tm_mday, 2, '0').append_char('/');
        append_padded(w, local.tm_year + 1900, 4, '0').append_char(' ');
        append_padded(w, local.tm_hour, 2, ' ').append_char(':');
        append_padded(w, local.tm_min, 2, '0').append_char(':');
        append_padded(w, local.tm_sec, 2, '0');
    }
    list = add_text(list, "$$PARENTALCONTROLSLASTRESETON$$", w.c_str());

    // The users' names, for their blocks and their other counts.
    const char *names[kUserCount] = {};
    for (int v = 1; v < kUserCount; ++v) {
        block.clear();
        const UserNames &user = kUserNames.user[v];
        const char *name = stored(store, user.key[kPartName]);
        names[v] = name;
        if (name && *name && zv_read_i16(stored(store, user.key[kPartStatus])) != 0) {
            append_hidden_input(block, user.statistics_name, name);
            append_counters(block, v, snapshot.user_counts[v]);
        }
        list = add_block(list, user.statistics_marker.c_str(), block);
    }
    return add_other_counts(list, names, snapshot);
}

namespace {

// Whose lists the user page shows: the edited user, once stored (a user
// being added has none yet); -2 for none.
int listed_user(const PageStore &store, const char *submit)
{
    static constexpr const char *kExisting[] = {"edit_user", "add_edit_existing_user_schedule",
                                                "delete_existing_user_schedule", "zv_list_user_add",
                                                "zv_list_user_remove"};
    bool existing = false;
    for (const char *c : kExisting) existing = existing || submit_is(submit, c);
    const char *index = form("ParentalControlsEditUserIndex");
    if (!existing || !index || index[0] < '0' || index[0] > '9' || index[1] != '\0') return -2;
    int u = index[0] - '0';
    const char *name = stored(store, kUserNames.user[u].key[kPartName]);
    return name && *name ? u : -2;
}

} // namespace

SubstitutionList *zv_render_page(SubstitutionList *list, int *error_flag, int edit_page, int submitted,
                                 const char *token)
{
    zv_store_view *store = zv_store_view_open(zv_path(ZV_PATH_CONF));
    if (!store) {
        show_error(kOpenFailed);
        *error_flag = -1;
        return list;
    }
    const PageStore page_store(store);
    const Source src = {page_store, submitted != 0};
    const char *submit = form("Submit");
    const bool main_page = !edit_page;

    const int16_t enable = zv_read_i16(src.get("url_filter_enable"));
    if (main_page) {
        const char *disabled = enable ? "" : "disabled";
        list = add_text(list, "$$PARENTALCONTROLSPASS1DISABLED$$", disabled);
        list = add_text(list, "$$PARENTALCONTROLSPASS2DISABLED$$", disabled);
        list = add_text(list, "$$PARENTALCONTROLSMODEGDISABLED$$", disabled);
        list = add_text(list, "$$PARENTALCONTROLSMODEUDISABLED$$", disabled);
    }
    list = add_number(list, "$$PARENTALCONTROLSENABLE$$", enable);
    if (main_page) list = add_text(list, "$$PARENTALCONTROLSSUPERPWD$$", ZV_PLACEHOLDER_HASH);

    if (!submitted) {
        list = add_text(list, "$$PARENTALCONTROLSSUPERPWDINPUT1$$", ZV_PLACEHOLDER_HASH);
        list = add_text(list, "$$PARENTALCONTROLSSUPERPWDINPUT2$$", ZV_PLACEHOLDER_HASH);
    } else {
        const char *pwd1 = form("pcpwd1");
        const char *pwd2 = form("pcpwd2");
        if (!pwd1 || !pwd2) {
            show_error(kReadFailed);
            *error_flag = -1;
            zv_store_view_close(store);
            return list;
        }
        list = add_text(list, "$$PARENTALCONTROLSSUPERPWDINPUT1$$", pwd1);
        list = add_text(list, "$$PARENTALCONTROLSSUPERPWDINPUT2$$", pwd2);
    }

    list = add_number(list, "$$PARENTALCONTROLSPERUSERSETTING$$", zv_read_i16(src.get("per_user_setting")));
    // A store that does not name idle_timeout (a firmware's first store
    // may not) gets the loader's default, 1800, and the page shows that
    // rather than 0, a value no save would take.
    const char *idle = src.get("idle_timeout");
    if (!src.submitted && (!idle || !*idle)) idle = kDefaultIdleTimeout;
    list = add_number(list, "$$PARENTALCONTROLSLIDLETIMEOUT$$", zv_read_number(idle));
    if (main_page) {
        list = zv_add_statistics_markers(list, store);
        // The devices and the budgets sections show the same budgets.
        static ZvBudgetRules budgets;
        zv_budget_rules_from_view(store, &budgets);
        list = zv_add_device_markers(list, store, &budgets);
        list = zv_add_activity_markers(list);
        list = zv_add_budget_markers(list, store, &budgets);
    }
    list = zv_add_list_markers(list, store, main_page ? -1 : listed_user(page_store, submit));
    list = zv_add_category_markers(list, store, submitted);
    list = zv_add_schedule_markers(list, store);
    list = add_user_blocks(list, src, submit);

    const char *relogin = (users_settled(submit) || !submitted) ? "0" : form("relogin");
    list = add_text(list, "$$PARENTALCONTROLSRELOGIN$$", relogin);

    // For the page's own use: whether a parents' password is stored at all,
    // and what the action just run wrote.
    const char *superuser_pass = stored(page_store, "superuser_pass");
    list = add_text(list, "$$ZVSUPERPWDSET$$", superuser_pass && *superuser_pass ? "1" : "0");
    list = add_text(list, "$$ZVDONE$$", done_word(submit));

    if (edit_page && !add_edit_markers(&list, submit)) {
        *error_flag = -1;
        zv_store_view_close(store);
        return list;
    }
    list = qSedArgAdd(list, "$$ZVPAGETOKEN$$", "%s", token);
    zv_store_view_close(store);
    return list;
}

/* ------------------------------------------------------------------------
 * One request
 * ------------------------------------------------------------------------ */
namespace {

// Whether the request may have what it asks for: a page view always (it
// changes nothing, and another site cannot read it), an action only from a
// POST of one of our own pages, sent from this page's own origin.
bool request_allowed(const Route &route)
{
    if (route.action == Action::None) return true;
    if (!zv_request_origin_allowed()) return false;
    const char *method = getenv("REQUEST_METHOD");
    return method && strcmp(method, "POST") == 0 && zv_page_token_verifies(form("zv_token"));
}

} // namespace

int zv_guardpanel_serve(void)
{
    qContentTypeHeaders("text/html", ZV_PAGE_GUARD_HEADERS);
    const Route &route = find_route(form("Submit"));
    // Without its secret the page can neither verify an action nor give a
    // page that could send one: say why rather than refuse as if the
    // request came from elsewhere. The page shown carries this token.
    char token[ZV_PAGE_TOKEN_LENGTH + 1];
    char why[ZV_MESSAGE_SIZE * 2];
    if (zv_page_token(token, why, sizeof why) != 0) {
        show_error(why);
        return 0;
    }
    if (!request_allowed(route)) {
        show_error(kRefused);
        return 0;
    }

    SubstitutionList *list = nullptr;
    int error_flag = 0;
    switch (route.action) {
    case Action::None: break;
    case Action::SaveGeneral: list = zv_save_general_settings(list, &error_flag); break;
    case Action::SaveSchedules: list = zv_save_schedules(list, &error_flag); break;
    case Action::SaveUsers: list = zv_save_users(list, &error_flag); break;
    case Action::ResetLog: zvResetURLStatisticCount(); break;
    case Action::Devices: list = zv_device_action(list, &error_flag); break;
    case Action::Lists: list = zv_list_action(list, &error_flag); break;
    case Action::LogClear: zv_activity_clear(); break;
    case Action::Budgets: list = zv_budget_action(list, &error_flag); break;
    }
    if (error_flag == 0) list = zv_render_page(list, &error_flag, route.edit_page, route.submitted, token);
    if (error_flag == 0) qSedFile(list, route.edit_page ? kEditTemplate : kMainTemplate, stdout);
    qSedArgFree(list);
    return 0;
}
