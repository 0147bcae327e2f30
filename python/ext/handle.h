/* The open handle of a segment set, shared by its Stream and by the reads running on it, and
 * the reads themselves.
 *
 * The library forbids closing a handle while a read runs on it, and reads run with the
 * interpreter's lock released, so the handle counts its users: the Stream's own reference and
 * every read in flight. Whoever drops the last one closes the files. A read that Ctrl-C ended
 * may still be waiting in the kernel (on a hung FUSE or network file system): it keeps its use
 * until the kernel answers, so that neither close() nor the Stream's death pulls the files from
 * under it. After fork() the counts of readers that stayed in the parent mean nothing: the
 * child's first use of a handle forgets them. */
#ifndef KN_PYTHON_HANDLE_H
#define KN_PYTHON_HANDLE_H

#include "module.h"

typedef struct KnHandle KnHandle;

/* A handle over files, taking them over, with the caller's use counted; NULL with
 * MemoryError raised (the files are then closed). */
KnHandle *kn_handle_new(FILES *files);

/* The files; valid while the caller holds a use. */
const FILES *kn_handle_files(const KnHandle *handle);

/* Drops the caller's own use (the Stream's, at close). The files are closed when it was the
 * last, with the interpreter's lock released, since closing may wait on the file system.
 * Called with the lock held. */
void kn_handle_drop(KnHandle *handle);

/* Reads length bytes at position into buffer, or fewer at the end of the stream: the count.
 * The caller holds the interpreter's lock and a use. On a failure of the files -1 with *error
 * their errno and *failed_at where it stopped, nothing raised; -2 with the exception raised
 * when a signal's handler raised while waiting (KeyboardInterrupt). In the main thread, a
 * stream whose segments lie on a file system that can hold a read forever (FUSE, NFS, ...)
 * is read by a thread of its own while the main thread waits for it or for a signal, as
 * os.pread ends on one; other reads run in the calling thread with the lock released. */
int64_t kn_handle_read(KnHandle *handle, int64_t position, char *buffer, int64_t length, int *error,
                       int64_t *failed_at);

/* Takes a use for a read; the caller holds the lock. */
void kn_handle_enter(KnHandle *handle);

/* Gives a read's use back; the caller holds the lock. */
void kn_handle_leave(KnHandle *handle);

/* Registers the fork handler once per process; 0, or -1 with an error set. */
int kn_handle_setup(void);

#endif
