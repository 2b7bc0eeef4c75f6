// A dialog whose controls follow its size by a resize map (config/ResizeLayout.h): the
// records are taken once, and every size places the controls from them.
#pragma once

#include <QDialog>
#include <QSize>
#include <span>

#include "config/kit/ResizeLayout.h"

class QSizeGrip;

class ResizableDialog : public QDialog {
    Q_OBJECT
  public:
    explicit ResizableDialog(QWidget* parent = nullptr);

    // Takes the records of the controls named "c" + id in `map` at their geometry now, with
    // `templateSize` as the size they were laid out for. A top-level dialog gets a size grip
    // at its bottom right (with `addGripper`) and, with `useMinimumSize`, cannot become smaller
    // than `templateSize`. A page inside a tab control gets neither: the tab control sizes it.
    void InitResize(std::span<const ResizeMapEntry> map, QSize templateSize, bool addGripper,
                    bool useMinimumSize);

    QSizeGrip* SizeGrip() const { return sizeGrip_; }

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    void UpdateLayout();

    ResizeRecords records_;
    std::vector<QWidget*> widgets_;  // one per record
    QSizeGrip* sizeGrip_ = nullptr;
    bool laidOut_ = false;
};
