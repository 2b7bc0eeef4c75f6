#include "config/kit/DialogSeams.h"

#include <QDesktopServices>
#include <QDialog>
#include <QFileDialog>
#include <QUrl>

#include "config/kit/QtGerman.h"

std::unique_ptr<QMessageBox> MakeMessageBox(QWidget* owner, const QString& text, const QString& caption,
                                            QMessageBox::Icon icon, QMessageBox::StandardButtons buttons,
                                            QMessageBox::StandardButton defaultButton) {
    auto box = std::make_unique<QMessageBox>(icon, caption, QString(), buttons, owner);
    // Before the text is set, so that it is never taken for markup.
    box->setTextFormat(Qt::PlainText);
    box->setText(text);
    GermanStandardButtons(*box);
    // Left to itself the box makes its first accepting button ("Ja") the default, and it
    // takes the focus, so Enter would say yes to every question.
    box->setDefaultButton(defaultButton);
    return box;
}

DialogSeams RealSeams() {
    DialogSeams seams;
    seams.prompt = [](QWidget* owner, const QString& text, const QString& caption, QMessageBox::Icon icon,
                      QMessageBox::StandardButtons buttons, QMessageBox::StandardButton defaultButton) {
        return static_cast<QMessageBox::StandardButton>(
            MakeMessageBox(owner, text, caption, icon, buttons, defaultButton)->exec());
    };
    seams.openWebPage = [](QWidget*, const QString& address) { QDesktopServices::openUrl(QUrl(address)); };
    seams.runChild = [](QDialog& dialog) { return dialog.exec(); };
    seams.now = [] { return QDateTime::currentDateTime(); };
    seams.chooseFile = [](QWidget* owner, const QString& caption, const QString& initialPath,
                          const QStringList& filters) {
        QFileDialog dialog(owner, caption, initialPath);
        dialog.setFileMode(QFileDialog::ExistingFile);
        dialog.setAcceptMode(QFileDialog::AcceptOpen);
        dialog.setNameFilters(filters);
        if (!filters.isEmpty()) dialog.selectNameFilter(filters.front());
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return QString();
        return dialog.selectedFiles().front();
    };
    seams.probes = RealProbeFactory();
    return seams;
}

DialogSeams& Seams() {
    static DialogSeams seams = RealSeams();
    return seams;
}

QMessageBox::StandardButton Prompt(QWidget* owner, const QString& text, const QString& caption,
                                   QMessageBox::Icon icon) {
    return Seams().prompt(owner, text, caption, icon, QMessageBox::Ok, QMessageBox::Ok);
}

QMessageBox::StandardButton Prompt(QWidget* owner, const QString& text, const QString& caption,
                                   QMessageBox::Icon icon, QMessageBox::StandardButtons buttons,
                                   QMessageBox::StandardButton defaultButton) {
    return Seams().prompt(owner, text, caption, icon, buttons, defaultButton);
}

void OpenWebPage(QWidget* owner, const QString& address) { Seams().openWebPage(owner, address); }

int RunChildDialog(QDialog& dialog) { return Seams().runChild(dialog); }

QString ChooseFile(QWidget* owner, const QString& caption, const QString& initialPath,
                   const QStringList& filters) {
    return Seams().chooseFile(owner, caption, initialPath, filters);
}
