/* knview's command line: options, their numbers with units and sectors, the help text. */
#define _POSIX_C_SOURCE 200809L

#include "knview.h"

#include <inttypes.h>
#include <stdlib.h>
#include <string.h>

static const char usage_text[] =
    "Usage: knview [--offset N] [--length N] [--hex] [--single] FILE...\n"
    "       knview --lock [--start S] [--offset N] [--length N] [--hex] FILE...\n"
    "       knview --info [--single] FILE...\n"
    "       knview --version | --help\n"
    "\n"
    "Reads a byte range of FILE... taken as one stream (the bytes of the first file, then those\n"
    "of the second, and so on) and writes it to standard output, raw or as a hex dump.\n"
    "\n"
    "Given one FILE, knview reads the whole set of segments it begins: the counter at the end\n"
    "of its name (the digits, or else the letters) counts on, disk.000 then disk.001 and so on,\n"
    "img.9 then img.10, xaa then xab, until a name is missing; a device is read alone. Given\n"
    "several FILEs, it reads them in the order given, and warns when their counters are out\n"
    "of order or skip one.\n"
    "\n"
    "  --offset N   where the range begins: N bytes from the start of the stream, or for a\n"
    "               negative N, -N bytes back from its end (default 0)\n"
    "  --length N   how many bytes to copy (default: all up to the end of the stream); a\n"
    "               range that runs past the end copies what there is and fails\n"
    "  --hex        write a hex dump instead of the raw bytes; its left column is the position\n"
    "               in the stream; a run of identical lines shows as one line and a '*'\n"
    "  --lock       count --offset from a start offset: the stream first moves to S (see\n"
    "               --start) and saves it as its start offset, then --offset N moves to S + N;\n"
    "               a negative N reaches back before S\n"
    "  --start S    the start offset for --lock: S bytes from the start of the stream, or for\n"
    "               a negative S, -S bytes back from its end (default 0)\n"
    "  --sector-size N  the size of the sectors that the suffix 's' counts (default 512)\n"
    "  --single     read the one FILE alone, not the set it begins\n"
    "  --info       list the segments (index, start, size, path) and the total; read nothing\n"
    "  --version    show the version of knview and of the KN_Tool library\n"
    "  --help       show this help\n"
    "\n"
    "Numbers are decimal, or hexadecimal after 0x, optionally signed, with an optional suffix:\n"
    "K, M, G or T for powers of 1024 (KiB, MiB, GiB and TiB as well), s for sectors. For\n"
    "instance --offset 2048s --length 100M, --offset 0x7e00, --offset -1K. An option's value\n"
    "may also follow an '=' (--offset=-16). Offsets outside the stream are refused. Use --\n"
    "before a FILE whose name begins with '-'.\n"
    "When more than 64 MiB are copied and standard error is a terminal, a progress bar is\n"
    "drawn there.\n"
    "\n"
    "knview raises its soft limit of open files (ulimit -n) to what the segments need, up to\n"
    "the hard limit.\n"
    "\n"
    "Exit status: 0 on success; 1 when a FILE cannot be opened or read, an offset lies outside\n"
    "the stream, --length runs past its end, too many segments for the limit of open files, or\n"
    "the output cannot be written; 2 for a usage error (unknown option, bad number, no FILE).\n"
    "A read that fails stops knview: the bytes before the failure are written, then one line\n"
    "names the segment, the position in the stream and the reason. Killed by a signal, knview\n"
    "ends with that signal's status.\n";

static const char version_text[] = "knview " KN_TOOL_VERSION_STRING
                                   ", built with the KN_Tool library " KN_TOOL_VERSION_STRING "\n";

static int usage_error(const char *message, const char *detail) {
    fprintf(stderr, "knview: %s%s\nTry 'knview --help'.\n", message, detail);
    return EXIT_USAGE;
}

static int number_error(const char *option, const char *text, const char *what) {
    fprintf(stderr, "knview: %s: '%s' %s\nTry 'knview --help'.\n", option, text, what);
    return EXIT_USAGE;
}

/* Reads the digits of one base from text on into *magnitude and answers where they end; *over
 * is set past 2^64 - 1. */
static const char *read_digits(const char *text, unsigned base, uint64_t *magnitude, int *over) {
    static const char hex[] = "0123456789abcdef";
    uint64_t value = 0;
    for (; *text != '\0'; ++text) {
        const char *digit = strchr(hex, *text >= 'A' && *text <= 'F' ? *text + ('a' - 'A') : *text);
        const unsigned d = digit != NULL ? (unsigned)(digit - hex) : base;
        if (d >= base)
            break;
        if (value > (UINT64_MAX - d) / base)
            *over = 1;
        value = value * base + d;
    }
    *magnitude = value;
    return text;
}

/* The multiplier a suffix names, or 0 for no suffix that knview knows. */
static uint64_t unit_of(const char *suffix, uint64_t sector_size) {
    static const char *const binary[] = {"K", "M", "G", "T"};
    static const char *const binary_long[] = {"KiB", "MiB", "GiB", "TiB"};
    unsigned i;
    if (*suffix == '\0')
        return 1;
    if (strcmp(suffix, "s") == 0)
        return sector_size;
    for (i = 0; i < 4; ++i)
        if (strcmp(suffix, binary[i]) == 0 || strcmp(suffix, binary_long[i]) == 0)
            return (uint64_t)1 << (10 * (i + 1));
    return 0;
}

