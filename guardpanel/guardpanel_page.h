/*
 * guardpanel_page.h - the parental-controls settings page: one request per
 * run. The form is decoded first (qDecoder or qDecoderParse); then
 * zv_guardpanel_serve writes the response header, runs at most one action
 * chosen by the "Submit" field, and writes one page (a template or the error
 * page) to standard output.
 *
 * Everything that comes from the form or the store is untrusted text: every
 * value inserted into a page goes through zv_html_escape, and every fixed
 * buffer is filled through zv::TextBuilder, so no input can overrun a buffer
 * or add markup to the page. Store keys are composed only from fixed parts
 * and indices 0 to 9, never from submitted text.
 */
#ifndef GUARDPANEL_PAGE_H
#define GUARDPANEL_PAGE_H

#include <stddef.h>

#include "qDecoder.h"
#include "zvplatform.h"
#include "zvStoreView.h"
#include "zvcfg.h"

/* The fixed text that stands in every password field of the page; submitted
 * back, it means "keep the stored password". */
#define ZV_PLACEHOLDER_HASH "5e0f7a91c3d84b62e1a09f7d3c6b2e45"
#define ZV_ERROR_TITLE "Parental Controls"
#define ZV_STORE_MODULE "url_filtering"

/* Sizes of the page's fixed buffers. */
enum {
    ZV_PIECE_SIZE = 255,   /* one hidden input or input pair */
    ZV_BLOCK_SIZE = 10240, /* one block marker; also the bound of an escaped text value */
    ZV_MESSAGE_SIZE = 85,  /* one error message: at most 84 characters shown */
};

/* Serves one request whose form is already decoded: header, action, page.
 * Always returns 0 (the program's exit status). */
int zv_guardpanel_serve(void);

/* Renderer and its steps. The error flag is set to -1 when the error page
 * was shown; the list returned is the one to free. token is the page token
 * (zv_page_token) the page carries. */
SubstitutionList *zv_render_page(SubstitutionList *list, int *error_flag, int edit_page, int submitted,
                                 const char *token);
SubstitutionList *zv_add_category_markers(SubstitutionList *list, const zv_store_view *store, int submitted);
SubstitutionList *zv_add_schedule_markers(SubstitutionList *list, const zv_store_view *store);
SubstitutionList *zv_add_statistics_markers(SubstitutionList *list, const zv_store_view *store);

/* Handlers: take an empty list and the error flag, return the list
 * unchanged; a failing handler has shown the error page and set the flag
 * to -1. */
SubstitutionList *zv_save_general_settings(SubstitutionList *list, int *error_flag);
SubstitutionList *zv_save_users(SubstitutionList *list, int *error_flag);
SubstitutionList *zv_save_schedules(SubstitutionList *list, int *error_flag);

/* Validators of form fields: 0 valid, -1 invalid; NULL is always invalid. */
int zv_check_schedule_day(const char *value);
int zv_check_half_hour(const char *value);
int zv_check_flag(const char *value);
int zv_check_idle_timeout(const char *value);
int zv_check_category_preset(const char *value);
int zv_check_password_hash(const char *value);
int zv_check_user_name(const char *value);
int zv_check_category_list(const char *value);

/* Composes the message of a failed deletion of key into message, a buffer
 * of ZV_MESSAGE_SIZE bytes: a text longer than 84 characters is cut there. */
void zv_compose_delete_failed(char *message, const char *key);

/* Whether user profile (0 to 9) of the open store still has the name the
 * page showed (shown, from the form; NULL never matches). When not, message,
 * a buffer of ZV_MESSAGE_SIZE bytes, holds the text to refuse the change
 * with. */
bool zv_user_unchanged(zvcfg_handle *store, int profile, const char *shown, char *message);

/* Ends the logins of the account being edited (reads the form itself). */
void zv_force_relogin(void);

/* Appends text to out with & < > " ' and the line-end characters written
 * as character references, so that the result is safe both as element text
 * and inside a double- or single-quoted attribute value, and decodes back to
 * exactly the given bytes. Stops before a character whose reference would
 * take the builder's text beyond max_length characters, so a cut never
 * falls inside a reference. Returns true when the whole text was written. */
bool zv_html_escape(zv::TextBuilder &out, const char *text, size_t max_length);

/* Appends <input type="hidden" name="NAME" value="VALUE"> to block, NAME
 * and VALUE escaped. The input is composed in a piece of ZV_PIECE_SIZE
 * bytes; what does not fit is cut from the value (then the name), never
 * from the markup, so the input always stays well-formed. */
void zv_append_hidden_input(zv::TextBuilder &block, const char *name, const char *value);

#endif /* GUARDPANEL_PAGE_H */
