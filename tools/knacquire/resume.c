/* Reading the log of a stopped run back: its settings, the segments and bytes that were on disk
 * for certain, the unreadable ranges found before them, and its interruptions. Names stand in the
 * log escaped as a terminal shows them (escape.h), and are read back unescaped. */
#define _POSIX_C_SOURCE 200809L

#include "knacquire.h"

#include <errno.h>
#include <inttypes.h>
#include <stdlib.h>
#include <string.h>

/* The text a name was escaped into, unescaped: a new string, or NULL when memory runs out. */
static char *unescape(const char *text) {
    /* The two strings run in parallel: the letter's index in the first picks the byte in the
       second, so 'n' at index 3 gives a newline. An escape is longer than the byte it stands for,
       so the text's own length is room enough. */
    static const char letters[] = "abtnvfr", named[] = "\a\b\t\n\v\f\r";
    char *out = malloc(strlen(text) + 1), *o = out;
    if (out == NULL)
        return NULL;
    while (*text != '\0') {
        const char *which;
        /* A lone backslash at the end is copied as it is. Testing for it here also guards the
           strchr below, which would find the terminator of `letters` and let the loop step past
           the end of the text. */
        if (text[0] != '\\' || text[1] == '\0') {
            *o++ = *text++;
        } else if (text[1] == '\\') {
            *o++ = '\\';
            text += 2;
        } else if ((which = strchr(letters, text[1])) != NULL) {
            *o++ = named[which - letters];
            text += 2;
        } else if (text[1] == 'x' && hex_value(text[2]) >= 0 && hex_value(text[3]) >= 0) {
            *o++ = (char)(hex_value(text[2]) << 4 | hex_value(text[3]));
            text += 4;
        } else {
            *o++ = *text++;
        }
    }
    *o = '\0';
    return out;
}

/* Matches a key at the start of the line and reads the decimal number behind it. What follows the
   number is ignored, so "Segment 3: ..." gives 3. Without a key, a digit or a value in range it
   returns 0 and leaves *value alone. */
static int number_after(const char *line, const char *key, int64_t *value) {
    const size_t n = strlen(key);
    char *end;
    long long v;
    if (strncmp(line, key, n) != 0)
        return 0;
    errno = 0;
    v = strtoll(line + n, &end, 10);
    if (errno != 0 || end == line + n)
        return 0;
    *value = v;
    return 1;
}

/* Returns 1 for a matching key even when unescape ran out of memory, so callers must test *value
   for NULL. The old value is freed first: when a key comes again, the later line wins. */
static int text_after(const char *line, const char *key, char **value) {
    const size_t n = strlen(key);
    if (strncmp(line, key, n) != 0)
        return 0;
    free(*value);
    *value = unescape(line + n);
    return 1;
}

static int read_digests(struct resumed *r, const char *list) {
    const char *name = list;
    /* A later Digests line replaces an earlier one. The bound on the count keeps a list with
       repeated names from running past the array; -1 stands for that and for an unknown name. */
    r->digest_count = 0;
    if (strcmp(list, "none") == 0)
        return 0;
    for (;;) {
        const char *comma = strchr(name, ',');
        const size_t length = comma != NULL ? (size_t)(comma - name) : strlen(name);
        const struct algorithm *algorithm = find_algorithm(name, length);
        if (algorithm == NULL || r->digest_count == ALGORITHM_COUNT)
            return -1;
        r->digests[r->digest_count++] = algorithm;
        if (comma == NULL)
            return 0;
        name = comma + 1;
        while (*name == ' ')
            ++name;
    }
}

