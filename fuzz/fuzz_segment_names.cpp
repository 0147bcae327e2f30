// The naming schemes of segment sets on any file name: every reading gives the name back, the
// next name reads on the same counter after it, and stepping back returns where it came from.
#include "set/names.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void Require(bool holds) {
    if (!holds)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string path(reinterpret_cast<const char *>(data), size);
    if (path.find('\0') != std::string::npos)
        return 0;
    const std::string fileName = path.substr(path.rfind('/') + 1);
    for (const kn_names::Name &reading : kn_names::Readings(path)) {
        Require(PathOf(reading) == path);
        std::string_view counter;
        if (kn_names::CounterOf(reading, fileName, &counter))
            Require(counter == reading.counter);
        kn_names::Name next = reading;
        if (!kn_names::Step(next))
            continue;
        Require(kn_names::Before(reading, reading.counter, next.counter));
        bool readsOn = false;
        for (const kn_names::Name &again : kn_names::Readings(PathOf(next)))
            readsOn = readsOn || (SameCounter(again, reading) && again.counter == next.counter);
        Require(readsOn);
        if (next.counter.size() == reading.counter.size() || reading.counter.empty()) {
            Require(kn_names::StepBack(next));
            Require(next.counter == reading.counter);
        }
    }
    return 0;
}
