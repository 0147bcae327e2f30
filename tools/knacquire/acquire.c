/* The run: the source is read once, in blocks, on the pipeline's reader thread; each block is
 * handed to the set writer and to the digests, which run in threads of their own. A block that
 * cannot be read is read again, then sector by sector, and a sector that stays unreadable is
 * written as zeros, its range in the log and the map. A run resumed from its log first reads
 * back the bytes already on disk, for the digests, then goes on from the source. */
#define _GNU_SOURCE

#include "knacquire.h"

#include "common/numbers.h"
#include "common/pipeline.h"
#include "common/progress.h"
#include "common/same_file.h"
#include "common/windows.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <errno.h>
#include <inttypes.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* A written set read back in order, one segment open at a time, so that a set of any count
 * needs a single descriptor: every segment is full size but the last. */
struct segment_reader {
    char **names;
    int32_t count;
    int64_t segment_size;
    /* -1 while no segment is open; open_index is then -1 as well, so that open_segment cannot
       mistake a closed descriptor for the segment it wants. */
    int fd;
    int32_t open_index;
    int drop; /* drop each segment's pages from the cache as it is opened */
};

/* STOP_NONE is zero, so the memset in acquire starts a run with no reason set. conclude_stop picks
   the message, the log line and the exit status by this value. */
enum stop_reason { STOP_NONE, STOP_SIGNAL, STOP_WRITE, STOP_READ, STOP_PREFIX, STOP_MEMORY };

/* Everything one run owns. acquire zeroes it, start_fresh or start_resumed fills it, copy works on
   it and release frees it, so a field must be valid to release at each point where setting up can
   fail. The options are borrowed; the name strings from first to window_log are owned and go to
   free(). */
struct run {
    const struct options *o;
    struct resumed resumed;
    int resuming;
    struct source source;
    char *first, *log_path, *json_path, *map_path, *window_log;
    int json;
    int64_t segment_size, window, retries;
    const struct algorithm *digests[ALGORITHM_COUNT];
    size_t digest_count;
    struct log log;
    KNSetWriter *writer;
    struct segment_reader prefix; /* the segments already on disk, when resuming */
    int64_t resume_at;            /* the bytes read back from them */
    struct record record;
    int32_t name_capacity;
    /* an unreadable range still growing: its sectors are written, its line not yet */
    int64_t bad_start, bad_length;
    /* The reader thread and the writer's (the pipeline's sink) share the log, the growing range
     * and the reason to stop, under this lock. */
    pthread_mutex_t lock;
    /* why the reading stopped */
    enum stop_reason stop;
    int stop_errno;
    /* Filled in through set_stop; conclude_stop prints it for a failed read of the source or of
       the prefix, and the other reasons pass 0. */
    int64_t stop_at;
    int second_read; /* --verify-source: reading the source again, writing nothing */
    int64_t second_bad;
    struct window_writer windows;
    int writing_windows;
    struct kn_progress progress;
    /* The pipeline reports how far it has come in total, while kn_progress_advance takes a step;
       on_progress subtracts this value to get from one to the other. */
    int64_t progress_done;
    int created[4];      /* which of the log, map, JSON and window log this run created */
    double copy_started; /* monotonic seconds */
};

/* The monotonic clock is used for durations because a change of the wall clock in mid-run does not
   move it. */