/* "Interrupted at TIME: REASON", "Stopped at TIME: REASON", "Resumed at TIME: from byte N". */
static int read_event(struct resumed *r, const char *line) {
    static const char *const kinds[] = {"Interrupted", "Stopped", "Resumed"};
    static const char *const names[] = {"interrupted", "stopped", "resumed"};
    size_t k;
    /* The time ends at the first colon with a space behind it: in "Stopped at 09:30:00 UTC: disk
       full" the colons inside the time do not match. A line of no known kind returns 0 and is
       passed over. */
    for (k = 0; k < 3; ++k) {
        const size_t n = strlen(kinds[k]);
        const char *colon;
        char when[32];
        if (strncmp(line, kinds[k], n) != 0 || strncmp(line + n, " at ", 4) != 0 ||
            (colon = strstr(line + n + 4, ": ")) == NULL)
            continue;
        snprintf(when, sizeof when, "%.*s", (int)(colon - (line + n + 4)), line + n + 4);
        if (k == 2) {
            int64_t from = 0;
            number_after(colon + 2, "from byte ", &from);
            return events_add(&r->events, names[k], when, "", from);
        }
        /* The -1 marks an offset not known yet; the next Durable line in the log fills it in. */
        return events_add(&r->events, names[k], when, colon + 2, -1);
    }
    return 0;
}

/* A line of the journal; -1 when memory runs out. */
static int read_line(struct resumed *r, const char *line, int *first_command) {
    int64_t value, index;
    char *name = NULL;
    if (strncmp(line, "Command line: ", 14) == 0) {
        *first_command = 0;
        return 0;
    }
    /* The first Started line is kept, so a resumed run still has the time at which the whole
       acquisition began. */
    if (r->started == NULL && text_after(line, "Started: ", &r->started))
        return r->started != NULL ? 0 : -1;
    if (text_after(line, "Source: ", &r->source))
        return r->source != NULL ? 0 : -1;
    if (text_after(line, "First segment: ", &r->first))
        return r->first != NULL ? 0 : -1;
    if (text_after(line, "Window log: ", &r->window_log))
        return r->window_log != NULL ? 0 : -1;
    if (text_after(line, "Map file: ", &r->map))
        return r->map != NULL ? 0 : -1;
    if (text_after(line, "JSON log: ", &r->json))
        return r->json != NULL ? 0 : -1;
    if (strcmp(line, "Source type: standard input") == 0)
        r->from_input = 1;
    else if (strncmp(line, "Source type: segment set", 24) == 0)
        r->from_set = 1;
    else if (number_after(line, "Source size: ", &value))
        r->source_size = value;
    else if (number_after(line, "Sector size: ", &value))
        r->sector_size = value;
    else if (number_after(line, "Segment size: ", &value))
        r->segment_size = value;
    else if (number_after(line, "Window size: ", &value))
        r->window = value;
    else if (number_after(line, "Retries: ", &value))
        r->retries = value;
    else if (strncmp(line, "Digests: ", 9) == 0)
        return read_digests(r, line + 9) == 0 ? 0 : 1;
    else if (number_after(line, "Durable: ", &value)) {
        /* The durable end only moves forward. The same value completes an interruption still
           waiting at -1; a Resumed event has its own offset and is left alone. */
        r->durable = value > r->durable ? value : r->durable;
        if (r->events.count > 0 && r->events.items[r->events.count - 1].at < 0)
            r->events.items[r->events.count - 1].at = value;
    } else if (number_after(line, "Segment ", &index)) {
        /* "Segment K: NAME, N bytes": the segment was complete on disk. */
        const char *comma = strrchr(line, ',');
        /* The last comma is used, since the name may hold commas too. With segments of 1000 bytes,
           "Segment 2: x, 500 bytes" puts the durable end at 2 * 1000 + 500 = 2500. The Segment
           size line must have come earlier in the log. */
        if (comma != NULL && number_after(comma, ", ", &value)) {
            const int64_t end = index * r->segment_size + value;
            r->durable = end > r->durable ? end : r->durable;
        }
    } else if (number_after(line, "Unreadable: ", &value)) {
        /* The length comes first and the start second: "Unreadable: 512 bytes at byte 1024" adds
           {1024, 512}. */
        const char *at = strstr(line, " bytes at byte ");
        int64_t start;
        if (at != NULL && number_after(at, " bytes at byte ", &start) &&
            ranges_add(&r->bad, start, value) != 0)
            return -1;
    } else if (strncmp(line, "Retried: ", 9) == 0) {
        ++r->retried;
    } else if (strncmp(line, "Finished: ", 10) == 0) {
        r->complete = 1;
    } else if (read_event(r, line) != 0) {
        return -1;
    }
    free(name);
    return 0;
}

