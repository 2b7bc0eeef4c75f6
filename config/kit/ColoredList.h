// The main window's list: a report list whose rows carrying an error or warning marker stand
// out in every cell (config/RowColour.h says which). The colours follow the texts at every
// paint, so a row changed later takes its new colours without further calls.
//
// Its rows live in a ListRows model: a day's log stays one buffer with the cells of each line
// found by offsets, so a day of hundreds of thousands of lines costs little more than its file
// and is shown at once; the few rows of the other views are kept as texts.
#pragma once

#include <QAbstractTableModel>
#include <QStringList>
#include <QTreeView>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "config/LogViews.h"
#include "config/RowColour.h"

class ListRows : public QAbstractTableModel {
    Q_OBJECT
  public:
    explicit ListRows(QObject* parent = nullptr);

    // The column titles; their number is the list's column count. The rows stay.
    void SetHeaders(const QStringList& titles);

    // Removes every row.
    void Clear();
    // Appends rows of texts in column order (missing columns stay empty).
    void AppendRows(const std::vector<QStringList>& rows);
    // Removes the first `count` rows.
    void RemoveFirstRows(int count);
    // Replaces every row with the lines of a day's log that have cells (time, type, text);
    // the rows point into `content`, kept here.
    void SetDayLog(DayLogText content);
    // The day's rows whose cells in `column` are the longest in bytes: the few its width is
    // measured from besides the rows in view.
    std::vector<int> LongestDayRows(int column) const;
    // The first row whose first cell holds `text`; -1 for none.
    int FindInFirstCell(std::string_view text) const;

    // The cell as UTF-8, without making a QString.
    std::string_view DayCell(int row, int column) const;
    QString Text(int row, int column) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

  private:
    int DayRowCount() const { return int(dayRows_.size()) - dayRowsRemoved_; }

    QStringList headers_;
    DayLogText dayLog_;
    // Where each row's line starts in the day's text (a day log is at most 256 MB); its
    // cells are found again when the row is shown.
    std::vector<uint32_t> dayRows_;
    // Day rows removed from the top, not yet taken from the vector.
    int dayRowsRemoved_ = 0;
    LongestCells longestDayCells_;
    // Rows of texts, after the day's rows.
    std::deque<QStringList> rows_;
};

class ColoredList : public QTreeView {
    Q_OBJECT
  public:
    explicit ColoredList(QWidget* parent = nullptr);

    ListRows* Rows() const { return rows_; }

    // The colours of the row at `row` by its texts now.
    RowColours ColoursOfRow(const QModelIndex& row) const;

    // The width of the column's widest cell among the rows near the view and a day's longest.
    int sizeHintForColumn(int column) const override;

  private:
    ListRows* rows_;
};