/* [+|-](decimal | 0x hex)[K|KiB|M|MiB|G|GiB|T|TiB|s]; nothing before or after it. */
static int parse_number(const char *option, const char *text, uint64_t sector_size,
                        int64_t *value) {
    const int negative = text[0] == '-';
    const char *digits = text + (text[0] == '-' || text[0] == '+');
    const int is_hex = digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X');
    const char *first = digits + (is_hex ? 2 : 0);
    uint64_t magnitude, unit;
    int over = 0;
    const char *suffix = read_digits(first, is_hex ? 16 : 10, &magnitude, &over);
    const uint64_t limit = negative ? (uint64_t)INT64_MAX + 1 : (uint64_t)INT64_MAX;
    if (suffix == first || (unit = unit_of(suffix, sector_size)) == 0)
        return number_error(option, text,
                            "is not a number (decimal, or hexadecimal after 0x, with an optional "
                            "suffix K, M, G, T or s)");
    if (over || magnitude > limit / unit)
        return number_error(option, text, "is too large");
    magnitude *= unit;
    /* -2^63 has no positive counterpart, so the negation goes through magnitude - 1. */
    if (!negative)
        *value = (int64_t)magnitude;
    else
        *value = magnitude == 0 ? 0 : -(int64_t)(magnitude - 1) - 1;
    return KEEP_GOING;
}

/* The texts of the valued options, parsed once the sector size is known. */
struct option_texts {
    const char *offset, *length, *start, *sector_size;
};

static int is_named(const char *arg, size_t name_length, const char *name) {
    return strlen(name) == name_length && strncmp(arg, name, name_length) == 0;
}

/* One "--name" or "--name=value" argument; *index moves past a value taken from the next one. */
static int parse_option(int argc, char **argv, int *index, struct options *o,
                        struct option_texts *texts) {
    static const char *const flag_names[] = {"--hex", "--lock", "--info", "--single"};
    static const char *const valued[] = {"--offset", "--length", "--start", "--sector-size"};
    const char *arg = argv[*index];
    const char *equals = strchr(arg, '=');
    const size_t name_length = equals != NULL ? (size_t)(equals - arg) : strlen(arg);
    int *const flags[] = {&o->hex, &o->lock, &o->info, &o->single};
    const char **const values[] = {&texts->offset, &texts->length, &texts->start,
                                   &texts->sector_size};
    size_t i;

    for (i = 0; i < 4; ++i) {
        if (is_named(arg, name_length, flag_names[i])) {
            if (equals != NULL)
                return usage_error("this option takes no value: ", arg);
            *flags[i] = 1;
            return KEEP_GOING;
        }
    }
    for (i = 0; i < 4; ++i) {
        if (is_named(arg, name_length, valued[i])) {
            const char *text = equals != NULL ? equals + 1 : NULL;
            if (text == NULL) {
                if (*index + 1 >= argc)
                    return usage_error("this option needs a value: ", valued[i]);
                text = argv[++*index];
            }
            *values[i] = text;
            return KEEP_GOING;
        }
    }
    return usage_error("unknown option: ", arg);
}

/* The sector size first, since the other numbers may count in sectors. */
static int parse_numbers(const struct option_texts *texts, struct options *o) {
    int64_t sector_size = 512;
    int status = KEEP_GOING;
    if (texts->sector_size != NULL) {
        status = parse_number("--sector-size", texts->sector_size, 1, &sector_size);
        if (status == KEEP_GOING && sector_size < 1)
            return usage_error("--sector-size must be at least 1", "");
    }
    o->have_offset = texts->offset != NULL;
    o->have_length = texts->length != NULL;
    o->have_start = texts->start != NULL;
    if (status == KEEP_GOING && o->have_offset)
        status = parse_number("--offset", texts->offset, (uint64_t)sector_size, &o->offset);
    if (status == KEEP_GOING && o->have_length)
        status = parse_number("--length", texts->length, (uint64_t)sector_size, &o->length);
    if (status == KEEP_GOING && o->have_start)
        status = parse_number("--start", texts->start, (uint64_t)sector_size, &o->start);
    return status;
}

static int check_combination(const struct options *o) {
    if (o->file_count == 0)
        return usage_error("no FILE given", "");
    if (o->info && (o->have_offset || o->have_length || o->have_start || o->hex || o->lock))
        return usage_error("--info reads nothing and takes no other option", "");
    if (o->have_start && !o->lock)
        return usage_error("--start applies only with --lock", "");
    if (o->length < 0)
        return usage_error("--length must not be negative", "");
    return KEEP_GOING;
}

int parse_options(int argc, char **argv, struct options *o) {
    struct option_texts texts = {NULL, NULL, NULL, NULL};
    int i, status, files_only = 0;
    memset(o, 0, sizeof *o);
    o->files = calloc((size_t)argc, sizeof *o->files);
    if (o->files == NULL) {
        fputs("knview: out of memory\n", stderr);
        return EXIT_TROUBLE;
    }
    for (i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        if (files_only || arg[0] != '-' || arg[1] == '\0') {
            o->files[o->file_count++] = argv[i];
        } else if (strcmp(arg, "--") == 0) {
            files_only = 1;
        } else if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
            fputs(usage_text, stdout);
            return 0;
        } else if (strcmp(arg, "--version") == 0) {
            fputs(version_text, stdout);
            return 0;
        } else if ((status = parse_option(argc, argv, &i, o, &texts)) != KEEP_GOING) {
            return status;
        }
    }
    status = parse_numbers(&texts, o);
    return status == KEEP_GOING ? check_combination(o) : status;
}
