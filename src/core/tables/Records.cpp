#include "core/tables/Records.h"

#include <type_traits>
#include <utility>
#include <variant>

namespace tarvik {
namespace {

// One field of a record: its enumerator, what the tables and the queue file know of it, and the
// member that keeps its value.
template <class Record> struct FieldBinding {
    std::size_t field;
    FieldInfo info;
    std::variant<std::int64_t Record::*, std::int32_t Record::*, std::string Record::*> member;
};

template <class Record, std::size_t N> using FieldTable = std::array<FieldBinding<Record>, N>;

// A table is sound when every entry stands at its enumerator's place, its member has the width of
// the field's type, and only text fields have a size. Checked at compile time, so that the enum and
// the table cannot drift apart.
template <class Record, std::size_t N> consteval bool IsSound(const FieldTable<Record, N>& table) {
    for (std::size_t i = 0; i < N; ++i) {
        const auto& binding = table[i];
        std::size_t memberFor = 2; // text and blob
        if (binding.info.type == FieldType::Int64)
            memberFor = 0;
        else if (binding.info.type == FieldType::Int32)
            memberFor = 1;
        if (binding.field != i || binding.member.index() != memberFor ||
            (binding.info.size != 0) != (binding.info.type == FieldType::Text))
            return false;
    }
    return true;
}

template <class Record, std::size_t N>
constexpr std::array<FieldInfo, N> InfoOf(const FieldTable<Record, N>& table) {
    std::array<FieldInfo, N> infos{};
    for (std::size_t i = 0; i < N; ++i)
        infos[i] = table[i].info;
    return infos;
}

// Integers of both widths are handed out as int64. A field beyond the table reads as 0.
template <class Record, std::size_t N>
FieldValue GetField(const Record& record, const FieldTable<Record, N>& table, std::size_t field) {
    if (field >= N)
        return std::int64_t{0};
    return std::visit(
        [&](auto member) -> FieldValue {
            if constexpr (std::is_same_v<decltype(member), std::string Record::*>)
                return record.*member;
            else
                return std::int64_t{record.*member};
        },
        table[field].member);
}

// Text is cut to its field's size; a blob is kept whole. A field beyond the table takes nothing.
template <class Record, std::size_t N>
void SetField(Record& record, const FieldTable<Record, N>& table, std::size_t field, FieldValue value) {
    if (field >= N)
        return;
    const auto& binding = table[field];
    std::visit(
        [&](auto member) {
            using Member = std::remove_reference_t<decltype(record.*member)>;
            if constexpr (std::is_same_v<Member, std::string>) {
                auto bytes = std::move(std::get<std::string>(value));
                if (binding.info.type == FieldType::Text)
                    bytes = FitText(std::move(bytes), binding.info.size);
                record.*member = std::move(bytes);
            } else {
                record.*member = static_cast<Member>(std::get<std::int64_t>(value));
            }
        },
        binding.member);
}

template <class Record, std::size_t N> void FitTexts(Record& record, const FieldTable<Record, N>& table) {
    for (const auto& binding : table) {
        if (binding.info.type != FieldType::Text)
            continue;
        auto& text = record.*std::get<std::string Record::*>(binding.member);
        text = FitText(std::move(text), binding.info.size);
    }
}

using R = ResultRecord;
constexpr FieldTable<R, R::FieldCount> kResultFields = {{
    {R::fEntryType, {"EntryType", FieldType::Int64, 0}, &R::EntryType},
    {R::fEntrySize, {"EntrySize", FieldType::Int64, 0}, &R::EntrySize},
    {R::fSubjectID, {"SubjectID", FieldType::Int64, 0}, &R::SubjectID},
    {R::fAvailableSegments, {"AvailableSegments", FieldType::Int64, 0}, &R::AvailableSegments},
    {R::fTotalSegments, {"TotalSegments", FieldType::Int64, 0}, &R::TotalSegments},
    {R::fFileSize, {"FileSize", FieldType::Int64, 0}, &R::FileSize},
    {R::fSubject, {"Subject", FieldType::Text, 256}, &R::Subject},
    {R::fPoster, {"Poster", FieldType::Text, 256}, &R::Poster},
    {R::fDate, {"Date", FieldType::Text, 20}, &R::Date},
    {R::fNewsgroups, {"Newsgroups", FieldType::Text, 256}, &R::Newsgroups},
    {R::fImage, {"Image", FieldType::Blob, 0}, &R::Image},
}};
static_assert(IsSound(kResultFields));

// The queue file stores the fields by these names and types, in this order.
using Q = QueueRecord;
constexpr FieldTable<Q, Q::FieldCount> kQueueFields = {{
    {Q::fSubjectID, {"SubjectID", FieldType::Text, 64}, &Q::SubjectID},
    {Q::fAvailableSegments, {"AvailableSegments", FieldType::Int64, 0}, &Q::AvailableSegments},
    {Q::fTotalSegments, {"TotalSegments", FieldType::Int64, 0}, &Q::TotalSegments},
    {Q::fFileSize, {"FileSize", FieldType::Int64, 0}, &Q::FileSize},
    {Q::fSubject, {"Subject", FieldType::Text, 256}, &Q::Subject},
    {Q::fProgress, {"Progress", FieldType::Int32, 0}, &Q::Progress},
    {Q::fStatus, {"Status", FieldType::Text, 64}, &Q::Status},
    {Q::fFilename, {"Filename", FieldType::Text, 256}, &Q::Filename},
    {Q::fImportFile, {"ImportFile", FieldType::Text, 256}, &Q::ImportFile},
    {Q::fNewsGroups, {"NewsGroups", FieldType::Text, 256}, &Q::NewsGroups},
    {Q::fSegments, {"Segments", FieldType::Blob, 0}, &Q::Segments},
    {Q::fServer, {"Server", FieldType::Text, 64}, &Q::Server},
    {Q::fRelease, {"Release", FieldType::Text, 96}, &Q::Release},
}};
static_assert(IsSound(kQueueFields));

} // namespace

// Constant-initialised, so that other files may read them while their own statics are set up.
constinit const std::array<FieldInfo, ResultRecord::FieldCount> ResultRecord::Fields = InfoOf(kResultFields);
constinit const std::array<FieldInfo, QueueRecord::FieldCount> QueueRecord::Fields = InfoOf(kQueueFields);

FieldValue ResultRecord::get(std::size_t field) const {
    return GetField(*this, kResultFields, field);
}
void ResultRecord::set(std::size_t field, FieldValue value) {
    SetField(*this, kResultFields, field, std::move(value));
}
void ResultRecord::fitToFieldSizes() {
    FitTexts(*this, kResultFields);
}

FieldValue QueueRecord::get(std::size_t field) const {
    return GetField(*this, kQueueFields, field);
}
void QueueRecord::set(std::size_t field, FieldValue value) {
    SetField(*this, kQueueFields, field, std::move(value));
}
void QueueRecord::fitToFieldSizes() {
    FitTexts(*this, kQueueFields);
}

} // namespace tarvik
