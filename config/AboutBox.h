// The about box: what this program is, and a link to the maker's home page.
#pragma once

#include <QDialog>
#include <QString>

#include "config/kit/DialogTemplate.h"

class QLabel;

class AboutBox : public QDialog {
    Q_OBJECT
  public:
    // The controls' ids in the box's template.
    enum Id : int {
        kOk = 1,
        kInformationLine = 1168,
    };

    // `information` is the line about the program; a click on it opens `homePage`. Without an
    // address the line is disabled and opens nothing.
    AboutBox(const DialogUnits& units, const QString& information, const QString& homePage,
             QWidget* parent = nullptr);

    const DialogControls& Controls() const { return controls_; }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    DialogControls controls_;
    QLabel* information_ = nullptr;
    QString homePage_;
};
