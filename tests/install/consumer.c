/* A C99 program built against an installed KN_Tool, the way a host would build it. It writes
 * three segments of 100, 100 and 50 bytes into the directory given as its argument, reads them
 * as one stream and checks what comes back. Exit status 0 when every check holds. */
#define _POSIX_C_SOURCE 200809L

#include <KN_Tool.h>

#include <stdio.h>
#include <string.h>

static int failures = 0;

#define CHECK(condition)                                                                           \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            fprintf(stderr, "consumer.c:%d: %s fails\n", __LINE__, #condition);                    \
            ++failures;                                                                            \
        }                                                                                          \
    } while (0)

static unsigned char byte_at(int segment, int offset) {
    return (unsigned char)('A' + segment * 8 + offset % 8);
}

static int write_segment(const char *path, int segment, int size) {
    FILE *file = fopen(path, "wb");
    int i;
    if (file == NULL)
        return -1;
    for (i = 0; i < size; ++i)
        fputc(byte_at(segment, i), file);
    return fclose(file);
}

int main(int argc, char **argv) {
    static const int sizes[3] = {100, 100, 50};
    char paths[3][4096];
    const char *list[3];
    unsigned char buffer[16];
    FILES *stream;
    char *joined;
    int i;

    if (argc != 2) {
        fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
        return 2;
    }
    for (i = 0; i < 3; ++i) {
        snprintf(paths[i], sizeof paths[i], "%s/segment%d", argv[1], i);
        if (write_segment(paths[i], i, sizes[i]) != 0) {
            fprintf(stderr, "cannot write %s\n", paths[i]);
            return 2;
        }
        list[i] = paths[i];
    }

    stream = KNFileStreamOpen(list, 3, "rb");
    CHECK(stream != NULL);
    if (stream == NULL)
        return 1;
    CHECK(stream->fileCount == 3 && stream->totalSize == 250);

    /* 5 bytes from the end of segment 0, then 5 from the start of segment 1. */
    CHECK(KNFileStreamSeek(stream, 95, SEEK_SET) == 0);
    CHECK(KNFileStreamRead(buffer, 1, 10, stream) == 10);
    CHECK(buffer[4] == byte_at(0, 99) && buffer[5] == byte_at(1, 0) && buffer[9] == byte_at(1, 4));
    CHECK(KNFileStreamTell(stream) == 105 && stream->curIndex == 1 && stream->curOffset == 5);

    /* Absolute moves through the lock count from the saved start offset. */
    KNFileStreamLockStartOffset(stream);
    CHECK(KNFileStreamLockSeek(stream, 20, SEEK_SET) == 0 && KNFileStreamTell(stream) == 125);
    CHECK(KNFileStreamLockSeek(stream, 146, SEEK_SET) == -1 && KNFileStreamTell(stream) == 125);
    CHECK(KNFileStreamEOF(stream) == 0);

    /* Back from the end lands at the start of the later segment on a boundary. */
    CHECK(KNFileStreamSeek(stream, 50, SEEK_END) == 0);
    CHECK(stream->curIndex == 2 && stream->curOffset == 0);
    CHECK(KNFileStreamRead(buffer, 1, sizeof buffer, stream) == sizeof buffer);
    CHECK(KNFileStreamSeek(stream, 250, SEEK_SET) == 0 && KNFileStreamEOF(stream) == 1);
    CHECK(KNFileStreamRead(buffer, 1, sizeof buffer, stream) == 0);
    KNFileStreamClose(stream);

    list[1] = "/nonexistent/KN_Tool/segment";
    CHECK(KNFileStreamOpen(list, 3, "rb") == NULL);

    joined = KNConcatStr("seg", "ment");
    CHECK(joined != NULL && strcmp(joined, "segment") == 0);
    KNCallStdFree(joined);
    joined = KNConcatFilePath("data/in", "x.bin");
    CHECK(joined != NULL && strcmp(joined, "data/in/x.bin") == 0);
    KNCallStdFree(joined);
    CHECK(KNIsLittleEndian() == 1);

    for (i = 0; i < 3; ++i)
        remove(paths[i]);
    if (failures == 0)
        puts("consumer.c: all checks passed");
    return failures == 0 ? 0 : 1;
}
