/* knacquire's parts: the command line (options.c), the source and its reading with retries and
 * the sector-by-sector pass (source.c), the log, its JSON and the map (log.c, resume.c), the run
 * itself (acquire.c) and main (knacquire.c), on the hosts' shared layer (tools/common). */
#ifndef KNACQUIRE_H
#define KNACQUIRE_H

#include "common/digest.h"
#include "common/escape.h"
#include "common/host.h"
#include "common/set.h"

#include "KN_Tool.h"

#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

enum {
    DEFAULT_SEGMENT_SIZE = 0, /* stands for 2 GiB */
    DEFAULT_RETRIES = 2,
    DEFAULT_SECTOR_SIZE = 512
};

#define KNACQUIRE_DEFAULT_SEGMENT_SIZE ((int64_t)2 << 30)

/* ---- options.c ---- */

struct options {
    const char *source; /* SOURCE: a path, or "-" for standard input */
    const char *first;  /* FIRSTNAME: the first segment's name, or the base with --scheme */
    const char *scheme;
    int64_t segment_size;
    const struct algorithm *digests[ALGORITHM_COUNT];
    size_t digest_count;
    int digests_given;
    int64_t window;
    const char *window_log, *log, *map, *resume;
    int json, allow_bad, verify, verify_source, single;
    int64_t retries;
    int64_t sector_size; /* 0: the kernel's for a device, else 512 */
    int argc;
    char **argv;
};

/* Fills *o. KN_GO_ON, or the exit status once --help or --version answered or a usage error is
 * written. */
int parse_options(int argc, char **argv, struct options *o);

/* ---- source.c ---- */

enum source_kind { SOURCE_DEVICE, SOURCE_FILE, SOURCE_SET, SOURCE_INPUT };

struct source {
    const char *path;
    enum source_kind kind;
    int fd;                        /* a device: buffered; standard input: 0 */
    int direct_fd;                 /* a device opened with O_DIRECT for the sector pass, or -1 */
    FILES *stream;                 /* a file or a set */
    struct kn_set_request request; /* which the set's names may point into */
    struct kn_set set;
    int64_t size;                 /* -1 when unknown (standard input) */
    int64_t sector_size;          /* the logical sector size */
    int64_t input_at;             /* standard input: the bytes read so far */
    dev_t rdev;                   /* a device's number, to keep the destination off it */
    char model[128], serial[128]; /* from sysfs, "" where the kernel gives none */
    unsigned char *sector;        /* an aligned sector for the direct reads */
};

/* Opens the source: a block device (its size and logical sector size from the kernel), "-", or
 * a file with the set it begins (unless single). KN_GO_ON, or an exit status with the message. */
int source_open(struct source *s, const char *path, int single, int64_t sector_size);
void source_close(struct source *s);

/* A pread of the whole length at position, retried when interrupted unless a stop was asked:
 * the length, or -1 with errno (ENODATA when the file or device ends before it: it shrank). */
int64_t read_fully(int fd, int64_t position, unsigned char *buffer, size_t length);

/* Reads length bytes at position: the count (fewer only at the end of standard input), or -1
 * with errno. */
int64_t source_read(struct source *s, int64_t position, unsigned char *buffer, size_t length);
/* Reads the one sector at position directly from the medium where it can (O_DIRECT on a
 * device): 0, or -1 with errno. */
int source_read_sector(struct source *s, int64_t position, unsigned char *buffer, size_t length);
/* "block device", "regular file", "segment set (N segments)", "standard input" */
const char *source_kind_text(const struct source *s, char *buffer, size_t size);

/* ---- the run's record (log.c) ---- */

struct range {
    int64_t start, length;
};

struct ranges {
    struct range *items;
    size_t count, capacity;
};

/* Adds [start, start + length), merged with the last range when it follows it. 0 or -1. */
int ranges_add(struct ranges *list, int64_t start, int64_t length);
void ranges_release(struct ranges *list);
int64_t ranges_bytes(const struct ranges *list);

