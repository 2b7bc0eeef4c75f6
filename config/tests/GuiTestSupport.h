// Shared by the widget tests.
#pragma once

#include <QDialog>
#include <QDir>
#include <QMessageBox>
#include <QRect>
#include <QString>
#include <QWidget>
#include <functional>
#include <ostream>
#include <string_view>
#include <vector>

#include "config/DialogSeams.h"
#include "foundation/LanguageClass.h"

#ifdef ZORVAN_LANGUAGE_FILE
// The texts as the program shows them: the real language file, in German.
inline LanguageClass GermanTexts() {
    LanguageClass language;
    language.SetLanguageSection("German");
    language.SetLanguageFile(ZORVAN_LANGUAGE_FILE);
    return language;
}

inline QString Text(int code, std::string_view p1 = {}, std::string_view p2 = {}) {
    return QString::fromStdString(GermanTexts().GetLanguageStringWithParams(code, p1, p2));
}
#endif

// Saves what `widget` shows as build/.../screenshots/<name>.png, for a person to look at.
inline bool SaveScreenshot(QWidget& widget, const QString& name) {
    const QString folder = QStringLiteral(ZORVAN_SCREENSHOT_DIR);
    QDir().mkpath(folder);
    return widget.grab().save(folder + "/" + name + ".png");
}

// Readable failures; gtest finds these beside the types.
inline void PrintTo(const QRect& r, std::ostream* out) {
    *out << "QRect(" << r.x() << "," << r.y() << " " << r.width() << "x" << r.height() << ")";
}
inline void PrintTo(const QSize& s, std::ostream* out) { *out << s.width() << "x" << s.height(); }
inline void PrintTo(const QPoint& p, std::ostream* out) { *out << "(" << p.x() << "," << p.y() << ")"; }

// The seams scripted for one test: message boxes are answered OK and recorded, web pages,
// file dialogs and child dialogs are recorded instead of shown; the seams in place before come back at
// the end.
class ScriptedSeams {
  public:
    struct Prompt {
        QWidget* owner;
        QString text;
        QString caption;
        QMessageBox::StandardButtons buttons;
    };

    ScriptedSeams() : saved_(Seams()) {
        Seams().prompt = [this](QWidget* owner, const QString& text, const QString& caption, QMessageBox::Icon,
                                QMessageBox::StandardButtons buttons) {
            prompts.push_back({owner, text, caption, buttons});
            if (onPrompt) onPrompt();
            return QMessageBox::Ok;
        };
        Seams().openWebPage = [this](QWidget*, const QString& address) { opened.push_back(address); };
        Seams().chooseFile = [this](QWidget*, const QString&, const QString& initialPath,
                                    const QStringList& filters) {
            choices.push_back({initialPath, filters});
            return chosenFile;
        };
        Seams().runChild = [this](QDialog& dialog) {
            ++children;
            return onChild ? onChild(dialog) : int(QDialog::Rejected);
        };
    }
    ~ScriptedSeams() { Seams() = saved_; }
    ScriptedSeams(const ScriptedSeams&) = delete;
    ScriptedSeams& operator=(const ScriptedSeams&) = delete;

    QStringList PromptTexts() const {
        QStringList texts;
        for (const Prompt& prompt : prompts) texts.push_back(prompt.text);
        return texts;
    }

    std::vector<Prompt> prompts;
    std::vector<QString> opened;
    struct FileChoice {
        QString initialPath;
        QStringList filters;
    };
    std::vector<FileChoice> choices;  // every file dialog asked for
    QString chosenFile;               // what the file dialog answers ("" as if cancelled)
    int children = 0;
    std::function<void()> onPrompt;            // runs while a message box would be open
    std::function<int(QDialog&)> onChild;  // answers a child dialog; rejected without it

  private:
    DialogSeams saved_;
};
