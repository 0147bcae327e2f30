/* knview's command line: options, their numbers with units and sectors, the help text. */
#define _POSIX_C_SOURCE 200809L

#include "knview.h"

#include "common/numbers.h"
#include "common/options.h"
#include "common/partitions.h"

#include <stdlib.h>
#include <string.h>

static const char usage_text[] =
    "Usage: knview [--partition P] [--offset N] [--length N] [--hex] [SET OPTIONS] FILE...\n"
    "       knview --lock [--start S] [--offset N] [--length N] [--hex] [SET OPTIONS] FILE...\n"
    "       knview --info [SET OPTIONS] FILE...\n"
    "       knview [OPTIONS] --from LIST [-0]\n"
    "       knview --version | --help\n"
    "\n"
    "Reads a byte range of FILE... taken as one stream (the bytes of the first file, then those\n"
    "of the second, and so on) and writes it to standard output, raw or as a hex dump.\n"
    "\n"
    "Given one FILE, knview reads the whole set of segments it begins: the counter at the end\n"
    "of its name (the digits, or else the letters) counts on, disk.000 then disk.001 and so on,\n"
    "img.9 then img.10, xaa then xab, until a name is missing. The other schemes of split\n"
    "images count on too: disk-f001.vmdk, VTS_01_1.VOB, name.1of5, disk.dmg then\n"
    "disk.002.dmgpart, name.bin then name(2).bin. A block device is read alone. Given several\n"
    "FILEs, or a LIST of names, it reads them in the order given. Every FILE is a regular file\n"
    "or a block device, whose size is known before it is read: a FIFO, a socket or a character\n"
    "device is refused.\n"
    "Before it reads anything, knview checks the set. A missing part with later parts after it\n"
    "(a gap), a part shorter than the first one (other than the last) in the set one FILE\n"
    "begins, and a name given twice are errors. A name that is not the first of its set, a\n"
    "short part among names given by hand, names out of order, a name that is not on the\n"
    "set's counter (a stray file), and a first part that holds a container format (EWF,\n"
    "SMART, AFF, VMDK, RAR, ZIP) are warned about, one line each. knview refuses to write to\n"
    "a standard output that is one of the segments.\n"
    "\n"
    "  --offset N   where the range begins: N bytes from the start of the stream, or for a\n"
    "               negative N, -N bytes back from its end (default 0)\n"
    "  --length N   how many bytes to copy (default: all up to the end of the stream); a\n"
    "               range that runs past the end copies what there is and fails\n"
    "  --partition P  read partition P of the set's partition table (DOS/MBR, GPT, BSD, Sun\n"
    "               or Mac), numbered as --info lists them: --offset and --length then count\n"
    "               within the partition\n"
    "  --hex        write a hex dump instead of the raw bytes; its left column is the position\n"
    "               in the stream; a run of identical lines shows as one line and a '*'\n"
    "  --lock       count --offset from a start offset: the stream first moves to S (see\n"
    "               --start) and saves it as its start offset, then --offset N moves to S + N;\n"
    "               a negative N reaches back before S\n"
    "  --start S    the start offset for --lock: S bytes from the start of the stream, or for\n"
    "               a negative S, -S bytes back from its end (default 0)\n"
    "  --sector-size N  the size of the sectors that the suffix 's' counts, and of the\n"
    "               partition table's sectors (default 512)\n"
    "  --info       list the segments (index, start, size, path) and the total, reading\n"
    "               nothing; then the partition table, read from the set (waiting at most 5\n"
    "               seconds for it)\n"
    "  --version    show the version of knview and of the KN_Tool library\n"
    "  --help       show this help\n"
    "\n"
    "Set options:\n" KN_SET_HELP;

static const char usage_tail[] =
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
    "Exit status: 0 on success; 1 when a FILE cannot be opened or read, the set has an error\n"
    "(or, with --strict, a warning), an offset lies outside the stream, --length runs past its\n"
    "end, too many segments for the limit of open files, or the output cannot be written or is\n"
    "a segment; when the set has no partition P, no partition table, or P runs past the end of\n"
    "the set (the message lists the table's partitions); 2 for a usage error (unknown option,\n"
    "bad number, no FILE).\n"
    "A read that fails stops knview: the bytes before the failure are written, then one line\n"
    "names the segment, the position in the stream and the reason. Killed by a signal, knview\n"
    "ends with that signal's status.\n";

/* The ids share one int with KN_SCAN_END, KN_SCAN_ERROR, KN_SCAN_OPERAND and the ids inside
   KN_SET_OPTIONS, so their values must stay apart from all of these. The compiler rejects a clash
   between two case labels of parse_options, but not one with KN_SCAN_END or with a set option,
   which have no label there. */
enum {
    OPT_OFFSET,
    OPT_LENGTH,
    OPT_START,
    OPT_SECTOR_SIZE,
    OPT_PARTITION,
    OPT_HEX,
    OPT_LOCK,
    OPT_INFO,
    OPT_HELP,
    OPT_VERSION
};

/* Each row gives the spelling, whether a value follows, and the id that kn_scan_next returns. Two
   spellings may share an id, as --help and -h do. No count is passed along with the table, so the
   row with the NULL name has to stay last. */
