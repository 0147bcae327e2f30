// KNUniquePArray against the nested loop a caller would write.
#include "bench.h"

#include "KN_Tool.h"

#include <cstring>
#include <random>

namespace kn_bench {
namespace {

constexpr int32_t kSlots = 4096;

// 4,096 slots drawn from 3,072 distinct addresses with a few nulls among them, so that some
// slots find an early duplicate and many scan everything before them.
std::shared_ptr<const std::vector<void *>> MakeSlots() {
    static std::vector<char> objects(3072);
    auto slots = std::make_shared<std::vector<void *>>(kSlots);
    std::mt19937 random(7);
    std::uniform_int_distribution<size_t> pick(0, objects.size() - 1);
    for (void *&slot : *slots)
        slot = random() % 20 == 0 ? nullptr : &objects[pick(random)];
    return slots;
}

void NestedLoop(void **array, int32_t count) {
    for (int32_t j = 1; j < count; ++j) {
        if (array[j] == nullptr)
            continue;
        for (int32_t i = 0; i < j; ++i)
            if (array[i] == array[j]) {
                array[j] = nullptr;
                break;
            }
    }
}

template <typename Unique>
Body UniqueBody(std::shared_ptr<const std::vector<void *>> slots, Unique unique) {
    return [=](benchmark::State &state) {
        std::vector<void *> work(slots->size());
        for (auto _ : state) {
            std::memcpy(work.data(), slots->data(), slots->size() * sizeof(void *));
            unique(work.data(), static_cast<int32_t>(work.size()));
            benchmark::DoNotOptimize(work.data());
            benchmark::ClobberMemory();
        }
        SetUnits(state, 1);
    };
}

}  // namespace

void AddCoreBenchmarks(Suite &suite) {
    const auto slots = MakeSlots();
    suite.Add({"unique_parray", "de-duplication of 4,096 pointer slots", "KNUniquePArray",
               "plain nested loop", "calls/s", 1, 0.95},
              UniqueBody(slots, KNUniquePArray), UniqueBody(slots, NestedLoop));
}

}  // namespace kn_bench
