/*
 * Builds the about box from a fixed template, shows the given information in its static line and
 * makes that line a link. The constructor enables the line only when a home page address is given
 * and installs the dialog as the line's event filter. eventFilter then opens the page on a
 * left-button release inside the enabled line. OK accepts the dialog.
 */
#include "config/AboutBox.h"

#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>

#include "config/kit/DialogSeams.h"

namespace {

using enum AboutBox::Id;

// The icon has id -1, so it is never looked up through the controls.
const ControlTemplate kAboutBoxControls[] = {
    {-1, ControlKind::Icon, 11, 17, 20, 20, ""},
    {kInformationLine, ControlKind::Static, 40, 17, 119, 23, ""},
    {kOk, ControlKind::PushButton, 178, 7, 50, 14, "OK", kCtlDefault},
};

const DialogTemplate kAboutBoxTemplate = {"Info über Zorvan_Config", "Tahoma", 8, 235, 55, kAboutBoxControls};

}  // namespace

AboutBox::AboutBox(const DialogUnits& units, const QString& information, const QString& homePage,
                   QWidget* parent)
    : QDialog(parent), homePage_(homePage) {
    controls_ = BuildDialog(this, kAboutBoxTemplate, units);

    information_ = controls_.As<QLabel>(kInformationLine);
    // The kit made it plain text: the line may come from the language file.
    information_->setText(information);
    information_->setWordWrap(true);
    information_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // A disabled line never opens anything, because eventFilter checks isEnabled as well.
    information_->setEnabled(!homePage_.isEmpty());
    if (information_->isEnabled()) information_->setCursor(Qt::PointingHandCursor);
    information_->installEventFilter(this);
    connect(controls_.As<QPushButton>(kOk), &QPushButton::clicked, this, &QDialog::accept);
}

bool AboutBox::eventFilter(QObject* watched, QEvent* event) {
    // Each click opens the page, so a double click opens it twice, as it always did.
    if (watched == information_ && event->type() == QEvent::MouseButtonRelease && information_->isEnabled()) {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        // A press that is dragged off the line and released outside it opens nothing.
        if (mouse->button() == Qt::LeftButton && information_->rect().contains(mouse->position().toPoint()))
            OpenWebPage(this, homePage_);
    }
    // The event is always passed on, so the label still handles it.
    return QDialog::eventFilter(watched, event);
}
