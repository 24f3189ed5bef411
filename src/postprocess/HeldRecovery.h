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

// Moves each release's index file ahead of the release's other rows among those just added: the
// set's slice size is then known while the other files come in, and their verify can be had from
// the articles' CRCs without reading them again.
void PutIndexFilesFirst(QueueTable& queue, const std::vector<std::string>& subjectIds);

// What every import of an NZB file (from the menu, a drop, the command line or an indexer) does to
// the rows it added: the index file first, and the recovery volumes held back when `holdRecovery`
// (the HoldRecoveryFiles setting).
void ArrangeImportedRows(QueueTable& queue, const std::vector<std::string>& subjectIds, bool holdRecovery);

} // namespace tarvik::postprocess
