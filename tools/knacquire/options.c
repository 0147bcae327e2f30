/* knacquire's command line. */
#define _POSIX_C_SOURCE 200809L

#include "knacquire.h"

#include "common/numbers.h"
#include "common/options.h"

#include <stdlib.h>
#include <string.h>

/* Kept in step with the code by hand: the digest names stand again in add_digests' message, the
   default digests in check_combination, the default retries in DEFAULT_RETRIES and the option
   names in option_table. A change to one of these needs a change here. */
static const char usage_text[] =
    "Usage: knacquire [OPTION]... SOURCE FIRSTNAME\n"
    "       knacquire --resume LOG [--verify] [--verify-source] [--allow-bad] [SOURCE]\n"
    "       knacquire --version | --help\n"
    "\n"
    "Copies SOURCE into a new segment set whose first segment is FIRSTNAME (disk.raw.000,\n"
    "disk.raw.001, disk.raw.aa, xaa, ...), computing its digests in the same read, and writes\n"
    "a log of the acquisition that knverify --check reads. SOURCE is a block device (its size\n"
    "and sector size from the kernel), a regular file, the set of segments a file begins (so a\n"
    "set is split again to another segment size), or '-' for standard input.\n"
    "\n"
    "Every segment is created new: a name that exists refuses the run before a byte is\n"
    "written, and each segment is on disk, with its directory entry, before the next begins.\n"
    "\n"
    "  --segment-size SIZE  the size of each segment but the last (default 2G)\n"
    "  --scheme S   FIRSTNAME is the base of the names: 000 (BASE.000, BASE.001, ...), 001\n"
    "               (BASE.001, ...), aa (BASE.aa, BASE.ab, ...) or split (BASEaa, as split(1))\n"
    "  -d, --digest LIST  the digests to compute while copying, separated by commas: md5,\n"
    "               sha1, sha224, sha256, sha384, sha512, sha3-256, blake2b-512, xxh128, or\n"
    "               none (default md5,sha256)\n"
    "  --window SIZE  also digest each window of SIZE bytes into a window log, which knverify\n"
    "               --check-windows reads (default name: the set's name with .windows.csv)\n"
    "  --window-log FILE  the window log's name\n"
    "  --log FILE   the log (default: the set's name with .log, beside the segments)\n"
    "  --json       also write the log as JSON (the log's name with .json for .log)\n"
    "  --map FILE   the map of the unreadable sectors, in GNU ddrescue's format (default: the\n"
    "               set's name with .map)\n"
    "  --retries N  read a block that fails N more times (default 2) before reading it sector\n"
    "               by sector; sectors that stay unreadable are written as zeros\n"
    "  --allow-bad  unreadable sectors do not make the exit status 1\n"
    "  --sector-size N  the sector size of a file source (default 512; a device's is the\n"
    "               kernel's)\n"
    "  --single     a file source is that file alone, not the set it begins\n"
    "  --verify     read the written set back from the disk and compare its digests\n"
    "  --verify-source  read the source a second time and compare its digests\n"
    "  --resume LOG continue the run of LOG, stopped by a full disk, a signal, a crash or a\n"
    "               power loss: the written bytes are read back for the digests, and the copy\n"
    "               goes on from the last byte that was on disk for certain\n"
    "  --version    show the version of knacquire and of the KN_Tool library\n"
    "  --help       show this help\n"
    "\n"
    "Sizes are decimal, or hexadecimal after 0x, with an optional suffix: K, M, G or T for\n"
    "powers of 1024 (KiB, MiB, GiB and TiB as well), s for sectors. When standard error is a\n"
    "terminal, a progress bar shows there the bytes done, the rate and the time left.\n"
    "\n"
    "Exit status: 0 when the set is written whole (and verified, when asked); 1 when a read\n"
    "or a write failed, the disk is full (the segment and the byte are named, and everything\n"
    "before them is on disk), a verification differs, or sectors were unreadable (without\n"
    "--allow-bad); 2 for a usage error or a name that exists; 128 + the signal's number when\n"
    "SIGINT, SIGTERM or SIGHUP stopped the run, which the log records (--resume goes on).\n";

