/*
 * A table model and a tree view that paint each row in colours worked out from its cells. ListRows
 * keeps a day log's text as one block plus each row's byte offset, and splits a line into cells
 * only when asked. Appended rows come after the day rows as string lists. Row numbers count the
 * day rows first, then the appended rows. ColoredList gets each row's colours from RowColour
 * through its delegate, and widens columns by the day rows recorded as longest.
 */
#include "config/kit/ColoredList.h"

#include <QHeaderView>
#include <QStyledItemDelegate>
#include <algorithm>

#include "config/LogViews.h"

namespace {

QColor ToQColor(const RgbColour& colour) { return QColor(colour.red, colour.green, colour.blue); }

// Paints each cell in the colours of its row.
class RowColourDelegate : public QStyledItemDelegate {
  public:
    explicit RowColourDelegate(ColoredList* list) : QStyledItemDelegate(list), list_(list) {}

  protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
        QStyledItemDelegate::initStyleOption(option, index);
        // Colours are worked out for each painted cell from all the cells of its row.
        const RowColours colours = list_->ColoursOfRow(index);
        option->backgroundBrush = ToQColor(colours.background);
        option->palette.setColor(QPalette::Text, ToQColor(colours.text));
    }

  private:
    ColoredList* list_;
};

}  // namespace

ListRows::ListRows(QObject* parent) : QAbstractTableModel(parent) {}

void ListRows::SetHeaders(const QStringList& titles) {
    // With the same column count only the titles change, so views keep their rows; a different
    // count changes the columns and needs a reset.
    if (titles.size() == headers_.size()) {
        headers_ = titles;
        emit headerDataChanged(Qt::Horizontal, 0, int(titles.size()) - 1);
        return;
    }
    beginResetModel();
    headers_ = titles;
    endResetModel();
}

void ListRows::Clear() {
    beginResetModel();
    dayLog_ = DayLogText();
    // Assigning a new vector gives the old memory back, where clear would keep its capacity.
    dayRows_ = std::vector<uint32_t>();
    dayRowsRemoved_ = 0;
    longestDayCells_ = LongestCells();
    rows_.clear();
    endResetModel();
}

void ListRows::AppendRows(const std::vector<QStringList>& rows) {
    if (rows.empty()) return;
    const int first = rowCount();
    beginInsertRows({}, first, first + int(rows.size()) - 1);
    rows_.insert(rows_.end(), rows.begin(), rows.end());
    endInsertRows();
}

void ListRows::RemoveFirstRows(int count) {
    count = std::min(count, rowCount());
    if (count <= 0) return;
    beginRemoveRows({}, 0, count - 1);
    // Day rows are never cut from the text; dayRowsRemoved_ grows instead and shifts every later
    // lookup. With 10 day rows, 3 appended rows and count 12, the 10 day rows are skipped and the
    // first 2 appended rows are erased.
    const int fromDay = std::min(count, DayRowCount());
    dayRowsRemoved_ += fromDay;
    rows_.erase(rows_.begin(), rows_.begin() + (count - fromDay));
    endRemoveRows();
}

void ListRows::SetDayLog(DayLogText content) {
    beginResetModel();
    rows_.clear();
    dayRows_ = std::vector<uint32_t>();
    dayRowsRemoved_ = 0;
    longestDayCells_ = LongestCells();
    dayLog_ = std::move(content);
    const std::string_view text = dayLog_.View();
    // About 100 bytes a line: one guess, then growth only for unusually short lines.
    dayRows_.reserve(text.size() / 96 + 16);
    ForEachDayLogRow(text, [&](const LogCells& cells) {
        // Each row is stored as the offset of its first cell in the text; LongestCells records the
        // row's index before the row is added.
        longestDayCells_.Add(uint32_t(dayRows_.size()), cells);
        dayRows_.push_back(uint32_t(cells[0].data() - text.data()));
    });
    // Gives back what the guessed reserve left unused.
    dayRows_.shrink_to_fit();
    endResetModel();
}