/* An interruption or a resumption, for the JSON's history. */
struct event {
    char kind[16];   /* "interrupted", "stopped", "resumed" */
    char when[32];   /* UTC */
    char reason[96]; /* "SIGINT", "the destination is full", ... */
    int64_t at;      /* the durable bytes (interruption), or where the run went on */
};

struct events {
    struct event *items;
    size_t count, capacity;
};

int events_add(struct events *list, const char *kind, const char *when, const char *reason,
               int64_t at);

/* What a resumed run takes over from its log (resume.c). */
struct resumed {
    char *source, *first, *window_log, *map, *json, *started;
    int64_t segment_size, source_size, sector_size, window, durable, retries;
    const struct algorithm *digests[ALGORITHM_COUNT];
    size_t digest_count;
    struct ranges bad;
    struct events events;
    int64_t retried;
    int complete, from_input, from_set;
};

/* Reads the log of an earlier run. KN_GO_ON, or an exit status with the message. */
int read_resume_log(const char *path, struct resumed *r);
void resumed_release(struct resumed *r);

/* The log: a journal appended as the run goes, each line flushed, made durable with each
 * segment. */
struct log {
    FILE *file;
    const char *path;
    int failed; /* a write failed: reported once */
};

/* Opens the log of an earlier run to append to it. KN_GO_ON, or KN_EXIT_FAILURE with the
 * message. */
int log_append_open(struct log *log, const char *path);
/* Keeps room allocated past the log's end, so that the lines that say the disk is full still
 * fit; log_close gives it back. */
void log_reserve_room(struct log *log);
/* One line; the text is written as given (callers escape names with log_name). */
void log_line(struct log *log, const char *format, ...) KN_PRINTF(2, 3);
/* Makes what was written durable; 0 or -1 (message written once). */
int log_sync(struct log *log);
int log_close(struct log *log);
/* The current time in UTC as the logs write it: "2027-01-02 07:30:00 UTC". */
void utc_now(char *text, size_t size);

/* Everything the JSON and the map say about a run (log.c). */
struct record {
    const struct options *o;
    const struct source *source;
    char started[32], finished[32]; /* UTC; started is the first run's */
    const char *first, *log_path, *json_path, *map_path, *window_log;
    int64_t segment_size, window, retries;
    int64_t size;       /* the image's bytes so far (all of them once complete) */
    int64_t total;      /* the source's size, -1 when unknown */
    char **names;       /* the segments' names */
    int32_t name_count; /* and their count */
    const struct algorithm *const *digests;
    size_t digest_count;
    unsigned char (*computed)[DIGEST_MAX_SIZE]; /* NULL until the digests are known */
    struct ranges bad;
    struct events events;
    int64_t retried;               /* blocks read again after a failed read */
    const char *outcome;           /* "complete", "interrupted", "stopped", "failed" */
    int verified, source_verified; /* -1: not asked; 0: differs; 1: the same */
    FILE *map_file, *json_file;    /* open from the start, with room kept (record_open) */
};

/* Opens the map and the JSON log (when asked) from the start of the run, with room kept past
 * their ends, so that they can still be written once the disk is full. */
void record_open(struct record *r);

/* The map in GNU ddrescue's format: the image's readable ranges '+', unreadable ones '-', and
 * what was not read yet '?' (a run that stopped). Rewritten whole. 0, or -1 with a warning. */
int write_map(struct record *r);
/* The JSON log, rewritten whole. 0, or -1 with a warning. */
int write_json(struct record *r);

/* ---- acquire.c ---- */

struct run;
int acquire(const struct options *o);

/* ---- the signals that stop a run ---- */

/* The number of the signal that asked the run to stop, or 0; any thread may ask. */
int stop_requested(void);
void catch_stop_signals(void);
/* The reader thread asks to be interrupted out of a blocked read when a stop signal comes. */
void interrupt_me_on_stop(void);
/* The reader thread has ended: a stop signal wakes no thread. */
void interrupt_nobody(void);

#endif
