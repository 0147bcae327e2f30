/* Texts from outside (file names, paths, option values, lines of a --from file) as a host shows
 * them, so that a shown text stays on its line and cannot drive the terminal. Written C-style:
 * - a backslash ("\\"), and the controls: "\n", "\t" and the other named ones, "\x1b", "\x7f";
 * - a C1 control, byte by byte, whether a byte of its own ("\x9b", which an 8-bit terminal obeys
 *   as ESC [) or encoded in UTF-8 (U+0080 to U+009F: "\xc2\x9b");
 * - every byte that begins no well-formed UTF-8 character ("\xff", "\xe9" of Latin-1, an
 *   overlong form, a surrogate).
 * Every other character, UTF-8 from U+00A0 on included, goes out as it is.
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

/* 1 when text shows as it is, backslashes apart: it holds no control and only well-formed UTF-8;
 * else 0. */
int kn_shows_as_is(const char *text);

/* text as one word for a shell command that a hint shows ("clear it with 'fusermount3 -u %s'"):
 * as it is when it holds only letters, digits and "/._-+,:=@%"; in single quotes (a quote in it
 * as '\'') when it shows as it is; else as $'...' with the escapes above, which the shell reads
 * back to the same bytes. A text that begins with '-' gets "./" before it, so that no command
 * takes it for an option. In the buffers of kn_shown. */
const char *kn_shell_word(const char *text);

/* The escaped text as a new string the caller frees with free(); NULL when memory runs out. */
char *kn_escaped(const char *text);

/* Writes text to out as a JSON string: a quote and a backslash escaped with a backslash, the
 * controls (and 0x7f) as \u00XX, well-formed UTF-8 as it is, and a byte that begins no
 * well-formed UTF-8 character as the code point of its value (\u00XX). A NULL text writes
 * null. */
void kn_put_json_string(FILE *out, const char *text);

#ifdef __cplusplus
}
#endif

#endif