/* Keeps only what lies before the durable end: the rest is read again. */
static void clip_ranges(struct resumed *r) {
    /* Packs the list in place, which works because `kept` never passes i. With a durable end of
       2048, {1024, 2048} shrinks to {1024, 1024} and {2048, 512} goes. Left in, such ranges would
       be recorded a second time when the copy reads them again. */
    size_t i, kept = 0;
    for (i = 0; i < r->bad.count; ++i) {
        struct range *bad = &r->bad.items[i];
        if (bad->start >= r->durable)
            continue;
        if (bad->start + bad->length > r->durable)
            bad->length = r->durable - bad->start;
        r->bad.items[kept++] = *bad;
    }
    r->bad.count = kept;
}

int read_resume_log(const char *path, struct resumed *r) {
    FILE *file = fopen(path, "re");
    char *line = NULL;
    size_t size = 0;
    ssize_t length;
    int first_command = 1, status = KN_GO_ON, version_seen = 0;
    /* Cleared before the check on fopen, so resumed_release can be called on r whatever this
       function returns. */
    memset(r, 0, sizeof *r);
    /* Marks that no Source size line was read: the check below refuses -2 but lets a logged -1
       through. */
    r->source_size = -2;
    r->retries = DEFAULT_RETRIES;
    if (file == NULL)
        return kn_fail("cannot read the log '%s': %s", kn_shown(path), strerror(errno));
    while (status == KN_GO_ON && (length = getline(&line, &size, file)) >= 0) {
        int answer;
        while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r'))
            line[--length] = '\0';
        if (strncmp(line, "knacquire ", 10) == 0)
            version_seen = 1;
        answer = read_line(r, line, &first_command);
        if (answer < 0)
            status = kn_fail("out of memory");
        else if (answer > 0)
            status = kn_usage_error("'%s' lists a digest knacquire does not know: %s",
                                    kn_shown(path), kn_shown(line));
    }
    /* getline returns -1 at the end of the file and on a read error alike; ferror tells them
       apart. */
    if (status == KN_GO_ON && ferror(file))
        status = kn_fail("cannot read the log '%s': %s", kn_shown(path), strerror(errno));
    free(line);
    fclose(file);
    if (status != KN_GO_ON)
        return status;
    /* Comes before the general check, so that a log of standard input gets its own message. */
    if (version_seen && r->from_input)
        return kn_usage_error("the run of '%s' read standard input, which cannot be read again "
                              "from where it stopped",
                              kn_shown(path));
    if (!version_seen || r->source == NULL || r->first == NULL || r->segment_size < 1 ||
        r->map == NULL || r->source_size < -1)
        return kn_usage_error("'%s' is not the log of a knacquire run", kn_shown(path));
    if (r->complete)
        return kn_usage_error("the run of '%s' is complete: there is nothing to resume",
                              kn_shown(path));
    /* Waits for the whole log, because a later line can still move the durable end. */
    clip_ranges(r);
    return KN_GO_ON;
}

/* The digests are not freed, as they point to entries that find_algorithm returned. Clearing the
   struct makes a second call harmless. */
void resumed_release(struct resumed *r) {
    free(r->source);
    free(r->first);
    free(r->window_log);
    free(r->map);
    free(r->json);
    free(r->started);
    ranges_release(&r->bad);
    free(r->events.items);
    memset(r, 0, sizeof *r);
}
