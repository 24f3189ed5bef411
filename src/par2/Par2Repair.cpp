/*
 * Rebuilds missing input slices from recovery slices: it picks recovery packets whose whole MD5
 * checks out, sizes or creates each damaged or absent file, splits the set's slices into known
 * inputs and targets, inverts the matrix tying the chosen recovery slices to the missing ones, and
 * runs the repair engine. Each rewritten file is then checked again.
 */
#include "par2/Par2Repair.h"

#include "par2/FileReader.h"
#include "par2/Gf16.h"
#include "par2/Gf16Matrix.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace tarvik::par2 {
namespace {

// Compares the MD5 stored at offset 16 with a hash of offset 32 to the packet's end, read in 1 MiB
// blocks; an unopenable file or any short read makes the packet unsound.
bool PacketSound(const RecoverySliceRef& ref) {
    int fd = ::open(ref.file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::uint8_t expected[16];
    bool sound = ReadAt(fd, ref.packetOffset + 16, expected, sizeof expected) == sizeof expected;
    Md5 md5;
    std::vector<char> block(1 << 20);
    for (std::uint64_t pos = 32; sound && pos < ref.packetLength;) {
        auto n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), ref.packetLength - pos));
        if (ReadAt(fd, ref.packetOffset + pos, block.data(), n) != n)
            sound = false;
        md5.update(block.data(), n);
        pos += n;
    }
    ::close(fd);
    return sound && std::memcmp(md5.finish().data(), expected, sizeof expected) == 0;
}

// Makes the file at `path` exactly `length` bytes, creating it when it is not there.
void PrepareTarget(const std::filesystem::path& path, std::uint64_t length, bool create) {
    // With create, O_EXCL fails instead of overwriting an existing file.
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT | O_EXCL : 0), 0644);
    if (fd < 0)
        throw Par2Error("cannot " + std::string(create ? "create " : "open ") + path.string() + ": " +
                        std::strerror(errno));
    int rc = ::ftruncate(fd, static_cast<off_t>(length));
    // Saved before close, which may overwrite errno.
    int error = errno;
    ::close(fd);
    if (rc != 0)
        throw Par2Error("cannot size " + path.string() + ": " + std::strerror(error));
}

} // namespace

// Checks packets in ascending exponent order and stops once `wanted` are sound, so no more packets
// are read than needed; wanted 0 reads none.
std::vector<std::uint32_t> SoundRecoverySlices(const Par2Set& set, std::size_t wanted) {
    std::vector<std::uint32_t> sound;
    for (const auto& [exponent, ref] : set.recovery) {
        if (sound.size() >= wanted)
            break;
        if (PacketSound(ref))
            sound.push_back(exponent);
    }
    return sound;
}

void RepairSet(const Par2Set& set, const std::filesystem::path& folder, VerifyResult& verified,
               const RepairOptions& options, const Par2Progress& progress) {
    const std::size_t missing = verified.missingSlices;
    auto exponents = SoundRecoverySlices(set, missing);
    if (exponents.size() < missing)
        throw Par2Error("not enough recovery blocks: " + std::to_string(missing - exponents.size()) +
                        " more needed");

    RepairJob job;
    job.sliceSize = set.sliceSize;
    std::vector<std::uint32_t> missingSlices;
    std::vector<std::size_t> touched;
    for (auto& v : verified.files) {
        if (v.state == FileState::Intact)
            continue;
        const auto& file = set.files[v.file];
        // A file with no path was not found, so it is created in the folder under its own name.
        const bool create = v.at.empty();
        if (create)
            v.at = folder / v.name;
        PrepareTarget(v.at, file.description.length, create);
        touched.push_back(v.file);
    }
    // Every slice of every file, intact ones too, becomes a known input with its constant or a
    // target; the last may be short: 10000 bytes in 4096-byte slices gives 1808 at offset 8192.
    for (const auto& v : verified.files) {
        const auto& file = set.files[v.file];
        for (std::size_t i = 0; i < file.slices.size(); ++i) {
            std::uint64_t offset = i * set.sliceSize;
            SliceSpan span{v.at, offset, std::min(set.sliceSize, file.description.length - offset)};
            auto index = static_cast<std::uint32_t>(file.firstSlice + i);
            if (v.goodSlices[i]) {
                job.inputs.push_back(std::move(span));
                job.inputConstants.push_back(InputSliceConstant(index));
            } else {
                job.targets.push_back(std::move(span));
                missingSlices.push_back(index);
            }
        }
    }
    if (!missingSlices.empty()) {
        auto solve = GfInvert(RecoveryMatrix(missingSlices, exponents), missingSlices.size());
        if (!solve) {
            // Some choices of recovery slices cannot be solved for some missing slices; the
            // first independent ones among all that are sound can.
            auto all = SoundRecoverySlices(set, set.recovery.size());
            auto rows = IndependentRows(RecoveryMatrix(missingSlices, all), all.size(), missingSlices.size());
            if (rows.size() < missingSlices.size())
                throw Par2Error("the recovery blocks at hand cannot solve these slices");
            exponents.clear();
            for (auto r : rows)
                exponents.push_back(all[r]);
            // The chosen rows are independent and as many as the columns, so this inversion
            // succeeds.
            solve = GfInvert(RecoveryMatrix(missingSlices, exponents), missingSlices.size());
        }
        job.exponents = exponents;
        // Kept in the order of exponents, which is the row order of solve.
        for (auto e : exponents) {
            const auto& ref = set.recovery.at(e);
            job.recovery.push_back(SliceSpan{ref.file, ref.dataOffset(), set.sliceSize});
        }
        job.solve = std::move(*solve);
        WorkerPool pool(options.threads);
        RunRepairEngine(job, pool, options.engine, [&](std::uint64_t done, std::uint64_t total) {
            if (progress)
                progress("repairing", done, total);
        });
    }

    // Only the rewritten files are checked and counted again; the first whose MD5 still differs
    // throws, after its state and slices are updated.
    verified.missingSlices = 0;
    for (auto index : touched) {
        auto& v = verified.files[index];
        auto check = CheckFile(v.at, set.files[v.file], set.sliceSize);
        v.state = check.exact ? FileState::Intact : FileState::Damaged;
        v.goodSlices = std::move(check.goodSlices);
        verified.missingSlices += v.badSlices();
        if (!check.exact)
            throw Par2Error("repair of " + v.name + " did not give the file's MD5");
    }
}

} // namespace tarvik::par2
