/* The name under which knmount shows a segment set. */
#ifndef KNMOUNT_MOUNT_NAME_H
#define KNMOUNT_MOUNT_NAME_H

#ifdef __cplusplus
extern "C" {
#endif

/* Returns the mounted file's name for a set whose first segment is first_path, as a new string
 * the caller frees; NULL when memory runs out. Only the file-name part of the path counts:
 * - The counter is the run of decimal digits at the end of the name. Failing that, and only when
 *   the set has more than one segment, it is the run of letters at the end that are all of the
 *   last letter's case: a single "disk.raw" or "disk.img" keeps its name.
 * - The name is what comes before the counter, less one separator ('.', '_' or '-') right
 *   before it: disk.raw.000 gives disk.raw, img_07 gives img, part1 gives part, and
 *   disk.raw.aa (of several) gives disk.raw.
 * - When no counter is found, or nothing (or only "." or "..") would be left, as for split's
 *   xaa or a bare 000, the name is the first segment's name unchanged. */
char *knmount_file_name(const char *first_path, int segment_count);

#ifdef __cplusplus
}
#endif

#endif
