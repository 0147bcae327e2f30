/* KN_Tool: a small C library of file, string and time helpers around one central service, a
 * read-only stream that presents an ordered list of files as one 64-bit-addressable sequence.
 *
 * Conventions shared by every function below:
 * - Strings are NUL-terminated byte strings; no encoding is interpreted.
 * - A status is 0 on success and -1 on failure; a question answers 1 (yes) or 0 (no).
 * - A block that a function returns belongs to the caller, who releases it once with
 *   KNCallStdFree. A FILES handle is not such a block: it is released with KNFileStreamClose,
 *   and a KNSetWriter with KNSetWriterClose.
 * - No function keeps state between calls. A handle or a buffer is used by one thread at a time,
 *   except that KNFileStreamReadAt and KNFileStreamLocate may run on one handle from many
 *   threads at once (see there). The one thread the library starts is KNCheckSegments' reader
 *   of a first segment's first bytes, which it waits for at most 1 second (see there).
 * - Where a function says that interrupted calls are retried (the stream, the file queries,
 *   KNCreateFixSizeFile and the set writer), a system call interrupted by a signal (EINTR) is
 *   tried again, but not for ever: after 1,000 interrupted attempts in a row, none of which
 *   moved a byte, the function gives up and reports EINTR as its failure, so that a host on a
 *   file system that answers every request with EINTR can still stop.
 *
 * This header is valid C99 and C++. */
#ifndef KN_TOOL_H
#define KN_TOOL_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>

/* The library's version. Releases with the same major version are ABI compatible: a host built
 * against 1.x runs with any later 1.y (the SONAME is libKN_Tool.so.1). KN_TOOL_VERSION_NUMBER
 * holds the three in one number a preprocessor compares, one hex digit each of major, minor and
 * patch, then 0 (1.3.0 is 0x1300): "#if KN_TOOL_VERSION_NUMBER >= 0x1300" guards a use of the
 * functions that 1.3.0 added. */
#define KN_TOOL_VERSION_MAJOR 1        /* changes only with an incompatible ABI */
#define KN_TOOL_VERSION_MINOR 3        /* grows with new functions */
#define KN_TOOL_VERSION_PATCH 0        /* grows with fixes */
#define KN_TOOL_VERSION_STRING "1.3.0" /* the three, as "MAJOR.MINOR.PATCH" */
#define KN_TOOL_VERSION_NUMBER 0x1300  /* the three as one number, for the preprocessor */

#if defined(KN_TOOL_BUILDING)
#define KN_API __attribute__((visibility("default")))
#else
#define KN_API
#endif

