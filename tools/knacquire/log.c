/* The record of a run: the text log, a journal appended as the run goes; the JSON log and the
 * map of unreadable sectors, rewritten whole whenever the run stops. */
#define _GNU_SOURCE

#include "knacquire.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <errno.h>
#include <inttypes.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* Room kept past the log's end, so that the line saying the disk is full still fits there. */
#define LOG_RESERVE (256 * 1024)

/* ---- ranges and events ---- */

int ranges_add(struct ranges *list, int64_t start, int64_t length) {
    /* Merges with the last range alone, so bad sectors found in ascending order grow one entry:
       with {1024, 512} at the end, adding 1536, 512 makes it {1024, 1024}. A range that overlaps
       or lies elsewhere is appended as it comes. Nothing is sorted here, and write_map relies on
       the order in which ranges were added. */
    if (list->count > 0) {
        struct range *last = &list->items[list->count - 1];
        if (last->start + last->length == start) {
            last->length += length;
            return 0;
        }
    }
    if (list->count == list->capacity) {
        /* Room grows 16, 32, 64 and so on. The new block goes into a second pointer first: when
           memory runs out, the list still owns its old items and stays valid. */
        const size_t capacity = list->capacity == 0 ? 16 : 2 * list->capacity;
        struct range *more = realloc(list->items, capacity * sizeof *more);
        if (more == NULL)
            return -1;
        list->items = more;
        list->capacity = capacity;
    }
    list->items[list->count].start = start;
    list->items[list->count].length = length;
    ++list->count;
    return 0;
}

/* Leaves an empty list that ranges_add can fill again; a second release is harmless, since free
   accepts NULL. */
void ranges_release(struct ranges *list) {
    free(list->items);
    list->items = NULL;
    list->count = list->capacity = 0;
}

int64_t ranges_bytes(const struct ranges *list) {
    int64_t bytes = 0;
    size_t i;
    for (i = 0; i < list->count; ++i)
        bytes += list->items[i].length;
    return bytes;
}

/* Copies the three texts into the event's own arrays, cut to fit and terminated, so the caller's
   buffers may be reused at once. The offset's meaning follows the kind: json_history writes it as
   "from" for a resumed run and as "durable" for the others. */
int events_add(struct events *list, const char *kind, const char *when, const char *reason,
               int64_t at) {
    struct event *e;
    if (list->count == list->capacity) {
        const size_t capacity = list->capacity == 0 ? 4 : 2 * list->capacity;
        struct event *more = realloc(list->items, capacity * sizeof *more);
        if (more == NULL)
            return -1;
        list->items = more;
        list->capacity = capacity;
    }
    e = &list->items[list->count++];
    snprintf(e->kind, sizeof e->kind, "%s", kind);
    snprintf(e->when, sizeof e->when, "%s", when);
    snprintf(e->reason, sizeof e->reason, "%s", reason);
    e->at = at;
    return 0;
}

void utc_now(char *text, size_t size) {
    const time_t now = time(NULL);
    struct tm parts;
    /* strftime returns 0 when the text does not fit and leaves the buffer undefined, so "unknown"
       replaces it. The full form takes 23 characters and a terminator, which the 32 bytes in
       write_map hold. */
    if (gmtime_r(&now, &parts) == NULL ||
        strftime(text, size, "%Y-%m-%d %H:%M:%S UTC", &parts) == 0)
        snprintf(text, size, "unknown");
}

/* ---- the text log ---- */

/* Keeps room past the end for the last lines; the room is given back when the log closes. */
void log_reserve_room(struct log *log) {
    /* FALLOC_FL_KEEP_SIZE allocates blocks without changing the file's size, so appending goes on
       at the true end. The result is ignored: a file system that cannot do this costs the reserve,
       not the log. */
    struct stat st;
    if (log->file != NULL && fstat(fileno(log->file), &st) == 0)
        (void)fallocate(fileno(log->file), FALLOC_FL_KEEP_SIZE, st.st_size, LOG_RESERVE);
}

