/* knmount's command line: its options and the set's, the operands, the help text. */
#define _GNU_SOURCE

#include "knmount.h"

#include "common/escape.h"
#include "common/host.h"
#include "common/options.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Turns the argument vector into a struct command_line. parse_command_line scans from left to
   right: knmount's own options are handled on the spot, FUSE's are gathered as an argument list in
   c->fuse, which serve later hands on, and the set's go to kn_set_option. Operands are put aside
   until the scan is over, when take_operands splits them into FILEs and the mount point. A status
   other than KN_GO_ON stops the work and becomes the result, for an error as for a finished
   --help. */
static const char usage_text[] =
    "Usage: knmount [--name NAME] [--no-partitions] [-f] [-s] [-d] [-o OPTION[,...]]\n"
    "               [SET OPTIONS] FILE... MOUNTPOINT\n"
    "       knmount [OPTIONS] --from LIST [-0] MOUNTPOINT\n"
    "       knmount --version | --help\n"
    "\n"
    "Mounts FILE... as one read-only file (mode 0444) in the directory MOUNTPOINT: the bytes of\n"
    "the first file, then those of the second, and so on. One FILE stands for the whole set it\n"
    "begins (disk.raw.000 finds disk.raw.001, disk.raw.002, ...); several FILEs, or a LIST of\n"
    "names, are used as given, in that order. A device is mounted alone. MOUNTPOINT is a\n"
    "directory that is not a mount already; give it after -- when its name begins with '-'.\n"
    "Before it mounts anything, knmount checks the set. A missing part with later parts after\n"
    "it (a gap), a part shorter than the first one (other than the last) in the set one FILE\n"
    "begins, and a name given twice are errors. A name that is not the first of its set, a\n"
    "short part among names given by hand, names out of order, a name that is not on the\n"
    "set's counter (a stray file), and a first part that holds a container format (EWF,\n"
    "SMART, AFF, VMDK, RAR, ZIP) are warned about, one line each.\n"
    "Beside the image, each partition of its partition table (DOS/MBR with its logical\n"
    "partitions, GPT, BSD, Sun or Mac; read through libtsk, where knmount is built with it)\n"
    "is a read-only file of its own, named after the image and the partition's number as\n"
    "knview --info lists them: disk.raw.p1, disk.raw.p5, ...; 'mount -o ro,loop\n"
    "MOUNTPOINT/disk.raw.p1 DIR' mounts its file system.\n"
    "\n"
    "  --name NAME  the mounted file's name; by default the first FILE's name without its\n"
    "               counter and the separator before it (disk.raw.000 gives disk.raw)\n"
    "  --no-partitions  show the image alone, without a file for each partition\n"
    "  -f           stay in the foreground (by default knmount goes to the background once\n"
    "               the mount stands)\n"
    "  -s           serve one read at a time (by default one worker for every four cores\n"
    "               online, from 2 to 8, serves reads in parallel; -o max_threads=N sets how\n"
    "               many)\n"
    "  -d           foreground, with FUSE's debugging output\n"
    "  -o OPTION    a FUSE mount option, passed on: -o allow_other lets other users read\n"
    "               (see mount.fuse3(8))\n" KN_SET_HELP "  --help       show this help\n"
    "  --version    show the versions of knmount, of KN_Tool (loaded and built with) and of\n"
    "               FUSE\n"
    "\n"
    "Unmount with 'fusermount3 -u MOUNTPOINT' (or umount as root), or end a foreground\n"
    "knmount with Ctrl-C; the segments are closed when the mount ends. A read that fails in a\n"
    "segment fails with EIO, and in the foreground one line on standard error names the\n"
    "segment, the offset in it and the reason. The segments must not change while mounted.\n"
    "\n"
    "Exit status: 0 once mounted (in the foreground: once unmounted); 1 when FUSE is missing,\n"
    "MOUNTPOINT is no directory or is a mount already, the set has an error (or, with --strict,\n"
    "a warning), a FILE cannot be opened, the descriptor limit is too low or mounting fails; 2\n"
    "for a usage error.\n";

/* These ids meet the scanner's own codes and the ids of KN_SET_OPTIONS in one switch, so they must
   differ from all of those: a set option with an equal number would be handled as one of knmount's
   and never reach kn_set_option. */
enum {
    OPT_NAME = 1,
    OPT_NO_PARTITIONS,
    OPT_FOREGROUND,
    OPT_SINGLE_THREAD,
    OPT_DEBUG,
    OPT_FUSE,
    OPT_HELP,
    OPT_VERSION
};

/* The scanner gets this table without a length, so the row with the NULL name must stay last. Two
   spellings of an option share one id, as -h and --help do. */
static const struct kn_option option_table[] = {
    {"--name", KN_VALUE, OPT_NAME},
    {"--no-partitions", KN_FLAG, OPT_NO_PARTITIONS},
    {"-f", KN_FLAG, OPT_FOREGROUND},
    {"-s", KN_FLAG, OPT_SINGLE_THREAD},
    {"-d", KN_FLAG, OPT_DEBUG},
    {"-o", KN_VALUE, OPT_FUSE},
    {"--help", KN_FLAG, OPT_HELP},
    {"-h", KN_FLAG, OPT_HELP},
    {"--version", KN_FLAG, OPT_VERSION},
    {"-V", KN_FLAG, OPT_VERSION},
    KN_SET_OPTIONS,
    {NULL, 0, 0},
};