#ifdef __cplusplus
#define KN_NOEXCEPT noexcept
extern "C" {
#else
#define KN_NOEXCEPT
#endif

/* ---- Memory and byte order ------------------------------------------------------------------ */

/* Releases, with the C library's free, a block that a function of this library returned: each
 * function that returns one says "release it with KNCallStdFree". A null block does nothing. The
 * block must not be used or released again afterwards. A FILES handle is never released here
 * (see KNFileStreamClose). */
KN_API void KNCallStdFree(void *block) KN_NOEXCEPT;

/* Sets to null, in place, every slot of array[0..count) whose pointer value already stands in an
 * earlier slot, so that the first slot of each distinct non-null pointer survives. Pointers are
 * compared, never followed; nothing is moved or released, and the array stays the caller's. A
 * count below 2 does nothing. */
KN_API void KNUniquePArray(void **array, int32_t count) KN_NOEXCEPT;

/* Answers 1 when the host stores the least significant byte of an integer first, else 0. */
KN_API int32_t KNIsLittleEndian(void) KN_NOEXCEPT;

/* Returns the version of the library that is loaded, "MAJOR.MINOR.PATCH", as a static string
 * that is never released. KN_TOOL_VERSION_STRING is the version a host was built against; a host
 * may run with any later library of the same major version. */
KN_API const char *KNGetVersion(void) KN_NOEXCEPT;

/* ---- File stream ---------------------------------------------------------------------------- */

/* A FILES stream presents its segments (an ordered list of files) as one read-only sequence of
 * bytes with 64-bit logical positions. KNFileStreamOpen creates the record; the record, its two
 * arrays and the segments' C streams belong to the handle until KNFileStreamClose. The host may
 * read every field; only the library writes them and moves the segments' C streams. Invariants
 * that every operation keeps:
 * - 0 <= curIndex < fileCount and 0 <= curOffset <= fileSizes[curIndex];
 * - position = fileSizes[0] + ... + fileSizes[curIndex - 1] + curOffset;
 * - files[curIndex] stands at curOffset (the other segments' streams may stand anywhere).
 *
 * A position on the boundary between segments k and k + 1 has two forms: (k, fileSizes[k]), the
 * end of the earlier segment, and (k + 1, 0), the start of the later one. Each operation below
 * says which one it leaves. Segment sizes are measured once, at opening: the files must not
 * change while the stream is open. */
typedef struct FILES {
    FILE **files;         /* the open C stream of each segment, in path order */
    int64_t *fileSizes;   /* the size of each segment in bytes */
    int32_t fileCount;    /* number of segments, at least 1 */
    int64_t totalSize;    /* sum of all segment sizes; for the host, no operation reads it */
    int64_t position;     /* logical position; what KNFileStreamTell answers */
    int32_t curIndex;     /* current segment */
    int64_t curOffset;    /* offset within the current segment */
    int64_t lockPosition; /* start offset saved by KNFileStreamLockStartOffset, 0 for none */
    int32_t lockIndex;    /* segment saved with the start offset */
    int64_t lockOffset;   /* in-segment offset saved with the start offset */
    uint32_t readReserve; /* always 0 */
} FILES;

/* Opens the pathCount files of paths, in order, as one stream standing at position 0, form
 * (0, 0), with no start offset and a clear error indicator; a segment may be empty. A segment is
 * a regular file or a block device (whose size is the device's). mode must ask for reading
 * alone: it begins with 'r' and holds no '+' ("r", "rb"; an 'e' sets close-on-exec). paths and
 * mode stay the caller's: the handle keeps no pointer to them. Opening never blocks, not even on
 * a FIFO without a writer.
 *
 * Reading never changes the evidence: the segments are opened with O_NOATIME where the kernel
 * allows it (the process owns the file, or has CAP_FOWNER), so reading them leaves their access
 * times as they were, whatever the mount's atime policy. Where the kernel refuses the flag
 * (EPERM, a file of another owner), the segment is opened without it, silently, and reading
 * updates its access time as the mount says (relatime, strictatime; never under noatime).
 *
 * A stream holds one open descriptor per segment until KNFileStreamClose, so a set of more
 * segments than the process's descriptor limit (RLIMIT_NOFILE, often 1,024 by default) fails
 * with EMFILE. The library never changes process limits: a host that opens large sets raises
 * its soft limit first (setrlimit, up to the hard limit), as knview does.
 *
 * Returns NULL, with nothing left open or allocated, and errno saying why:
 * - EINVAL: paths or one of its entries is null, pathCount is below 1, or mode is not a reading
 *   mode as above;
 * - the open's own errno: ENOENT, EACCES, ENOTDIR, ENAMETOOLONG, ELOOP, EMFILE, ENFILE, ...;
 * - EISDIR: a segment is a directory;
 * - ESPIPE: a segment is neither a regular file nor a block device (a FIFO, a character device
 *   such as /dev/zero or a terminal); a socket fails with the open's ENXIO;
 * - the errno of a failed size query, or ENOMEM when memory runs out;
 * - EINTR when an open or a size query was interrupted 1,000 times in a row.
 * Interrupted calls are retried within that bound. Release the handle with KNFileStreamClose,
 * never with KNCallStdFree. */
KN_API FILES *KNFileStreamOpen(const char *const *paths, int32_t pathCount,
                               const char *mode) KN_NOEXCEPT;

/* Opens the stream as KNFileStreamOpen does, and on failure also tells which segment the failure
 * concerns, so that a host can name it without probing the files again. failedIndex may be NULL;
 * otherwise *failedIndex is -1 on success, and on NULL:
 * - the index of the segment whose open, type or size query failed (the first one that failed:
 *   the segments are opened in order, and nothing is left open);
 * - -1 for a failure that concerns no segment: EINVAL for a null paths, a null entry, a
 *   pathCount below 1 or a mode that does not only read (checked before anything is opened), and
 *   ENOMEM when memory runs out.
 * errno is as KNFileStreamOpen's, which is this function with a null failedIndex. Release the
 * handle with KNFileStreamClose. */
KN_API FILES *KNFileStreamOpen2(const char *const *paths, int32_t pathCount, const char *mode,
                                int32_t *failedIndex) KN_NOEXCEPT;

/* Closes every segment's C stream, last to first (the newest stream first, which the C library
 * unlinks from its list of open streams in one step), and releases the handle with its arrays;
 * the handle must not be used afterwards. NULL does nothing. */
KN_API void KNFileStreamClose(FILES *stream) KN_NOEXCEPT;

/* Rewinds every segment's C stream, sets the position to 0, form (0, 0), and clears the error
 * indicator (as C's rewind does). The start offset stays. NULL does nothing. */
KN_API void KNFileStreamRewind(FILES *stream) KN_NOEXCEPT;

/* Returns the logical position, counted from the start of the first segment (never from the
 * start offset); -1 for a null handle. */
KN_API int64_t KNFileStreamTell(const FILES *stream) KN_NOEXCEPT;

/* Answers 1 when the stream stands in its last segment at that segment's end, else 0. The end of
 * an earlier segment never counts, even when every later segment is empty: in segments of 10 and
 * 0 bytes, (0, 10) answers 0 and (1, 0) answers 1. A null handle answers 1. */
KN_API int32_t KNFileStreamEOF(const FILES *stream) KN_NOEXCEPT;

/* Moves the stream and answers 0, or -1 with nothing changed. origin takes fseek's values:
 * - 0 (SEEK_SET): to the logical position offset, 0 to totalSize; 0 rewinds every segment and
 *   clears the error indicator, as KNFileStreamRewind does. A position on a boundary lands at the
 *   end of the earlier segment, (k, fileSizes[k]).
 * - 2 (SEEK_END): offset bytes back from the end, 1 to totalSize (0, the very end, and negative
 *   distances fail). A position on a boundary lands at the start of the later one, (k + 1, 0).
 * - 1 (SEEK_CUR) and every other value: forward by the low 32 bits of offset read as an unsigned
 *   count (so -1 moves 4,294,967,295 bytes), stopping at the end of the stream; always 0. A move
 *   ending on a boundary stays at the end of the earlier segment.
 *
 * Origins 0 and 2 also answer -1 when the system refuses the move (errno as lseek set it; EINTR
 * after 1,000 interrupted attempts in a row). Interrupted calls are retried within that bound.
 * Should the system refuse to place a segment during a forward move, that segment is placed
 * again before it is next read. A null handle answers -1. */
KN_API int32_t KNFileStreamSeek(FILES *stream, int64_t offset, int32_t origin) KN_NOEXCEPT;

/* Reads itemSize * itemCount bytes (the product taken modulo 2^32) from the current position
 * into buffer, crossing into later segments as needed, advances by the bytes delivered and
 * returns their number (bytes, not items): the smaller of the request and the bytes left.
 * buffer stays the caller's and needs room for the whole request; nothing is written past the
 * bytes delivered. A read that ends on a boundary leaves the end of the earlier segment,
 * (k, fileSizes[k]), and the next read goes on into the later one; an empty segment it enters
 * counts as visited. At the end of the stream, for a request of 0 bytes, for a null buffer or
 * for a null handle it returns 0 and changes nothing.
 *
 * The amounts follow the sizes measured at opening. Should a segment deliver fewer bytes (a
 * read fails with EIO, or the file shrank), the bytes that received no data are set to zero,
 * the count and the position stay as the sizes say, and the error indicator records the first
 * such shortfall: check KNFileStreamError after reading. Interrupted reads are retried, never
 * filled, until 1,000 of them in a row bring no byte: the read then gives up there as on a
 * failed read, and the indicator says EINTR. A read that fails with EAGAIN (a file system that
 * would block) is reported as such, never retried. */
KN_API uint32_t KNFileStreamRead(void *buffer, uint32_t itemSize, uint32_t itemCount,
                                 FILES *stream) KN_NOEXCEPT;

/* The stream's error indicator, as ferror is a C stream's: 0 while every byte that
 * KNFileStreamRead and KNFileStreamLockRead delivered since opening, or since the last
 * KNFileStreamRewind, came from the files. Otherwise the errno of the first shortfall: the
 * read's own errno for an I/O error (EIO, EACCES, EAGAIN and the like; EINTR when 1,000 reads
 * in a row were interrupted), or ENODATA when a segment ended before its recorded size (it
 * shrank). Those bytes were delivered as zeros. A later shortfall never replaces the first. A
 * null handle answers EINVAL.
 *
 *     uint32_t got;
 *     while ((got = KNFileStreamRead(buf, 1, sizeof buf, s)) > 0)
 *         fwrite(buf, 1, got, out);
 *     if (KNFileStreamError(s) != 0)
 *         fprintf(stderr, "read failed: %s\n", strerror(KNFileStreamError(s)));
 */
KN_API int32_t KNFileStreamError(const FILES *stream) KN_NOEXCEPT;

/* Copies up to length bytes from the logical position `position` (counted from the start of the
 * first segment; the start offset plays no part) into buffer, crossing segments as needed, and
 * returns the number of bytes delivered: fewer than length only at the end of the stream, 0 at
 * or beyond totalSize. It moves nothing: not the position, not any segment's C stream, not the
 * start offset, and it leaves the error indicator alone. It never zero-fills: when a read fails
 * or a segment delivers fewer bytes than recorded, it returns the bytes delivered before that
 * point, or -1 when there are none, with errno the read's errno or ENODATA for a shrunk
 * segment. Interrupted reads are retried until 1,000 in a row bring no byte, which answers as a
 * failed read with EINTR. A negative position, a null buffer with a non-zero
 * length or a null handle answer -1 with errno EINVAL.
 * Threads: any number of threads may call it on one handle at once, and beside them one thread
 * may use the handle's other operations; it uses only what opening fixed. Closing the handle
 * while a call runs is forbidden. */
KN_API int64_t KNFileStreamReadAt(const FILES *stream, int64_t position, void *buffer,
                                  uint32_t length) KN_NOEXCEPT;

/* Finds which segment, and which offset in it, hold the byte at the logical position `position`
 * (counted from the start of the first segment; the start offset plays no part), and stores them
 * in *index and *offset: position = fileSizes[0] + ... + fileSizes[*index - 1] + *offset. The
 * segment is the one that holds the byte, so an empty segment is never answered for a position
 * inside the stream, and a position on a boundary is the start of the next segment that is not
 * empty.
 * At totalSize, where there is no byte, the answer is the last segment at its size. Returns 0,
 * or -1 with errno EINVAL and *index and *offset left as they were, for a null handle, index or
 * offset, or a position below 0 or beyond totalSize. It moves nothing and makes no system call:
 * it reads only what opening fixed, so any number of threads may call it on one handle at once,
 * beside KNFileStreamReadAt and one thread using the other operations. Its answer costs a
 * division when the parts have one size, as imagers cut them, else a binary search. */
KN_API int32_t KNFileStreamLocate(const FILES *stream, int64_t position, int32_t *index,
                                  int64_t *offset) KN_NOEXCEPT;

/* Saves the current position (with its segment and in-segment offset) as the start offset,
 * replacing any saved before. Only absolute moves of KNFileStreamLockSeek count from it:
 * KNFileStreamTell, the other moves and the reads ignore it, and KNFileStreamRewind keeps it. A
 * start offset of 0 acts as none. NULL does nothing. */
KN_API void KNFileStreamLockStartOffset(FILES *stream) KN_NOEXCEPT;

/* Clears the start offset (lockPosition, lockIndex and lockOffset become 0). The position
 * stays. NULL does nothing. */
KN_API void KNFileStreamUnlockStartOffset(FILES *stream) KN_NOEXCEPT;

/* Moves as KNFileStreamSeek does, except that origin 0 goes to the logical position
 * lockPosition + offset: a negative offset reaches back before the start offset, down to the
 * start of the stream. That sum follows the rules of origin 0: -1 with nothing changed below 0
 * or beyond totalSize, a rewind of every segment at 0, the end of the earlier segment on a
 * boundary. Origin 2 and the forward move ignore the start offset. A null handle answers -1. */
KN_API int32_t KNFileStreamLockSeek(FILES *stream, int64_t offset, int32_t origin) KN_NOEXCEPT;

/* Reads exactly as KNFileStreamRead does; the start offset plays no part. */
KN_API uint32_t KNFileStreamLockRead(void *buffer, uint32_t itemSize, uint32_t itemCount,
                                     FILES *stream) KN_NOEXCEPT;

/* ---- File queries, creation and removal ----------------------------------------------------- */

/* A null path is answered as a path under which nothing exists, with errno EINVAL, except where
 * a function says otherwise (KNMkdir fails with EFAULT). Where a function below lists errno
 * values, a host can rely on them when the function answers its failure; a success may leave
 * errno changed unless the function says otherwise. The queries never wait on a FIFO; their
 * interrupted calls are retried (EINTR after 1,000 in a row). */

/* Answers 1 when path can be opened for reading (open with O_RDONLY, links followed), else 0.
 * The descriptor is closed again at once. The open never waits: a FIFO with no writer answers 1
 * at once. A readable directory answers 1 as well; an unreadable file answers 0. On 0, errno is
 * the open's: ENOENT, ENOTDIR, EACCES (no read permission, or no search permission on the way),
 * ENXIO for a socket; EINVAL for a null path. */
KN_API int32_t KNIsFileExists(const char *path) KN_NOEXCEPT;

/* Answers 1 when anything (file, directory or other) exists under path, else 0. No permission is
 * tested; a symbolic link is followed, so one whose target is missing answers 0. On 0, errno is
 * access's: ENOENT, ENOTDIR, EACCES (no search permission on the way); EINVAL for a null path. */
KN_API int32_t KNIsFileOrDirExists(const char *path) KN_NOEXCEPT;

/* Returns the size of the file in bytes, measured by opening it for reading (without waiting,
 * links followed) and positioning at its end. What cannot be opened for reading or positioned
 * at its end answers 0, the same as an empty file; errno then tells why, and a size leaves errno
 * as it was, so a host that clears errno first can tell them apart: the open's errno (ENOENT,
 * ENOTDIR, EACCES, ENXIO for a socket), EISDIR for a directory (its end offset is a cookie of
 * its file system, not a size), ESPIPE for a FIFO, EINVAL for a null path. */
KN_API int64_t KNGetFileSize(const char *path) KN_NOEXCEPT;

/* Returns the size of the file in bytes from its status record (stat, links followed). Needs no
 * read access to the file. Returns -1 when the status of path cannot be read, with stat's errno:
 * ENOENT (a missing path), ENOTDIR, EACCES (a directory on the way without search permission);
 * EINVAL for a null path. */
KN_API int64_t KNGetFileSize2(const char *path) KN_NOEXCEPT;

/* Finds the segment set that firstPath begins and returns its paths in order, firstPath first
 * and as given, each following path being the next name of the one before it in the set's
 * naming scheme. The result is a new array of *count new strings: release every string and then
 * the array with KNCallStdFree. A first name that is not a regular file (a device such as
 * /dev/loop0 or /dev/sda1, a FIFO, a directory) is a set of one. The schemes look at the file
 * name alone (what follows the last "/"), never at the directory part: "dir.001/image" is a set
 * of one.
 *
 *     scheme                    first name      the names after it
 *     a counter ends the name   disk.000        disk.001, disk.002, ...
 *                               xaa             xab, xac, ...
 *     VMware flat extents       disk-f001.vmdk  disk-f002.vmdk, disk-f003.vmdk, ...
 *     DVD title                 VTS_01_1.VOB    VTS_01_2.VOB, ... VTS_01_9.VOB
 *     iLook                     case001.asb     case002.asb, case003.asb, ...
 *     N of M                    disk.1of5       disk.2of5, ... disk.5of5
 *     disk image and its parts  disk.dmg        disk.002.dmgpart, disk.003.dmgpart, ...
 *     numbered copies           disk.bin        disk(2).bin, disk(3).bin, ...
 *
 * - The other schemes are tried before the plain counter, in the table's order, extensions
 *   compared without case: the set follows the first one whose next name exists, else the plain
 *   counter (so disk.bin followed by disk.bio is still found). Their counter is the run of digits
 *   shown, stepped as digits are below; N of M ends at M, and a DVD title at its ninth part.
 *   VTS_01_0.VOB is the DVD's menu: it begins no title and is no part of one.
 * - The plain counter is the run of decimal digits that ends the file name. Failing that, it is
 *   the run of ASCII letters that ends it, all lower or all upper case: the run stops at a letter
 *   of the other case ("partAb" counts with "b"). A name without a counter (one that ends in
 *   "-", "_", "." and the like) is a set of one.
 * - The next name increments the counter with carry.
 * - Digits keep their width and grow only past all nines: disk.000 to disk.999, then
 *   disk.1000; img.1 to img.9, then img.10; a.099, then a.100.
 * - Letters keep their width, and the set ends past the last name: disk.aa, disk.ab, ...
 *   disk.az, disk.ba, ... disk.zz, never disk.aaa; DISK.AZ, DISK.BA. In xaa to xzz, as split(1)
 *   names its pieces, the whole name is the counter: xzz is followed by yaa, which split never
 *   makes.
 * - The set ends at the first name that does not exist: disk.001 to disk.003 and disk.005 are a
 *   set of three (KNCheckSegments tells of disk.005). A name exists when stat finds it (links
 *   followed: a dangling link or a link loop ends the set); past the first name its type does
 *   not matter, so a directory later in the set makes KNFileStreamOpen fail.
 * Discovery opens no file and reads no contents. It costs time linear in the size of the set,
 * never much more than one listing of the directory, and gives the same set in a directory that
 * can be searched but not listed.
 * Returns NULL with *count 0 (when count is not null) and errno:
 * - EINVAL for a null firstPath or count;
 * - stat's errno when firstPath names nothing: ENOENT, ENOTDIR, EACCES (no search permission
 *   on the way), ELOOP, ENAMETOOLONG;
 * - the errno of a later stat that fails otherwise than ENOENT, ENOTDIR, ELOOP or ENAMETOOLONG
 *   (EIO, for instance), rather than a set cut short;
 * - ENOMEM when memory runs out, with nothing left allocated. */
KN_API char **KNFindFileSegments(const char *firstPath, int32_t *count) KN_NOEXCEPT;

/* Finds the set as KNFindFileSegments does, and on failure also tells which name the failure
 * concerns, so that a host can name it without looking the set up again. failedPath may be NULL;
 * otherwise *failedPath is NULL on success, and on NULL:
 * - a new string naming the path whose look-up failed: firstPath itself (as given) when it names
 *   nothing, or the later name of the set whose stat failed with EIO or the like; release it
 *   with KNCallStdFree;
 * - NULL for a failure that concerns no name: EINVAL, ENOMEM, EOVERFLOW (a set of more than
 *   INT32_MAX names), and when memory for the string runs out (errno then stays the look-up's).
 * errno and the result are as KNFindFileSegments's, which is this function with a null
 * failedPath. */
KN_API char **KNFindFileSegments2(const char *firstPath, int32_t *count,
                                  char **failedPath) KN_NOEXCEPT;

/* Returns the name of the set that firstPath begins, as a file name (no directory part): what a
 * host shows the set as, the name a mount gives the whole image and that a log of the whole
 * image names. It is made from the name alone, without looking at the file system:
 *
 *     first name      set name         first name          set name
 *     disk.raw.000    disk.raw         disk-f001.vmdk      disk-flat.vmdk
 *     disk.raw.001    disk.raw         VTS_01_1.VOB        VTS_01
 *     disk.raw.aa     disk.raw         case001.asb         case.asb
 *     xaa             x                name.1of5           name
 *     disk_001        disk             disk.dmg            disk.dmg
 *     image001        image            disk.002.dmgpart    disk.dmg
 *     x.E01           x                disk.bin            disk.bin
 *     evidence.dd     evidence.dd      disk(2).bin         disk.bin
 *
 * - The scheme is the name's most specific reading in KNFindFileSegments' table; its counter is
 *   dropped with one separator before it (".", "_" or "-"), and what follows the counter stays:
 *   a flat extent's "-fNNN" becomes "-flat", a DVD title's "_N.VOB" goes, and the first name of
 *   a disk image with parts or of numbered copies is the set's name.
 * - The plain counter counts as a counter when it is digits, or letters at their first value,
 *   at least two of them ("aa", "AAA": split's first piece); other letters ("dd", "raw") are part
 *   of the name. The evidence formats' first segments (.E01, .Ex01, .L01, .Lx01, .s01, in either
 *   case) drop the whole extension.
 * - A name left empty or made only of dots by dropping the counter ("001", ".000") and a name
 *   with no counter are their own name.
 * Returns a new string (release it with KNCallStdFree), or NULL with errno EINVAL for a null or
 * empty firstPath or one that ends in "/" (it names no file), ENOMEM when memory runs out. */
KN_API char *KNSegmentSetName(const char *firstPath) KN_NOEXCEPT;

/* The kinds of problem KNCheckSegments reports. */
#define KN_SEGMENT_GAP 1       /* the set ends at a missing name, and later names exist */
#define KN_SEGMENT_NOT_FIRST 2 /* names earlier on the first name's counter exist */
#define KN_SEGMENT_SHORT 3     /* a part other than the last is shorter than the first */
#define KN_SEGMENT_ORDER 4     /* a name does not follow the one before it, or is given twice */
#define KN_SEGMENT_CONTAINER 5 /* the first segment holds a format whose parts are not raw */
#define KN_SEGMENT_STRAY 6     /* a name in the list that is not on the set's counter */

/* One problem of a segment set. The meaning of index, name, count and expected depends on the
 * kind:
 * - KN_SEGMENT_GAP: index is pathCount (where the missing name would stand), name the missing
 *   name, count how many names exist past it on the same counter;
 * - KN_SEGMENT_NOT_FIRST: index the first part (0, unless strays come before it), name the
 *   earliest name on the counter that exists, count how many names before the first part exist;
 * - KN_SEGMENT_SHORT: index the short part, name its path, count its size and expected the size
 *   of the first part;
 * - KN_SEGMENT_ORDER: index the name that is out of order, name its path, count the index of
 *   its earlier occurrence for a name given twice, else -1;
 * - KN_SEGMENT_CONTAINER: index 0, name paths[0], format the format's name ("EWF", "SMART",
 *   "AFF", "VMDK", "RAR", "ZIP").
 * - KN_SEGMENT_STRAY: index the stray name, name its path, count its size (-1 when stat cannot
 *   find it or it is not a regular file) and expected the size of the first part.
 * format is NULL for every kind but KN_SEGMENT_CONTAINER; fields a kind does not use are 0. */
typedef struct KNSegmentProblem {
    int32_t kind;     /* KN_SEGMENT_GAP, ... */
    int32_t index;    /* the segment concerned */
    char *name;       /* the name involved */
    char *format;     /* the container's format, or NULL */
    int64_t count;    /* see the kinds */
    int64_t expected; /* see the kinds */
} KNSegmentProblem;

/* Examines the pathCount names of paths as one segment set, in order, and reports what is wrong
 * with it: a set KNFindFileSegments found, or a list given by hand. sizes holds the segments'
 * sizes when the caller has them (an open stream's fileSizes): they are taken as they are, and
 * only the first name's status is read (for its type); NULL has each part's size read with stat.
 * A gap and earlier names are looked for only when every part is the next one of the part before
 * it, as discovery finds them (strays aside, see KN_SEGMENT_STRAY); a list that does not count on
 * so is judged by its order. What is looked for:
 * - KN_SEGMENT_GAP: the name that would follow the last one, on the counter the set follows (in
 *   the naming schemes of KNFindFileSegments), is missing, and later names on that counter exist.
 *   They are looked for in one listing of the directory; in a directory that cannot be listed,
 *   by stat among the 64 names past the missing one (and past each one found). Letters that are
 *   the whole file name (split's xaa) span every name of their width and case, so there the
 *   listing counts only those same names: "img" beside xaa is no part of the set, nor is "zip"
 *   past a gap in it. In a set whose names give the total (name.1of5), a missing part is a gap
 *   even when no later part exists.
 * - KN_SEGMENT_NOT_FIRST: names earlier on the first name's counter exist, found in the same
 *   listing (with letters that are the whole file name, only among the 64 names before the
 *   first and before each one found), or by stat among those 64, its counter keeping its width.
 *   VTS_01_0.VOB, a DVD's menu, is not one of VTS_01_1.VOB's.
 * - KN_SEGMENT_SHORT: a part other than the last is shorter than the first part (whose size is
 *   its entry of sizes when sizes are given). A name that stat cannot find, or that is not a
 *   regular file, is not judged (opening the set will say why). Strays are no parts: the part
 *   before a stray at the end is the set's last, and is not judged.
 * - KN_SEGMENT_ORDER: a name given twice (the same string), or a name on the counter of the one
 *   before it in the list that is not the next name there (d/002 before d/001). Names on no
 *   common counter may come in any order: letters of another width are another counter (p.ab
 *   and p.b), and letters alone ("one", "two") are no counter here.
 * - KN_SEGMENT_STRAY: a name that is not on the set's counter, such as a file a glob took in
 *   (disk.raw.info after disk.raw.000 to disk.raw.006). The set's counter is the reading, of the
 *   first name or of the second, that most of the other names stand on (the first name's wins
 *   a tie), so a stray a glob sorted first is found too (disk.log before disk.raw.000): the set
 *   then begins at its first part, which the sizes are measured by. Where no other name stands
 *   on such a reading, the list is no set on a counter and holds no stray. The stray's size is
 *   told in its problem. A list that counts on holds none.
 * - KN_SEGMENT_CONTAINER: the first segment begins with the signature of a format whose parts are
 *   not raw slices: EWF (E01, Ex01, L01, Lx01), SMART (the EWF signature in a .s01), AFF, sparse
 *   VMDK ("KDMV"), RAR volumes, split ZIP ("PK\x07\x08"). A part of a split .7z (disk.7z.001) is a
 *   raw slice. At most 8 bytes are read, from a regular file or a block device only, opened as
 *   KNFileStreamOpen opens a segment (O_NOATIME where allowed); an interrupted open or read is
 *   retried. The check never waits for them past 1 second: a file system that holds the read (a
 *   hung FUSE or NFS server, where O_NONBLOCK means nothing for a regular file) would hold the
 *   caller with it, so the open and the read run on a thread of the library's own, with every
 *   signal blocked, and a first segment whose bytes have not come by then holds no container.
 *   That thread is then left to end by itself when the read does (the library must stay loaded
 *   until it has); where no thread can be started, the bytes are read in the caller's thread.
 *   The other look-ups (stat, the listing) are made in the caller's thread.
 * A first name that is not a regular file (a device, a FIFO) is a set of one, as KNFindFileSegments
 * finds it: no gap, earlier name or short part is looked for, and a FIFO is never read. A listing
 * that fails part-way is set aside for stat, as in a directory that cannot be listed; a first
 * segment that cannot be opened or read holds no container.
 * The problems come sorted by index, by kind within an index, so a gap (at pathCount) comes last.
 * On 0, *problems is a new array of *problemCount problems (NULL when there is none): the array
 * and every string it points to are one block, released once with KNCallStdFree; errno is left
 * as it was. Returns -1 with *problems NULL, *problemCount 0 (each when not null) and errno
 * EINVAL for a null paths, entry, problems or problemCount or a pathCount below 1, ENOMEM when
 * memory runs out. */
KN_API int32_t KNCheckSegments(const char *const *paths, int32_t pathCount, const int64_t *sizes,
                               KNSegmentProblem **problems, int32_t *problemCount) KN_NOEXCEPT;

/* Returns one line of text that tells a problem of KNCheckSegments, in the words every host and
 * binding of this library shows: no newline, no "warning:" or other prefix, and nothing of a
 * host's options. Names appear as they are (a host that writes the line to a terminal escapes
 * the whole of it). Sizes are given in bytes, with the binary unit where they reach 1 KiB as a
 * whole number of it, or 1 MiB (one decimal, written with a dot in every locale):
 *
 *     kind         the line
 *     GAP          the set has a gap: 'disk.005' is missing, and 24 parts follow it
 *                  the set is incomplete: 'name.3of5' is missing          (count 0)
 *     NOT_FIRST    the first name given is not the first part of its set: 5 parts come
 *                  before it, from 'disk.000'
 *     SHORT        'disk.010' is shorter than the first part: 5242880 bytes (5 MiB), not
 *                  10485760 bytes (10 MiB)
 *     ORDER        'a' is given twice, as segments 0 and 2
 *                  'img.10' does not follow the name before it; the files are used in the
 *                  order given                                         (count -1)
 *     CONTAINER    'x.E01' begins as an EWF file, whose parts are not raw slices of the image:
 *                  its bytes are used as they are
 *     STRAY        'disk.raw.info' is not a part of the set: its name is not on the set's
 *                  counter (232 bytes)
 *
 * (each line is one line; the table wraps them). "1 part follows it", "1 part comes before it"
 * in the singular. A problem of a kind this library does not know, or with a null name, still
 * gets a line ("a problem of kind 9 with 'NAME'"). Returns a new string (release it with
 * KNCallStdFree), or NULL with errno EINVAL for a null problem, ENOMEM when memory runs out. */
KN_API char *KNSegmentProblemText(const KNSegmentProblem *problem) KN_NOEXCEPT;

/* Creates the directory path (its last component only) with permissions 0755 less the process's
 * file-creation mask. Returns 0, or -1 with errno set by mkdir: EEXIST for an existing object
 * under path, ENOENT for a missing parent (or an empty path), EACCES without write permission;
 * EFAULT for a null path, as mkdir itself answers. */
KN_API int32_t KNMkdir(const char *path) KN_NOEXCEPT;

/* Removes the directory path with everything beneath it, depth first, and returns 0; a missing
 * path answers 0 too. When path is a symbolic link, the directory it points to is emptied and
 * the link stays. Below path no link is ever followed: a link is removed like a file, and a
 * subdirectory replaced by a link during the walk is not entered (it fails as an unlistable one
 * does). An entry listed as anything but a directory is removed as remove() would remove it.
 * Like rm -rf, the walk enters a file system mounted inside the tree and empties it; only the
 * mount point itself stays (it cannot be removed while mounted), and with it the directories
 * above it, with no failure reported.
 * Returns -1, printing nothing, for a null or empty path (errno EINVAL), for a path that cannot
 * be listed (opendir's errno: ENOTDIR for a file, EACCES without read permission) and for the
 * root directory, however path names it ("/", "//", "/tmp/..", a link to "/"): errno EPERM,
 * with nothing removed, as rm refuses it by default. When a
 * directory below path cannot be listed (the walk holds one open directory per level, so this
 * includes a tree deeper than the descriptor limit) or memory runs out, the walk stops there and
 * returns -1, leaving what it had not reached, with errno the failure's: EACCES, EMFILE, ENOMEM.
 * It then prints one line "ERROR:delete file for <dir> fail !" on standard output for each level
 * from the failed directory up to path, path excluded, deepest first; <dir> is path, "/" and the
 * names below it, unnormalised ("S/" gives "S//b"). The lines go to the descriptor of stdout,
 * after a flush of what the host left in the stream; interrupted and partial writes are retried
 * and a full output is waited for, so every line arrives whole into a pipe that is drained, even
 * under signals. The lines never kill or stop the host: SIGPIPE is blocked in the calling thread
 * while they are written (a SIGPIPE they raise is consumed; one pending before stays pending),
 * a line that the output refuses (a closed pipe: EPIPE) is dropped, and an output that takes no
 * byte for 1 second is given up: the lines left then go only as far as it takes them at once.
 * What the host left in the stream is never passed: when it cannot be flushed, no line is
 * written. The result and errno are the walk's either way. Entries that could not be removed
 * are not reported: 0 does not promise that the tree is gone. */
KN_API int32_t KNDeleteDir(const char *path) KN_NOEXCEPT;

/* Creates path, or cuts an existing regular file to length 0, and fills it with size bytes of
 * value 0x01 (written out, never sparse; a new file gets 0666 less the file-creation mask); a
 * link is followed. Returns 0, reporting no errno, whether or not the bytes could be written: a
 * file that cannot be opened (a missing directory, no permission) is not created, and a write
 * that fails (a full disk) leaves the file shorter. Check the result with KNGetFileSize.
 * Returns -1, changing nothing and never waiting, when path names something that is not a
 * regular file: errno EISDIR for a directory, EINVAL for anything else (a FIFO, with or without
 * a reader, a socket, a character or block device such as /dev/null). Interrupted writes are
 * retried. The bytes go out 1 MiB a write call (one block of 64 KiB given 16 times), as fast
 * as a caller's own 1 MiB writes. Nothing is allocated, and little stack is used. */
KN_API int32_t KNCreateFixSizeFile(const char *path, uint64_t size) KN_NOEXCEPT;

/* ---- Writing a segment set ------------------------------------------------------------------ */

/* A KNSetWriter writes one sequence of bytes as a segment set that KNFindFileSegments finds
 * whole and KNCheckSegments finds nothing wrong with: every segment segmentSize bytes long but
 * the last, which holds the rest (1 to segmentSize bytes; 0 only in a set of no bytes, or where
 * a resumed set stopped again at a boundary before its next byte).
 * The names are the ones discovery reads: the writer begins at the first name it is given and
 * steps its counter exactly as KNFindFileSegments does, so disk.000, disk.001, ... disk.999,
 * disk.1000; disk.001, disk.002, ...; disk.aa, disk.ab, ... disk.zz, as split(1) names its
 * pieces; xaa, xab, ... (the whole name is the counter there); disk-f001.vmdk, disk-f002.vmdk;
 * disk.dmg, disk.002.dmgpart. Digits widen past all nines, as discovery expects. Letters never
 * widen, and a DVD title ends at its ninth part: a set whose names run out fails with ERANGE at
 * the byte that would need one more name, everything before it durable, rather than take a name
 * discovery would not follow.
 *
 * Rules every writer keeps:
 * - It never overwrites: each segment is created with O_EXCL (mode 0666 less the file-creation
 *   mask), so a name that exists, whatever it is (a file, a link, a directory), stops the write
 *   with EEXIST, naming it. Before the first segment is created, the directory is also searched
 *   for names of the set's counter that already exist, before the first name or after it, so
 *   that a set that would collide is refused before a byte is written (in one listing; a
 *   directory that cannot be listed is searched among the 64 names on either side, as
 *   KNCheckSegments does).
 * - A segment is complete on disk before the next one begins: its data (fdatasync), then its
 *   directory entry (an fsync of the directory; the first segment's is made durable when it is
 *   created). The next segment is created only when the first byte for it arrives, so a set
 *   never ends in an empty segment that no byte needed.
 * - Durable bytes: the status's `durable` count is the length of the prefix of the data that is
 *   on disk for certain: every segment before it complete and full size, the segment that holds
 *   its end cut exactly there. What a failure leaves past `durable` (the tail of a write the
 *   file system took before it failed) is no part of the set: the writer cuts it off where it
 *   can, and KNSetWriterResume at `durable` cuts it in any case. So what is on disk is always a
 *   prefix of the data.
 * - Failures are sticky: after a failure (ENOSPC, EDQUOT, EIO, EEXIST, ERANGE, ...) every later
 *   KNSetWriterWrite and KNSetWriterSync fails with the same errno and changes nothing, and
 *   KNSetWriterClose reports it again. The status says which segment the failure concerns.
 * - The page cache: once a segment is durable its pages are dropped from the cache (fadvise
 *   DONTNEED), and while a segment is written its data is sent to disk every 8 MiB and the
 *   pages behind dropped, so that writing a large set neither evicts the machine's working set
 *   nor piles up dirty data.
 * - One descriptor of a segment is open at a time (close-on-exec), and the directory's only
 *   while an entry is made durable, whatever the number of segments. Positions, sizes and counts
 *   are 64-bit on every ABI. Interrupted calls are retried.
 * A writer is used by one thread at a time. */

typedef struct KNSetWriter KNSetWriter; /* opaque: only the functions below use it */

/* What a writer has done so far (KNSetWriterGetStatus, KNSetWriterClose):
 * - written: the bytes KNSetWriterWrite has taken since the set's start (a resumed writer counts
 *   the prefix it resumed at);
 * - durable: the length of the prefix of the data that is on disk for certain (see KNSetWriter);
 *   durable <= written, and after a successful KNSetWriterSync or KNSetWriterClose they are
 *   equal;
 * - segmentCount: the segments the set has on disk, the one being written included;
 * - failedIndex: the index of the segment the failure concerns (the one a write or sync failed
 *   in, the existing name at the index it would have taken, the one whose name ran out), or -1
 *   when nothing failed;
 * - error: the failure's errno, 0 when nothing failed. */
typedef struct KNSetWriterStatus {
    int64_t written;      /* bytes taken */
    int64_t durable;      /* bytes on disk for certain, a prefix of those taken */
    int32_t segmentCount; /* segments on disk */
    int32_t failedIndex;  /* the segment of the failure, or -1 */
    int32_t error;        /* the failure's errno, or 0 */
} KNSetWriterStatus;

/* Creates a segment set whose first name is firstPath and whose segments are segmentSize bytes,
 * and returns a writer at position 0. The first segment is created at once (empty, durable with
 * its directory entry), so an existing name refuses the set before a byte is written. firstPath
 * must end in a counter as KNFindFileSegments reads one (see KNSetWriter; KNSetWriterFirstName
 * builds one from a base name); the writer follows the scheme discovery tries first for it, and
 * a name whose first scheme gives the total (name.1of5) is refused, since the total is not known
 * before the end. Release the writer with KNSetWriterClose, never with KNCallStdFree.
 * failedPath may be NULL. Returns NULL, with nothing created, and errno:
 * - EINVAL: a null firstPath, a segmentSize below 1, or a name with no counter discovery reads
 *   (disk-, disk_), whose counter gives the total, or whose letters do not begin a set of
 *   letters: they must be all a (disk.aa), or, when they are the whole file name, end in aa
 *   (xaa, partaa); disk.dd, disk.raw and image are refused, since the names after them
 *   (disk.de, disk.rax, imagf) are not what a set of them means (digits may begin anywhere);
 * - EEXIST: a name of the set exists already: firstPath itself, or a name of its counter before
 *   or after it in the same directory; *failedPath names it;
 * - the errno of creating the first segment or of making it durable (ENOENT for a missing
 *   directory, EACCES, ENOSPC, EDQUOT, EIO, EROFS, ...); *failedPath is firstPath then;
 * - ENOMEM when memory runs out.
 * On NULL, *failedPath (when failedPath is not null) is a new string naming the path the
 * failure concerns, or NULL for a failure of no path (EINVAL, ENOMEM); release it with
 * KNCallStdFree. On success *failedPath is NULL. */
KN_API KNSetWriter *KNSetWriterCreate(const char *firstPath, int64_t segmentSize,
                                      char **failedPath) KN_NOEXCEPT;

/* Opens a writer on a set written before with the same firstPath and segmentSize, to go on at
 * position length: a stopped acquisition continues from the `durable` count its log holds.
 * Segment length / segmentSize holds position length; every segment before it must exist as a
 * regular file of exactly segmentSize bytes, and it must hold at least the bytes up to length.
 * Its tail past length is cut (ftruncate), and the cut made durable, before the writer returns;
 * when length falls on a segment boundary, an existing segment there (an empty one, or the
 * start of one a crash interrupted) is cut to 0 and written on, and no segment is required.
 * The bytes before length are not read: a host that needs their digest reads them itself.
 * Segments past the one that holds length are never removed: when any of them exists, or any
 * other name of the set's counter past it or before the first name, the writer is refused with
 * EEXIST naming it, and the host decides (evidence is not deleted here); after a crash,
 * KNSetWriterCompleteLength tells how far the segments on disk are complete. A length of 0 is a
 * fresh set whose first segment may already exist, empty or not (it is cut to 0).
 * failedPath may be NULL. Returns the writer, its status written = durable = length, or NULL,
 * with nothing changed on disk unless the cut itself failed part-way, and errno:
 * - EINVAL: a null firstPath, a segmentSize below 1, a length below 0, a name refused as by
 *   KNSetWriterCreate, a segment that is not a regular file or is longer than segmentSize;
 * - ENOENT: a segment before the one that holds length is missing, or that one is missing while
 *   length is not on a boundary;
 * - ENODATA: a segment is shorter than the prefix needs (it holds less than length);
 * - EEXIST: a name past the prefix exists, as above;
 * - ERANGE: the names run out before the segment that holds length;
 * - the errno of stat, of opening or cutting the segment, or of making the cut durable (EACCES,
 *   EIO, ...);
 * - ENOMEM when memory runs out.
 * *failedPath is set as by KNSetWriterCreate, naming the segment concerned. */
KN_API KNSetWriter *KNSetWriterResume(const char *firstPath, int64_t segmentSize, int64_t length,
                                      char **failedPath) KN_NOEXCEPT;

/* Returns the bytes of a set written before, with this firstPath and segmentSize, that are on
 * disk for certain: the segments before the last one that exists (stepping the names from
 * firstPath while they exist), each of which the writer completed before it created the next,
 * so their data is durable even after a crash or a power loss. The last one's bytes are not
 * counted: how many of them reached the disk cannot be known. A host whose log holds a durable
 * count resumes at the larger of the two:
 *
 *     int64_t at = KNSetWriterCompleteLength(first, size);
 *     KNSetWriter *writer = at < 0 ? NULL
 *                                  : KNSetWriterResume(first, size, at > logged ? at : logged,
 *                                                      NULL);
 *
 * Answers 0 when firstPath does not exist. Nothing is changed or opened. Returns -1 with errno
 * EINVAL for a null firstPath, a segmentSize below 1, a name refused as by KNSetWriterCreate,
 * or a segment before the last that is not a regular file of exactly segmentSize bytes (a
 * shorter one: ENODATA; a last one longer than segmentSize: EINVAL); stat's errno for a name
 * that exists but cannot be looked up (ENOENT for a dangling link, EACCES); EOVERFLOW for a
 * length past 2^63 - 1; ENOMEM when memory runs out. */
KN_API int64_t KNSetWriterCompleteLength(const char *firstPath, int64_t segmentSize) KN_NOEXCEPT;

/* Appends the length bytes of buffer to the set, filling the current segment to segmentSize and
 * creating the next one (O_EXCL) once the current one is complete on disk, and returns 0 when
 * every byte was taken. A write that returns is in the
 * page cache, not yet durable: KNSetWriterSync or KNSetWriterClose make it so. A length of 0
 * does nothing and returns 0 (buffer may then be null). buffer stays the caller's.
 * Returns -1 with errno, the writer keeping the failure (see KNSetWriter): EINVAL for a null
 * writer or a null buffer with a non-zero length (not kept); the failure kept from before; or
 * the failure now: the write's errno (ENOSPC, EDQUOT, EIO, EFBIG, EINTR after 1,000
 * interrupted attempts in a row), the errno of making a segment durable (EIO, ENOSPC), EEXIST
 * when the next name exists, ERANGE when the names run out, EOVERFLOW past 2^31 - 1 segments
 * or 2^63 - 1 bytes. The status then gives the bytes taken and durable and the segment
 * concerned; KNSetWriterSegmentName names it. */
KN_API int32_t KNSetWriterWrite(KNSetWriter *writer, const void *buffer,
                                uint32_t length) KN_NOEXCEPT;

/* Makes every byte taken so far durable (fdatasync of the current segment, and an fsync of the
 * directory for its name once; the earlier segments are durable already) and returns 0; status
 * durable then equals written. Returns -1 with errno EINVAL for a null writer, the failure kept
 * from before, or the errno of either sync (EIO, ENOSPC, EDQUOT), which the writer then keeps. */
KN_API int32_t KNSetWriterSync(KNSetWriter *writer) KN_NOEXCEPT;

/* Makes everything durable as KNSetWriterSync does, closes the segment and releases the writer,
 * which must not be used afterwards, whatever the answer. When status is not null it receives
 * the writer's last status (see KNSetWriterStatus), so that a host learns the durable count of
 * a failed set. Returns 0 only when every byte taken is on disk, every segment complete and
 * named in its directory. Returns -1 with errno: EINVAL for a null writer (status untouched),
 * the failure kept from before, or that of the last sync or of closing the segment (EIO,
 * ENOSPC, EDQUOT). */
KN_API int32_t KNSetWriterClose(KNSetWriter *writer, KNSetWriterStatus *status) KN_NOEXCEPT;

/* Fills *status with what the writer has done so far (see KNSetWriterStatus) and returns 0.
 * Returns -1 with errno EINVAL for a null writer or status; errno is otherwise left as it was. */
KN_API int32_t KNSetWriterGetStatus(const KNSetWriter *writer,
                                    KNSetWriterStatus *status) KN_NOEXCEPT;

/* Returns the path of the writer's segment index (0 for the first), as a new string: a segment
 * written, the current one, the one a failure concerns, or one not yet written (a host may list
 * the names ahead, to keep its source off them). Names asked in increasing order cost a step of
 * the counter each; an earlier index is counted again from the first name. Release it with
 * KNCallStdFree. Returns NULL with errno EINVAL for a null writer or a negative index, ERANGE
 * when the set's names run out before index, ENOMEM when memory runs out. */
KN_API char *KNSetWriterSegmentName(const KNSetWriter *writer, int32_t index) KN_NOEXCEPT;

/* Returns a new string, the first name of a set named after base in one of the schemes a writer
 * chooses among, for KNSetWriterCreate:
 *
 *     scheme   base        first name     names after it
 *     "000"    disk.raw    disk.raw.000   disk.raw.001, ... disk.raw.999, disk.raw.1000, ...
 *     "001"    disk.raw    disk.raw.001   disk.raw.002, ... disk.raw.999, disk.raw.1000, ...
 *     "aa"     disk.raw    disk.raw.aa    disk.raw.ab, ... disk.raw.zz (676 names)
 *     "split"  disk.raw.   disk.raw.aa    as split(1) names its pieces with that prefix
 *     "split"  x           xaa            xab, ... xzz, as split names them by default
 *
 * "000", "001" and "aa" put a "." between base and the counter, unless base ends in one.
 * "split" appends the letters to base as it stands, as split does with its prefix; it is
 * refused for a base whose file name ends in a lower-case letter after other text
 * ("disk.raw"), since discovery would read those letters as part of the counter. Release the
 * result with KNCallStdFree. Returns NULL with errno EINVAL for a null or empty base, a base
 * that ends in "/", or a scheme that is unknown, refused or null; ENOMEM when memory runs out. */
KN_API char *KNSetWriterFirstName(const char *base, const char *scheme) KN_NOEXCEPT;

/* ---- Path strings --------------------------------------------------------------------------- */

/* These work on the strings alone, never touching the file system. A null argument reads as the
 * empty string. They set no errno a host can rely on. */

/* Returns a new copy of name from its last "." to its end, the dot included; the dot may stand in
 * any component ("dir.d/readme" gives ".d/readme"). Returns NULL when name holds no "." or memory
 * runs out. Release the result with KNCallStdFree. */
KN_API char *KNGetFilePostfix(const char *name) KN_NOEXCEPT;

/* Returns a new string joining dir and name. A "/" goes between them only when dir contains a
 * "/" that is not its last character: "data/in" and "x.bin" give "data/in/x.bin", "data/in/"
 * gives "data/in/x.bin", but "data" gives "datax.bin". name is taken as it stands. Release the
 * result with KNCallStdFree. Returns NULL when memory runs out. */
KN_API char *KNConcatFilePath(const char *dir, const char *name) KN_NOEXCEPT;

/* Returns a new string with the directory part of path: everything up to and including its last
 * separator, "/" or "\", with every backslash written as "/" ("C:\app\tool.exe" gives
 * "C:/app/"). Returns "." (no slash) when path holds no separator. path is not changed. Release
 * the result with KNCallStdFree. Returns NULL when memory runs out. */
KN_API char *KNGetRunDirectory(const char *path) KN_NOEXCEPT;

/* ---- Strings -------------------------------------------------------------------------------- */

/* Answers 1 when str is null or empty, else 0. */
KN_API int32_t KNIsStrNullOrEmpty(const char *str) KN_NOEXCEPT;

/* Returns a new string: first followed by second. A null argument reads as the empty string.
 * Release it with KNCallStdFree. Returns NULL when memory runs out. */
KN_API char *KNConcatStr(const char *first, const char *second) KN_NOEXCEPT;

/* Maps str to lower or upper case in place with the C library's tolower / toupper, which follow
 * the process's character-type locale. Only bytes 0x01 to 0x7F are mapped; bytes from 0x80 up
 * (multi-byte text) stay as they are, and the length never changes. A null str does nothing. */
KN_API void KNToLower(char *str) KN_NOEXCEPT;
KN_API void KNToUpper(char *str) KN_NOEXCEPT;

/* Replaces, in place and from left to right, every oldChar in str by newChar (note the order:
 * the byte written comes first). A zero newChar ends the string at the first oldChar and leaves
 * the bytes behind it as they were. A null str, a zero oldChar, or newChar equal to oldChar
 * leaves the text unchanged. */
KN_API void KNReplaceChar2(char *str, char newChar, char oldChar) KN_NOEXCEPT;

/* Does what KNReplaceChar2 does on a new copy of str, which holds as many bytes as str and its
 * terminator; str itself is never changed. A null str gives a new empty string. Release the
 * result with KNCallStdFree. Returns NULL when memory runs out. */
KN_API char *KNReplaceChar(const char *str, char newChar, char oldChar) KN_NOEXCEPT;

/* Answers 1 when b occurs within a (note the order: a is the string searched), else 0. An empty
 * b occurs in every a, the empty one included. A null a or b answers 0. */
KN_API int32_t KNIsAExistInB(const char *a, const char *b) KN_NOEXCEPT;

/* ---- Numbers -------------------------------------------------------------------------------- */

/* Both conversions read the length bytes at bytes / digits, never one more, and need no
 * terminator; k below numbers them from the end, 0 for the last (least significant) one. A
 * length below 1, or a null pointer, reads nothing and gives 0. Nothing else is checked, and
 * overflow wraps around. */

/* Reads a big-endian byte array: byte k is shifted left by 8 * (k % 4) bits and added, modulo
 * 2^32. One to four bytes give their big-endian value; in a longer array the shifts repeat, so
 * 01 00 00 00 02 gives 3. */
KN_API int32_t KNCharArrayToInt(const void *bytes, int32_t length) KN_NOEXCEPT;

/* Reads a run of decimal digits: character k adds its byte minus '0' (taken as an unsigned
 * byte, so '-' adds 253 and ' ' adds 240) times 10^k, all modulo 2^64. There is no sign,
 * no skipping of spaces and no stop at a non-digit. From k = 64 on, 10^k is 0 modulo 2^64, so
 * such characters add nothing. */
KN_API int64_t KNStringToInt(const char *digits, int32_t length) KN_NOEXCEPT;

/* ---- Splitting ------------------------------------------------------------------------------ */

/* Splits str at every occurrence of delim and returns the non-empty pieces as a new array of
 * *count new strings (no null entry at its end); *count is written on every call. After each
 * match the scan resumes one byte past where the match began, whatever the length of delim, so
 * the rest of a longer delimiter heads the next piece: "a::b" split by "::" gives "a" and ":b",
 * "a, b" split by ", " gives "a" and " b". An empty delim, an empty str, or a str made only of
 * delimiters gives no piece. Release every string and then the array with KNCallStdFree.
 * Returns NULL with *count 0 when there is no piece, and when memory runs out (nothing is then
 * left allocated); a null str or delim gives no piece, a null count NULL with nothing stored. */
KN_API char **KNSplit(const char *str, const char *delim, int32_t *count) KN_NOEXCEPT;

/* Splits the command line in place into arguments: writes zero bytes over the separators it
 * uses and stores pointers into line at argv[firstIndex], argv[firstIndex + 1], ...; returns
 * how many it stored. Nothing is allocated, argv is never read, and its other entries stay
 * untouched; it needs room from firstIndex on for as many entries as line holds separators.
 * Separators are the space and the double quote. Every stored argument is ended by one, so
 * text after the last separator is not stored: 'a b ' gives a and b, 'a b' only a. The text
 * before the first separator is always the first argument, even when empty; elsewhere runs of
 * separators give no empty argument. A quote that is the line's first separator, or directly
 * follows another separator, opens quoting: spaces stay in the argument up to the next quote
 * that follows text, which closes it ('-x "my dir" -y ' gives -x, my dir and -y). Any other
 * quote ends the text before it as a space does. A null line or argv stores nothing. */
KN_API int32_t KNSplitForArgv(char *line, char **argv, int32_t firstIndex) KN_NOEXCEPT;

/* ---- Date and time -------------------------------------------------------------------------- */

/* Returns the day of the week, 0 for Sunday to 6 for Saturday, of a date of the Gregorian
 * calendar (extended back before its introduction), for a year from 1 and a day from 1 on. The
 * day is not checked against the month: it counts day - 1 days on from the first of the month,
 * so January 32 gives the day of February 1, and day 0 that of the last day of the month
 * before. Outside those ranges the same arithmetic applies, wrapping around in 32 bits, and may
 * give -6 to 0 (year -10, March 1: -2). A month outside 1 to 12 gives -1. */
KN_API int32_t KNDayOfWeek(int32_t year, int32_t month, int32_t day) KN_NOEXCEPT;

/* Formats timeValue as local time with the strftime format into a new zero-filled block of
 * exactly size bytes, terminator included. The time zone is the process's as it stands at the
 * call (TZ is looked at anew, as localtime does); names follow the process's locale. When the
 * text does not fit into size bytes, or the time cannot be converted, the block holds the empty
 * string. Release it with KNCallStdFree. Returns NULL for a size of 0, for a null format and
 * when memory runs out. */
KN_API char *KNGetLocalFormatTime(time_t timeValue, const char *format, size_t size) KN_NOEXCEPT;

/* Does what KNGetLocalFormatTime does for the current time. Returns NULL also when the clock
 * cannot be read. */
KN_API char *KNGetLocalCurrentTime(const char *format, size_t size) KN_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* KN_TOOL_H */
