// Shared by the widget tests.
#pragma once

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QMessageBox>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string_view>
#include <vector>

#include "config/kit/DialogSeams.h"
#include "foundation/LanguageClass.h"

#ifdef ZORVAN_LANGUAGE_FILE
// The texts as the program shows them: the real language file, in German.
// A configuration the save's checks pass without a warning: an active mailbox, an active default
// SMTP server, the addresses set, one external program.
inline const char* const kQuietConfiguration =
    "[CouldNotDeliver]\r\nCatchall=catchall@firma.local\r\n"
    "[Handling]\r\nPostmaster=postmaster@firma.local\r\n"
    "[POP.0]\r\nServer=pop.firma.local\r\nDescription=Vertrieb\r\nActive=1\r\n"
    "[SMTP.0]\r\nServer=mail.firma.local\r\nDescription=Exchange\r\nActive=1\r\nDefault=1\r\n"
    "[Extern.0]\r\nDescription=Scanner\r\nProgram=/usr/bin/true\r\nActive=1\r\n";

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
        QMessageBox::StandardButton defaultButton;  // the one Enter presses
    };

    ScriptedSeams() : saved_(Seams()) {
        Seams().prompt = [this](QWidget* owner, const QString& text, const QString& caption,
                                QMessageBox::Icon, QMessageBox::StandardButtons buttons,
                                QMessageBox::StandardButton defaultButton) {
            prompts.push_back({owner, text, caption, buttons, defaultButton});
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
    std::function<void()> onPrompt;        // runs while a message box would be open
    std::function<int(QDialog&)> onChild;  // answers a child dialog; rejected without it

  private:
    DialogSeams saved_;
};

// ---- Real input: clicks and keys reach a control only through its window, as a user's do.

inline QString Describe(const QWidget* widget) {
    if (!widget) return QStringLiteral("nothing");
    return QStringLiteral("%1 %2").arg(widget->metaObject()->className(), widget->objectName());
}

inline bool IsOrHolds(const QWidget* control, const QWidget* widget) {
    return control && widget && (widget == control || control->isAncestorOf(widget));
}

// A real click at `at` (window coordinates): through the window, as the window system gives
// it, so the widget under the point gets it, not the one the test names.
inline void ClickAt(QWidget& window, QPoint at, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QTest::mouseClick(window.windowHandle(), Qt::LeftButton, modifiers, at);
}

// The control "c<id>" of type T inside `scope`, at any depth; nullptr when there is none.
template <class T>
T* ChildControl(const QObject& scope, int id) {
    return scope.findChild<T*>(QStringLiteral("c%1").arg(id));
}

// The shown control "c<id>" inside `scope`; `scope`'s own controls before those of its pages,
// whose ids repeat the dialog's.
inline QWidget* ShownControl(const QWidget& scope, int id) {
    const QString name = QStringLiteral("c%1").arg(id);
    for (const auto options : {Qt::FindDirectChildrenOnly, Qt::FindChildrenRecursively})
        for (QWidget* control : scope.findChildren<QWidget*>(name, options))
            if (control->isVisible()) return control;
    return nullptr;
}

// Clicks `control` at `at` (its own coordinates; its centre without), through its window. The
// click is made even when another widget lies there; the failure names that widget.
inline void ClickControl(QWidget* control, Qt::KeyboardModifiers modifiers = Qt::NoModifier,
                         std::optional<QPoint> at = std::nullopt) {
    if (!control) {
        ADD_FAILURE() << "the control to click is not shown";
        return;
    }
    QWidget* window = control->window();
    const QPoint point = control->mapTo(window, at ? *at : control->rect().center());
    QWidget* hit = window->childAt(point);
    EXPECT_TRUE(IsOrHolds(control, hit))
        << Describe(control).toStdString() << " is covered by " << Describe(hit).toStdString();
    ClickAt(*window, point, modifiers);
}

inline void ClickId(const QWidget& scope, int id) {
    QWidget* control = ShownControl(scope, id);
    EXPECT_NE(control, nullptr) << "no shown control " << id << " in " << Describe(&scope).toStdString();
    ClickControl(control);
}

// Clicks into the field and types `text` over what it held. Nothing is typed when the click
// did not give the field the focus.
inline void ClickAndType(QWidget* field, const QString& text) {
    ClickControl(field);
    QWidget* focused = QApplication::focusWidget();
    if (!IsOrHolds(field, focused)) {
        ADD_FAILURE() << Describe(field).toStdString() << " did not take the focus; it went to "
                      << Describe(focused).toStdString();
        return;
    }
    QTest::keyClick(focused, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(focused, text);
}

inline void ClickAndTypeId(const QWidget& scope, int id, const QString& text) {
    QWidget* field = ShownControl(scope, id);
    EXPECT_NE(field, nullptr) << "no shown field " << id << " in " << Describe(&scope).toStdString();
    if (field) ClickAndType(field, text);
}

// Opens the drop-down list with a click (on the arrow of one with an edit field) and clicks
// the entry `text` in it.
inline void ChooseEntry(QComboBox* combo, const QString& text) {
    ASSERT_NE(combo, nullptr);
    const int row = combo->findText(text, Qt::MatchExactly);
    ASSERT_GE(row, 0) << text.toStdString() << " is not offered";
    std::optional<QPoint> arrow;
    if (combo->isEditable()) {
        QStyleOptionComboBox option;
        option.initFrom(combo);
        option.editable = true;
        option.subControls = QStyle::SC_All;
        arrow = combo->style()
                    ->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxArrow, combo)
                    .center();
    }
    ClickControl(combo, Qt::NoModifier, arrow);
    QAbstractItemView* view = combo->view();
    ASSERT_TRUE(QTest::qWaitFor([view] { return view->isVisible(); }, 2000))
        << Describe(combo).toStdString() << " did not open its list";
    QWidget* popup = view->window();
    const QModelIndex index = combo->model()->index(row, combo->modelColumn(), combo->rootModelIndex());
    const QPoint at = view->viewport()->mapTo(popup, view->visualRect(index).center());
    // The list takes no release so soon after it opened, and follows the mouse to its entry.
    QTest::mouseMove(popup->windowHandle(), at);
    QTest::qWait(QApplication::doubleClickInterval() + 50);
    ClickAt(*popup, at);
    EXPECT_TRUE(QTest::qWaitFor([view] { return !view->isVisible(); }, 2000)) << "the list stayed open";
    EXPECT_EQ(combo->currentText(), text);
    // The list took the window's activation with it.
    combo->window()->activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(combo->window()));
}

