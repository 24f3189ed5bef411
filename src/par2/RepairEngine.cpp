#include "par2/RepairEngine.h"

#include "par2/FileReader.h"
#include "par2/Gf16.h"
#include "par2/Gf16Kernel.h"
#include "par2/Par2Set.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <unistd.h>

namespace tarvik::par2 {
namespace {

constexpr std::size_t kAlign = 128;
// Small enough that one sub-block of every accumulator stays in the core's cache.
constexpr std::size_t kSubBlock = 8192;
constexpr std::size_t kMaxBatchFactors = 16u << 20;

struct Buffer {
    explicit Buffer(std::size_t size) : bytes(new (std::align_val_t{64}) std::uint8_t[size]) {}
    ~Buffer() { ::operator delete[](bytes, std::align_val_t{64}); }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    std::uint8_t* bytes;
};

// The worker's share of [0, length), on block boundaries so the kernels take whole blocks.
std::pair<std::size_t, std::size_t> Share(std::size_t length, std::size_t worker, std::size_t workers) {
    std::size_t blocks = (length + kAlign - 1) / kAlign;
    std::size_t begin = std::min(length, blocks * worker / workers * kAlign);
    std::size_t end = std::min(length, blocks * (worker + 1) / workers * kAlign);
    return {begin, end};
}

void ReadSpan(OpenFiles& files, const SliceSpan& span, std::uint64_t chunkOffset, std::uint8_t* out,
              std::size_t length) {
    std::size_t have = 0;
    if (chunkOffset < span.bytes) {
        auto want = static_cast<std::size_t>(std::min<std::uint64_t>(length, span.bytes - chunkOffset));
        have = ReadAt(files.get(span.path), span.offset + chunkOffset, out, want);
        if (have != want)
            throw Par2Error("cannot read " + span.path.string() + ": it changed during the repair");
    }
    std::memset(out + have, 0, length - have);
}

void WriteSpan(OpenFiles& files, const SliceSpan& span, std::uint64_t chunkOffset, const std::uint8_t* data,
               std::size_t length) {
    if (chunkOffset >= span.bytes)
        return;
    auto count = static_cast<std::size_t>(std::min<std::uint64_t>(length, span.bytes - chunkOffset));
    int fd = files.get(span.path, true);
    std::size_t done = 0;
    while (done < count) {
        auto n =
            ::pwrite(fd, data + done, count - done, static_cast<off_t>(span.offset + chunkOffset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw Par2Error("cannot write " + span.path.string() + ": " + std::strerror(errno));
        done += static_cast<std::size_t>(n);
    }
}

} // namespace

void RunRepairEngine(const RepairJob& job, WorkerPool& pool, const RepairEngineOptions& options,
                     const std::function<void(std::uint64_t, std::uint64_t)>& progress) {
    const std::size_t m = job.targets.size();
    if (m == 0)
        return;
    // The prepared factors of a batch grow with the missing slices too: fewer inputs per batch
    // when many slices are missing.
    const std::size_t batch = std::clamp<std::size_t>(kMaxBatchFactors / (m * sizeof(GfPreparedFactor)), 1,
                                                      std::max<std::size_t>(1, options.batch));
    const std::uint64_t sliceSize = job.sliceSize;
    std::size_t chunk = options.memoryBudget / (2 * m + 2 * batch);
    chunk = std::max(kAlign, chunk / kAlign * kAlign);
    if (chunk > sliceSize)
        chunk = static_cast<std::size_t>(sliceSize);

    Buffer accumulators(m * chunk);
    Buffer results(m * chunk);
    Buffer stages[2] = {Buffer(batch * chunk), Buffer(batch * chunk)};
    std::vector<GfPreparedFactor> factors[2];
    const Gf16Method method = options.method;
    std::size_t staged[2] = {0, 0};
    OpenFiles files;

    const std::uint64_t total = sliceSize * (job.inputs.size() + m);
    std::uint64_t done = 0;

    for (std::uint64_t offset = 0; offset < sliceSize; offset += chunk) {
        const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, sliceSize - offset));
        for (std::size_t j = 0; j < m; ++j)
            ReadSpan(files, job.recovery[j], offset, accumulators.bytes + j * chunk, length);

        auto fill = [&](int stage, std::size_t first) {
            std::size_t count = std::min(batch, job.inputs.size() - first);
            factors[stage].resize(count * m);
            for (std::size_t s = 0; s < count; ++s) {
                ReadSpan(files, job.inputs[first + s], offset, stages[stage].bytes + s * chunk, length);
                for (std::size_t j = 0; j < m; ++j)
                    GfPrepare(method, GfPower(job.inputConstants[first + s], job.exponents[j]),
                              factors[stage][s * m + j]);
            }
            staged[stage] = count;
        };
        int current = 0;
        std::size_t next = 0;
        if (next < job.inputs.size()) {
            fill(current, next);
            next += staged[current];
        } else {
            staged[current] = 0;
        }
        while (staged[current] > 0) {
            const int stage = current;
            pool.start([&, stage](std::size_t worker) {
                auto [begin, end] = Share(length, worker, pool.size());
                for (std::size_t sub = begin; sub < end; sub += kSubBlock) {
                    std::size_t n = std::min(kSubBlock, end - sub);
                    for (std::size_t s = 0; s < staged[stage]; ++s)
                        for (std::size_t j = 0; j < m; ++j)
                            GfMulAddPrepared(method, accumulators.bytes + j * chunk + sub,
                                             stages[stage].bytes + s * chunk + sub, n,
                                             factors[stage][s * m + j]);
                }
            });
            current ^= 1;
            staged[current] = 0;
            if (next < job.inputs.size()) {
                fill(current, next);
                next += staged[current];
            }
            pool.wait();
            done += staged[stage] * length;
            if (progress)
                progress(done, total);
        }

        pool.run([&](std::size_t worker) {
            auto [begin, end] = Share(length, worker, pool.size());
            std::vector<GfPreparedFactor> row(m);
            for (std::size_t k = 0; k < m; ++k) {
                for (std::size_t j = 0; j < m; ++j)
                    GfPrepare(method, job.solve[k * m + j], row[j]);
                for (std::size_t sub = begin; sub < end; sub += kSubBlock) {
                    std::size_t n = std::min(kSubBlock, end - sub);
                    std::memset(results.bytes + k * chunk + sub, 0, n);
                    for (std::size_t j = 0; j < m; ++j)
                        GfMulAddPrepared(method, results.bytes + k * chunk + sub,
                                         accumulators.bytes + j * chunk + sub, n, row[j]);
                }
            }
        });
        for (std::size_t k = 0; k < m; ++k)
            WriteSpan(files, job.targets[k], offset, results.bytes + k * chunk, length);
        done += m * length;
        if (progress)
            progress(done, total);
    }
}

} // namespace tarvik::par2
