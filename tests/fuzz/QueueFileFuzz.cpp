// The saved download queue. The input is the file without its check sum, which is added, so that
// the reading gets past it; every queue the reader accepts must be written and read back as it was,
// and every Segments field in it must read.
#include "core/tables/QueueFile.h"
#include "core/tables/RecordTable.h"
#include "core/tables/SegmentList.h"

#include <nettle/sha2.h>

#include <cstdio>
#include <cstdlib>

using namespace tarvik;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string bytes(reinterpret_cast<const char*>(data), size);
    sha256_ctx context;
    sha256_init(&context);
    sha256_update(&context, bytes.size(), data);
    std::uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&context, sizeof digest, digest);
    bytes.append(reinterpret_cast<const char*>(digest), sizeof digest);

    std::vector<QueueRecord> records;
    try {
        records = ParseQueue(bytes, "fuzz.DAT");
    } catch (const QueueFileError&) {
        return 0;
    }
    for (const auto& record : records)
        (void)ReadSegmentsField(record.Segments);

    QueueTable table;
    table.assign(records);
    std::vector<QueueRecord> again;
    try {
        again = ParseQueue(SerializeQueue(table), "fuzz.DAT");
    } catch (const QueueFileError& e) {
        std::fprintf(stderr, "a written queue does not read: %s\n", e.what());
        std::abort();
    }
    if (again.size() != table.count())
        std::abort();
    for (std::size_t i = 0; i < again.size(); ++i)
        if (!(again[i] == table.at(i))) {
            std::fprintf(stderr, "row %zu reads back differently\n", i);
            std::abort();
        }
    return 0;
}
