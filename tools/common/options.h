/* The option loop of a host, from a table of the options it knows.
 *
 *   static const struct kn_option table[] = {
 *       {"--offset", KN_VALUE, OPT_OFFSET}, {"--hex", KN_FLAG, OPT_HEX}, {"-o", KN_VALUE, OPT_O},
 *       {NULL, 0, 0}};
 *   struct kn_scan scan;
 *   const char *value;
 *   int id;
 *   kn_scan_start(&scan, argc, argv);
 *   while ((id = kn_scan_next(&scan, table, &value)) != KN_SCAN_END) {
 *       if (id == KN_SCAN_ERROR) return KN_EXIT_USAGE;     // the message is written
 *       if (id == KN_SCAN_OPERAND) ... value is a FILE ...
 *       ...
 *   }
 *
 * - A long option ("--offset") takes its value as "--offset=V" or as the next argument "--offset
 *   V"; a flag given "=V" is refused. A short option ("-o") takes "-oV" or "-o V"; short flags
 *   are not bundled ("-fs" is unknown).
 * - "--" ends the options: every argument after it is an operand, even one that begins with
 *   '-'. "-" alone is an operand (standard input, where a host reads it).
 * - Options and operands may come in any order.
 * The refusals are usage errors (kn_usage_error): "unknown option: -x", "this option needs a
 * value: --offset", "this option takes no value: --hex=yes", the argument shown escaped. */
#ifndef KN_COMMON_OPTIONS_H
#define KN_COMMON_OPTIONS_H

#ifdef __cplusplus
extern "C" {
#endif

enum { KN_FLAG = 0, KN_VALUE = 1 };

struct kn_option {
    const char *name; /* "--name" or "-c"; NULL ends the table */
    int takes;        /* KN_FLAG or KN_VALUE */
    int id;           /* what kn_scan_next answers, 0 or more */
};

/* What kn_scan_next answers besides an option's id. */
enum { KN_SCAN_END = -1, KN_SCAN_OPERAND = -2, KN_SCAN_ERROR = -3 };

struct kn_scan {
    int argc;
    char **argv;
    int index;         /* the next argument */
    int operands_only; /* after "--" */
};

void kn_scan_start(struct kn_scan *scan, int argc, char **argv);

/* The next argument: an option's id with *value its value (NULL for a flag), KN_SCAN_OPERAND
 * with *value the operand, KN_SCAN_END after the last one, or KN_SCAN_ERROR once a usage error is
 * written. */
int kn_scan_next(struct kn_scan *scan, const struct kn_option *table, const char **value);

#ifdef __cplusplus
}
#endif

#endif
