/* knview: reads a byte range of a list of files taken as one stream, through KN_Tool's file
 * stream, and writes it to standard output raw or as a hex dump. */
#define _POSIX_C_SOURCE 200809L

#include "KN_Tool.h"

#include <sys/stat.h>
#include <unistd.h>

#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Every step of the program returns one of these as its status. KEEP_GOING is negative so that it
   can't be confused with an exit code, since --help has to stop the run with 0. main turns it into
   EXIT_SUCCESS at the end; passed on as it is, the shell would see 255. */
enum { EXIT_TROUBLE = 1, EXIT_USAGE = 2, KEEP_GOING = -1 };

#define CHUNK_SIZE (1u << 20) /* a multiple of 16, so hex lines never straddle two chunks */
#define PROGRESS_THRESHOLD ((int64_t)64 << 20)
/* The two fill strings in progress_advance must be at least this long, or the bar comes out too
   short. */
#define PROGRESS_WIDTH 40

static const char usage_text[] =
    "Usage: knview [--offset N] [--length N] [--hex] FILE...\n"
    "       knview --lock [--start S] [--offset N] [--length N] [--hex] FILE...\n"
    "       knview --info FILE...\n"
    "\n"
    "Reads a byte range of FILE... taken as one stream (the bytes of the first file, then those\n"
    "of the second, and so on) and writes it to standard output, raw or as a hex dump.\n"
    "\n"
    "  --offset N   where the range begins: N bytes from the start of the stream, or for a\n"
    "               negative N, -N bytes back from its end (default 0)\n"
    "  --length N   how many bytes to copy (default: all); the range stops at the end of the\n"
    "               stream\n"
    "  --hex        write a hex dump instead of the raw bytes; its left column is the position\n"
    "               in the stream\n"
    "  --lock       count --offset from a start offset: the stream first moves to S (see\n"
    "               --start) and saves it as its start offset, then --offset N moves to S + N;\n"
    "               a negative N reaches back before S\n"
    "  --start S    the start offset for --lock: S bytes from the start of the stream, or for\n"
    "               a negative S, -S bytes back from its end (default 0)\n"
    "  --info       list the segments (index, start, size, path) and the total; read nothing\n"
    "  --help       show this help\n"
    "\n"
    "Numbers are decimal; an option's value may also follow an '=' (--offset=-16). Offsets\n"
    "outside the stream are refused. Use -- before a FILE whose name begins with '-'.\n"
    "When more than 64 MiB are copied and standard error is a terminal, a progress bar is\n"
    "drawn there.\n"
    "\n"
    "Exit status: 0 on success; 1 when a FILE cannot be read, an offset lies outside the\n"
    "stream or the output cannot be written; 2 for a usage error (unknown option, bad number,\n"
    "no FILE).\n";

/* parse_options fills this once; after that the steps only read it. */
struct options {
    /* These are the numbers as typed, signs included. A negative offset or start keeps its sign
       here until resolve or a seek interprets it. */
    int64_t offset, length, start;
    /* These tell an option given with value 0 from one left out: --length 0 copies nothing, while
       no --length copies everything. */
    int have_offset, have_length, have_start;
    int hex, lock, info;
    /* The array is allocated by parse_options and freed by main, on failures too. Its entries
       point into argv and are not freed. */
    char **files;
    int file_count;
};

/* Returns the status, so that a caller can report and leave in one return statement. detail is
   appended directly to message and may be empty. */
static int usage_error(const char *message, const char *detail) {
    fprintf(stderr, "knview: %s%s\nTry 'knview --help'.\n", message, detail);
    return EXIT_USAGE;
}

