// Qt's own texts (standard buttons, file dialogs, context menus of the fields) in German,
// the language of every other text of the program.
#pragma once

#include <QMessageBox>
#include <memory>

class QTranslator;

// Qt's German translation from Qt's translation folder (or Debian's, when Qt names another);
// nullptr when it is not installed. The caller installs it into the application.
std::unique_ptr<QTranslator> LoadQtGermanTranslation();

// Gives the standard buttons of `box` their German texts, also without the translation.
void GermanStandardButtons(QMessageBox& box);