std::string_view ListRows::DayCell(int row, int column) const {
    // Visible row r is day row r + dayRowsRemoved_. The line ends at its newline, and a line that
    // does not split, or a column past the third, gives an empty cell.
    std::string_view line = dayLog_.View().substr(dayRows_[size_t(row + dayRowsRemoved_)]);
    line = line.substr(0, line.find('\n'));
    const std::optional<LogCells> cells = SplitDayLogLine(line);
    return cells && column >= 0 && column < 3 ? (*cells)[size_t(column)] : std::string_view();
}

std::vector<int> ListRows::LongestDayRows(int column) const {
    std::vector<int> rows;
    if (column < 0) return rows;
    for (const uint32_t row : longestDayCells_.Rows(size_t(column)))
        if (int(row) >= dayRowsRemoved_) rows.push_back(int(row) - dayRowsRemoved_);
    return rows;
}

int ListRows::FindInFirstCell(std::string_view text) const {
    for (int row = 0; row < rowCount(); ++row) {
        if (row < DayRowCount()) {
            if (DayCell(row, 0).find(text) != std::string_view::npos) return row;
        } else if (Text(row, 0).toStdString().find(text) != std::string::npos) {
            return row;
        }
    }
    return -1;
}

QString ListRows::Text(int row, int column) const {
    if (row < 0 || row >= rowCount() || column < 0 || column >= columnCount()) return {};
    if (row < DayRowCount()) {
        const std::string_view cell = DayCell(row, column);
        return QString::fromUtf8(cell.data(), qsizetype(cell.size()));
    }
    const QStringList& texts = rows_[size_t(row - DayRowCount())];
    // A row shorter than the headers shows empty cells in the missing columns.
    return column < texts.size() ? texts[column] : QString();
}

int ListRows::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : DayRowCount() + int(rows_.size());
}

int ListRows::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(headers_.size());
}

QVariant ListRows::data(const QModelIndex& index, int role) const {
    if (role != Qt::DisplayRole || !index.isValid()) return {};
    return Text(index.row(), index.column());
}

bool ListRows::setData(const QModelIndex& index, const QVariant& value, int role) {
    if ((role != Qt::EditRole && role != Qt::DisplayRole) || !index.isValid()) return false;
    // A day's row is a piece of its file, and a day view is never edited.
    if (index.row() < DayRowCount()) return false;
    QStringList& texts = rows_[size_t(index.row() - DayRowCount())];
    while (texts.size() <= index.column()) texts.push_back(QString());
    texts[index.column()] = value.toString();
    // The whole row is reported changed because its colours depend on all its cells.
    emit dataChanged(index.siblingAtColumn(0), index.siblingAtColumn(columnCount() - 1));
    return true;
}

QVariant ListRows::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= headers_.size())
        return {};
    return headers_[section];
}

ColoredList::ColoredList(QWidget* parent) : QTreeView(parent), rows_(new ListRows(this)) {
    setModel(rows_);
    setItemDelegate(new RowColourDelegate(this));
}

int ColoredList::sizeHintForColumn(int column) const {
    // The base hint is widened by measuring only the day rows recorded as longest in this column,
    // rather than every row.
    int width = QTreeView::sizeHintForColumn(column);
    const std::vector<int> longest = rows_->LongestDayRows(column);
    if (longest.empty()) return width;
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    for (const int row : longest) {
        const QModelIndex index = rows_->index(row, column);
        width = std::max(width, itemDelegateForIndex(index)->sizeHint(option, index).width());
    }
    return width;
}

RowColours ColoredList::ColoursOfRow(const QModelIndex& row) const {
    const QAbstractItemModel* rows = row.model();
    std::vector<std::string> cells;
    for (int column = 0; column < rows->columnCount(row.parent()); ++column)
        cells.push_back(rows->index(row.row(), column, row.parent()).data().toString().toStdString());
    // A fifth column counts only while it takes room, as a hidden one shows nothing.
    const bool hasFifthColumn = header()->count() > 4 && columnWidth(4) != 0;
    // RowColour gets every cell of the row, read through the row's own model.
    return RowColour(cells, hasFifthColumn);
}