/* A whole decimal number, optionally signed; nothing before or after it. */
static int parse_number(const char *option, const char *text, int64_t *value) {
    /* strtoll would itself skip leading blanks, so the first character after at most one sign must
       be a digit. This refuses "", " 5", "-" and "+-5". */
    const char *digits = text + (text[0] == '-' || text[0] == '+');
    char *end;
    long long number;
    if (*digits < '0' || *digits > '9') {
        fprintf(stderr, "knview: %s: '%s' is not a decimal number\nTry 'knview --help'.\n", option,
                text);
        return EXIT_USAGE;
    }
    /* strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
       otherwise be taken for this number's. */
    errno = 0;
    number = strtoll(text, &end, 10);
    /* Text left over, as in "12k", is refused here. Because this comes before the range test, an
       overlong number with a letter behind it is called malformed, not too large. */
    if (*end != '\0') {
        fprintf(stderr, "knview: %s: '%s' is not a decimal number\nTry 'knview --help'.\n", option,
                text);
        return EXIT_USAGE;
    }
    if (errno == ERANGE) {
        fprintf(stderr, "knview: %s: '%s' is too large\nTry 'knview --help'.\n", option, text);
        return EXIT_USAGE;
    }
    *value = number;
    return KEEP_GOING;
}

/* One "--name" or "--name=value" argument; *index moves past a value taken from the next one. */
static int parse_option(int argc, char **argv, int *index, struct options *o) {
    /* This table runs parallel to values and have, as flag_names does to flags: the same index
       must mean the same option in each. Both loops count to 3, so a new option needs its entry in
       every table of its group and a higher bound. */
    static const char *const valued[] = {"--offset", "--length", "--start"};
    const char *arg = argv[*index];
    const char *equals = strchr(arg, '=');
    /* The name ends at the '='. For "--offset=-16" it is 8 characters long and the value text is
       "-16". Lengths must match exactly, so an abbreviation such as "--off" is unknown. */
    const size_t name_length = equals != NULL ? (size_t)(equals - arg) : strlen(arg);
    int *const flags[] = {&o->hex, &o->lock, &o->info};
    static const char *const flag_names[] = {"--hex", "--lock", "--info"};
    int64_t *const values[] = {&o->offset, &o->length, &o->start};
    int *const have[] = {&o->have_offset, &o->have_length, &o->have_start};
    size_t i;

    for (i = 0; i < 3; ++i) {
        if (strlen(flag_names[i]) == name_length && strncmp(arg, flag_names[i], name_length) == 0) {
            if (equals != NULL)
                return usage_error("this option takes no value: ", arg);
            *flags[i] = 1;
            return KEEP_GOING;
        }
    }
    for (i = 0; i < 3; ++i) {
        if (strlen(valued[i]) == name_length && strncmp(arg, valued[i], name_length) == 0) {
            const char *text = equals != NULL ? equals + 1 : NULL;
            /* Only a missing '=' takes the next argument. "--length=" gives an empty text instead,
               which parse_number refuses. */
            if (text == NULL) {
                if (*index + 1 >= argc)
                    return usage_error("this option needs a value: ", valued[i]);
                /* Advances the caller's loop counter, so the value is not parsed again as an
                   option or FILE. The argument is taken whatever it looks like, which lets
                   "--offset -16" work; in "--offset --hex" the word "--hex" fails as a number. */
                text = argv[++*index];
            }
            *have[i] = 1;
            /* The number goes straight into its field of *o, so when an option is repeated the
               last value counts. */
            return parse_number(valued[i], text, values[i]);
        }
    }
    return usage_error("unknown option: ", arg);
}

/* Fills *o; returns 0 after --help, EXIT_USAGE for a usage error, else KEEP_GOING. */
static int parse_options(int argc, char **argv, struct options *o) {
    int i, status, files_only = 0;
    /* Zeroing sets the defaults: offset and start 0, and no option seen. */
    memset(o, 0, sizeof *o);
    /* One slot per argument is enough, because argv[0] is never stored. */
    o->files = calloc((size_t)argc, sizeof *o->files);
    if (o->files == NULL) {
        fputs("knview: out of memory\n", stderr);
        return EXIT_TROUBLE;
    }
    for (i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        /* A lone "-" is taken as a file name, not as standard input. After "--" everything is a
           FILE, even "--help". */
        if (files_only || arg[0] != '-' || arg[1] == '\0') {
            o->files[o->file_count++] = argv[i];
        } else if (strcmp(arg, "--") == 0) {
            files_only = 1;
        } else if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
            fputs(usage_text, stdout);
            /* Help ends parsing at once, so mistakes after it go unreported, while one before it
               has already returned EXIT_USAGE. */
            return 0;
        } else if ((status = parse_option(argc, argv, &i, o)) != KEEP_GOING) {
            return status;
        }
    }
    /* These checks wait until all arguments are read, so the order of options does not matter:
       --start may come before --lock. */
    if (o->file_count == 0)
        return usage_error("no FILE given", "");
    if (o->info && (o->have_offset || o->have_length || o->have_start || o->hex || o->lock))
        return usage_error("--info reads nothing and takes no other option", "");
    if (o->have_start && !o->lock)
        return usage_error("--start applies only with --lock", "");
    /* parse_number accepts a sign for every option, so the lower bound for a length is set here. */
    if (o->length < 0)
        return usage_error("--length must not be negative", "");
    return KEEP_GOING;
}

