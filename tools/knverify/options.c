/* knverify's command line: the set, the range, the digests, what to check them against, the
 * windows and the output format. */
#define _POSIX_C_SOURCE 200809L

#include "knverify.h"

#include "common/numbers.h"
#include "common/options.h"
#include "common/partitions.h"

#include <stdlib.h>
#include <string.h>

/* Turns the arguments into a struct options in stages, each of which hands on a status: KN_GO_ON
   lets the next one run, and another value is the exit status to return. parse_options walks the
   arguments and keeps the numbers as text, parse_numbers converts them once the sector size is
   known, and check_combination then tests the options against each other. Nothing here clears the
   struct, so the caller must hand it in zeroed: the digest count and the "not given" tests start
   from what it holds. release_options frees the lists gathered on the way. The help is three
   strings, written one after the other. */
static const char usage_text[] =
    "Usage: knverify [-d LIST] [--expect ALGO:HEX]... [--check FILE] [OPTION]... FILE...\n"
    "       knverify [-d LIST] [--name NAME] [OPTION]... -\n"
    "       knverify --window SIZE --window-log LOG [OPTION]... FILE...\n"
    "       knverify --check-windows LOG [OPTION]... FILE...\n"
    "       knverify --version | --help\n"
    "\n"
    "Computes the digests of FILE... taken as one stream (the bytes of the first file, then\n"
    "those of the second, and so on) in one read of the data: each digest runs in a thread of\n"
    "its own, so the time is that of the slowest. It checks them against the digests given or\n"
    "those of an acquisition log, and with windows it locates damage within the set.\n"
    "\n"
    "Given one FILE, knverify takes the whole set of segments it begins (disk.000, disk.001,\n"
    "...; img.9, img.10, ...; xaa, xab, ...); given several, it takes them in the order given.\n"
    "Given '-', it digests standard input.\n"
    "\n"
    "  -d, --digest LIST  the digests to compute, separated by commas: md5, sha1, sha224,\n"
    "               sha256, sha384, sha512, sha3-256, blake2b-512, xxh128 (default md5,sha256;\n"
    "               with --expect, --check or --check-windows, the digests they name)\n"
    "  --expect ALGO:HEX  the digest the data must have (may be repeated)\n"
    "  --check FILE the digests the data must have, from FILE ('-' for standard input):\n"
    "               md5sum or sha256sum lines (HEX  NAME), tagged lines (SHA256 (NAME) = HEX,\n"
    "               and openssl dgst's), knverify's own output, or the hash lines of an\n"
    "               acquisition log: FTK Imager's 'MD5 checksum: HEX', 'MD5 hash calculated\n"
    "               over data: HEX' of ewfacquire, ewfverify and smrawverify, ewfverify's\n"
    "               'Additional hash values' and ewfinfo's digests, dc3dd's 'HEX (md5)'.\n"
    "               A line that names a segment (by path or file name) is checked against\n"
    "               that segment, and each segment's verdict printed; a line that names the\n"
    "               image (disk.raw for disk.raw.000, or --name), and a log that names no\n"
    "               file, against the whole data. Each digest of --digest that the file\n"
    "               does not hold is named as not checked.\n"
    "  --name NAME  the image's name, as a --check file names the whole image, and as\n"
    "               --format=sum and --json name it (default: the set's name, or '-')\n";

/* The help's second half: a string as long as the whole would pass C99's bound on a literal. */
static const char usage_more[] =
    "  --window SIZE  also digest each window of SIZE bytes (the last may be shorter)...\n"
    "  --window-log LOG  ...and write their digests to LOG, as CSV: a line\n"
    "               start,end,ALGO..., then one row per window (start, end exclusive, and one\n"
    "               digest per column)\n"
    "  --check-windows LOG  digest the windows of the log LOG and list every window that\n"
    "               differs, with the segments and offsets it spans\n"
    "  --partition P  digest partition P of the set's partition table (DOS/MBR, GPT, BSD,\n"
    "               Sun or Mac), numbered as knview --info lists them; --offset and --length\n"
    "               then count within it\n"
    "  --offset N   digest from N bytes into the stream (a negative N counts back from its end)\n"
    "  --length N   digest N bytes (default: up to the end of the stream)\n"
    "  --sector-size N  the size of the sectors that the suffix 's' counts, and of the\n"
    "               partition table's sectors (default 512)\n"
    "  --format F   text (default): ALGO  HEX  NAME (N segments, BYTES bytes) per digest;\n"
    "               sum: HEX  IMAGE, as md5sum and sha256sum write it and read it back with\n"
    "               -c (it lists one digest: give -d one); json: one JSON object. A range\n"
    "               of --offset or --length says so: '(N segments, bytes A to B)' in text,\n"
    "               'HEX  IMAGE (bytes A to B)' in sum, \"range\" in json\n"
    "  --json       the same as --format=json\n" KN_SET_HELP
    "  --version    show the version of knverify and of the KN_Tool library\n"
    "  --help       show this help\n"
    "\n";