// Clicks the tab `index` of `tabs` on its tab bar.
inline void ClickTab(QTabWidget* tabs, int index) {
    QTabBar* bar = tabs->tabBar();
    ClickControl(bar, Qt::NoModifier, bar->tabRect(index).center());
    EXPECT_EQ(tabs->currentIndex(), index) << "tab " << tabs->tabText(index).toStdString() << " not shown";
}

// Saves what `widget` shows as <name>.png in the folder ZORVAN_DIALOG_SHOTS names; nothing
// without it.
inline void DialogShot(QWidget& widget, const QString& name) {
    const QString folder = qEnvironmentVariable("ZORVAN_DIALOG_SHOTS");
    if (folder.isEmpty()) return;
    QDir().mkpath(folder);
    EXPECT_TRUE(widget.grab().save(folder + "/" + name + ".png")) << name.toStdString();
}

// Runs `dialog` modally, as the program's child-dialog seam does, while `drive` works it with
// real input. A dialog `drive` leaves open is closed afterwards, so that a failing test ends.
inline int ExecDriven(QDialog& dialog, std::function<void(QDialog&)> drive) {
    QTimer::singleShot(0, &dialog, [&dialog, drive = std::move(drive)] {
        EXPECT_TRUE(QTest::qWaitForWindowActive(&dialog)) << Describe(&dialog).toStdString();
        drive(dialog);
        if (dialog.isVisible()) dialog.done(QDialog::Rejected);
    });
    return dialog.exec();
}