int log_append_open(struct log *log, const char *path) {
    /* Without O_CREAT, the log must exist already; O_APPEND puts new lines after what an earlier
       run wrote. */
    const int fd = open(path, O_WRONLY | O_APPEND | O_CLOEXEC);
    memset(log, 0, sizeof *log);
    /* The caller's pointer is kept, not a copy: log_failed still reads it later, so the string
       must outlive the log. */
    log->path = path;
    if (fd < 0 || (log->file = fdopen(fd, "a")) == NULL) {
        /* Saved before close, which may change errno. */
        const int error = errno;
        if (fd >= 0)
            close(fd);
        return kn_fail("cannot append to the log '%s': %s", kn_shown(path), strerror(error));
    }
    log_reserve_room(log);
    return KN_GO_ON;
}

/* Also runs on the reader thread, which kn_shown's buffers would outlive: the name is escaped
 * into a string of its own. */
static void log_failed(struct log *log, int error) {
    /* Only the first failure is reported. The flag then stays set, so log_sync answers -1 from
       there on even if later writes succeed. */
    if (!log->failed) {
        char *shown = kn_escaped(log->path);
        kn_fail("cannot write the log '%s': %s", shown != NULL ? shown : "(?)", strerror(error));
        free(shown);
    }
    log->failed = 1;
}

/* Does nothing without an open file, so callers need not test for one. The flush after each line
   hands it to the kernel, where it survives a crash of the process; surviving a power loss takes
   log_sync. */
void log_line(struct log *log, const char *format, ...) {
    va_list arguments;
    if (log->file == NULL)
        return;
    va_start(arguments, format);
    vfprintf(log->file, format, arguments);
    va_end(arguments);
    if (fputc('\n', log->file) == EOF || fflush(log->file) != 0)
        log_failed(log, errno);
}

/* Returns 0 when the text has reached the disk and no earlier write failed. A log without a file
   gives -1 here, while log_close counts it as success. */
int log_sync(struct log *log) {
    if (log->file == NULL)
        return -1;
    if (fflush(log->file) != 0 || fdatasync(fileno(log->file)) != 0) {
        log_failed(log, errno);
        return -1;
    }
    return log->failed ? -1 : 0;
}

int log_close(struct log *log) {
    int status = 0;
    if (log->file == NULL)
        return 0;
    if (log_sync(log) != 0)
        status = -1;
    /* Cutting the file at its own length frees the blocks reserved past the end. log_sync has
       flushed the stream before this, so that ftell names the end of the written text. */
    if (ftruncate(fileno(log->file), ftell(log->file)) != 0 && status == 0) {
        /* the reserved room past the end stays allocated; nothing is lost */
    }
    if (fclose(log->file) != 0 && status == 0) {
        log_failed(log, errno);
        status = -1;
    }
    log->file = NULL;
    return status;
}

/* ---- the map ---- */

static void map_block(FILE *out, int64_t start, int64_t length, char status) {
    /* An empty stretch writes no row, so write_map can pass its gaps unchecked: a bad range at
       byte 0 leaves a gap of 0 before it. */
    if (length > 0)
        fprintf(out, "0x%08" PRIX64 "  0x%08" PRIX64 "  %c\n", (uint64_t)start, (uint64_t)length,
                status);
}

static FILE *open_kept(const char *path) {
    /* The file must exist, and its old content stays: open has no O_TRUNC, and fdopen with "w"
       does not truncate. Room is allocated from byte 0 while the disk still has some, for a
       rewrite after it has filled up. A failure is not reported here, since rewrite tries the path
       again. */
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    FILE *file = fd >= 0 ? fdopen(fd, "w") : NULL;
    if (fd >= 0 && file == NULL)
        close(fd);
    if (file != NULL)
        (void)fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, LOG_RESERVE);
    return file;
}

void record_open(struct record *r) {
    r->map_file = open_kept(r->map_path);
    if (r->json_path != NULL)
        r->json_file = open_kept(r->json_path);
}

/* The file kept open from the start, written over from its beginning; else opened now. */
static FILE *rewrite(FILE **kept, const char *path) {
    /* The stream is taken out of the record, so it serves one rewrite; a later one opens the file
       by its path. fopen then truncates at once, whereas the kept file still holds its old bytes
       until finish_file cuts the tail. */
    FILE *out = *kept;
    *kept = NULL;
    if (out != NULL && fseeko(out, 0, SEEK_SET) == 0)
        return out;
    if (out != NULL)
        fclose(out);
    return fopen(path, "we");
}

