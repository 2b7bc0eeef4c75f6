// The main window's list: a report list whose rows carrying an error or warning marker stand
// out in every cell (config/RowColour.h says which). The colours follow the texts at every
// paint, so a row changed later takes its new colours without further calls.
#pragma once

#include <QTreeWidget>

#include "config/RowColour.h"

class ColoredList : public QTreeWidget {
    Q_OBJECT
  public:
    explicit ColoredList(QWidget* parent = nullptr);

    // The colours of the row at `row` by its texts now.
    RowColours ColoursOfRow(const QModelIndex& row) const;
};
