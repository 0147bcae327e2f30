// A plain model of a stream: the concatenated bytes, the (segment, offset) state and where each
// segment's C stream stands, moved by walking the sizes one by one as the documented rules read,
// independently of how the library finds a segment or buffers its reads. Shared by the model
// test and the stream fuzzer, and so is the comparison of a stream with it.
#pragma once

#include "KN_Tool.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace kn_test {

struct Model {
    std::vector<int64_t> sizes;
    std::string bytes;
    int32_t index = 0;
    int64_t offset = 0, position = 0, lockPosition = 0, lockOffset = 0;
    int32_t lockIndex = 0;
    std::vector<int64_t> streamAt;  // each segment's C stream position; empty: all at 0

    int32_t count() const { return static_cast<int32_t>(sizes.size()); }
    int64_t total() const { return static_cast<int64_t>(bytes.size()); }
    bool Eof() const { return index + 1 >= count() && offset == sizes[index]; }
    int64_t StreamAt(int32_t k) const {
        return static_cast<size_t>(k) < streamAt.size() ? streamAt[static_cast<size_t>(k)] : 0;
    }
    void Place(int32_t k, int64_t at) {
        streamAt.resize(sizes.size(), 0);
        streamAt[static_cast<size_t>(k)] = at;
    }

    void Rewind() {
        index = 0, offset = 0, position = 0;
        streamAt.assign(sizes.size(), 0);
    }

    int32_t SeekSet(int64_t target) {
        if (target == 0)
            return Rewind(), 0;
        int64_t sum = 0;
        for (int32_t k = 0; k < count(); ++k) {
            sum += sizes[k];
            if (sum >= target) {
                const int64_t o = target - (sum - sizes[k]);
                if (o < 0)
                    return -1;
                index = k, offset = o, position = target;
                Place(k, o);
                return 0;
            }
        }
        return -1;
    }

    int32_t SeekEnd(int64_t distance) {
        if (distance < 0)
            return -1;
        int64_t sum = 0;
        for (int32_t k = count() - 1; k >= 0; --k) {
            sum += sizes[k];
            if (sum >= distance) {
                const int64_t e = distance - (sum - sizes[k]);
                if (e == 0)
                    return -1;
                index = k, offset = sizes[k] - e, position = total() - distance;
                Place(k, offset);
                return 0;
            }
        }
        return -1;
    }

    // Walks forward over up to `wanted` bytes; shared by the relative move and the read.
    uint32_t Advance(uint32_t wanted) {
        uint32_t moved = 0;
        for (int32_t k = index;; ++k) {
            const int64_t room = sizes[k] - (k == index ? offset : 0);
            const auto step = static_cast<uint32_t>(std::min<int64_t>(wanted - moved, room));
            moved += step;
            Place(k, (k == index ? offset : 0) + step);  // a segment entered is rewound first
            if (k == count() - 1 || moved == wanted) {
                offset = (k == index ? offset : 0) + step;
                index = k;
                break;
            }
        }
        position += moved;
        return moved;
    }

    int32_t SeekCur(int64_t distance) {
        const auto wanted = static_cast<uint32_t>(distance);
        if (wanted != 0 && !Eof())
            Advance(wanted);
        return 0;
    }

    // Origin 0 from the start, 2 from the end, any other value forward.
    int32_t Seek(int64_t offset, int32_t origin) {
        return origin == 0 ? SeekSet(offset) : origin == 2 ? SeekEnd(offset) : SeekCur(offset);
    }

    // Origin 0 counts from the start offset (the sum wraps around); the others are plain moves.
    int32_t LockSeek(int64_t offset, int32_t origin) {
        if (origin != 0)
            return Seek(offset, origin);
        return SeekSet(static_cast<int64_t>(static_cast<uint64_t>(offset) +
                                            static_cast<uint64_t>(lockPosition)));
    }

    void LockStartOffset() { lockPosition = position, lockIndex = index, lockOffset = offset; }
    void UnlockStartOffset() { lockPosition = 0, lockIndex = 0, lockOffset = 0; }

    uint32_t Read(uint32_t wanted, std::string *out) {
        if (Eof() || wanted == 0)
            return 0;
        const int64_t from = position;
        const uint32_t got = Advance(wanted);
        *out = bytes.substr(static_cast<size_t>(from), got);
        return got;
    }
};

// The first place where the stream and the model differ, "" when they agree: every field of the
// record, the answers of KNFileStreamTell and KNFileStreamEOF, and every segment's C stream.
inline std::string Mismatch(const Model &model, const FILES *stream) {
    struct Field {
        const char *name;
        int64_t got, want;
    };
    const Field fields[] = {
        {"fileCount", stream->fileCount, model.count()},
        {"position", stream->position, model.position},
        {"curIndex", stream->curIndex, model.index},
        {"curOffset", stream->curOffset, model.offset},
        {"lockPosition", stream->lockPosition, model.lockPosition},
        {"lockIndex", stream->lockIndex, model.lockIndex},
        {"lockOffset", stream->lockOffset, model.lockOffset},
        {"KNFileStreamTell", KNFileStreamTell(stream), model.position},
        {"KNFileStreamEOF", KNFileStreamEOF(stream), model.Eof() ? 1 : 0},
    };
    for (const Field &field : fields)
        if (field.got != field.want)
            return std::string(field.name) + " is " + std::to_string(field.got) +
                   ", the model says " + std::to_string(field.want);
    for (int32_t k = 0; k < model.count(); ++k) {
        const int64_t at = ftello(stream->files[k]);
        if (at != model.StreamAt(k))
            return "segment " + std::to_string(k) + "'s C stream stands at " + std::to_string(at) +
                   ", the model says " + std::to_string(model.StreamAt(k));
    }
    return "";
}

}  // namespace kn_test