/* Its third part, on numbers and the exit status. */
static const char usage_end[] =
    "Numbers are decimal, or hexadecimal after 0x, with an optional suffix: K, M, G or T for\n"
    "powers of 1024 (KiB, MiB, GiB and TiB as well), s for sectors. For instance --offset\n"
    "2048s --length 307200s digests one partition. An option's value may also follow an '='.\n"
    "When more than 64 MiB are read and standard error is a terminal, a progress bar shows\n"
    "there the bytes done, the rate and the time left.\n"
    "\n"
    "Exit status: 0 when every digest given matches (or none is given and the data was read\n"
    "whole); 1 when a digest or a window differs (each is named), or a FILE cannot be opened\n"
    "or read (the segment and the position are named, and no digest is printed), or the set\n"
    "has no partition P (or P runs past its end: the table's partitions are named); 2 for a\n"
    "usage error, or a --check or --check-windows file that holds no digest knverify reads,\n"
    "or lines among which knverify cannot tell which to check (they are listed). With\n"
    "--strict, a digest of --digest that is not checked is a failure too, and so are segments\n"
    "that no line of a --check file checks.\n"
    "Interrupted (SIGINT), knverify ends the bar's line and ends with status 130.\n";

/* These ids share one switch in parse_options with the scanner's KN_SCAN_ codes and with the ids
   that KN_SET_OPTIONS brings in. An id of the set's options equal to one of these would be taken
   for knverify's own option and would not reach kn_set_option. */
enum {
    OPT_DIGEST,
    OPT_EXPECT,
    OPT_CHECK,
    OPT_WINDOW,
    OPT_WINDOW_LOG,
    OPT_CHECK_WINDOWS,
    OPT_OFFSET,
    OPT_LENGTH,
    OPT_SECTOR_SIZE,
    OPT_PARTITION,
    OPT_FORMAT,
    OPT_NAME,
    OPT_JSON,
    OPT_HELP,
    OPT_VERSION
};

/* Spellings that share an id are one option, such as -d and --digest. KN_VALUE marks an option
   that takes a value, KN_FLAG one that stands alone. The entry with a NULL name ends the table and
   must stay last; its id 0 is also OPT_DIGEST, so the name and not the id tells the end. */
static const struct kn_option option_table[] = {
    {"-d", KN_VALUE, OPT_DIGEST},
    {"--digest", KN_VALUE, OPT_DIGEST},
    {"--expect", KN_VALUE, OPT_EXPECT},
    {"--check", KN_VALUE, OPT_CHECK},
    {"--window", KN_VALUE, OPT_WINDOW},
    {"--window-log", KN_VALUE, OPT_WINDOW_LOG},
    {"--check-windows", KN_VALUE, OPT_CHECK_WINDOWS},
    {"--offset", KN_VALUE, OPT_OFFSET},
    {"--length", KN_VALUE, OPT_LENGTH},
    {"--sector-size", KN_VALUE, OPT_SECTOR_SIZE},
    {"--partition", KN_VALUE, OPT_PARTITION},
    {"--format", KN_VALUE, OPT_FORMAT},
    {"--name", KN_VALUE, OPT_NAME},
    {"--json", KN_FLAG, OPT_JSON},
    {"--help", KN_FLAG, OPT_HELP},
    {"-h", KN_FLAG, OPT_HELP},
    {"--version", KN_FLAG, OPT_VERSION},
    KN_SET_OPTIONS,
    {NULL, 0, 0},
};

