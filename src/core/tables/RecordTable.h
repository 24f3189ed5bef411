// An ordered in-memory table of records with stable record numbers and change notices for views.
// Only the UI thread touches a table; workers reach it through the UI hand-over. A table belongs to
// the thread that first changes it (the window's tables to the UI thread, a search's staging tables
// to its worker); checked builds end the program when another thread changes it.
#pragma once

#include "core/tables/Records.h"
#include "core/threads/ThreadCheck.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace tarvik {

using RecId = std::uint64_t;

// Follows the changes of one table. "before" notices come while the table still has its old rows,
// so that views can announce exactly which rows go away.
class TableObserver {
public:
    virtual ~TableObserver() = default;
    virtual void beforeInsert(std::size_t first, std::size_t count) = 0;
    virtual void afterInsert() = 0;
    virtual void beforeRemove(std::size_t first, std::size_t count) = 0;
    virtual void afterRemove() = 0;
    virtual void rowChanged(std::size_t row, std::size_t field) = 0;
    virtual void beforeReset() = 0;
    virtual void afterReset() = 0;
    // Display updates held back and resumed (nested holds give one pair of notices).
    virtual void updatesHeld() {}
    virtual void updatesResumed() {}
};

template <class Record> class RecordTable {
public:
    struct Row {
        RecId id;
        Record record;
    };

    std::size_t count() const { return rows_.size(); }
    bool empty() const { return rows_.empty(); }
    const Record& at(std::size_t row) const { return rows_.at(row).record; }
    RecId recId(std::size_t row) const { return rows_.at(row).id; }
    const std::vector<Row>& rows() const { return rows_; }

    std::optional<std::size_t> indexOf(RecId id) const {
        for (std::size_t i = 0; i < rows_.size(); ++i)
            if (rows_[i].id == id)
                return i;
        return std::nullopt;
    }

    RecId append(Record record) { return insert(rows_.size(), std::move(record)); }

    // Inserts before `row` (count() appends).
    RecId insert(std::size_t row, Record record) {
        owner_.check("RecordTable::insert");
        row = std::min(row, rows_.size());
        record.fitToFieldSizes();
        notify([&](TableObserver& o) { o.beforeInsert(row, 1); });
        RecId id = nextId_++;
        rows_.insert(rows_.begin() + static_cast<std::ptrdiff_t>(row), Row{id, std::move(record)});
        notify([](TableObserver& o) { o.afterInsert(); });
        return id;
    }

    // Replaces every row at once, numbering them anew (a load from a file).
    void assign(std::vector<Record> records) {
        owner_.check("RecordTable::assign");
        notify([](TableObserver& o) { o.beforeReset(); });
        rows_.clear();
        rows_.reserve(records.size());
        for (auto& record : records) {
            record.fitToFieldSizes();
            rows_.push_back(Row{nextId_++, std::move(record)});
        }
        notify([](TableObserver& o) { o.afterReset(); });
    }

    void setField(std::size_t row, std::size_t field, FieldValue value) {
        owner_.check("RecordTable::setField");
        rows_.at(row).record.set(field, std::move(value));
        notify([&](TableObserver& o) { o.rowChanged(row, field); });
    }

    void remove(std::size_t row) {
        owner_.check("RecordTable::remove");
        if (row >= rows_.size())
            return;
        notify([&](TableObserver& o) { o.beforeRemove(row, 1); });
        rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(row));
        notify([](TableObserver& o) { o.afterRemove(); });
    }

    // Removes every row whose record satisfies `matches`; returns how many. One contiguous run is
    // announced as such; scattered rows are removed in one pass and announced as a reset, so that a
    // bulk clear of a long queue stays linear.
    template <class Predicate> std::size_t removeWhere(Predicate matches) {
        owner_.check("RecordTable::removeWhere");
        std::size_t first = rows_.size(), last = 0, count = 0;
        for (std::size_t i = 0; i < rows_.size(); ++i)
            if (matches(rows_[i].record)) {
                first = std::min(first, i);
                last = i;
                ++count;
            }
        if (count == 0)
            return 0;
        if (last - first + 1 == count) {
            notify([&](TableObserver& o) { o.beforeRemove(first, count); });
            rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(first),
                        rows_.begin() + static_cast<std::ptrdiff_t>(last + 1));
            notify([](TableObserver& o) { o.afterRemove(); });
        } else {
            notify([](TableObserver& o) { o.beforeReset(); });
            std::erase_if(rows_, [&](const Row& row) { return matches(row.record); });
            notify([](TableObserver& o) { o.afterReset(); });
        }
        return count;
    }

    void clear() {
        owner_.check("RecordTable::clear");
        notify([](TableObserver& o) { o.beforeReset(); });
        rows_.clear();
        notify([](TableObserver& o) { o.afterReset(); });
    }

    // The first row at or after `from` whose field equals `value`.
    std::optional<std::size_t> locate(std::size_t field, const FieldValue& value,
                                      std::size_t from = 0) const {
        for (std::size_t i = from; i < rows_.size(); ++i)
            if (rows_[i].record.get(field) == value)
                return i;
        return std::nullopt;
    }

    std::size_t countWhere(std::size_t field, const FieldValue& value) const {
        return static_cast<std::size_t>(std::count_if(
            rows_.begin(), rows_.end(), [&](const Row& r) { return r.record.get(field) == value; }));
    }

    // Holds and observers concern the views, which live on the table's thread too.
    void holdUpdates() {
        owner_.check("RecordTable::holdUpdates");
        if (holds_++ == 0)
            notify([](TableObserver& o) { o.updatesHeld(); });
    }
    void resumeUpdates() {
        owner_.check("RecordTable::resumeUpdates");
        if (holds_ > 0 && --holds_ == 0)
            notify([](TableObserver& o) { o.updatesResumed(); });
    }

    void addObserver(TableObserver* observer) {
        owner_.check("RecordTable::addObserver");
        observers_.push_back(observer);
    }
    void removeObserver(TableObserver* observer) {
        owner_.check("RecordTable::removeObserver");
        std::erase(observers_, observer);
    }

private:
    template <class F> void notify(F&& call) {
        for (auto* observer : observers_)
            call(*observer);
    }

    std::vector<Row> rows_;
    std::vector<TableObserver*> observers_;
    RecId nextId_ = 1;
    int holds_ = 0;
    OwningThread owner_;
};

using QueueTable = RecordTable<QueueRecord>;
using ResultTable = RecordTable<ResultRecord>;

// Holds a table's display updates for a scope.
template <class Table> class UpdateHold {
public:
    explicit UpdateHold(Table& table) : table_(table) { table_.holdUpdates(); }
    ~UpdateHold() { table_.resumeUpdates(); }
    UpdateHold(const UpdateHold&) = delete;
    UpdateHold& operator=(const UpdateHold&) = delete;

private:
    Table& table_;
};

} // namespace tarvik
