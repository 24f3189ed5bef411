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

// Moves the last volume of each 7z or zip set among the rows just added ahead of the set's other
// volumes (behind the release's index file): those formats keep their table of contents at the
// set's end, which the unpack that runs while the volumes download reads first.
void PutLastVolumesEarly(QueueTable& queue, const std::vector<std::string>& subjectIds);

// What every import of an NZB file (from the menu, a drop, the command line or an indexer) does to
// the rows it added: the index file first, a 7z or zip set's last volume next, and the recovery volumes held
// back when `holdRecovery` (the HoldRecoveryFiles setting).
void ArrangeImportedRows(QueueTable& queue, const std::vector<std::string>& subjectIds, bool holdRecovery);

} // namespace tarvik::postprocess