// Message boxes shown for real and answered by a click on the button `answer` (on OK when the
// box has no such button); their texts are recorded. The seam in place before comes back at the end.
class ClickedPrompts {
  public:
    explicit ClickedPrompts(QMessageBox::StandardButton answerWith = QMessageBox::Ok, QString shotName = {})
        : saved_(Seams().prompt), answer(answerWith), shotName_(std::move(shotName)) {
        Seams().prompt = [this](QWidget* owner, const QString& text, const QString& caption,
                                QMessageBox::Icon icon, QMessageBox::StandardButtons buttons,
                                QMessageBox::StandardButton defaultButton) {
            texts.push_back(text);
            std::unique_ptr<QMessageBox> box =
                MakeMessageBox(owner, text, caption, icon, buttons, defaultButton);
            QMessageBox* shown = box.get();
            const int number = int(texts.size());
            QTimer::singleShot(0, shown, [this, shown, number] {
                EXPECT_TRUE(QTest::qWaitForWindowActive(shown));
                if (!shotName_.isEmpty())
                    DialogShot(*shown, QStringLiteral("%1-%2").arg(shotName_).arg(number));
                QAbstractButton* button = shown->button(answer);
                ClickControl(button ? button : shown->button(QMessageBox::Ok));
                if (shown->isVisible()) shown->done(QMessageBox::Cancel);
            });
            return static_cast<QMessageBox::StandardButton>(box->exec());
        };
    }
    ~ClickedPrompts() { Seams().prompt = saved_; }
    ClickedPrompts(const ClickedPrompts&) = delete;
    ClickedPrompts& operator=(const ClickedPrompts&) = delete;

  private:
    decltype(DialogSeams::prompt) saved_;

  public:
    QMessageBox::StandardButton answer;
    QStringList texts;

  private:
    QString shotName_;
};

// Every message box answered with the key Enter, as by a user who presses Enter at each
// question: the program's real prompt seam shows the box, and once it is the active modal
// window, Enter goes to that window like a key the window system delivers. Each box's text
// and the button Enter pressed are recorded; a box that Enter does not close fails the test
// and is closed with Cancel. The seam in place before comes back at the end.
class EnterAtEveryBox : public QObject {
  public:
    struct Answer {
        QString text;
        QMessageBox::StandardButton pressed = QMessageBox::NoButton;
    };

    explicit EnterAtEveryBox(QString shotName = {}) : saved_(Seams().prompt), shotName_(std::move(shotName)) {
        Seams().prompt = RealSeams().prompt;
        connect(&timer_, &QTimer::timeout, this, [this] { Poll(); });
        timer_.start(20);
    }
    ~EnterAtEveryBox() override { Seams().prompt = saved_; }
    EnterAtEveryBox(const EnterAtEveryBox&) = delete;
    EnterAtEveryBox& operator=(const EnterAtEveryBox&) = delete;

    QStringList Texts() const {
        QStringList texts;
        for (const Answer& answer : answers) texts.push_back(answer.text);
        return texts;
    }

    std::vector<Answer> answers;

  private:
    void Poll() {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible()) return;
        if (box == current_) {
            // Two seconds.
            if (++ticks_ < 100) return;
            ADD_FAILURE() << "Enter did not close the box: " << box->text().toStdString();
            box->done(QMessageBox::Cancel);
            return;
        }
        if (!box->isActiveWindow()) return;
        current_ = box;
        ticks_ = 0;
        answers.push_back({box->text()});
        const size_t index = answers.size() - 1;
        connect(box, &QMessageBox::buttonClicked, this, [this, box, index](QAbstractButton* button) {
            answers[index].pressed = box->standardButton(button);
        });
        if (!shotName_.isEmpty())
            DialogShot(*box, QStringLiteral("%1-%2").arg(shotName_).arg(answers.size()));
        QTest::keyClick(box->windowHandle(), Qt::Key_Return);
    }

    decltype(DialogSeams::prompt) saved_;
    QString shotName_;
    QTimer timer_;
    QPointer<QMessageBox> current_;
    int ticks_ = 0;
};
