// NZB import: a file of 100,000 segments into an empty queue, the duplicate test against queues of
// growing size (re-importing a file whose every entry is queued already), and the repair of a
// hostile line full of angle brackets inside one attribute value.
#include "core/interfaces/Prompter.h"
#include "nzb/NzbImporter.h"
#include "nzb/NzbReader.h"
#include "nzb/NzbRepair.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace {

class SilentConsole : public tarvik::Prompter, public tarvik::StatusLine {
public:
    void showMessage(const std::string&) override {}
    bool askYesNo(const std::string&, const std::string&) override { return false; }
    void setStatusText(const std::string&) override {}
};

// An NZB shaped like the ones posted today: head, namespace, one group per file, segments of
// about 750 KB each with message-ids of realistic length.
std::string MakeNzb(int files, int segmentsPerFile) {
    std::string text = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                       "<!DOCTYPE nzb PUBLIC \"-//newzBin//DTD NZB 1.1//EN\" "
                       "\"http://www.newzbin.com/DTD/nzb/nzb-1.1.dtd\">\n"
                       "<nzb xmlns=\"http://www.newzbin.com/DTD/2003/nzb\">\n"
                       " <head><meta type=\"title\">Benchmark</meta></head>\n";
    for (int f = 0; f < files; ++f) {
        text += " <file poster=\"poster@example.invalid\" date=\"1700000000\" subject=\"[" +
                std::to_string(f + 1) + "/" + std::to_string(files) + "] - &quot;bench.part" +
                std::to_string(f) + ".rar&quot; yEnc (1/" + std::to_string(segmentsPerFile) + ")\">\n";
        text += "  <groups><group>alt.binaries.test</group></groups>\n  <segments>\n";
        for (int s = 0; s < segmentsPerFile; ++s)
            text += "   <segment bytes=\"792000\" number=\"" + std::to_string(s + 1) + "\">" +
                    std::to_string(f) + "x" + std::to_string(s) +
                    "a1b2c3d4e5f6@news.example.invalid</segment>\n";
        text += "  </segments>\n </file>\n";
    }
    return text + "</nzb>\n";
}

std::filesystem::path WriteNzb(int files, int segmentsPerFile) {
    auto path = std::filesystem::temp_directory_path() /
                ("tarvik-bench-" + std::to_string(::getpid()) + "-" + std::to_string(files) + "x" +
                 std::to_string(segmentsPerFile) + ".nzb");
    std::ofstream(path, std::ios::binary) << MakeNzb(files, segmentsPerFile);
    return path;
}

// Removes the generated files when the benchmark program ends.
struct GeneratedFile {
    std::filesystem::path path;
    ~GeneratedFile() {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }
};

void BM_ImportIntoEmptyQueue(benchmark::State& state) {
    const int files = static_cast<int>(state.range(0));
    const int segments = static_cast<int>(state.range(1));
    GeneratedFile nzb{WriteNzb(files, segments)};
    SilentConsole console;
    for (auto _ : state) {
        tarvik::QueueTable queue;
        tarvik::NzbImporter importer(queue, console, console, nullptr, nullptr);
        auto report = importer.ImportNzbFile(nzb.path);
        if (report.outcome != tarvik::NzbImportOutcome::Imported ||
            queue.count() != static_cast<size_t>(files))
            state.SkipWithError("import failed");
        benchmark::DoNotOptimize(queue);
    }
    state.SetItemsProcessed(state.iterations() * files * segments);
    state.SetBytesProcessed(state.iterations() *
                            static_cast<std::int64_t>(std::filesystem::file_size(nzb.path)));
}
BENCHMARK(BM_ImportIntoEmptyQueue)->Args({1, 100000})->Args({1000, 100})->Unit(benchmark::kMillisecond);

void BM_ReadOnly(benchmark::State& state) {
    GeneratedFile nzb{WriteNzb(1, 100000)};
    for (auto _ : state)
        benchmark::DoNotOptimize(tarvik::ReadNzbFile(nzb.path));
    state.SetItemsProcessed(state.iterations() * 100000);
}
BENCHMARK(BM_ReadOnly)->Unit(benchmark::kMillisecond);

// The queue holds `range(0)` entries besides the 1,000 of the file; every file is skipped.
void BM_ReimportAgainstLargeQueue(benchmark::State& state) {
    GeneratedFile nzb{WriteNzb(1000, 1)};
    SilentConsole console;
    tarvik::QueueTable queue;
    for (std::int64_t i = 0; i < state.range(0); ++i) {
        tarvik::QueueRecord row;
        row.SubjectID = std::to_string(100000000 + i);
        queue.append(std::move(row));
    }
    tarvik::NzbImporter importer(queue, console, console, nullptr, nullptr);
    importer.ImportNzbFile(nzb.path);
    for (auto _ : state) {
        auto report = importer.ImportNzbFile(nzb.path);
        if (report.skipped.size() != 1000)
            state.SkipWithError("expected every file to be skipped");
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ReimportAgainstLargeQueue)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Complexity()
    ->Unit(benchmark::kMillisecond);

// One line of `range(0)` bracket pairs in a subject, closed by the tag's own quote and bracket: each
// escaped bracket moves the closing quote, which a repair that looks for it again after every
// replacement pays for with a search of the whole rest of the line.
void BM_RepairBracketsInOneValue(benchmark::State& state) {
    const auto pairs = static_cast<std::size_t>(state.range(0));
    std::string line = "<file poster=\"p\" date=\"1\" subject=\"";
    line.reserve(line.size() + 2 * pairs + 2);
    for (std::size_t i = 0; i < pairs; ++i)
        line += "<>";
    line += "\">";
    for (auto _ : state)
        benchmark::DoNotOptimize(tarvik::RepairNzbText(line));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(line.size()));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_RepairBracketsInOneValue)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Complexity()
    ->Unit(benchmark::kMillisecond);

// Many short values on one line, each opened and closed, the closing quote with no space after it
// (so that the closing mark is found by its second form).
void BM_RepairManyValuesOnOneLine(benchmark::State& state) {
    const auto values = static_cast<std::size_t>(state.range(0));
    std::string line = "<file";
    for (std::size_t i = 0; i < values; ++i)
        line += " a=\"<b>\">";
    for (auto _ : state)
        benchmark::DoNotOptimize(tarvik::RepairNzbText(line));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(line.size()));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_RepairManyValuesOnOneLine)->Arg(10000)->Arg(100000)->Complexity()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
