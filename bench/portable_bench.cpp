// What the portable build of the stream (KN_GLIBC_FAST_PATH=OFF: every buffered read through
// stdio's calls) costs against this build, which reads glibc's FILE buffers directly. The other
// build is loaded beside this one, with its own symbols bound to itself, so that both run in the
// same process on the same page-cached files, in alternating rounds.
#include "stream_data.h"

#include <dlfcn.h>

namespace kn_bench {
namespace {

template <typename Function>
Function Find(void *library, const char *name) {
    void *symbol = dlsym(library, name);
    if (symbol == nullptr)
        Fail(std::string("the portable build has no ") + name);
    return reinterpret_cast<Function>(symbol);
}

StreamApi LoadPortable(const std::string &path) {
    // RTLD_DEEPBIND: the loaded copy's calls between its own exports stay inside it.
    void *library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
    if (library == nullptr)
        Fail("cannot load " + path + ": " + dlerror());
    StreamApi api;
    api.open = Find<decltype(api.open)>(library, "KNFileStreamOpen");
    api.close = Find<decltype(api.close)>(library, "KNFileStreamClose");
    api.seek = Find<decltype(api.seek)>(library, "KNFileStreamSeek");
    api.read = Find<decltype(api.read)>(library, "KNFileStreamRead");
    if (api.read == StreamApi().read)
        Fail(path + " is the library this binary links, not another build");
    return api;  // the library stays loaded until the process ends
}

}  // namespace

void AddPortableBenchmarks(Suite &suite) {
    const Options &options = suite.options();
    if (options.portableLibrary.empty())
        return;
    const StreamApi portable = LoadPortable(options.portableLibrary);
    const auto data = SharedStreamData(options);
    const std::string library = "KNFileStreamRead, portable build", baseline = "glibc fast path";

    const std::string size = options.smoke ? "8 x 64 KiB" : "8 x 32 MiB";
    for (uint32_t chunk : {64u, 4096u})
        suite.Add({"portable_seq_" + std::to_string(chunk),
                   "sequential read of " + size + " segments, " + ChunkName(chunk) + " chunks",
                   library, baseline, "MiB/s", kMiB, kNoGoal},
                  StreamSequential(data, chunk, 0, portable), StreamSequential(data, chunk, 0));

    const auto positions = RandomPositions(options.smoke ? 1000 : 200000, data->total, 512);
    const std::string reads = WithCommas(static_cast<long long>(positions->size()));
    struct Cut {
        int count;
        std::vector<std::string> Copies::*segments;
    };
    for (const Cut cut : {Cut{64, &Copies::seg64}, Cut{900, &Copies::seg900}})
        suite.Add({"portable_random_" + std::to_string(cut.count),
                   "absolute move + 512 B read at " + reads + " random positions, " +
                       std::to_string(cut.count) + " segments",
                   "KNFileStreamSeek + KNFileStreamRead, portable build", baseline, "reads/s", 1,
                   kNoGoal},
                  StreamRandom(data, cut.segments, positions, 512, portable),
                  StreamRandom(data, cut.segments, positions, 512));
}

}  // namespace kn_bench