static double seconds(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* "N bytes in S s (R MiB/s)" for the log: how long a pass over the data took. */
static void log_pass(struct run *r, const char *what, int64_t bytes, double started) {
    const double elapsed = seconds() - started;
    /* A pass too short to measure gives a rate of 0 instead of a division by zero. 209715200 bytes
       in 2 seconds come out as 100 MiB/s. */
    log_line(&r->log, "%s: %" PRId64 " bytes in %.2f s (%.0f MiB/s)", what, bytes, elapsed,
             elapsed > 0 ? (double)bytes / elapsed / 1048576 : 0.0);
}

/* ---- names ---- */

static char *joined(const char *a, const char *b) {
    const size_t n = strlen(a) + strlen(b) + 1;
    char *text = malloc(n);
    if (text != NULL)
        snprintf(text, n, "%s%s", a, b);
    return text;
}

/* The directory part of path, with its slash ("" for none), and the set's name after it. */
static char *stem_of(const char *first) {
    /* For a first segment in "/img/", the directory part is copied with its slash, five
       characters. Dots at the end of the set's name are dropped, down to one remaining character,
       so "disk.raw." gives "disk.raw.log" and not "disk.raw..log". The result is the caller's to
       free. */
    const char *slash = strrchr(first, '/');
    char *name = KNSegmentSetName(first), *directory, *stem;
    size_t length;
    if (name == NULL)
        return NULL;
    length = strlen(name);
    while (length > 1 && name[length - 1] == '.')
        name[--length] = '\0';
    directory = strndup(first, slash != NULL ? (size_t)(slash - first + 1) : 0);
    stem = directory != NULL ? joined(directory, name) : NULL;
    free(directory);
    KNCallStdFree(name);
    return stem;
}

/* The log's name with .json in place of .log, or after it. */
static char *json_name(const char *log) {
    const size_t n = strlen(log);
    char *base, *name;
    /* "disk.log" becomes "disk.json" and "disk.txt" becomes "disk.txt.json". A name that is just
       ".log" is not longer than the suffix and becomes ".log.json". */
    if (n > 4 && strcmp(log + n - 4, ".log") == 0) {
        base = strndup(log, n - 4);
        name = base != NULL ? joined(base, ".json") : NULL;
        free(base);
        return name;
    }
    return joined(log, ".json");
}

/* Names given as options are duplicated, not borrowed, so that release can free each one the same
   way. Without a window size window_log stays NULL, and that NULL is what later tells
   write_header, create_outputs and open_windows that no window log is wanted. Allocation failures
   are gathered in one test at the end. */
static int choose_names(struct run *r) {
    const struct options *o = r->o;
    char *stem;
    if (o->scheme != NULL) {
        r->first = KNSetWriterFirstName(o->first, o->scheme);
        if (r->first == NULL)
            return errno == EINVAL
                       ? kn_usage_error("--scheme: '%s' is none of 000, 001, aa and split, or "
                                        "does not go with the base '%s'",
                                        kn_shown(o->scheme), kn_shown(o->first))
                       : kn_fail("out of memory");
    } else {
        r->first = strdup(o->first);
    }
    stem = r->first != NULL ? stem_of(r->first) : NULL;
    if (stem == NULL)
        return kn_fail("cannot name the set of '%s': %s", kn_shown(o->first), strerror(errno));
    r->log_path = o->log != NULL ? strdup(o->log) : joined(stem, ".log");
    r->map_path = o->map != NULL ? strdup(o->map) : joined(stem, ".map");
    if (o->window != 0)
        r->window_log =
            o->window_log != NULL ? strdup(o->window_log) : joined(stem, ".windows.csv");
    r->json = o->json;
    if (r->log_path != NULL && o->json)
        r->json_path = json_name(r->log_path);
    free(stem);
    if (r->log_path == NULL || r->map_path == NULL || (o->window != 0 && r->window_log == NULL) ||
        (o->json && r->json_path == NULL))
        return kn_fail("out of memory");
    return KN_GO_ON;
}

/* ---- the source and the destination kept apart ---- */

/* Whether path is the source, or one of its segments. */
static int is_source(const struct source *s, const char *path) {
    /* A path that stat cannot reach is not the source. A block device is matched by its device
       number, so another node or a symbolic link to the same device is recognised; a set is
       matched by the file status against its segments. Standard input has no path to compare. */
    struct stat st;
    if (s->kind == SOURCE_INPUT || stat(path, &st) != 0)
        return 0;
    if (s->kind == SOURCE_DEVICE)
        return S_ISBLK(st.st_mode) && st.st_rdev == s->rdev;
    return kn_segment_of_status(&s->set, s->stream, &st) >= 0;
}

static int refuse_existing(const struct run *r, const char *path) {
    if (is_source(&r->source, path))
        kn_fail("'%s' is the source; knacquire never writes over it", kn_shown(path));
    else
        kn_fail("'%s' exists; knacquire never writes over a file", kn_shown(path));
    return KN_EXIT_USAGE;
}

/* Creates the log, the map, the JSON and the window log, each new. */
static int create_outputs(struct run *r) {
    /* This order is shared with remove_outputs and indexes r->created, so both arrays have to
       change together. */
    const char *const paths[4] = {r->log_path, r->map_path, r->json_path, r->window_log};
    int i;
    for (i = 0; i < 4; ++i) {
        int fd;
        if (paths[i] == NULL)
            continue;
        /* O_EXCL makes the test for an existing file and the creation one step, so a file that
           appears in between is not overwritten. O_CREAT alone would open it. */
        fd = open(paths[i], O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno == EEXIST)
            return refuse_existing(r, paths[i]);
        if (fd < 0)
            return kn_fail("cannot create '%s': %s", kn_shown(paths[i]), strerror(errno));
        /* Set as soon as the file exists, ahead of steps that can still fail. A path refused with
           EEXIST leaves its flag at 0, and remove_outputs then leaves that file alone. */
        r->created[i] = 1;
        if (i == 0) {
            r->log.path = r->log_path;
            r->log.file = fdopen(fd, "w");
            if (r->log.file == NULL) {
                close(fd);
                return kn_fail("out of memory");
            }
            log_reserve_room(&r->log);
        } else {
            /* The log alone keeps its descriptor. The other files are created here to claim their
               names before any data is copied; window_writer_open, for one, opens its file again
               by name. */
            close(fd);
        }
    }
    return KN_GO_ON;
}

/* A refused run leaves nothing behind: the files it created are empty. */
static void remove_outputs(struct run *r) {
    const char *const paths[4] = {r->log_path, r->map_path, r->json_path, r->window_log};
    int i;
    /* Clearing the pointer matters because release still runs after a refused start and must not
       find a stream that is already closed. */
    if (r->log.file != NULL) {
        fclose(r->log.file);
        r->log.file = NULL;
    }
    for (i = 0; i < 4; ++i)
        if (r->created[i])
            unlink(paths[i]);
}

/* Takes over failed, the name the library reported, and frees it once the message is out; it may
   be NULL, and the first segment's name then stands in. The error comes as a parameter because
   errno may change before it is used. */
static int refuse_writer(struct run *r, char *failed, int error) {
    int status;
    if (error == EEXIST && failed != NULL)
        status = refuse_existing(r, failed);
    else if (error == EINVAL)
        status = kn_usage_error("'%s' does not end in a counter that a set's names can follow "
                                "(disk.raw.000, disk.raw.001, disk.raw.aa, xaa, ...); --scheme "
                                "makes one from a base name",
                                kn_shown(r->first));
    else
        status = kn_fail("cannot create '%s': %s", kn_shown(failed != NULL ? failed : r->first),
                         strerror(error));
    KNCallStdFree(failed);
    return status;
}

/* ---- the log's header ---- */

static void log_command_line(struct log *log, const struct options *o) {
    int i;
    if (log->file == NULL)
        return;
    fputs("Command line:", log->file);
    for (i = 0; i < o->argc; ++i) {
        fputc(' ', log->file);
        kn_put_escaped(log->file, o->argv[i]);
    }
    /* Ends the line that fputs began; the arguments are written straight to the file, so a long
       command line needs no buffer. */
    log_line(log, "%s", "");
}

/* Written once, by start_fresh. start_resumed gets the source, the sizes, the digests and the file
   names back through read_resume_log, whose input is this log, so the wording of these lines and
   that reader have to change together. */
static void write_header(struct run *r) {
    const struct source *s = &r->source;
    char kind[64], size[48];
    size_t i;
    log_line(&r->log, "knacquire %s", KN_TOOL_VERSION_STRING);
    log_line(&r->log, "KN_Tool library %s (built with %s)", KNGetVersion(), KN_TOOL_VERSION_STRING);
    log_command_line(&r->log, r->o);
    log_line(&r->log, "Started: %s", r->record.started);
    log_line(&r->log, "Source: %s", kn_shown(s->path));
    log_line(&r->log, "Source type: %s", source_kind_text(s, kind, sizeof kind));
    /* A negative size means that the length is unknown until the source ends. */
    if (s->size >= 0)
        log_line(&r->log, "Source size: %s", kn_format_size(size, sizeof size, s->size));
    else
        log_line(&r->log, "Source size: unknown");
    log_line(&r->log, "Sector size: %" PRId64 " bytes", s->sector_size);
    if (s->model[0] != '\0')
        log_line(&r->log, "Model: %s", kn_shown(s->model));
    if (s->serial[0] != '\0')
        log_line(&r->log, "Serial number: %s", kn_shown(s->serial));
    log_line(&r->log, "First segment: %s", kn_shown(r->first));
    log_line(&r->log, "Segment size: %s", kn_format_size(size, sizeof size, r->segment_size));
    if (r->log.file != NULL) {
        fputs("Digests: ", r->log.file);
        for (i = 0; i < r->digest_count; ++i)
            fprintf(r->log.file, "%s%s", i == 0 ? "" : ", ", r->digests[i]->name);
        log_line(&r->log, "%s", r->digest_count == 0 ? "none" : "");
    }
    if (r->window_log != NULL) {
        log_line(&r->log, "Window size: %s", kn_format_size(size, sizeof size, r->window));
        log_line(&r->log, "Window log: %s", kn_shown(r->window_log));
    }
    log_line(&r->log, "Map file: %s", kn_shown(r->map_path));
    if (r->json_path != NULL)
        log_line(&r->log, "JSON log: %s", kn_shown(r->json_path));
    log_line(&r->log, "Retries: %" PRId64, r->retries);
}

/* ---- segments and unreadable ranges, as they become durable ---- */

static int keep_name(struct run *r, char *name) {
    /* On success the record owns name and release frees it; on -1 it is still the caller's. The
       array grows 64, 128, 256 and so on, and the result of realloc goes into a temporary so that
       a failure leaves the old array reachable. */
    if (r->record.name_count == r->name_capacity) {
        const int32_t capacity = r->name_capacity == 0 ? 64 : 2 * r->name_capacity;
        char **more = realloc(r->record.names, (size_t)capacity * sizeof *more);
        if (more == NULL)
            return -1;
        r->record.names = more;
        r->name_capacity = capacity;
    }
    r->record.names[r->record.name_count++] = name;
    return 0;
}

/* The unreadable range so far, up to `end`, goes into the log and the record. */
static void close_bad(struct run *r, int64_t end) {
    /* Callers hold the lock while the pipeline runs. A range that crosses end is split: with 8192
       bad bytes from 4096, an end of 8192 and sectors of 512, it logs 4096 bytes at 4096, sectors
       8 to 15, and keeps 4096 bytes from 8192 growing. An end of INT64_MAX closes the whole range. */
    int64_t length;
    if (r->bad_length == 0 || end <= r->bad_start)
        return;
    length = end - r->bad_start < r->bad_length ? end - r->bad_start : r->bad_length;
    log_line(&r->log,
             "Unreadable: %" PRId64 " bytes at byte %" PRId64 " (sectors %" PRId64 " to %" PRId64
             "), written as zeros",
             length, r->bad_start, r->bad_start / r->source.sector_size,
             (r->bad_start + length - 1) / r->source.sector_size);
    /* Assigned directly because the lock may be held already, and set_stop would try to take it
       again. */
    if (ranges_add(&r->record.bad, r->bad_start, length) != 0)
        r->stop = STOP_MEMORY;
    r->bad_start += length;
    r->bad_length -= length;
}

/* One segment complete on disk: its line, after the lines of the unreadable bytes it holds. */
static int log_segment(struct run *r, int32_t index, int64_t size) {
    /* The name passes to the record through keep_name, or is freed here when that fails.
       name_count grows with each call that gets this far, so callers must go through the segments
       in order, starting at name_count. */
    char *name = KNSetWriterSegmentName(r->writer, index);
    if (name == NULL || keep_name(r, name) != 0) {
        KNCallStdFree(name);
        r->stop = STOP_MEMORY;
        return -1;
    }
    /* The end of this segment in the image. An unreadable range that runs on into the next segment
       is cut here, and its remainder is logged later. */
    close_bad(r, (int64_t)index * r->segment_size + size);
    /* Escaped straight into the log: this runs on the reader thread, which kn_shown's buffers
     * would outlive. */
    if (r->log.file != NULL) {
        fprintf(r->log.file, "Segment %" PRId32 ": ", index);
        kn_put_escaped(r->log.file, name);
    }
    log_line(&r->log, ", %" PRId64 " bytes", size);
    return log_sync(&r->log);
}

/* Logs every segment the writer has finished: each but the one it writes in. */
static void note_segments(struct run *r) {
    KNSetWriterStatus status;
    KNSetWriterGetStatus(r->writer, &status);
    /* The last segment is still being written and is left out, and a finished one waits until its
       bytes are durable. With segments of 100 bytes, three of them begun and 250 bytes durable,
       segments 0 and 1 are logged and segment 2 is not. */
    while (r->record.name_count < status.segmentCount - 1 &&
           (int64_t)(r->record.name_count + 1) * r->segment_size <= status.durable)
        if (log_segment(r, r->record.name_count, r->segment_size) != 0)
            return;
}

/* ---- reading ---- */

static void segment_reader_start(struct segment_reader *s, char **names, int32_t count,
                                 int64_t segment_size, int drop) {
    /* Opens nothing yet and borrows the names, which must stay valid until the reader is closed. */
    s->names = names;
    s->count = count;
    s->segment_size = segment_size;
    s->fd = -1;
    s->open_index = -1;
    s->drop = drop;
}

static void segment_reader_close(struct segment_reader *s) {
    if (s->fd >= 0)
        close(s->fd);
    s->fd = -1;
    s->open_index = -1;
}

/* Opens the segment that holds position; 0, or -1 with errno (and the segment in *index). */
static int open_segment(struct segment_reader *s, int32_t index) {
    /* Reads go forward in blocks usually smaller than a segment, so most calls end here with the
       descriptor already open. */
    if (index == s->open_index)
        return 0;
    segment_reader_close(s);
    if (index >= s->count) {
        /* A position past the last name is reported like a segment that is too short: both mean
           that the set holds less than expected. */
        errno = ENODATA;
        return -1;
    }
    s->fd = open(s->names[index], O_RDONLY | O_CLOEXEC);
    if (s->fd < 0)
        return -1;
    /* Recorded after open has succeeded, so that a failed open is tried afresh by the next call. */
    s->open_index = index;
    if (s->drop)
        (void)posix_fadvise(s->fd, 0, 0, POSIX_FADV_DONTNEED);
    (void)posix_fadvise(s->fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return 0;
}

/* Reads length bytes at position across the segments: the count, or -1 with errno (ENODATA for
 * a segment shorter than the set needs). */
static int64_t read_segments(struct segment_reader *s, int64_t position, unsigned char *buffer,
                             uint32_t length) {
    uint32_t done = 0;
    while (done < length) {
        /* A read that crosses a boundary is done in parts. With segments of 1000 bytes, 800 bytes
           at 2500 become 500 bytes from segment 2 at offset 500, then 300 bytes from segment 3 at
           offset 0. */
        const int64_t at = position + done;
        const int32_t index = (int32_t)(at / s->segment_size);
        const int64_t offset = at % s->segment_size;
        const int64_t room = s->segment_size - offset;
        const size_t want = room < (int64_t)(length - done) ? (size_t)room : length - done;
        if (open_segment(s, index) != 0 || read_fully(s->fd, offset, buffer + done, want) < 0)
            return -1;
        done += (uint32_t)want;
    }
    return done;
}

/* Called with the lock held. A sector that begins where the growing range ends extends it: 512
   bytes at 4096 and 512 at 4608 make one line of 1024 bytes. A sector elsewhere closes the old
   range first. The second read of the source adds to its own count and leaves the log and the
   record as they are. */
static void add_bad_sector(struct run *r, int64_t at, int64_t length) {
    if (r->second_read) {
        r->second_bad += length;
        return;
    }
    if (r->bad_length > 0 && r->bad_start + r->bad_length == at) {
        r->bad_length += length;
        return;
    }
    close_bad(r, INT64_MAX);
    r->bad_start = at;
    r->bad_length = length;
}

/* The first reason to stop is the one kept. Called without the lock held. */
static void set_stop(struct run *r, enum stop_reason reason, int error, int64_t at) {
    pthread_mutex_lock(&r->lock);
    if (r->stop == STOP_NONE) {
        r->stop = reason;
        r->stop_errno = error;
        r->stop_at = at;
    }
    pthread_mutex_unlock(&r->lock);
    /* Set last, after the locking calls, so that a callback returning -1 straight afterwards
       leaves the cause in errno. */
    errno = error;
}

/* More than a test: when a stop is pending it also records the reason and sets errno to EINTR, so
   a caller has just to return -1. */
static int stopped(struct run *r) {
    if (stop_requested()) {
        set_stop(r, STOP_SIGNAL, EINTR, 0);
        return 1;
    }
    return 0;
}

static void lock(struct run *r) {
    pthread_mutex_lock(&r->lock);
}

static void unlock(struct run *r) {
    pthread_mutex_unlock(&r->lock);
}

/* A block whose read failed, read again up to --retries times, then sector by sector. */
static int64_t recover_block(struct run *r, int64_t position, unsigned char *buffer, size_t length,
                             int error) {
    const int64_t sector = r->source.sector_size;
    int64_t attempt, at;
    /* With zero retries the loop is skipped and the block goes straight to the sector pass. A stop
       request is looked for before each attempt, since a failing device can take long over every
       one. */
    for (attempt = 1; attempt <= r->retries; ++attempt) {
        if (stopped(r))
            return -1;
        if (source_read(&r->source, position, buffer, length) >= 0) {
            lock(r);
            if (!r->second_read)
                log_line(&r->log,
                         "Retried: %zu bytes at byte %" PRId64
                         " (%s): read whole on retry %" PRId64,
                         length, position, strerror(error), attempt);
            ++r->record.retried;
            unlock(r);
            return (int64_t)length;
        }
    }
    lock(r);
    if (!r->second_read)
        log_line(&r->log,
                 "Retried: %zu bytes at byte %" PRId64 " (%s): %" PRId64
                 " retries failed, read sector by sector",
                 length, position, strerror(error), r->retries);
    ++r->record.retried;
    unlock(r);
    for (at = position; at < position + (int64_t)length;) {
        /* Sectors count from the start of the source, whatever the block's alignment. */
        const int64_t next = (at / sector + 1) * sector;
        /* Pieces end at sector boundaries or at the end of the block. With sectors of 4096, a
           block of 8192 bytes at 6144 is read as 6144 to 8192, 8192 to 12288 and 12288 to 14336. */
        const int64_t end = next < position + (int64_t)length ? next : position + (int64_t)length;
        unsigned char *bytes = buffer + (at - position);
        if (stopped(r))
            return -1;
        if (source_read_sector(&r->source, at, bytes, (size_t)(end - at)) != 0) {
            /* The whole piece is cleared, so that nothing a failed read left in the buffer reaches
               the writer or the digests; both see the same zeros. */
            memset(bytes, 0, (size_t)(end - at));
            lock(r);
            add_bad_sector(r, at, end - at);
            unlock(r);
        } else if (!r->second_read) {
            /* A sector that reads ends the growing range, which can now be logged at its full
               length. */
            lock(r);
            close_bad(r, INT64_MAX);
            unlock(r);
        }
        at = end;
    }
    /* The full length is returned even when parts are zeros: the image keeps every byte at its
       position in the source. */
    return (int64_t)length;
}

static int64_t read_source(struct run *r, int64_t position, unsigned char *buffer, size_t length) {
    int64_t got;
    if (stopped(r))
        return -1;
    got = source_read(&r->source, position, buffer, length);
    if (got >= 0) {
        /* A block read whole ends whatever unreadable range came before it. The second read skips
           this, as it keeps no range. */
        if (!r->second_read) {
            lock(r);
            close_bad(r, INT64_MAX);
            unlock(r);
        }
        return got;
    }
    /* Looked at again because a stop signal can itself make the read fail; without this test the
       block would be retried as if the source were bad. */
    if (stopped(r))
        return -1;
    /* Standard input cannot be read again at an earlier position, so there is nothing to retry,
       and the run stops here. */
    if (r->source.kind == SOURCE_INPUT) {
        set_stop(r, STOP_READ, errno, position);
        return -1;
    }
    return recover_block(r, position, buffer, length, errno);
}

/* The pipeline's reader: the prefix on disk, then the source. */
static int64_t read_block(void *context, int64_t position, unsigned char *buffer, uint32_t length) {
    struct run *r = context;
    int64_t done = 0, got;
    interrupt_me_on_stop();
    /* The second read takes all bytes from the source, including those that a resumed run had
       fetched from disk. */
    if (position < r->resume_at && !r->second_read) {
        /* A block can lie across the point of resumption. With resume_at at 1000, a block of 400
           bytes at 800 takes 200 bytes from the segments and the other 200 from the source at
           1000. */
        const uint32_t n =
            r->resume_at - position < length ? (uint32_t)(r->resume_at - position) : length;
        if (stopped(r))
            return -1;
        got = read_segments(&r->prefix, position, buffer, n);
        /* A short read here means that the written set has lost data the log counts on. The run
           stops rather than fill the gap from the source, and gives the first position it could
           not read. */
        if (got != (int64_t)n) {
            set_stop(r, STOP_PREFIX, got < 0 ? errno : ENODATA, position + (got > 0 ? got : 0));
            return -1;
        }
        done = n;
    }
    if (done == length)
        return done;
    got = read_source(r, position + done, buffer + done, length - (size_t)done);
    /* The prefix bytes are counted in. The total may be less than length when the source ends
       inside the block. */
    return got < 0 ? -1 : done + got;
}

/* The pipeline's sink, on a thread of its own: each block past the prefix to the writer, and
 * the segments it finishes to the log. */
static int write_block(void *context, int64_t position, const unsigned char *bytes,
                       uint32_t length) {
    struct run *r = context;
    int failed;
    /* Blocks that lie wholly in the prefix are on disk already; they pass through the pipeline for
       the digests. */
    if (position + length <= r->resume_at)
        return 0;
    if (position < r->resume_at) {
        /* The writer goes on exactly at resume_at, so the part before it is cut off. For 400 bytes
           at 800 with resume_at 1000, it gets the last 200. */
        bytes += r->resume_at - position;
        length -= (uint32_t)(r->resume_at - position);
    }
    if (KNSetWriterWrite(r->writer, bytes, length) != 0) {
        set_stop(r, STOP_WRITE, errno, 0);
        return -1;
    }
    /* The write itself is done without the lock, so that the reader thread can note bad sectors
       meanwhile. The lock is needed here because logging a segment may close the range the reader
       is extending. */
    lock(r);
    note_segments(r);
    failed = r->stop == STOP_MEMORY;
    unlock(r);
    /* Set after unlocking, so that the call in between cannot replace the cause. */
    if (failed)
        errno = ENOMEM;
    return failed ? -1 : 0;
}

static int on_window(void *context, int64_t start, int64_t end,
                     const unsigned char *const *digests) {
    struct run *r = context;
    /* A nonzero answer reports a row that could not be written. Without a window log the answer is
       0 and the digests are ignored. */
    return r->writing_windows && window_writer_row(&r->windows, start, end, digests) != KN_GO_ON;
}

static void on_progress(void *context, int64_t done) {
    struct run *r = context;
    kn_progress_advance(&r->progress, (uint64_t)(done - r->progress_done));
    r->progress_done = done;
}

/* ---- the end of a run ---- */

static void log_digests(struct run *r, FILE *out, unsigned char (*whole)[DIGEST_MAX_SIZE]) {
    char hex[DIGEST_MAX_HEX];
    size_t i;
    for (i = 0; i < r->digest_count; ++i) {
        to_hex(whole[i], r->digests[i]->size, hex);
        /* A NULL out means the log. Both forms carry the same text, but the log line goes through
           log_line while the other is printed directly with the name escaped into the stream. */
        if (out != NULL) {
            fprintf(out, "%s  %s  ", r->digests[i]->name, hex);
            kn_put_escaped(out, r->first);
            fprintf(out, " (%" PRId32 " segments, %" PRId64 " bytes)\n", r->record.name_count,
                    r->record.size);
        } else {
            log_line(&r->log, "%s  %s  %s (%" PRId32 " segments, %" PRId64 " bytes)",
                     r->digests[i]->name, hex, kn_shown(r->first), r->record.name_count,
                     r->record.size);
        }
    }
}

static void write_records(struct run *r) {
    write_map(&r->record);
    if (r->json_path != NULL)
        write_json(&r->record);
}

static const char *signal_name(int number) {
    switch (number) {
    case SIGINT:
        return "SIGINT";
    case SIGTERM:
        return "SIGTERM";
    case SIGHUP:
        return "SIGHUP";
    default:
        return "a signal";
    }
}

/* The one line that says where writing stopped and what is on disk. */
static void report_write_failure(struct run *r, const KNSetWriterStatus *st, char *reason,
                                 size_t size) {
    char *name = st->failedIndex >= 0 ? KNSetWriterSegmentName(r->writer, st->failedIndex) : NULL;
    /* The position inside the failed segment. With segments of 1000 bytes, 2300 durable and
       segment 2 failing, it is 300. A negative index, meaning that no segment is to blame, counts
       as 0. */
    const int64_t offset =
        st->durable - (int64_t)(st->failedIndex > 0 ? st->failedIndex : 0) * r->segment_size;
    const char *shown = kn_shown(name != NULL ? name : r->first);
    /* reason is filled for the caller, which puts it in the log and the event list; the longer
       message with the segment and the resume hint goes out through kn_fail. */
    if (st->error == ENOSPC || st->error == EDQUOT)
        snprintf(reason, size, "the destination is full");
    else
        snprintf(reason, size, "cannot write: %s", strerror(st->error));
    if (st->error == EEXIST)
        kn_fail("'%s' (segment %" PRId32 ") exists, so the set stops before byte %" PRId64
                "; the %" PRId64 " bytes before it are on disk",
                shown, st->failedIndex, st->durable, st->durable);
    else if (st->error == ERANGE)
        kn_fail("the set's names run out at segment %" PRId32 " (byte %" PRId64
                "): a larger --segment-size or another scheme takes the whole source; the %" PRId64
                " bytes before it are on disk",
                st->failedIndex, st->durable, st->durable);
    else
        kn_fail("%s: '%s' (segment %" PRId32 ") took no more at its byte %" PRId64 ", byte %" PRId64
                " of the image; the %" PRId64
                " bytes before it are on disk; 'knacquire --resume %s' goes on from there",
                st->error == ENOSPC || st->error == EDQUOT ? "the destination is full"
                                                           : strerror(st->error),
                shown, st->failedIndex, offset, st->durable, st->durable, kn_shown(r->log_path));
    KNCallStdFree(name);
}

/* A run that stops before the end: what is on disk is made durable, and said. */
static int conclude_stop(struct run *r) {
    KNSetWriterStatus st;
    char when[32], reason[96];
    int status = KN_EXIT_FAILURE;
    kn_progress_break(&r->progress);
    /* Syncing first raises the durable count to all that was written. After a failed write it is
       not tried, and the count stays as the writer left it. */
    if (r->stop != STOP_WRITE)
        KNSetWriterSync(r->writer);
    KNSetWriterGetStatus(r->writer, &st);
    /* A sync that fails just above turns any other stop into a write failure, since the bytes can
       then no longer be promised. */
    if (r->stop == STOP_WRITE || st.error != 0) {
        report_write_failure(r, &st, reason, sizeof reason);
    } else if (r->stop == STOP_SIGNAL) {
        snprintf(reason, sizeof reason, "%s", signal_name(stop_requested()));
        kn_fail("stopped by %s: the %" PRId64 " bytes before byte %" PRId64
                " are on disk; 'knacquire --resume %s' goes on from there",
                reason, st.durable, st.durable, kn_shown(r->log_path));
        /* The shell's convention for a death by signal: SIGINT, number 2, gives 130. */
        status = 128 + stop_requested();
    } else if (r->stop == STOP_READ || r->stop == STOP_PREFIX) {
        snprintf(reason, sizeof reason, "%s failed: %s",
                 r->stop == STOP_READ ? "reading the source" : "reading back the written set",
                 strerror(r->stop_errno));
        kn_fail("%s at byte %" PRId64 "; the %" PRId64 " bytes before it are on disk", reason,
                r->stop_at, st.durable);
    } else {
        snprintf(reason, sizeof reason, "out of memory");
        kn_fail("out of memory; the %" PRId64 " bytes before byte %" PRId64 " are on disk",
                st.durable, st.durable);
    }
    /* Only what is on disk counts: a range past it is read again by --resume. */
    close_bad(r, st.durable);
    /* What is left of the growing range lies past the durable bytes and is dropped. */
    r->bad_length = 0;
    /* Ranges are added in rising order, so trimming from the end is enough. With 10000 bytes
       durable, a range at 12000 is removed, and one of 2000 bytes at 9000 is shortened to 1000. */
    while (r->record.bad.count > 0 &&
           r->record.bad.items[r->record.bad.count - 1].start >= st.durable)
        --r->record.bad.count;
    if (r->record.bad.count > 0) {
        struct range *last = &r->record.bad.items[r->record.bad.count - 1];
        if (last->start + last->length > st.durable)
            last->length = st.durable - last->start;
    }
    /* The sync may have completed segments that note_segments had not logged. A segment that is
       still partial gets no line. This needs the writer for the names, so it comes before the
       writer is closed. */
    while ((int64_t)(r->record.name_count + 1) * r->segment_size <= st.durable &&
           r->record.name_count < st.segmentCount)
        if (log_segment(r, r->record.name_count, r->segment_size) != 0)
            break;
    utc_now(when, sizeof when);
    log_line(&r->log, "%s at %s: %s", r->stop == STOP_SIGNAL ? "Interrupted" : "Stopped", when,
             reason);
    log_line(&r->log, "Durable: %" PRId64 " bytes", st.durable);
    events_add(&r->record.events, r->stop == STOP_SIGNAL ? "interrupted" : "stopped", when, reason,
               st.durable);
    r->record.size = st.durable;
    r->record.outcome = r->stop == STOP_SIGNAL ? "interrupted" : "stopped";
    KNSetWriterClose(r->writer, NULL);
    /* Tells release that the writer is gone. */
    r->writer = NULL;
    write_records(r);
    return status;
}

/* ---- verification ---- */

static int64_t read_written(void *context, int64_t position, unsigned char *buffer,
                            uint32_t length) {
    /* The context is the segment reader and not the run, so no stop reason is recorded here;
       verify_written asks stop_requested itself to tell an interruption from a read error. */
    interrupt_me_on_stop();
    if (stop_requested()) {
        errno = EINTR;
        return -1;
    }
    return read_segments(context, position, buffer, length);
}

static int digest_with(struct run *r, pipeline_reader read, void *context, int64_t length,
                       unsigned char (*whole)[DIGEST_MAX_SIZE], struct pipeline_result *result) {
    struct pipeline_request request;
    /* Sink and window fields stay zero: this pass reads and digests, and writes nothing. The
       caller chooses the reader and gives the array for the results. */
    memset(&request, 0, sizeof request);
    request.start = 0;
    request.length = length;
    request.read = read;
    request.read_context = context;
    request.digests = r->digests;
    request.digest_count = r->digest_count;
    request.on_progress = on_progress;
    request.context = r;
    result->whole = whole;
    /* The pipeline counts from 0 again in each pass; a value left from the pass before would make
       the first step negative. */
    r->progress_done = 0;
    kn_progress_start_timed(&r->progress, length);
    catch_stop_signals();
    pipeline_run(&request, result);
    interrupt_nobody();
    kn_progress_break(&r->progress);
    return result->failure == PIPELINE_OK ? 0 : -1;
}

static void compare(struct run *r, unsigned char (*first)[DIGEST_MAX_SIZE],
                    unsigned char (*second)[DIGEST_MAX_SIZE], const char *what, int *verdict) {
    size_t i;
    char names[160] = "";
    *verdict = 1;
    for (i = 0; i < r->digest_count; ++i) {
        /* first holds the digests of the copy and is the reference; the value logged on a
           difference is the one from the second pass. Each differing digest gets a line of its
           own. */
        if (memcmp(first[i], second[i], r->digests[i]->size) != 0) {
            char hex[DIGEST_MAX_HEX];
            to_hex(second[i], r->digests[i]->size, hex);
            *verdict = 0;
            log_line(&r->log, "%s: the %s differs: %s there", what, r->digests[i]->name, hex);
        }
        /* Builds the list for the line that reports agreement: three digests come out as "a, b and
           c". Each snprintf is given the room that remains, so a long list is cut short and not
           overrun. */
        snprintf(names + strlen(names), sizeof names - strlen(names), "%s%s",
                 i == 0                     ? ""
                 : i + 1 == r->digest_count ? " and "
                                            : ", ",
                 r->digests[i]->name);
    }
    if (*verdict)
        log_line(&r->log, "%s: the same %s", what, names);
}

/* Reads the written set back from the disk: its pages are dropped from the cache first (they
 * are durable, so they go), so that the digests are of what the disk holds. */
static int verify_written(struct run *r, unsigned char (*whole)[DIGEST_MAX_SIZE]) {
    unsigned char again[ALGORITHM_COUNT][DIGEST_MAX_SIZE];
    struct pipeline_result result;
    struct segment_reader written;
    const double started = seconds();
    int failed;
    /* Uses the names that log_segment gathered, so the segments must have been logged before this
       runs. */
    segment_reader_start(&written, r->record.names, r->record.name_count, r->segment_size, 1);
    failed = digest_with(r, read_written, &written, r->record.size, again, &result);
    segment_reader_close(&written);
    if (!failed)
        log_pass(r, "Verification time", r->record.size, started);
    if (failed) {
        /* An interrupted verification ends with the signal's status and without a message about
           unreadable data. */
        if (stop_requested())
            return 128 + stop_requested();
        return kn_fail("the verification failed: cannot read the written set at byte %" PRId64
                       ": %s",
                       result.failed_at, strerror(result.failed_errno));
    }
    compare(r, whole, again, "Verification of the written set, read back from the disk",
            &r->record.verified);
    if (!r->record.verified)
        return kn_fail("the written set read back from the disk has other digests than the "
                       "source gave: see '%s'",
                       kn_shown(r->log_path));
    return KN_GO_ON;
}

static int verify_source(struct run *r, unsigned char (*whole)[DIGEST_MAX_SIZE]) {
    unsigned char again[ALGORITHM_COUNT][DIGEST_MAX_SIZE];
    struct pipeline_result result;
    /* Changes how the read path behaves: read_block skips the prefix, recover_block logs no
       retries, and bad sectors go to second_bad. Nothing sets it back, so this has to be the last
       pass of the run. */
    r->second_read = 1;
    if (digest_with(r, read_block, r, r->record.size, again, &result) != 0) {
        if (stop_requested())
            return 128 + stop_requested();
        return kn_fail("the second read of the source failed at byte %" PRId64 ": %s",
                       result.failed_at, strerror(result.failed_errno));
    }
    compare(r, whole, again, "Second read of the source", &r->record.source_verified);
    if (!r->record.source_verified)
        return kn_fail("a second read of the source gives other digests: it changed or does not "
                       "read the same twice; see '%s'",
                       kn_shown(r->log_path));
    return KN_GO_ON;
}

/* ---- a complete run ---- */

static int conclude_complete(struct run *r, unsigned char (*whole)[DIGEST_MAX_SIZE]) {
    KNSetWriterStatus st;
    int status = KN_GO_ON, verify_status = KN_GO_ON;
    /* A range that reaches the end of the source has no readable sector after it to close it. */
    close_bad(r, INT64_MAX);
    /* Comes before the remaining segments are logged, so that a segment's line appears in the log
       after its bytes are on disk. */
    if (KNSetWriterSync(r->writer) != 0) {
        r->stop = STOP_WRITE;
        return conclude_stop(r);
    }
    KNSetWriterGetStatus(r->writer, &st);
    r->record.size = st.written;
    while (r->record.name_count < st.segmentCount) {
        const int32_t k = r->record.name_count;
        /* Segments are full size except the last, which gets the remainder: 2300 bytes in segments
           of 1000 leave 300 for segment 2. */
        if (log_segment(r, k,
                        k + 1 < st.segmentCount ? r->segment_size
                                                : st.written - (int64_t)k * r->segment_size) != 0) {
            /* A log without every segment is no record of the set: a stop, which --resume
             * completes. */
            if (r->stop == STOP_MEMORY)
                return conclude_stop(r);
            break;
        }
    }
    if (KNSetWriterClose(r->writer, &st) != 0) {
        /* KNSetWriterClose has been called, failed or not, so release must not call it again. */
        r->writer = NULL;
        return kn_fail("cannot close the set: %s", strerror(st.error != 0 ? st.error : errno));
    }
    r->writer = NULL;
    log_pass(r, "Copy time", r->record.size - r->resume_at, r->copy_started);
    r->record.outcome = "complete";
    /* Points into an array on copy's stack, so write_records has to run before copy returns. */
    r->record.computed = whole;
    log_line(&r->log, "Image size: %" PRId64 " bytes in %" PRId32 " segments", r->record.size,
             r->record.name_count);
    if (r->record.bad.count == 0)
        log_line(&r->log, "Unreadable sectors: none");
    else
        log_line(&r->log,
                 "Unreadable sectors: %" PRId64 " bytes in %zu ranges, written as zeros (see "
                 "the map %s)",
                 ranges_bytes(&r->record.bad), r->record.bad.count, kn_shown(r->map_path));
    log_digests(r, NULL, whole);
    log_digests(r, stdout, whole);
    if (r->o->verify)
        verify_status = verify_written(r, whole);
    /* The source is read again just when the written set has passed or was not checked; one failed
       verification is enough to settle the status. */
    if (verify_status == KN_GO_ON && r->o->verify_source)
        verify_status = verify_source(r, whole);
    utc_now(r->record.finished, sizeof r->record.finished);
    /* An interrupted verification, with status 128 plus the signal, gets no such line; a completed
       one does, even if its digests differed. */
    if (verify_status == KN_GO_ON || verify_status == KN_EXIT_FAILURE)
        log_line(&r->log, "Finished: %s", r->record.finished);
    write_records(r);
    /* The records are written before this, so the map named in the message is already there. A
       verification failure takes precedence over this status. */
    if (r->record.bad.count > 0 && !r->o->allow_bad) {
        kn_fail("%" PRId64 " bytes in %zu ranges could not be read and were written as zeros; "
                "the digests are of the image as written (see '%s'; --allow-bad accepts this)",
                ranges_bytes(&r->record.bad), r->record.bad.count, kn_shown(r->map_path));
        status = KN_EXIT_FAILURE;
    }
    return verify_status != KN_GO_ON ? verify_status : status;
}

/* ---- setting a run up ---- */

static int open_windows(struct run *r) {
    const struct algorithm *columns[ALGORITHM_COUNT];
    size_t i;
    if (r->window_log == NULL)
        return KN_GO_ON;
    for (i = 0; i < r->digest_count; ++i)
        columns[i] = r->digests[i];
    /* Truncates the log, on a resumed run too. That loses nothing, because the pipeline starts at
       byte 0 again, reads the prefix back and so produces each window anew. */
    if (window_writer_open(&r->windows, r->window_log, columns, r->digest_count) != KN_GO_ON)
        return KN_EXIT_FAILURE;
    r->writing_windows = 1;
    return KN_GO_ON;
}

static int prepare_digests(struct run *r) {
    int wanted[ALGORITHM_COUNT] = {0};
    size_t i;
    for (i = 0; i < r->digest_count; ++i)
        wanted[r->digests[i] - algorithms] = 1;
    return prepare_algorithms(wanted) == 0 ? KN_GO_ON : KN_EXIT_FAILURE;
}

static int start_fresh(struct run *r) {
    const struct options *o = r->o;
    char *failed = NULL;
    /* The source is opened before anything is created, so that is_source can tell when a
       destination would fall on it. The outputs come next and the writer last, which lets a
       refusal at any step be undone by remove_outputs. */
    int status = source_open(&r->source, o->source, o->single, o->sector_size);
    if (status == KN_GO_ON)
        status = choose_names(r);
    if (status != KN_GO_ON)
        return status;
    r->segment_size = o->segment_size;
    r->window = o->window;
    r->retries = o->retries;
    memcpy(r->digests, o->digests, sizeof r->digests);
    r->digest_count = o->digest_count;
    status = prepare_digests(r);
    if (status == KN_GO_ON && is_source(&r->source, r->first))
        status = refuse_existing(r, r->first);
    if (status == KN_GO_ON)
        status = create_outputs(r);
    if (status == KN_GO_ON) {
        r->writer = KNSetWriterCreate(r->first, r->segment_size, &failed);
        if (r->writer == NULL)
            status = refuse_writer(r, failed, errno);
    }
    if (status != KN_GO_ON) {
        remove_outputs(r);
        return status;
    }
    utc_now(r->record.started, sizeof r->record.started);
    write_header(r);
    /* The header is synced before the first byte is copied, so that a run cut short early still
       leaves a log to resume from. */
    return log_sync(&r->log) == 0 ? KN_GO_ON : KN_EXIT_FAILURE;
}

/* The names of the segments already written, complete ones first in the record (they are
 * logged already), and all of them to read back. */
static int open_prefix(struct run *r) {
    /* Rounded up, this counts the partial segment; rounded down, the next line does not. With
       resume_at 2500 and segments of 1000 there are 3 to read back and 2 complete. */
    const int32_t count = (int32_t)((r->resume_at + r->segment_size - 1) / r->segment_size);
    const int32_t complete = (int32_t)(r->resume_at / r->segment_size);
    /* Room for one name at least, since calloc of nothing may return NULL, which would be taken
       for a lack of memory. The zeroed entries also let release walk the array if a name fails
       halfway. */
    char **names = calloc((size_t)(count > 0 ? count : 1), sizeof *names);
    int32_t i;
    if (names == NULL)
        return kn_fail("out of memory");
    segment_reader_start(&r->prefix, names, count, r->segment_size, 0);
    for (i = 0; i < count; ++i) {
        char *kept = NULL;
        /* Each complete segment's name is fetched twice because it gets two owners, the prefix and
           the record, and release frees both. */
        names[i] = KNSetWriterSegmentName(r->writer, i);
        if (names[i] == NULL ||
            (i < complete &&
             ((kept = KNSetWriterSegmentName(r->writer, i)) == NULL || keep_name(r, kept) != 0))) {
            KNCallStdFree(kept);
            return kn_fail("out of memory");
        }
    }
    return KN_GO_ON;
}

/* Removes the segments a stopped run wrote past what its log vouches for: after a crash the
 * writer may have gone on a segment or two beyond the last line that reached the log. They are
 * this run's own (the set's names past the prefix were free when it began: the first run refused
 * any that existed), and they are written again from the source. */
static int remove_unvouched(struct run *r) {
    /* The segment that holds resume_at is kept, because the writer goes on there; removal begins
       with the one after it. With resume_at 2500 and segments of 1000, segment 2 stays and
       segments 3 and up go. */
    const int32_t keep = (int32_t)(r->resume_at / r->segment_size);
    int32_t count = 0, i;
    int status = KN_GO_ON;
    char **names = KNFindFileSegments(r->first, &count);
    if (names == NULL)
        return errno == ENOENT ? KN_GO_ON
                               : kn_fail("cannot look up the set of '%s': %s", kn_shown(r->first),
                                         strerror(errno));
    for (i = keep + 1; i < count && status == KN_GO_ON; ++i) {
        struct stat st;
        /* lstat does not follow a symbolic link, so a link in the set's place counts as no regular
           file and stops the run instead of being removed. */
        if (lstat(names[i], &st) != 0 || !S_ISREG(st.st_mode))
            status = kn_fail("'%s' stands past the bytes the log has on disk and is no regular "
                             "file; knacquire leaves it to you",
                             kn_shown(names[i]));
        else if (unlink(names[i]) != 0)
            status = kn_fail("cannot remove '%s', written past the bytes the log has on disk: %s",
                             kn_shown(names[i]), strerror(errno));
        else
            log_line(&r->log,
                     "Removed: %s, %" PRId64 " bytes written past the last byte the log has on "
                     "disk; written again",
                     kn_shown(names[i]), (int64_t)st.st_size);
    }
    for (i = 0; i < count; ++i)
        KNCallStdFree(names[i]);
    KNCallStdFree(names);
    return status;
}

static int start_resumed(struct run *r) {
    struct resumed *d = &r->resumed;
    const struct options *o = r->o;
    char *failed = NULL, when[32];
    int status = read_resume_log(o->resume, d);
    if (status != KN_GO_ON)
        return status;
    r->resuming = 1;
    /* A file that was taken alone stays alone, whatever names appeared beside it since. */
    status = source_open(&r->source, o->source != NULL ? o->source : d->source, !d->from_set,
                         d->sector_size);
    if (status != KN_GO_ON)
        return status;
    /* Checked before the log is opened for appending and before any segment is removed, so a wrong
       source leaves the earlier run's files untouched. */
    if (r->source.size != d->source_size)
        return kn_fail("the source '%s' holds %" PRId64 " bytes, not %" PRId64
                       " as when the run began: it is not the same source",
                       kn_shown(r->source.path), r->source.size, d->source_size);
    /* Ownership moves from the resumed state to the run. Each pointer is cleared behind the move
       because release frees both structures. */
    r->first = d->first;
    d->first = NULL;
    r->log_path = strdup(o->resume);
    r->map_path = d->map;
    d->map = NULL;
    r->json_path = d->json;
    d->json = NULL;
    r->window_log = d->window_log;
    d->window_log = NULL;
    r->segment_size = d->segment_size;
    r->window = r->window_log != NULL ? d->window : 0;
    /* The option counts when it differs from the default; otherwise the value in the log carries
       on. */
    r->retries = o->retries != DEFAULT_RETRIES ? o->retries : d->retries;
    memcpy(r->digests, d->digests, sizeof r->digests);
    r->digest_count = d->digest_count;
    r->resume_at = d->durable;
    if (r->log_path == NULL)
        return kn_fail("out of memory");
    status = prepare_digests(r);
    /* The log must be open before remove_unvouched runs, which records there each segment it
       removes. */
    if (status == KN_GO_ON)
        status = log_append_open(&r->log, r->log_path);
    if (status != KN_GO_ON)
        return status;
    status = remove_unvouched(r);
    if (status != KN_GO_ON)
        return status;
    /* Comes after the stray segments are gone, as the writer will need their names again.
       open_prefix follows because it asks the writer for the names. */
    r->writer = KNSetWriterResume(r->first, r->segment_size, r->resume_at, &failed);
    if (r->writer == NULL) {
        const int error = errno;
        status = kn_fail("cannot go on with the set '%s' at byte %" PRId64 ": '%s': %s",
                         kn_shown(r->first), r->resume_at,
                         kn_shown(failed != NULL ? failed : r->first), strerror(error));
        KNCallStdFree(failed);
        return error == EEXIST ? KN_EXIT_USAGE : status;
    }
    status = open_prefix(r);
    if (status != KN_GO_ON)
        return status;
    utc_now(when, sizeof when);
    log_line(&r->log, "Resumed at %s: from byte %" PRId64, when, r->resume_at);
    log_command_line(&r->log, o);
    snprintf(r->record.started, sizeof r->record.started, "%s",
             d->started != NULL ? d->started : when);
    /* The lists move over with their memory; clearing the old copies keeps resumed_release from
       freeing them as well. */
    r->record.bad = d->bad;
    memset(&d->bad, 0, sizeof d->bad);
    r->record.events = d->events;
    memset(&d->events, 0, sizeof d->events);
    r->record.retried = d->retried;
    events_add(&r->record.events, "resumed", when, "", r->resume_at);
    return log_sync(&r->log) == 0 ? KN_GO_ON : KN_EXIT_FAILURE;
}

static void fill_record(struct run *r) {
    struct record *c = &r->record;
    c->o = r->o;
    c->source = &r->source;
    c->first = r->first;
    c->log_path = r->log_path;
    c->json_path = r->json_path;
    c->map_path = r->map_path;
    c->window_log = r->window_log;
    c->segment_size = r->segment_size;
    c->window = r->window;
    c->retries = r->retries;
    c->total = r->source.size;
    c->digests = r->digests;
    c->digest_count = r->digest_count;
    /* Holds until conclude_stop or conclude_complete replaces it. Likewise -1 means that no
       comparison was made, and compare later stores 0 or 1. The record borrows the run's strings,
       and release frees those through the run. */
    c->outcome = "failed";
    c->verified = c->source_verified = -1;
    record_open(c);
}

static int copy(struct run *r) {
    unsigned char whole[ALGORITHM_COUNT][DIGEST_MAX_SIZE];
    struct pipeline_request request;
    struct pipeline_result result;
    int status = open_windows(r);
    if (status != KN_GO_ON)
        return status;
    memset(&request, 0, sizeof request);
    request.start = 0;
    /* Negative when the size is unknown; the progress display is then started with 0 instead. */
    request.length = r->source.size;
    request.read = read_block;
    request.read_context = r;
    request.sink = write_block;
    request.sink_context = r;
    request.digests = r->digests;
    request.digest_count = r->digest_count;
    request.window = r->window;
    {
        /* Static because the request keeps a pointer to it past the end of this block, until
           pipeline_run has finished. */
        static const int all[ALGORITHM_COUNT] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
        request.windowed = all;
    }
    request.on_window = on_window;
    request.on_progress = on_progress;
    request.context = r;
    result.whole = whole;
    kn_progress_start_timed(&r->progress, r->source.size >= 0 ? r->source.size : 0);
    catch_stop_signals();
    r->copy_started = seconds();
    pipeline_run(&request, &result);
    interrupt_nobody();
    /* The window log is closed whether or not the pipeline succeeded. A failure here stops a run
       that would have counted as complete, but does not replace an earlier failure. */
    if (r->writing_windows && window_writer_close(&r->windows) != KN_GO_ON &&
        result.failure == PIPELINE_OK)
        result.failure = PIPELINE_STOPPED;
    r->writing_windows = 0;
    /* All three are needed: a signal that arrives after the last block shows in stop_requested
       alone. */
    if (result.failure == PIPELINE_OK && r->stop == STOP_NONE && !stop_requested()) {
        kn_progress_break(&r->progress);
        return conclude_complete(r, whole);
    }
    /* A callback that stopped the run has recorded its reason already. What remains are a signal
       that no callback saw and failures inside the pipeline itself. */
    if (r->stop == STOP_NONE) {
        if (stop_requested())
            r->stop = STOP_SIGNAL;
        else if (result.failure == PIPELINE_NO_MEMORY)
            r->stop = STOP_MEMORY;
        else {
            kn_progress_break(&r->progress);
            if (result.failure == PIPELINE_DIGEST_FAILED)
                kn_fail("a digest failed inside libcrypto or libxxhash");
            else if (result.failure == PIPELINE_NO_THREAD)
                kn_fail("cannot start a thread: %s", strerror(result.failed_errno));
            r->stop = STOP_MEMORY;
        }
    }
    return conclude_stop(r);
}

static void release(struct run *r) {
    int32_t i;
    /* Still set if the run ended before one of the conclude functions closed it, as when a resumed
       run fails after the writer was made. */
    if (r->writer != NULL)
        KNSetWriterClose(r->writer, NULL);
    segment_reader_close(&r->prefix);
    /* The count is 0 for a fresh run, and names is then NULL, which free accepts. */
    for (i = 0; i < r->prefix.count; ++i)
        KNCallStdFree(r->prefix.names[i]);
    free(r->prefix.names);
    log_close(&r->log);
    source_close(&r->source);
    for (i = 0; i < r->record.name_count; ++i)
        KNCallStdFree(r->record.names[i]);
    free(r->record.names);
    if (r->record.map_file != NULL)
        fclose(r->record.map_file);
    if (r->record.json_file != NULL)
        fclose(r->record.json_file);
    ranges_release(&r->record.bad);
    free(r->record.events.items);
    free(r->first);
    free(r->log_path);
    free(r->json_path);
    free(r->map_path);
    free(r->window_log);
    resumed_release(&r->resumed);
}

int acquire(const struct options *o) {
    struct run r;
    int status;
    memset(&r, 0, sizeof r);
    pthread_mutex_init(&r.lock, NULL);
    r.o = o;
    /* After the memset these would be 0, which is a valid descriptor; release would then close
       standard input on a run that failed before opening anything. */
    r.source.fd = r.source.direct_fd = -1;
    r.prefix.fd = -1;
    status = o->resume != NULL ? start_resumed(&r) : start_fresh(&r);
    if (status == KN_GO_ON) {
        fill_record(&r);
        status = copy(&r);
    }
    /* Closed here because release ignores the result: a log that could not be written in full must
       turn success into failure, while an earlier failure keeps its own status. */
    if (log_close(&r.log) != 0 && status == KN_GO_ON)
        status = KN_EXIT_FAILURE;
    release(&r);
    pthread_mutex_destroy(&r.lock);
    return status;
}