/* Ends a file written over: cut at its new end (which gives back the room kept), durable. */
static int finish_file(FILE *out, const char *what, const char *path) {
    int error = 0;
    /* The order matters: the buffer is flushed before the file is cut at ftello's offset, and the
       sync follows the cut. Without the cut, a new map shorter than the old one would end in the
       old one's last rows. ferror catches writes that failed earlier, and EIO stands in when errno
       holds nothing. */
    if (ferror(out) || fflush(out) != 0 || ftruncate(fileno(out), ftello(out)) != 0 ||
        fdatasync(fileno(out)) != 0)
        error = errno != 0 ? errno : EIO;
    /* Closes after a failure too, but keeps the earlier error for the message. */
    if (fclose(out) != 0 && error == 0)
        error = errno;
    if (error == 0)
        return 0;
    kn_warn("cannot write the %s '%s': %s", what, kn_shown(path), strerror(error));
    return -1;
}

int write_map(struct record *r) {
    const int complete = strcmp(r->outcome, "complete") == 0;
    /* With an unknown source size (total below 0) the map ends where the copy did, so no '?' row
       is written. */
    const int64_t end = r->total >= 0 ? r->total : r->size;
    int64_t at = 0;
    size_t i;
    char now[32];
    FILE *out = rewrite(&r->map_file, r->map_path);
    if (out == NULL) {
        kn_warn("cannot write the map '%s': %s", kn_shown(r->map_path), strerror(errno));
        return -1;
    }
    utc_now(now, sizeof now);
    fprintf(out, "# Mapfile. Created by knacquire %s\n# Command line:", KN_TOOL_VERSION_STRING);
    for (i = 0; i < (size_t)r->o->argc; ++i) {
        fputc(' ', out);
        kn_put_escaped(out, r->o->argv[i]);
    }
    /* ddrescue's times are local and without a zone; these say theirs. */
    fprintf(out, "\n# Start time:   %s\n# Current time: %s\n# %s\n", r->started, now,
            complete ? "Finished" : "Stopped before the end");
    fprintf(out, "# current_pos  current_status  current_pass\n");
    /* For a stopped run the current position is the count of bytes copied, the same byte where the
       '?' row begins. */
    fprintf(out, "0x%08" PRIX64 "     %c               1\n", (uint64_t)(complete ? 0 : r->size),
            complete ? '+' : '?');
    fprintf(out, "#      pos        size  status\n");
    /* Here `at` is the end of the last stretch covered, so the ranges must ascend without overlap.
       With size 4096, total 8192 and one bad range {1024, 512}, the rows are 0 for 0x400 '+',
       0x400 for 0x200 '-', 0x600 for 0xA00 '+' and 0x1000 for 0x1000 '?': no hole between them. */
    for (i = 0; i < r->bad.count; ++i) {
        const struct range *bad = &r->bad.items[i];
        map_block(out, at, bad->start - at, '+');
        map_block(out, bad->start, bad->length, '-');
        at = bad->start + bad->length;
    }
    map_block(out, at, r->size - at, '+');
    map_block(out, r->size, end - r->size, '?');
    return finish_file(out, "map", r->map_path);
}

/* ---- JSON ---- */

static const char *verdict(int value) {
    /* Three answers: a negative value gives null, which keeps a check without a result apart from
       one that failed. */
    return value < 0 ? "null" : value ? "true" : "false";
}

static void json_source(FILE *out, const struct record *r) {
    char kind[64];
    fputs(",\n  \"source\": {\"path\": ", out);
    kn_put_json_string(out, r->source->path);
    fputs(", \"type\": ", out);
    kn_put_json_string(out, source_kind_text(r->source, kind, sizeof kind));
    if (r->total >= 0)
        fprintf(out, ", \"size\": %" PRId64, r->total);
    else
        fputs(", \"size\": null", out);
    fprintf(out, ", \"sector_size\": %" PRId64 ", \"model\": ", r->source->sector_size);
    kn_put_json_string(out, r->source->model[0] != '\0' ? r->source->model : NULL);
    fputs(", \"serial\": ", out);
    kn_put_json_string(out, r->source->serial[0] != '\0' ? r->source->serial : NULL);
    fputs("}", out);
}

