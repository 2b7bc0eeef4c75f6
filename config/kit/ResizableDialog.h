// A dialog whose controls follow its size by a resize map (config/ResizeLayout.h): the
// records are taken once, and every size places the controls from them.
#pragma once

#include <QDialog>
#include <QSize>
#include <span>

#include "config/kit/DialogTemplate.h"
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

    // Builds this window from `dialogTemplate` (BuildDialog) at the template's size, with a
    // size grip, the template's size as the least and the controls following its resize map.
    DialogControls BuildWindow(const DialogTemplate& dialogTemplate, const DialogUnits& units);

    QSizeGrip* SizeGrip() const { return sizeGrip_; }
    // The size the controls were laid out for.
    QSize TemplateSize() const { return templateSize_; }

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    void UpdateLayout();

    QSize templateSize_;
    ResizeRecords records_;
    std::vector<QWidget*> widgets_;  // one per record
    QSizeGrip* sizeGrip_ = nullptr;
    bool laidOut_ = false;
};
