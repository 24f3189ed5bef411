// A read-only Qt model over one record table for the grids. It follows the table's change notices
// row by row (a changed field repaints one cell, an added row is one inserted row), so that large
// queues stay smooth; while the table holds its display updates, changed rows are gathered and
// announced once when the updates resume.
#pragma once

#include "core/tables/RecordTable.h"
#include "gui/GridColumns.h"

#include <QAbstractTableModel>
#include <QHash>
#include <QPixmap>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tarvik {

// The field's own value (numbers as numbers, pictures as their bytes), for sorting and tests.
inline constexpr int RawValueRole = Qt::UserRole;

// What a grid's footer shows.
class GridTotals {
public:
    virtual ~GridTotals() = default;
    virtual int totalRows() const = 0;
    virtual std::int64_t totalFileSize() const = 0; // kilobytes
};

template <class Record>
class RecordTableModel : public QAbstractTableModel, public TableObserver, public GridTotals {
public:
    RecordTableModel(RecordTable<Record>* table, std::span<const GridColumn> columns,
                     QObject* parent = nullptr)
        : QAbstractTableModel(parent), columns_(columns) {
        attach(table);
    }
    ~RecordTableModel() override {
        if (table_)
            table_->removeObserver(this);
    }

    // Shows another table (the result grid switches between the search's and the monitors' tables).
    void setTable(RecordTable<Record>* table) {
        if (table == table_)
            return;
        beginResetModel();
        if (table_)
            table_->removeObserver(this);
        attach(table);
        endResetModel();
    }
    RecordTable<Record>* table() const { return table_; }
    std::span<const GridColumn> columns() const { return columns_; }

    int rowCount(const QModelIndex& parent = {}) const override {
        return parent.isValid() || !table_ ? 0 : static_cast<int>(table_->count());
    }
    int columnCount(const QModelIndex& parent = {}) const override {
        return parent.isValid() ? 0 : static_cast<int>(columns_.size());
    }
    Qt::ItemFlags flags(const QModelIndex& index) const override {
        return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::NoItemFlags;
    }

    QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
        if (orientation != Qt::Horizontal || section < 0 || section >= columnCount())
            return {};
        const auto& column = columns_[static_cast<std::size_t>(section)];
        if (role == Qt::DisplayRole)
            return QString::fromUtf8(column.header);
        if (role == Qt::TextAlignmentRole && column.kind == ColumnKind::Picture)
            return QVariant::fromValue(Qt::Alignment(Qt::AlignCenter));
        return {};
    }

    QVariant data(const QModelIndex& index, int role) const override {
        if (!index.isValid() || !table_ || index.row() >= rowCount() || index.column() >= columnCount())
            return {};
        const auto row = static_cast<std::size_t>(index.row());
        const auto& column = columns_[static_cast<std::size_t>(index.column())];
        switch (role) {
        case Qt::DisplayRole:
            return column.kind == ColumnKind::Picture ? QVariant() : value(row, column.field);
        case RawValueRole:
            return value(row, column.field);
        case Qt::DecorationRole:
            return column.kind == ColumnKind::Picture ? QVariant(picture(row, column.field)) : QVariant();
        case Qt::TextAlignmentRole:
            if (column.kind == ColumnKind::Number)
                return QVariant::fromValue(Qt::Alignment(Qt::AlignRight | Qt::AlignVCenter));
            return QVariant::fromValue(Qt::Alignment(Qt::AlignLeft | Qt::AlignVCenter));
        default:
            return {};
        }
    }

    int totalRows() const override { return rowCount(); }
    std::int64_t totalFileSize() const override {
        if (!sizeSum_) {
            std::int64_t sum = 0;
            if (table_)
                for (const auto& row : table_->rows())
                    sum += row.record.FileSize;
            sizeSum_ = sum;
        }
        return *sizeSum_;
    }

    // TableObserver
    void beforeInsert(std::size_t first, std::size_t count) override {
        flushHeldChanges();
        beginInsertRows({}, static_cast<int>(first), static_cast<int>(first + count - 1));
    }
    void afterInsert() override {
        sizeSum_.reset();
        endInsertRows();
    }
    void beforeRemove(std::size_t first, std::size_t count) override {
        flushHeldChanges();
        beginRemoveRows({}, static_cast<int>(first), static_cast<int>(first + count - 1));
    }
    void afterRemove() override {
        sizeSum_.reset();
        endRemoveRows();
    }
    void rowChanged(std::size_t row, std::size_t field) override {
        if (field == Record::fFileSize)
            sizeSum_.reset();
        if (held_) {
            heldFirst_ = std::min(heldFirst_, row);
            heldLast_ = std::max(heldLast_, row);
            return;
        }
        const int column = ColumnOfField(columns_, static_cast<int>(field));
        const int first = column < 0 ? 0 : column;
        const int last = column < 0 ? columnCount() - 1 : column;
        emit dataChanged(index(static_cast<int>(row), first), index(static_cast<int>(row), last));
    }
    void beforeReset() override {
        heldFirst_ = kNone;
        heldLast_ = 0;
        beginResetModel();
    }
    void afterReset() override {
        sizeSum_.reset();
        endResetModel();
    }
    void updatesHeld() override { held_ = true; }
    void updatesResumed() override {
        held_ = false;
        flushHeldChanges();
    }