/* These ids share one number space with the scanner's own answers, since parse_options switches on
   both. An id equal to KN_SCAN_ERROR or KN_SCAN_OPERAND would not compile as a second case; one
   equal to KN_SCAN_END would compile, and quietly end the scan at that option. */
enum {
    OPT_SEGMENT_SIZE,
    OPT_SCHEME,
    OPT_DIGEST,
    OPT_WINDOW,
    OPT_WINDOW_LOG,
    OPT_LOG,
    OPT_JSON,
    OPT_MAP,
    OPT_RETRIES,
    OPT_ALLOW_BAD,
    OPT_SECTOR_SIZE,
    OPT_SINGLE,
    OPT_VERIFY,
    OPT_VERIFY_SOURCE,
    OPT_RESUME,
    OPT_HELP,
    OPT_VERSION
};

/* Two spellings of an option share one id, as -d and --digest do. KN_VALUE marks an option that
   takes an argument, KN_FLAG one that stands alone. The scanner is given no count, so the entry
   with the NULL name has to stay last. */
static const struct kn_option option_table[] = {
    {"--segment-size", KN_VALUE, OPT_SEGMENT_SIZE},
    {"--scheme", KN_VALUE, OPT_SCHEME},
    {"-d", KN_VALUE, OPT_DIGEST},
    {"--digest", KN_VALUE, OPT_DIGEST},
    {"--window", KN_VALUE, OPT_WINDOW},
    {"--window-log", KN_VALUE, OPT_WINDOW_LOG},
    {"--log", KN_VALUE, OPT_LOG},
    {"--json", KN_FLAG, OPT_JSON},
    {"--map", KN_VALUE, OPT_MAP},
    {"--retries", KN_VALUE, OPT_RETRIES},
    {"--allow-bad", KN_FLAG, OPT_ALLOW_BAD},
    {"--sector-size", KN_VALUE, OPT_SECTOR_SIZE},
    {"--single", KN_FLAG, OPT_SINGLE},
    {"--verify", KN_FLAG, OPT_VERIFY},
    {"--verify-source", KN_FLAG, OPT_VERIFY_SOURCE},
    {"--resume", KN_VALUE, OPT_RESUME},
    {"--help", KN_FLAG, OPT_HELP},
    {"-h", KN_FLAG, OPT_HELP},
    {"--version", KN_FLAG, OPT_VERSION},
    {NULL, 0, 0},
};

/* The digests of one --digest list, each once, in the order given; "none" for no digest. */
static int add_digests(struct options *o, const char *list) {
    const char *name = list;
    /* Set even for "none", which leaves a count of 0: check_combination could not otherwise tell a
       refusal of digests from an option not given, and would put the defaults in. */
    o->digests_given = 1;
    if (strcmp(list, "none") == 0) {
        /* Drops what earlier --digest options chose: "-d md5 -d none" ends with no digest, while
           "-d none -d sha1" ends with sha1. */
        o->digest_count = 0;
        return KN_GO_ON;
    }
    if (*list == '\0')
        return kn_usage_error("--digest needs at least one digest name, or none");
    for (;;) {
        const char *comma = strchr(name, ',');
        /* A name ends at its comma, not at a terminator, so it is looked up by length. In
           "md5,sha1" the first name has length 3, and the last one runs to the end of the string. */
        const size_t length = comma != NULL ? (size_t)(comma - name) : strlen(name);
        const struct algorithm *algorithm = find_algorithm(name, length);
        size_t i;
        if (algorithm == NULL) {
            /* The message needs a terminated string, so the name is copied out of the list. The
               copy is freed after kn_usage_error has used it, which is why the status is held in a
               variable. */
            char *shown = strndup(name, length);
            const int status = kn_usage_error(
                "--digest: unknown digest '%s' (md5, sha1, sha224, sha256, sha384, sha512, "
                "sha3-256, blake2b-512, xxh128, or none)",
                shown != NULL ? kn_shown(shown) : "?");
            free(shown);
            return status;
        }
        /* Compares pointers, not names, so find_algorithm has to give the same address for the
           same digest. For "md5,sha1,md5" the third name stops at i = 0 and is not stored again;
           this also holds the count to the number of distinct digests. */
        for (i = 0; i < o->digest_count && o->digests[i] != algorithm; ++i) {
        }
        if (i == o->digest_count)
            o->digests[o->digest_count++] = algorithm;
        if (comma == NULL)
            return KN_GO_ON;
        name = comma + 1;
    }
}