/* Adds the digests of one --digest list, each once, in the order given. */
static int add_digests(struct options *o, const char *list) {
    /* Walks the list in place without changing it: `name` is the start of the current item, which
       ends at the next comma or at the end of the string. */
    const char *name = list;
    if (*list == '\0')
        return kn_usage_error("--digest needs at least one digest name");
    for (;;) {
        const char *comma = strchr(name, ',');
        /* The length goes along with the name because an item before a comma has no terminating
           NUL of its own. In "sha1,md5" the first item has length 4 and the second, with no comma
           after it, takes strlen, 3. A comma at the end of the list leaves an empty last item,
           which is looked up like the others. */
        const size_t length = comma != NULL ? (size_t)(comma - name) : strlen(name);
        const struct algorithm *algorithm = find_algorithm(name, length);
        if (algorithm == NULL) {
            /* The message needs a terminated string, so the item is copied out of the list. If the
               copy fails, "?" stands in for it and the usage error is still returned. The copy is
               freed only after the message is written. */
            char *shown = strndup(name, length);
            const int status = kn_usage_error(
                "--digest: unknown digest '%s' (md5, sha1, sha224, sha256, sha384, sha512, "
                "sha3-256, blake2b-512 or xxh128)",
                shown != NULL ? kn_shown(shown) : "?");
            free(shown);
            return status;
        }
        /* The position in algorithms[] is the index into requested[], so find_algorithm must
           return a pointer into that table. Taking each digest once also bounds digests[], which
           has ALGORITHM_COUNT places. For instance "-d sha1,md5 -d sha1" leaves sha1 and md5, in
           that order, with digest_count 2. */
        if (!o->requested[algorithm - algorithms]) {
            o->requested[algorithm - algorithms] = 1;
            o->digests[o->digest_count++] = algorithm;
        }
        if (comma == NULL)
            return KN_GO_ON;
        name = comma + 1;
    }
}

/* The place of a name in names[] is cast to enum output_format, so both must keep the same order,
   and the loop's bound must follow when a format is added. The format is one field that --json
   sets too, so the last of the two options on the line wins. */
static int set_format(struct options *o, const char *text) {
    static const char *const names[] = {"text", "sum", "json"};
    size_t i;
    for (i = 0; i < 3; ++i) {
        if (strcmp(text, names[i]) == 0) {
            o->format = (enum output_format)i;
            return KN_GO_ON;
        }
    }
    return kn_usage_error("--format: '%s' is none of text, sum and json", kn_shown(text));
}

/* The numeric options as typed, NULL for one that was not given. They wait here because
   --sector-size may stand after an option that uses the suffix 's'. An option given twice keeps
   its last text. */
struct option_texts {
    const char *offset, *length, *sector_size, *window, *partition;
};

/* Converts the texts once the command line has been read to its end. With "--offset 8s
   --sector-size 4096" the offset is 32768, although the sector size came second. */
static int parse_numbers(const struct option_texts *texts, struct options *o) {
    const struct kn_number_option numbers[] = {{"--offset", texts->offset, &o->offset},
                                               {"--length", texts->length, &o->length},
                                               {"--window", texts->window, &o->window}};
    int status = kn_parse_numbers(texts->sector_size, &o->sector_size, numbers, 3);
    /* Zero is a valid offset and a valid length, so the value alone cannot tell "--length 0" from
       no --length at all; these flags can. */
    o->have_offset = texts->offset != NULL;
    o->have_length = texts->length != NULL;
    if (status == KN_GO_ON && texts->partition != NULL)
        status = kn_parse_partition_number(texts->partition, &o->partition);
    /* A negative --offset passes, since it counts back from the end of the stream, but a negative
       length has no meaning. */
    if (status == KN_GO_ON && o->length < 0)
        return kn_usage_error("--length must not be negative");
    /* Refusing 0 here lets check_combination read a nonzero o->window as "--window was given". The
       test on the text keeps a command line without --window, where the window stays 0, from being
       refused. */
    if (status == KN_GO_ON && texts->window != NULL && o->window < 1)
        return kn_usage_error("--window must be at least 1 byte");
    return status;
}

/* "-" alone is standard input; it goes without the set's options. */
static int check_input(struct options *o) {
    /* Looks for the first "-" among the FILEs. Reaching file_count means that there is none, also
       when no FILE was given; that case is left to kn_set_validate. */
    int32_t i;
    for (i = 0; i < o->set.file_count && strcmp(o->set.files[i], "-") != 0; ++i) {
    }
    if (i == o->set.file_count)
        return KN_GO_ON;
    /* One test covers "-" beside a file, "-" given twice, and "-" with --from, since the first two
       make file_count greater than 1. */
    if (o->set.file_count > 1 || o->set.from != NULL)
        return kn_usage_error("'-' (standard input) goes alone, without other FILEs or --from");
    /* Standard input can be read through only once, so the data and a list of digests cannot both
       come from it. */
    if (o->check != NULL && strcmp(o->check, "-") == 0)
        return kn_usage_error("--check and the data cannot both read standard input");
    if (o->check_windows != NULL && strcmp(o->check_windows, "-") == 0)
        return kn_usage_error("--check-windows and the data cannot both read standard input");
    o->input = 1;
    return KN_GO_ON;
}

