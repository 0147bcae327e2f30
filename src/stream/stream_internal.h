// What the stream's source files share. Never installed.
#pragma once

#include "KN_Tool.h"

#include <cstdint>
#include <cstdio>

// The record behind a FILES handle: the public fields first, then what the library keeps for
// itself. segmentStarts[k] is the logical position at which segment k begins; the extra entry
// segmentStarts[fileCount] is the total, so the segment holding a position is found by binary
// search instead of a walk over every size.
struct StreamRecord {
    FILES files;
    int64_t *segmentStarts;
};

inline const StreamRecord &RecordOf(const FILES *stream) {
    return *reinterpret_cast<const StreamRecord *>(stream);
}

// Puts a segment's C stream at an absolute offset (clearing its indicators first, as a rewind
// would); false when the C library refuses.
bool PlaceSegment(FILE *segment, int64_t offset);

// The three moves behind KNFileStreamSeek and KNFileStreamLockSeek.
int64_t FileStreamSeekSet(FILES *stream, long long target);
int64_t FileStreamSeekEnd(FILES *stream, long long distance);
int32_t FileStreamSeekCur(FILES *stream, long long distance);
