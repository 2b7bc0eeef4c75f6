/*
 * Loads Qt's German catalog and sets German texts on a message box's standard buttons.
 * LoadQtGermanTranslation tries Qt's own translation folder first, then a fixed system folder, and
 * returns the first translator that loads. GermanStandardButtons works on one box at a time and
 * does not depend on any loaded translation.
 */
#include "config/kit/QtGerman.h"

#include <QAbstractButton>
#include <QLibraryInfo>
#include <QStringList>
#include <QTranslator>

std::unique_ptr<QTranslator> LoadQtGermanTranslation() {
    const QStringList folders = {QLibraryInfo::path(QLibraryInfo::TranslationsPath),
                                 QStringLiteral("/usr/share/qt6/translations")};
    for (const QString& folder : folders) {
        // Each folder gets a new translator, so a failed load is destroyed here and never
        // returned.
        auto translator = std::make_unique<QTranslator>();
        if (translator->load(QStringLiteral("qtbase_de"), folder)) return translator;
    }
    return nullptr;
}

void GermanStandardButtons(QMessageBox& box) {
    // The texts Qt's German translation gives them, for a machine without it.
    const struct {
        QMessageBox::StandardButton button;
        const char* text;
    } texts[] = {
        {QMessageBox::Yes, "&Ja"},
        {QMessageBox::No, "&Nein"},
        {QMessageBox::Ok, "OK"},
        {QMessageBox::Cancel, "Abbrechen"},
    };
    for (const auto& entry : texts) {
        // button() gives nullptr for a button the box lacks, and that entry is skipped.
        if (QAbstractButton* button = box.button(entry.button))
            button->setText(QString::fromUtf8(entry.text));
    }
}