/* check_input must run first, because it sets o->input, which decides whether the set is validated
   at all: standard input is no set of segments. */
static int check_combination(struct options *o) {
    int status = check_input(o);
    if (status == KN_GO_ON && !o->input)
        status = kn_set_validate(&o->set);
    if (status != KN_GO_ON)
        return status;
    /* digest_count holds just what --digest named. Digests from --expect or a --check file do not
       count, so --format=sum needs its own -d even beside one --expect. "-d md5,md5" passes, as
       add_digests keeps md5 once. */
    if (o->format == FORMAT_SUM && o->digest_count != 1)
        return kn_usage_error("--format=sum lists one digest, as md5sum and sha256sum do: give "
                              "-d one of them");
    /* True when exactly one of the two is given: a window size without a log has nowhere to write,
       and a log without a size has no windows. */
    if ((o->window != 0) != (o->window_log != NULL))
        return kn_usage_error("--window and --window-log go together");
    if (o->check_windows != NULL && o->window != 0)
        return kn_usage_error("--check-windows takes the window size from its log: it goes "
                              "without --window and --window-log");
    /* This is the case of a set whose --from is "-"; with the data itself on standard input,
       check_input has already refused --from and a --check of "-". */
    if (o->check != NULL && strcmp(o->check, "-") == 0 && o->set.from != NULL &&
        strcmp(o->set.from, "-") == 0)
        return kn_usage_error("--check and --from cannot both read standard input");
    return KN_GO_ON;
}

/* --help and --version answer at once, wherever they stand. */
int parse_options(int argc, char **argv, struct options *o) {
    struct option_texts texts = {NULL, NULL, NULL, NULL, NULL};
    struct kn_scan scan;
    const char *value;
    int id, status = KN_GO_ON;
    kn_scan_start(&scan, argc, argv);
    /* The loop ends at the first status other than KN_GO_ON, so of several errors the first on the
       line decides. The status is tested before the scanner is called, which leaves the arguments
       after an error unread. */
    while (status == KN_GO_ON && (id = kn_scan_next(&scan, option_table, &value)) != KN_SCAN_END) {
        switch (id) {
        case KN_SCAN_ERROR:
            return KN_EXIT_USAGE;
        case KN_SCAN_OPERAND:
            status = kn_set_add_file(&o->set, (char *)value);
            break;
        case OPT_DIGEST:
            status = add_digests(o, value);
            break;
        case OPT_EXPECT:
            status = add_expectation(&o->expected, value);
            break;
        case OPT_CHECK:
            o->check = value;
            break;
        case OPT_WINDOW:
            texts.window = value;
            break;
        case OPT_WINDOW_LOG:
            o->window_log = value;
            break;
        case OPT_CHECK_WINDOWS:
            o->check_windows = value;
            break;
        case OPT_OFFSET:
            texts.offset = value;
            break;
        case OPT_LENGTH:
            texts.length = value;
            break;
        case OPT_SECTOR_SIZE:
            texts.sector_size = value;
            break;
        case OPT_PARTITION:
            texts.partition = value;
            break;
        case OPT_FORMAT:
            status = set_format(o, value);
            break;
        case OPT_NAME:
            o->name = value;
            break;
        case OPT_JSON:
            o->format = FORMAT_JSON;
            break;
        /* The exit status is returned from inside the loop, so the numbers and the combinations
           are not examined: "knverify --window 5 --help" prints the help although --window-log is
           missing. */
        case OPT_HELP:
            fputs(usage_text, stdout);
            fputs(usage_more, stdout);
            fputs(usage_end, stdout);
            return KN_EXIT_OK;
        case OPT_VERSION:
            return kn_print_version(NULL);
        /* What is not one of the ids above comes from KN_SET_OPTIONS and goes to the set's
           request. It yields no status here; the set as a whole is examined later by
           kn_set_validate. */
        default:
            kn_set_option(&o->set, id, value);
            break;
        }
    }
    /* Numbers come before combinations, since check_combination relies on o->window being
       converted and at least 1 when given. */
    if (status == KN_GO_ON)
        status = parse_numbers(&texts, o);
    return status == KN_GO_ON ? check_combination(o) : status;
}

/* Frees the expectations and the set's request, the parts that gather entries while parsing. The
   digests point into algorithms[], and the file names and --name are kept as the scanner gave
   them, so none of these is freed. */
void release_options(struct options *o) {
    release_expectations(&o->expected);
    kn_set_request_release(&o->set);
}
