// The answers of a newznab indexer, read as the client reads them. Whatever the bytes, the reading
// ends, gives one kind, and says why when it gives none.
#include "search/MailDate.h"
#include "search/NewznabAnswer.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace tarvik;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto answer = ReadNewznabAnswer(bytes);
    if (answer.Kind == NewznabAnswerKind::Unreadable && answer.Problem.empty())
        std::abort();
    if (answer.Kind != NewznabAnswerKind::Releases && !answer.Releases.empty())
        std::abort();
    for (const auto& release : answer.Releases) {
        if (release.Completion && (*release.Completion < 0 || *release.Completion > 100))
            std::abort();
        if (release.Published)
            FormatUtcDate(*release.Published);
    }
    NewznabErrorText(answer.Error);
    // The date reader on its own, over the same bytes.
    if (auto seconds = ParseMailDate(bytes))
        FormatUtcDate(*seconds);
    return 0;
}
