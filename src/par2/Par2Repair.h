// Repairing a verified set in place: which recovery slices to use, the files to create or cut to
// length, and the solve that the repair engine then carries out.
#pragma once

#include "par2/Par2Verify.h"
#include "par2/RepairEngine.h"

namespace tarvik::par2 {

// Exponents of up to `wanted` recovery slices whose packets check out, lowest first.
std::vector<std::uint32_t> SoundRecoverySlices(const Par2Set& set, std::size_t wanted);

struct RepairOptions {
    std::size_t threads = 0; // 0: one per processor
    RepairEngineOptions engine;
};

// Repairs what `verified` found wrong; throws Par2Error when it cannot (the message says why,
// "not enough recovery blocks: N more needed" when short). Afterwards `verified` describes the
// files as they are.
void RepairSet(const Par2Set& set, const std::filesystem::path& folder, VerifyResult& verified,
               const RepairOptions& options = {}, const Par2Progress& progress = {});

} // namespace tarvik::par2