/* The stream only says that it could not open its files; this says which file and why. */
static int check_files(char **files, int count) {
    int i;
    for (i = 0; i < count; ++i) {
        struct stat status;
        FILE *file;
        /* Directories are sorted out by their status first, because on Linux fopen can open one
           for reading and the failure would show only later. */
        if (stat(files[i], &status) != 0) {
            fprintf(stderr, "knview: cannot open '%s': %s\n", files[i], strerror(errno));
            return EXIT_TROUBLE;
        }
        if (S_ISDIR(status.st_mode)) {
            fprintf(stderr, "knview: '%s' is a directory\n", files[i]);
            return EXIT_TROUBLE;
        }
        file = fopen(files[i], "rb");
        if (file == NULL) {
            fprintf(stderr, "knview: cannot open '%s': %s\n", files[i], strerror(errno));
            return EXIT_TROUBLE;
        }
        /* Each file is closed before the next is tried, so the check holds one open at a time. */
        fclose(file);
    }
    return KEEP_GOING;
}

/* Segment i of the stream is files[i], because the stream was opened from this same array. start
   is the sum of the sizes before the segment: sizes 10, 0 and 5 give starts 0, 10 and 10 and a
   total of 15. */
static int print_info(const FILES *stream, char **files) {
    int64_t start = 0;
    int32_t i;
    printf("segment %15s %15s  path\n", "start", "size");
    for (i = 0; i < stream->fileCount; ++i) {
        printf("%7" PRId32 " %15" PRId64 " %15" PRId64 "  %s\n", i, start, stream->fileSizes[i],
               files[i]);
        start += stream->fileSizes[i];
    }
    printf("  total %15s %15" PRId64 "\n", "", stream->totalSize);
    return KEEP_GOING;
}

/* A negative value counts back from the end; the position it names, or -1 outside the stream. */
static int64_t resolve(int64_t value, int64_t total) {
    /* Both ends are allowed: with a total of 100, 100 gives 100 and -100 gives 0, while 101 and
       -101 give -1. Comparing before adding keeps extreme values from overflowing. */
    if (value > total || value < -total)
        return -1;
    return value < 0 ? total + value : value;
}

/* Moves to the range's first byte: a plain move, or with --lock a move to the start offset,
 * which is then saved, and a move counted from it. */
