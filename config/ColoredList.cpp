/*
 * Colours every cell of a tree widget by its row. The constructor installs a RowColourDelegate. At
 * each paint, its initStyleOption asks the list for that row's colours and sets the background
 * brush and the text colour from them. ColoursOfRow gathers the text of each column of the row and
 * passes the texts to RowColour, together with whether a visible fifth column exists.
 */
#include "config/ColoredList.h"

#include <QStyledItemDelegate>
#include <string>
#include <vector>

namespace {

QColor ToQColor(const RgbColour& colour) { return QColor(colour.red, colour.green, colour.blue); }

// Paints each cell in the colours of its row.
class RowColourDelegate : public QStyledItemDelegate {
  public:
    explicit RowColourDelegate(ColoredList* list) : QStyledItemDelegate(list), list_(list) {}

  protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
        // The base fills the option first, so the row colours set below replace the style's own
        // colours.
        QStyledItemDelegate::initStyleOption(option, index);
        const RowColours colours = list_->ColoursOfRow(index);
        option->backgroundBrush = ToQColor(colours.background);
        option->palette.setColor(QPalette::Text, ToQColor(colours.text));
    }

  private:
    ColoredList* list_;
};

}  // namespace

ColoredList::ColoredList(QWidget* parent) : QTreeWidget(parent) {
    setItemDelegate(new RowColourDelegate(this));
}

RowColours ColoredList::ColoursOfRow(const QModelIndex& row) const {
    const QAbstractItemModel* rows = row.model();
    std::vector<std::string> cells;
    // Columns are counted under the row's parent, so a child row reads the cells of its own level.
    for (int column = 0; column < rows->columnCount(row.parent()); ++column)
        cells.push_back(rows->index(row.row(), column, row.parent()).data().toString().toStdString());
    // A fifth column counts only while it takes room, as a hidden one shows nothing.
    const bool hasFifthColumn = columnCount() > 4 && columnWidth(4) != 0;
    return RowColour(cells, hasFifthColumn);
}