static void json_segments(FILE *out, const struct record *r) {
    int32_t i;
    fprintf(out, ",\n  \"segment_size\": %" PRId64 ",\n  \"segments\": [", r->segment_size);
    for (i = 0; i < r->name_count; ++i) {
        /* The last segment gets what remains: with segments of 1000 bytes and 2500 copied, three
           names give 1000, 1000 and 2500 - 2 * 1000 = 500. */
        const int64_t size =
            i + 1 < r->name_count ? r->segment_size : r->size - (int64_t)i * r->segment_size;
        fputs(i == 0 ? "\n    {\"name\": " : ",\n    {\"name\": ", out);
        kn_put_json_string(out, r->names[i]);
        fprintf(out, ", \"size\": %" PRId64 "}", size);
    }
    fputs(r->name_count > 0 ? "\n  ]" : "]", out);
}

static void json_digests(FILE *out, const struct record *r) {
    char hex[DIGEST_MAX_HEX];
    size_t i;
    fputs(",\n  \"digests\": {", out);
    /* Without computed digests the object is still written, but empty, so a reader finds the key
       either way. */
    for (i = 0; r->computed != NULL && i < r->digest_count; ++i) {
        to_hex(r->computed[i], r->digests[i]->size, hex);
        fprintf(out, "%s\"%s\": \"%s\"", i == 0 ? "" : ", ", r->digests[i]->name, hex);
    }
    fputs("}", out);
}

static void json_history(FILE *out, const struct record *r) {
    size_t i;
    fprintf(out,
            ",\n  \"retries\": %" PRId64 ",\n  \"retried_blocks\": %" PRId64
            ",\n  \"unreadable\": [",
            r->retries, r->retried);
    for (i = 0; i < r->bad.count; ++i)
        fprintf(out, "%s{\"start\": %" PRId64 ", \"length\": %" PRId64 "}", i == 0 ? "" : ", ",
                r->bad.items[i].start, r->bad.items[i].length);
    fprintf(out, "],\n  \"unreadable_bytes\": %" PRId64 ",\n  \"history\": [",
            ranges_bytes(&r->bad));
    for (i = 0; i < r->events.count; ++i) {
        const struct event *e = &r->events.items[i];
        fprintf(out, "%s\n    {\"event\": \"%s\", \"time\": ", i == 0 ? "" : ",", e->kind);
        kn_put_json_string(out, e->when);
        fputs(", \"reason\": ", out);
        kn_put_json_string(out, e->reason[0] != '\0' ? e->reason : NULL);
        fprintf(out, ", \"%s\": %" PRId64 "}", strcmp(e->kind, "resumed") == 0 ? "from" : "durable",
                e->at);
    }
    fputs(r->events.count > 0 ? "\n  ]" : "]", out);
}

int write_json(struct record *r) {
    int i;
    FILE *out = rewrite(&r->json_file, r->json_path);
    if (out == NULL) {
        kn_warn("cannot write '%s': %s", kn_shown(r->json_path), strerror(errno));
        return -1;
    }
    fprintf(out, "{\n  \"knacquire\": \"%s\",\n  \"library\": \"%s\",\n  \"command_line\": [",
            KN_TOOL_VERSION_STRING, KNGetVersion());
    for (i = 0; i < r->o->argc; ++i) {
        if (i > 0)
            fputs(", ", out);
        kn_put_json_string(out, r->o->argv[i]);
    }
    fputs("],\n  \"started\": ", out);
    kn_put_json_string(out, r->started);
    fputs(",\n  \"finished\": ", out);
    kn_put_json_string(out, r->finished[0] != '\0' ? r->finished : NULL);
    fputs(",\n  \"outcome\": ", out);
    kn_put_json_string(out, r->outcome);
    /* The json_ helpers begin with the comma that parts them from the previous key, so they can
       change places but none can come first in the object. */
    json_source(out, r);
    fprintf(out, ",\n  \"bytes\": %" PRId64, r->size);
    json_segments(out, r);
    json_digests(out, r);
    fputs(",\n  \"window_log\": ", out);
    kn_put_json_string(out, r->window_log);
    fprintf(out, ",\n  \"window\": %" PRId64 ",\n  \"map\": ", r->window);
    kn_put_json_string(out, r->map_path);
    fputs(",\n  \"log\": ", out);
    kn_put_json_string(out, r->log_path);
    json_history(out, r);
    fprintf(out, ",\n  \"verified\": %s,\n  \"source_verified\": %s\n}\n", verdict(r->verified),
            verdict(r->source_verified));
    return finish_file(out, "JSON log", r->json_path);
}