static int move_to_range(FILES *stream, const struct options *o) {
    const int64_t total = stream->totalSize;
    if (!o->lock) {
        const int64_t at = resolve(o->offset, total);
        if (at < 0) {
            fprintf(stderr,
                    "knview: offset %" PRId64 " lies outside the stream (%" PRId64
                    " bytes: offsets run from %" PRId64 " to %" PRId64 ")\n",
                    o->offset, total, -total, total);
            return EXIT_TROUBLE;
        }
        /* The library's SEEK_END takes a positive distance back from the end and refuses 0. Only
           negative offsets go that way, so the distance is at least 1, and resolve has already
           limited it to the total, which makes the negation safe from overflow. */
        if ((o->offset < 0 ? KNFileStreamSeek(stream, -o->offset, SEEK_END)
                           : KNFileStreamSeek(stream, o->offset, SEEK_SET)) != 0) {
            fprintf(stderr, "knview: cannot move to position %" PRId64 "\n", at);
            return EXIT_TROUBLE;
        }
        return KEEP_GOING;
    }
    {
        const int64_t start = resolve(o->start, total);
        if (start < 0) {
            fprintf(stderr,
                    "knview: start offset %" PRId64 " lies outside the stream (%" PRId64
                    " bytes: start offsets run from %" PRId64 " to %" PRId64 ")\n",
                    o->start, total, -total, total);
            return EXIT_TROUBLE;
        }
        /* The limits are compared without forming start + offset, which could overflow. With a
           total of 100 and --start -20, start is 80 and offsets from -80 to 20 pass. */
        if (o->offset < -start || o->offset > total - start) {
            fprintf(stderr,
                    "knview: offset %" PRId64 " from the start offset %" PRId64
                    " lies outside the stream (offsets run from %" PRId64 " to %" PRId64 ")\n",
                    o->offset, start, -start, total - start);
            return EXIT_TROUBLE;
        }
        if (KNFileStreamSeek(stream, start, SEEK_SET) != 0) {
            fprintf(stderr, "knview: cannot move to position %" PRId64 "\n", start);
            return EXIT_TROUBLE;
        }
        /* Saves wherever the stream stands now, so it must come after the move to start and before
           the move that counts from it. With start 80, an offset of -16 then lands on 64. */
        KNFileStreamLockStartOffset(stream);
        if (KNFileStreamLockSeek(stream, o->offset, SEEK_SET) != 0) {
            fprintf(stderr, "knview: cannot move to position %" PRId64 "\n", start + o->offset);
            return EXIT_TROUBLE;
        }
        return KEEP_GOING;
    }
}

/* Lines of 16 bytes: position, the bytes in hex in two groups of 8, then the printable ones. */
static int write_hex(const unsigned char *bytes, uint32_t count, int64_t position) {
    static const char digits[] = "0123456789abcdef";
    uint32_t line, i;
    /* Lines are counted from the first byte of the range, not from multiples of 16 in the stream:
       a range beginning at 5 has lines labelled 00000005 and 00000015. */
    for (line = 0; line < count; line += 16) {
        /* The longest line fits with room to spare: up to 16 position digits and a space, 49
           characters of hex, 3 before the text, 16 of text and 2 to end it make 87. No terminator
           is added, because fwrite is given the length. */
        char text[128];
        int length = snprintf(text, sizeof text, "%08" PRIx64 " ", position + line);
        for (i = 0; i < 16; ++i) {
            if (i == 8)
                text[length++] = ' ';
            text[length++] = ' ';
            if (line + i < count) {
                text[length++] = digits[bytes[line + i] >> 4];
                text[length++] = digits[bytes[line + i] & 15];
            } else {
                /* Blanks replace the missing bytes of a short last line, so its text column stays
                   under those above. */
                text[length++] = ' ';
                text[length++] = ' ';
            }
        }
        text[length++] = ' ';
        text[length++] = ' ';
        text[length++] = '|';
        for (i = 0; i < 16 && line + i < count; ++i) {
            const unsigned char c = bytes[line + i];
            /* The fixed ASCII range keeps control bytes and bytes from 0x7f up off the terminal
               and does not depend on the locale. */
            text[length++] = c >= 0x20 && c < 0x7f ? (char)c : '.';
        }
        text[length++] = '|';
        text[length++] = '\n';
        if (fwrite(text, 1, (size_t)length, stdout) != (size_t)length)
            return -1;
    }
    return 0;
}

/* The bar on standard error, redrawn whenever the whole percentage grows. */
struct progress {
    /* shown is the percentage last drawn, -1 before the first drawing, so that 0% also counts as a
       change. */
    int active, shown;
    int64_t done, total;
};

/* Call it after count bytes have been written. done grows even when no bar is drawn. */
static void progress_advance(struct progress *p, uint32_t count) {
    static const char filled[] = "########################################";
    static const char empty[] = "........................................";
    int percent, width;
    p->done += count;
    if (!p->active)
        return;
    /* The floating-point product can't overflow as done * 100 could in 64 bits. total is above
       PROGRESS_THRESHOLD whenever the bar is active, so the division never meets 0. */
    percent = p->done >= p->total ? 100 : (int)((long double)p->done * 100 / p->total);
    /* Limits the output to at most 101 drawings, however many chunks are copied. */
    if (percent == p->shown)
        return;
    p->shown = percent;
    /* Rounds down: 37% gives 14 filled places and 26 empty ones. */
    width = percent * PROGRESS_WIDTH / 100;
    fprintf(stderr, "\rknview [%.*s%.*s] %3d%% %" PRId64 " of %" PRId64 " MiB", width, filled,
            PROGRESS_WIDTH - width, empty, percent, p->done >> 20, p->total >> 20);
    if (percent == 100)
        fputc('\n', stderr);
}

