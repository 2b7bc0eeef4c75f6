// Everything a dialog of the configuration program does that waits for a person or reaches
// outside the program goes through these seams: message boxes, web pages, child dialogs and
// the clock. Tests replace them and script the answers; nothing in a test waits for a person.
#pragma once

#include <QDateTime>
#include <QMessageBox>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

#include "config/ConnectionProbe.h"

class QDialog;
class QWidget;

struct DialogSeams {
    // A message box owned by `owner`; returns the button pressed. Enter presses
    // `defaultButton`: in a question, the answer that loses nothing.
    std::function<QMessageBox::StandardButton(QWidget* owner, const QString& text, const QString& caption,
                                              QMessageBox::Icon icon, QMessageBox::StandardButtons buttons,
                                              QMessageBox::StandardButton defaultButton)>
        prompt;
    // Opens `address` in the desktop's browser; the result is not reported.
    std::function<void(QWidget* owner, const QString& address)> openWebPage;
    // Runs `dialog` modally until it closes; returns its result code.
    std::function<int(QDialog& dialog)> runChild;
    // The local time now.
    std::function<QDateTime()> now;
    // Lets the user choose an existing file, starting at `initialPath`; `filters` in the
    // form "Alle Dateien (*)", the first one chosen. Returns the full path, or "" when the
    // user cancelled.
    std::function<QString(QWidget* owner, const QString& caption, const QString& initialPath,
                          const QStringList& filters)>
        chooseFile;
    // The probes of the server tests: the real servers, or a test's script.
    ProbeFactory probes;
};

// The seams every dialog uses; the real ones until a test replaces them.
DialogSeams& Seams();

// The real seams, for a test that puts them back.
DialogSeams RealSeams();

// The message box the real prompt shows. Its text is always plain: a server reply, a file
// or folder name may hold "<b>" or an image reference that must show as written.
// `defaultButton` is the one Enter presses.
std::unique_ptr<QMessageBox> MakeMessageBox(QWidget* owner, const QString& text, const QString& caption,
                                            QMessageBox::Icon icon, QMessageBox::StandardButtons buttons,
                                            QMessageBox::StandardButton defaultButton);

// Shorthands through the seams. A message with its OK button:
QMessageBox::StandardButton Prompt(QWidget* owner, const QString& text, const QString& caption,
                                   QMessageBox::Icon icon = QMessageBox::NoIcon);
// Any other buttons, and the one Enter presses: every question names its safe answer.
QMessageBox::StandardButton Prompt(QWidget* owner, const QString& text, const QString& caption,
                                   QMessageBox::Icon icon, QMessageBox::StandardButtons buttons,
                                   QMessageBox::StandardButton defaultButton);
void OpenWebPage(QWidget* owner, const QString& address);
QString ChooseFile(QWidget* owner, const QString& caption, const QString& initialPath,
                   const QStringList& filters);
int RunChildDialog(QDialog& dialog);
