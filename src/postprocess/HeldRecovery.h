// Recovery volumes held back at import, and what the Download Area's Pause and Resume do to them.
#pragma once

#include "core/tables/RecordTable.h"

#include <string>
#include <vector>

namespace tarvik::postprocess {

// Holds back the recovery volumes among the "Enqueued" rows with the given identifiers (the rows
// an import just added). A release without an index file keeps its smallest volume: the verify
// needs one recovery file to read the set from.
void HoldRecoveryVolumes(QueueTable& queue, const std::vector<std::string>& subjectIds);

} // namespace tarvik::postprocess