/* Numbers as typed, held until the scan is over. NULL means the option was not given, which
   check_resume needs to know even where the parsed value would equal a default. */
struct option_texts {
    const char *segment_size, *window, *retries, *sector_size;
};

/* The sector size first, since the other numbers may count in sectors. */
static int parse_numbers(const struct option_texts *t, struct options *o) {
    /* The unit for sizes given in sectors. When --sector-size is absent the default serves for the
       arithmetic here, but o->sector_size stays 0, so later code can still see that none was
       chosen. With --sector-size 4096, "--segment-size 8s" gives 8 * 4096 = 32768 bytes. */
    int64_t sector_size = DEFAULT_SECTOR_SIZE;
    int status = KN_GO_ON;
    if (t->sector_size != NULL) {
        status = kn_parse_sector_size(t->sector_size, &sector_size);
        o->sector_size = sector_size;
    }
    if (status == KN_GO_ON && t->segment_size != NULL) {
        status = kn_parse_number("--segment-size", t->segment_size, (uint64_t)sector_size,
                                 &o->segment_size);
        /* Zero is refused because check_combination reads a segment size of 0 as "not given" and
           would replace it with the default. */
        if (status == KN_GO_ON && o->segment_size < 1)
            return kn_usage_error("--segment-size must be at least 1 byte");
    }
    if (status == KN_GO_ON && t->window != NULL) {
        status = kn_parse_number("--window", t->window, (uint64_t)sector_size, &o->window);
        /* Zero is refused here as well: from this point a window of 0 means that no window log is
           wanted, and both check_combination and check_resume test for it that way. */
        if (status == KN_GO_ON && o->window < 1)
            return kn_usage_error("--window must be at least 1 byte");
    }
    if (status == KN_GO_ON && t->retries != NULL) {
        /* Retries are a plain count, hence the unit of 1. Unlike the sizes, 0 is allowed and means
           no second try of the whole block. */
        status = kn_parse_number("--retries", t->retries, 1, &o->retries);
        if (status == KN_GO_ON && (o->retries < 0 || o->retries > 1000))
            return kn_usage_error("--retries takes 0 to 1000");
    }
    return status;
}

/* With --resume the log holds the settings: only what a second run may change is taken. */
static int check_resume(const struct options *o, const struct option_texts *t) {
    /* The first operand fills o->source, so o->first is set only when there were two. */
    if (o->first != NULL)
        return kn_usage_error("--resume takes at most one operand, the SOURCE when it has "
                              "moved; the names come from its log");
    /* Each setting is tested by the sign that it was given: the text for the two sizes,
       digests_given instead of the count (which is 0 after "none"), and the parsed window, which
       cannot be 0 if the option was used. */
    if (t->segment_size != NULL || o->scheme != NULL || o->digests_given || o->window != 0 ||
        o->window_log != NULL || o->log != NULL || o->map != NULL || o->json ||
        t->sector_size != NULL || o->single)
        return kn_usage_error("--resume takes the settings of the run from its log: give only "
                              "--verify, --verify-source, --allow-bad, --retries and SOURCE");
    return KN_GO_ON;
}

static int check_combination(struct options *o, const struct option_texts *t) {
    /* Returns before the defaults and the digest checks below, because the digests and sizes of a
       resumed run are not known until its log has been read. Here "--resume LOG --verify" is
       accepted whatever digests that log lists. */
    if (o->resume != NULL)
        return check_resume(o, t);
    if (o->source == NULL || o->first == NULL)
        return kn_usage_error(o->source == NULL ? "no SOURCE given" : "no FIRSTNAME given");
    if (o->window_log != NULL && o->window == 0)
        return kn_usage_error("--window-log goes with --window SIZE");
    /* Filled in before the three checks that follow, so that --verify without -d passes with md5
       and sha256, while "-d none --verify" is refused. */
    if (!o->digests_given) {
        o->digests[0] = find_algorithm("md5", 3);
        o->digests[1] = find_algorithm("sha256", 6);
        o->digest_count = 2;
    }
    if (o->window != 0 && o->digest_count == 0)
        return kn_usage_error("--window needs a digest (-d)");
    if (o->verify && o->digest_count == 0)
        return kn_usage_error("--verify compares digests: it needs one (-d)");
    if (o->verify_source && o->digest_count == 0)
        return kn_usage_error("--verify-source compares digests: it needs one (-d)");
    /* Safe to compare here, since a missing source has already been refused above and o->source is
       not NULL. */
    if (o->verify_source && strcmp(o->source, "-") == 0)
        return kn_usage_error("--verify-source reads the source again: standard input cannot "
                              "be read twice");
    if (o->segment_size == 0)
        o->segment_size = KNACQUIRE_DEFAULT_SEGMENT_SIZE;
    return KN_GO_ON;
}

