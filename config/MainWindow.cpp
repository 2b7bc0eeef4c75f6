#include "config/MainWindow.h"

#include <QCheckBox>
#include <QComboBox>

#include "config/MainWindowTemplate.h"
#include "config/ResizeLayout.h"

namespace {

// The views of the list, in the order of their numbers.
const char* const kViewNames[] = {"Übersicht", "Aktuelle Warnungen und Fehler", "Aktuelle Meldungen",
                                  "Meldungen eines Tages", "Aktuelle Emails"};

}  // namespace

DialogUnits MainWindowUnits() {
    return MeasureDialogUnits(TemplateFont(kMainWindowFont, kMainWindowFontSize));
}

MainWindow::MainWindow(const DialogUnits& units, QWidget* parent) : ResizableDialog(parent) {
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint |
                   Qt::WindowCloseButtonHint);
    setFont(TemplateFont(kMainWindowFont, kMainWindowFontSize));
    controls_ = BuildControls(this, kMainWindowTemplate, units);
    auto* views = controls_.As<QComboBox>(1156);
    for (const char* name : kViewNames) AddComboString(views, QString::fromUtf8(name));
    views->setCurrentIndex(0);
    // A new window follows the log rings.
    controls_.As<QCheckBox>(1010)->setChecked(true);

    templateSize_ = DialogSizeToPixels(units, kMainWindowWidth, kMainWindowHeight);
    resize(templateSize_);
    InitResize(kMainWindowResizeMap, templateSize_, true, true);
}
