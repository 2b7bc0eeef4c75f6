// The configuration program's only top-level window, laid out by its template and resize map.
#pragma once

#include "config/DialogTemplate.h"
#include "config/ResizableDialog.h"

class MainWindow : public ResizableDialog {
    Q_OBJECT
  public:
    // `units` of the template's font; tests give fixed ones.
    explicit MainWindow(const DialogUnits& units, QWidget* parent = nullptr);

    const DialogControls& Controls() const { return controls_; }
    QSize TemplateSize() const { return templateSize_; }

  private:
    DialogControls controls_;
    QSize templateSize_;
};

// The dialog units of the main window's template font.
DialogUnits MainWindowUnits();