/* Ends an unfinished bar so that a message starts on a line of its own. */
static void progress_break(const struct progress *p) {
    /* Nothing is needed before the first drawing, or at 100%, where progress_advance has already
       ended the line. */
    if (p->active && p->shown >= 0 && p->shown < 100)
        fputc('\n', stderr);
}

static int copy_range(FILES *stream, const struct options *o) {
    /* Measured from where move_to_range left the stream: at 64 of 100 bytes, left is 36, and
       --length 50 is cut to 36. */
    const int64_t left = stream->totalSize - KNFileStreamTell(stream);
    int64_t remaining = o->have_length && o->length < left ? o->length : left;
    struct progress progress = {0, -1, 0, 0};
    unsigned char *chunk = malloc(CHUNK_SIZE);
    int status = KEEP_GOING;
    if (chunk == NULL) {
        fputs("knview: out of memory\n", stderr);
        return EXIT_TROUBLE;
    }
    progress.total = remaining;
    progress.active = remaining > PROGRESS_THRESHOLD && isatty(STDERR_FILENO);
    while (remaining > 0) {
        /* Taken before the read, which moves the position on; the hex dump labels its lines from
           the chunk's first byte. */
        const int64_t position = KNFileStreamTell(stream);
        /* 2.5 MiB are copied as chunks of 1, 1 and 0.5 MiB. wanted never exceeds the buffer. */
        const uint32_t wanted = remaining < CHUNK_SIZE ? (uint32_t)remaining : CHUNK_SIZE;
        const uint32_t got = o->lock ? KNFileStreamLockRead(chunk, 1, wanted, stream)
                                     : KNFileStreamRead(chunk, 1, wanted, stream);
        /* Whatever arrived is written before the count is judged, so a short read still passes on
           its bytes. A write failure is reported in preference to a short read. */
        const int failed =
            o->hex ? write_hex(chunk, got, position) != 0 : fwrite(chunk, 1, got, stdout) != got;
        if (failed || got != wanted) {
            progress_break(&progress);
            if (failed)
                fprintf(stderr, "knview: cannot write to standard output: %s\n", strerror(errno));
            else
                fprintf(stderr, "knview: the stream ended early at position %" PRId64 "\n",
                        KNFileStreamTell(stream));
            status = EXIT_TROUBLE;
            break;
        }
        remaining -= got;
        progress_advance(&progress, got);
    }
    free(chunk);
    return status;
}

/* Each step runs only while status is KEEP_GOING, but all paths reach the cleanup below. */
int main(int argc, char **argv) {
    struct options o;
    FILES *stream = NULL;
    int status = parse_options(argc, argv, &o);
    if (status == KEEP_GOING)
        status = check_files(o.files, o.file_count);
    if (status == KEEP_GOING) {
        stream = KNFileStreamOpen((const char *const *)o.files, o.file_count, "rb");
        if (stream == NULL) {
            fputs("knview: cannot open the files as one stream\n", stderr);
            status = EXIT_TROUBLE;
        }
    }
    if (status == KEEP_GOING && o.info)
        status = print_info(stream, o.files);
    else if (status == KEEP_GOING && (status = move_to_range(stream, &o)) == KEEP_GOING)
        status = copy_range(stream, &o);
    /* stream is still NULL when an earlier step stopped the run, which the close accepts. files
       may likewise be NULL after a failed allocation. */
    KNFileStreamClose(stream);
    free(o.files);
    /* Output may still sit in stdio's buffer, so a full disk can first show here. The flush also
       covers the --help text, and is skipped after a failure that has already been reported. */
    if ((status == KEEP_GOING || status == 0) && fflush(stdout) != 0) {
        fprintf(stderr, "knview: cannot write to standard output: %s\n", strerror(errno));
        status = EXIT_TROUBLE;
    }
    return status == KEEP_GOING ? EXIT_SUCCESS : status;
}
