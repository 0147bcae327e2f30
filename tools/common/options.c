/* The option loop. */
#define _POSIX_C_SOURCE 200809L

#include "common/options.h"

#include "common/escape.h"
#include "common/host.h"

#include <string.h>

void kn_scan_start(struct kn_scan *scan, int argc, char **argv) {
    scan->argc = argc;
    scan->argv = argv;
    /* Skips the program's name in argv[0]. */
    scan->index = 1;
    scan->operands_only = 0;
}

/* A long option given as arg: its name up to an '=' (*attached then points past it). */
static const struct kn_option *find_long(const struct kn_option *table, const char *arg,
                                         const char **attached) {
    const char *equals = strchr(arg, '=');
    const size_t length = equals != NULL ? (size_t)(equals - arg) : strlen(arg);
    for (; table->name != NULL; ++table) {
        /* Equal lengths make the comparison exact, so a shortened name does not match. Short
           options in the table are skipped by their second character. */
        if (table->name[1] == '-' && strlen(table->name) == length &&
            strncmp(table->name, arg, length) == 0) {
            *attached = equals != NULL ? equals + 1 : NULL;
            return table;
        }
    }
    return NULL;
}

/* A short option: "-c" exactly, or for one that takes a value "-cVALUE". */
static const struct kn_option *find_short(const struct kn_option *table, const char *arg,
                                          const char **attached) {
    for (; table->name != NULL; ++table) {
        if (table->name[1] == '-' || table->name[1] != arg[1])
            continue;
        if (arg[2] == '\0') {
            *attached = NULL;
            return table;
        }
        /* A flag with more characters behind it does not match, so flags cannot be bundled: "-ab"
           is unknown unless -a takes a value, which is then "b". An '=' after the letter is part
           of the value. */
        if (table->takes == KN_VALUE) {
            *attached = arg + 2;
            return table;
        }
    }
    return NULL;
}

/* Each call answers one option or operand, in command line order, and the scan keeps the place for
   the next call. *value stays NULL for a flag, an error and the end. */
int kn_scan_next(struct kn_scan *scan, const struct kn_option *table, const char **value) {
    const struct kn_option *option;
    const char *arg, *attached = NULL;
    *value = NULL;
    while (scan->index < scan->argc) {
        arg = scan->argv[scan->index++];
        /* A lone "-" counts as an operand. After "--" everything does, even a text that looks like
           an option. */
        if (scan->operands_only || arg[0] != '-' || arg[1] == '\0') {
            *value = arg;
            return KN_SCAN_OPERAND;
        }
        if (strcmp(arg, "--") == 0) {
            scan->operands_only = 1;
            continue;
        }
        option =
            arg[1] == '-' ? find_long(table, arg, &attached) : find_short(table, arg, &attached);
        if (option == NULL) {
            kn_usage_error("unknown option: %s", kn_shown(arg));
            return KN_SCAN_ERROR;
        }
        if (option->takes == KN_FLAG) {
            /* "--name=" attaches an empty text, not NULL, so a flag refuses it and an option with
               a value accepts it as empty. */
            if (attached != NULL) {
                kn_usage_error("this option takes no value: %s", kn_shown(arg));
                return KN_SCAN_ERROR;
            }
            return option->id;
        }
        if (attached == NULL) {
            if (scan->index >= scan->argc) {
                kn_usage_error("this option needs a value: %s", option->name);
                return KN_SCAN_ERROR;
            }
            /* The next argument is taken whatever it looks like, so a value such as "-5" or "--"
               works. Moving the index past it keeps it from being scanned as an option. */
            attached = scan->argv[scan->index++];
        }
        *value = attached;
        return option->id;
    }
    return KN_SCAN_END;
}