static const struct kn_option option_table[] = {
    {"--offset", KN_VALUE, OPT_OFFSET},
    {"--length", KN_VALUE, OPT_LENGTH},
    {"--start", KN_VALUE, OPT_START},
    {"--sector-size", KN_VALUE, OPT_SECTOR_SIZE},
    {"--partition", KN_VALUE, OPT_PARTITION},
    {"--hex", KN_FLAG, OPT_HEX},
    {"--lock", KN_FLAG, OPT_LOCK},
    {"--info", KN_FLAG, OPT_INFO},
    {"--help", KN_FLAG, OPT_HELP},
    {"-h", KN_FLAG, OPT_HELP},
    {"--version", KN_FLAG, OPT_VERSION},
    KN_SET_OPTIONS,
    {NULL, 0, 0},
};

/* The texts of the valued options, parsed once the sector size is known. */
struct option_texts {
    /* NULL means that the option was not given. Keeping the text, not a number, lets --sector-size
       stand anywhere on the command line, even after the values that use it. */
    const char *offset, *length, *start, *sector_size, *partition;
};

/* Runs once, after the whole command line is scanned. The have_ flags are set even when a number
   is bad, but parse_options then returns the failure before anything looks at them. */
static int parse_numbers(const struct option_texts *texts, struct options *o) {
    /* Absent options are listed too, with a NULL text. The 3 in the call below is the number of
       these rows and must change with them. */
    const struct kn_number_option numbers[] = {{"--offset", texts->offset, &o->offset},
                                               {"--length", texts->length, &o->length},
                                               {"--start", texts->start, &o->start}};
    /* The sector size goes into the same call as the numbers because the suffix 's' depends on it:
       with --sector-size 4096, --offset 2s means 8192, whichever option comes first. */
    int status = kn_parse_numbers(texts->sector_size, &o->sector_size, numbers, 3);
    /* The flags come from the text, not the value, so that an explicit 0 differs from no option:
       --length 0 makes copy_range copy nothing, while without --length it copies all that is left. */
    o->have_offset = texts->offset != NULL;
    o->have_length = texts->length != NULL;
    o->have_start = texts->start != NULL;
    /* Without --partition the field keeps the 0 from the memset in parse_options, which the rest
       of the program takes as "no partition". */
    if (status == KN_GO_ON && texts->partition != NULL)
        status = kn_parse_partition_number(texts->partition, &o->partition);
    return status;
}

/* Sees the finished options, so the order in which they were typed does not matter. The first rule
   broken is the one reported. */
static int check_combination(const struct options *o) {
    const int status = kn_set_validate(&o->set);
    if (status != KN_GO_ON)
        return status;
    /* The flags catch even --offset 0, whose value alone would look like the default.
       --sector-size is not tested here, since list_set hands it on to print_partitions. */
    if (o->info &&
        (o->have_offset || o->have_length || o->have_start || o->hex || o->lock || o->partition))
        return kn_usage_error("--info reads nothing and takes no other option");
    /* move_locked counts from the start of the whole stream, while --partition narrows the area
       that copy_range measures against to the partition's bytes. */
    if (o->partition && o->lock)
        return kn_usage_error("--partition and --lock do not go together");
    /* Only move_locked uses the start offset; without this check a lone --start would be silently
       ignored. */
    if (o->have_start && !o->lock)
        return kn_usage_error("--start applies only with --lock");
    /* A negative offset or start counts back from the end, but a length has no such meaning:
       copy_range takes the smaller of the length and what is left, so -1 would become the count to
       copy. */
    if (o->length < 0)
        return kn_usage_error("--length must not be negative");
    return KN_GO_ON;
}

/* --help and --version answer at once, wherever they stand. */
int parse_options(int argc, char **argv, struct options *o) {
    struct option_texts texts = {NULL, NULL, NULL, NULL, NULL};
    struct kn_scan scan;
    const char *value;
    int id, status;
    /* Must come before the scan, which adds files and set options to o->set. Every return below
       leaves that request to the caller to release, failures included. */
    memset(o, 0, sizeof *o);
    kn_scan_start(&scan, argc, argv);
    while ((id = kn_scan_next(&scan, option_table, &value)) != KN_SCAN_END) {
        switch (id) {
        case KN_SCAN_ERROR:
            return KN_EXIT_USAGE;
        case KN_SCAN_OPERAND:
            if ((status = kn_set_add_file(&o->set, (char *)value)) != KN_GO_ON)
                return status;
            break;
        /* A repeated option replaces the earlier text, which is then never parsed: --offset junk
           --offset 4 gives 4. */
        case OPT_OFFSET:
            texts.offset = value;
            break;
        case OPT_LENGTH:
            texts.length = value;
            break;
        case OPT_START:
            texts.start = value;
            break;
        case OPT_SECTOR_SIZE:
            texts.sector_size = value;
            break;
        case OPT_PARTITION:
            texts.partition = value;
            break;
        case OPT_HEX:
            o->hex = 1;
            break;
        case OPT_LOCK:
            o->lock = 1;
            break;
        case OPT_INFO:
            o->info = 1;
            break;
        /* Numbers are not parsed yet, so --offset junk --help still shows the help; an error met
           earlier in the scan returns first. KN_EXIT_OK is not KN_GO_ON, which makes main skip all
           the work. */
        case OPT_HELP:
            fputs(usage_text, stdout);
            fputs(usage_tail, stdout);
            return KN_EXIT_OK;
        case OPT_VERSION:
            return kn_print_version(NULL);
        /* The ids that KN_SET_OPTIONS adds to the table arrive here. An id added to the enum and
           the table without a case of its own would also be passed on as a set option. */
        default:
            kn_set_option(&o->set, id, value);
            break;
        }
    }
    /* Numbers come first, because check_combination reads the have_ flags, the partition and the
       sign of the length. */
    status = parse_numbers(&texts, o);
    return status == KN_GO_ON ? check_combination(o) : status;
}