private:
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

    void attach(RecordTable<Record>* table) {
        table_ = table;
        sizeSum_.reset();
        held_ = false;
        heldFirst_ = kNone;
        heldLast_ = 0;
        if (table_)
            table_->addObserver(this);
    }

    void flushHeldChanges() {
        if (heldFirst_ == kNone)
            return;
        const int first = static_cast<int>(heldFirst_);
        const int last = static_cast<int>(std::min(heldLast_, table_->count() - 1));
        heldFirst_ = kNone;
        heldLast_ = 0;
        if (first <= last)
            emit dataChanged(index(first, 0), index(last, columnCount() - 1));
    }

    QVariant value(std::size_t row, int field) const {
        if (field == kRecIdField)
            return QVariant::fromValue<qulonglong>(table_->recId(row));
        const auto& info = Record::Fields[static_cast<std::size_t>(field)];
        const auto fieldValue = table_->at(row).get(static_cast<std::size_t>(field));
        if (const auto* number = std::get_if<std::int64_t>(&fieldValue))
            return QVariant::fromValue<qlonglong>(*number);
        const auto& bytes = std::get<std::string>(fieldValue);
        if (info.type == FieldType::Blob)
            return QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size()));
        return QString::fromStdString(bytes);
    }

    QPixmap picture(std::size_t row, int field) const {
        const auto fieldValue = table_->at(row).get(static_cast<std::size_t>(field));
        const auto* bytes = std::get_if<std::string>(&fieldValue);
        if (!bytes || bytes->empty())
            return {};
        const QByteArray key(bytes->data(), static_cast<qsizetype>(bytes->size()));
        auto found = pictures_.constFind(key);
        if (found != pictures_.constEnd())
            return *found;
        QPixmap pixmap;
        pixmap.loadFromData(key);
        // A result list carries one of two marks; a few entries keep the cache small anyway.
        if (pictures_.size() > 16)
            pictures_.clear();
        pictures_.insert(key, pixmap);
        return pixmap;
    }

    RecordTable<Record>* table_ = nullptr;
    std::span<const GridColumn> columns_;
    bool held_ = false;
    std::size_t heldFirst_ = kNone;
    std::size_t heldLast_ = 0;
    mutable std::optional<std::int64_t> sizeSum_;
    mutable QHash<QByteArray, QPixmap> pictures_;
};

using QueueModel = RecordTableModel<QueueRecord>;
using ResultModel = RecordTableModel<ResultRecord>;

} // namespace tarvik