static int take_operand(struct options *o, const char *value) {
    /* Position alone decides: the first operand is the source, the second the first segment's
       name, and a third is an error. Options may stand between them. */
    if (o->source == NULL)
        o->source = value;
    else if (o->first == NULL)
        o->first = value;
    else
        return kn_usage_error("one SOURCE and one FIRSTNAME: '%s' is one operand too many",
                              kn_shown(value));
    return KN_GO_ON;
}

/* --help and --version answer at once, wherever they stand. */
int parse_options(int argc, char **argv, struct options *o) {
    struct option_texts texts = {NULL, NULL, NULL, NULL};
    struct kn_scan scan;
    const char *value;
    int id, status = KN_GO_ON;
    /* After this, 0 and NULL stand for "not given" in the checks. Retries cannot work that way, as
       0 is a valid choice, so the default goes in before the scan. */
    memset(o, 0, sizeof *o);
    o->retries = DEFAULT_RETRIES;
    o->argc = argc;
    /* Kept by pointer: write_map and write_json print the command line from it when the run stops,
       so argv must stay unchanged until then. */
    o->argv = argv;
    kn_scan_start(&scan, argc, argv);
    /* Ends at the first status other than KN_GO_ON, so one mistake gives one message and the later
       arguments are not looked at. */
    while (status == KN_GO_ON && (id = kn_scan_next(&scan, option_table, &value)) != KN_SCAN_END) {
        switch (id) {
        case KN_SCAN_ERROR:
            return KN_EXIT_USAGE;
        case KN_SCAN_OPERAND:
            status = take_operand(o, value);
            break;
        case OPT_SEGMENT_SIZE:
            texts.segment_size = value;
            break;
        case OPT_SCHEME:
            o->scheme = value;
            break;
        case OPT_DIGEST:
            /* Lists from repeated --digest options add up; for the other options with a value, the
               last one given wins. */
            status = add_digests(o, value);
            break;
        case OPT_WINDOW:
            texts.window = value;
            break;
        case OPT_WINDOW_LOG:
            o->window_log = value;
            break;
        case OPT_LOG:
            o->log = value;
            break;
        case OPT_JSON:
            o->json = 1;
            break;
        case OPT_MAP:
            o->map = value;
            break;
        case OPT_RETRIES:
            texts.retries = value;
            break;
        case OPT_ALLOW_BAD:
            o->allow_bad = 1;
            break;
        case OPT_SECTOR_SIZE:
            texts.sector_size = value;
            break;
        case OPT_SINGLE:
            o->single = 1;
            break;
        case OPT_VERIFY:
            o->verify = 1;
            break;
        case OPT_VERIFY_SOURCE:
            o->verify_source = 1;
            break;
        case OPT_RESUME:
            o->resume = value;
            break;
        case OPT_HELP:
            /* Returns in the middle of the scan, before any number is parsed: "--window junk
               --help" still shows the help. An option already refused earlier on the line has
               ended the loop first. */
            fputs(usage_text, stdout);
            return KN_EXIT_OK;
        case OPT_VERSION:
            return kn_print_version(NULL);
        default:
            break;
        }
    }
    /* Done after the scan because --sector-size may stand behind the sizes that count in it. The
       combination check comes last, as it reads the parsed window and segment size. */
    if (status == KN_GO_ON)
        status = parse_numbers(&texts, o);
    return status == KN_GO_ON ? check_combination(o, &texts) : status;
}
