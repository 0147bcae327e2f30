/* Texts from outside (file names, paths, option values, lines of a --from file) as a host shows
 * them: a control byte or a backslash is written C-style ("\n", "\t", "\x1b", "\\"), so that a
 * shown text stays on its line and cannot drive the terminal; every other byte, UTF-8 included,
 * goes out as it is.
 *
 *   kn_fail("cannot open '%s': %s", kn_shown(path), strerror(errno));
 */
#ifndef KN_COMMON_ESCAPE_H
#define KN_COMMON_ESCAPE_H

#include <stddef.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Writes text escaped to out. A NULL text writes "(null)". */
void kn_put_escaped(FILE *out, const char *text);

/* The escaped text, in one of 8 buffers of the calling thread that are used in turn: a message
 * may show up to 8 texts, and a shown text lasts until 8 more have been shown. When memory runs
 * out it answers "(?)". The buffers live as long as the thread. */
const char *kn_shown(const char *text);

/* The escaped text as a new string the caller frees with free(); NULL when memory runs out. */
char *kn_escaped(const char *text);

#ifdef __cplusplus
}
#endif

#endif
