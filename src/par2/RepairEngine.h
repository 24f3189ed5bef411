// Computes missing input slices from the sound input slices and as many recovery slices, a chunk
// of the slice size at a time: memory depends on the chunk, never on the set. While the workers
// multiply one batch of staged chunks, the next batch is read.
#pragma once

#include "par2/Gf16Kernel.h"
#include "par2/WorkerPool.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

namespace tarvik::par2 {

// `bytes` of a slice at `offset` of `path`; the rest of the slice is zeros.
struct SliceSpan {
    std::filesystem::path path;
    std::uint64_t offset = 0;
    std::uint64_t bytes = 0;
};

struct RepairJob {
    std::uint64_t sliceSize = 0;
    std::vector<SliceSpan> inputs; // the sound input slices
    std::vector<std::uint16_t> inputConstants;
    std::vector<SliceSpan> recovery; // as many as there are missing slices
    std::vector<std::uint32_t> exponents;
    std::vector<SliceSpan> targets;   // where each missing slice goes
    std::vector<std::uint16_t> solve; // targets x recovery: the inverted recovery matrix
};

struct RepairEngineOptions {
    std::size_t memoryBudget = 128u << 20; // for all staging and result buffers
    std::size_t batch = 16;                // input chunks staged at once
    Gf16Method method = FastestGf16Method();
};

// Writes the targets; throws Par2Error when a file cannot be read or written.
void RunRepairEngine(const RepairJob& job, WorkerPool& pool, const RepairEngineOptions& options,
                     const std::function<void(std::uint64_t done, std::uint64_t total)>& progress = {});

} // namespace tarvik::par2