static int print_version(void) {
    char fuse[64];
    snprintf(fuse, sizeof fuse, "FUSE library %s\n", fuse_pkgversion());
    return kn_print_version(fuse);
}

/* fuse_opt_add_arg stores a copy, so arg need not outlive the call; the copies are freed by
   release_command_line. */
static int add_fuse_argument(struct command_line *c, const char *arg) {
    return fuse_opt_add_arg(&c->fuse, arg) == 0 ? KN_GO_ON : kn_fail("out of memory");
}

static int check_name(const char *name) {
    /* The limit counts bytes: with Linux's NAME_MAX of 255, a name of 255 bytes passes. Partition
       files need room for their suffix too: with a name of 253 bytes, ".p1" makes 256 and add_file
       leaves that partition out with a warning. */
    if (*name == '\0' || strchr(name, '/') != NULL || strcmp(name, ".") == 0 ||
        strcmp(name, "..") == 0 || strlen(name) > NAME_MAX)
        return kn_usage_error("--name must be a file name without '/': %s", kn_shown(name));
    return KN_GO_ON;
}

/* The last operand is the mount point; the ones before it are FILEs. */
static int take_operands(char **operands, int count, struct command_line *c) {
    int i, status = KN_GO_ON;
    if (count == 0)
        return kn_usage_error(c->set.from != NULL ? "no MOUNTPOINT given"
                                                  : "no FILE and no MOUNTPOINT given");
    /* Without --from a lone operand could be either a FILE or the mount point, so two are needed;
       with --from the list supplies the names and one is enough. */
    if (count == 1 && c->set.from == NULL)
        return kn_usage_error("no MOUNTPOINT given");
    c->mount_point = operands[count - 1];
    /* Operands before the last are added in the order given, which is the order of the bytes in
       the image. This holds with --from as well: the mix is not refused here. */
    for (i = 0; i < count - 1 && status == KN_GO_ON; ++i)
        status = kn_set_add_file(&c->set, operands[i]);
    return status == KN_GO_ON ? kn_set_validate(&c->set) : status;
}

/* --help and --version answer at once, wherever they stand. */
int parse_command_line(int argc, char **argv, struct command_line *c) {
    char **operands = calloc((size_t)argc, sizeof *operands);
    struct kn_scan scan;
    const char *value;
    int id, count = 0, status = KN_GO_ON;
    /* The program name has to be the first argument in c->fuse: build_fuse_arguments takes argv[0]
       from there and copies the options from index 1. */
    if (operands == NULL || add_fuse_argument(c, "knmount") != KN_GO_ON) {
        free(operands);
        return kn_fail("out of memory");
    }
    kn_scan_start(&scan, argc, argv);
    /* The status is tested before the next argument is fetched, so the first decisive one wins:
       "--name a/b --help" ends as a usage error, while "--help --name a/b" prints the help. */
    while (status == KN_GO_ON && (id = kn_scan_next(&scan, option_table, &value)) != KN_SCAN_END) {
        switch (id) {
        case KN_SCAN_ERROR:
            status = KN_EXIT_USAGE;
            break;
        case KN_SCAN_OPERAND:
            operands[count++] = (char *)value;
            break;
        case OPT_NAME:
            /* A repeated --name replaces the earlier one, but each is checked as it comes. */
            c->name = value;
            status = check_name(value);
            break;
        case OPT_NO_PARTITIONS:
            c->no_partitions = 1;
            break;
        case OPT_FOREGROUND:
            /* -f, -s and -d are not interpreted here; fuse_parse_cmdline reads them back in serve. */
            status = add_fuse_argument(c, "-f");
            break;
        case OPT_SINGLE_THREAD:
            status = add_fuse_argument(c, "-s");
            break;
        case OPT_DEBUG:
            status = add_fuse_argument(c, "-d");
            break;
        case OPT_FUSE:
            /* The value follows "-o" as an argument of its own, and repeated -o options keep their
               order. */
            if (*value == '\0')
                status = kn_usage_error("this option needs a value: -o");
            else if (!kn_shows_as_is(value)) /* fusermount3 would show it raw */
                status = kn_usage_error("-o: '%s' holds a control character or bytes that are not "
                                        "UTF-8",
                                        kn_shown(value));
            else if ((status = add_fuse_argument(c, "-o")) == KN_GO_ON)
                status = add_fuse_argument(c, value);
            break;
        case OPT_HELP:
            fputs(usage_text, stdout);
            /* KN_EXIT_OK is not KN_GO_ON, so the scan stops and take_operands is skipped: --help
               needs no mount point. */
            status = KN_EXIT_OK;
            break;
        case OPT_VERSION:
            status = print_version();
            break;
        default:
            /* No status is taken here; the set is checked as a whole by kn_set_validate, once the
               FILEs are in. */
            kn_set_option(&c->set, id, value);
            break;
        }
    }
    /* --from may come after the operands: in "DIR --from LIST", DIR can be judged as the mount
       point only now. */
    if (status == KN_GO_ON)
        status = take_operands(operands, count, c);
    /* This frees the array of pointers alone; c->mount_point still points to the argument's text. */
    free(operands);
    return status;
}

/* Call this after serve, which still reads c->fuse, and after a failed parse too, since
   parse_command_line leaves in c what it had gathered. */
void release_command_line(struct command_line *c) {
    kn_set_request_release(&c->set);
    fuse_opt_free_args(&c->fuse);
}
