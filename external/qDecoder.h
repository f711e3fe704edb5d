/*
 * qDecoder.h - the CGI library layer (stand-in for libqDecoder): exactly
 * the seven operations the settings page uses.
 *
 *   qDecoder()        decodes the request once: application/x-www-form-
 *                     urlencoded fields from QUERY_STRING and, for a POST,
 *                     from a body of CONTENT_LENGTH bytes on standard input
 *                     ("+" and "%XX" decoded). A body larger than
 *                     QDECODER_MAX_BODY, or one that cannot be read whole
 *                     within QDECODER_BODY_DEADLINE_MS, gives no body
 *                     fields.
 *   qContentType(t)   writes the response header for type t.
 *   qValue(fmt, ...)  the value of the field named by the formatted name,
 *                     or NULL; valid until qFree.
 *   qSedArgAdd        adds a marker and its formatted value (both copied at
 *                     once) and returns the list to use from then on.
 *   qSedFile          writes a template with every occurrence of every
 *                     marker replaced; a missing template writes nothing.
 *   qSedArgFree, qFree release what the others allocated.
 *
 * Decoding rules the callers may rely on: a bad "%" sequence is kept as
 * it is; a field without "=" has the empty value; a name given twice
 * gives its first value, and the query string comes before the body;
 * values are C strings, so one that decodes to a NUL byte ends there, and
 * a field whose name decodes to a NUL byte is dropped. The body is read
 * only for a POST with the form content type (or none) and a
 * CONTENT_LENGTH of plain digits. qValue gives NULL for a formatted name
 * longer than 512 bytes. In a template, where two markers match at one
 * place the longer wins, then the one added first; values are never
 * scanned for markers. qContentType writes its header once per process;
 * qSedFile returns 0, or -1 when the template cannot be read (nothing is
 * then written) or the stream fails.
 */
#ifndef QDECODER_H
#define QDECODER_H

#include <stddef.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QDECODER_MAX_BODY (256 * 1024)
/* How long qDecoder waits for the whole body: a body that has not arrived
 * by then counts as one that ended there. */
#define QDECODER_BODY_DEADLINE_MS 3000

typedef struct SubstitutionList SubstitutionList;

int qDecoder(void);
void qContentType(const char *mime_type);
/* qContentType with further header lines (each ending in CR LF, may be
 * NULL) written after the type and before the blank line. */
void qContentTypeHeaders(const char *mime_type, const char *header_lines);
char *qValue(const char *format, ...) __attribute__((format(printf, 1, 2)));
SubstitutionList *qSedArgAdd(SubstitutionList *list, const char *marker, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
int qSedFile(SubstitutionList *list, const char *path, FILE *stream);
void qSedArgFree(SubstitutionList *list);
void qFree(void);

/* Decodes from the given texts instead of the environment and standard
 * input (qDecoder calls it; tests and fuzzers call it directly). The body
 * may be NULL; it need not be zero-terminated; one longer than
 * QDECODER_MAX_BODY is ignored. Replaces any form decoded before. Returns
 * the number of fields stored, or -1 when memory ran out. This is the one
 * door for untrusted form data: any bytes are safe. */
int qDecoderParse(const char *query_string, const char *body, size_t body_length);

#ifdef __cplusplus
}
#endif

#endif /* QDECODER_H */
