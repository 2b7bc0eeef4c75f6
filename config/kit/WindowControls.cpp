/*
 * Dialog helpers that work straight on Qt widgets. Tree views get their columns sized, and their
 * horizontal bar hidden while empty. List rows carry a 64-bit value in the first column's user
 * role. Fields saved in fixed UTF-8 widths get byte limits and byte-exact cuts. Combo and check
 * boxes keep the value given to them in a dynamic property, so a value they cannot show survives
 * until it is read back. Focus helpers and input checks prompt the user and return true when a
 * value is missing or out of range.
 */
#include "config/kit/WindowControls.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QHeaderView>
#include <QLineEdit>
#include <QScrollBar>
#include <QTreeWidget>
#include <QValidator>
#include <algorithm>

#include "config/kit/DialogSeams.h"
#include "config/kit/DialogTemplate.h"
#include "foundation/LanguageClass.h"
#include "foundation/TextRoutines.h"

namespace {

constexpr int kNarrowColumn = 30;
constexpr int kWidenedColumn = 60;
constexpr int kRowDataRole = Qt::UserRole;
// The dynamic property on combo and check boxes holding the value last given by SetComboValue or
// SetCheckValue.
const char* const kGivenValueProperty = "zorvanGivenValue";

// Refuses any text longer than its limit in UTF-8 bytes.
class Utf8ByteLimit : public QValidator {
  public:
    Utf8ByteLimit(int maxBytes, QObject* parent) : QValidator(parent), maxBytes_(maxBytes) {}
    State validate(QString& input, int&) const override {
        // Invalid rather than Intermediate, so the edit field refuses the keystroke or paste
        // outright instead of holding an over-long text.
        return input.toUtf8().size() <= maxBytes_ ? Acceptable : Invalid;
    }

  private:
    int maxBytes_;
};

bool ReportMissing(QWidget* owner, int code, const QString& fieldName, const LanguageClass& language,
                   QWidget* field) {
    const std::string text = language.GetLanguageStringWithParams(code, fieldName.toStdString());
    Prompt(owner, QString::fromStdString(text), kDefaultCaption);
    if (field) field->setFocus(Qt::OtherFocusReason);
    // Always true, so the Check routines can chain this after their condition with && and return
    // its result.
    return true;
}

}  // namespace

QString UnreadableConfigurationText(const std::string& fileName, const std::string& reason) {
    return QString::fromUtf8("Die Konfigurationsdatei \"%1\" kann nicht gelesen werden (%2).")
        .arg(QString::fromStdString(fileName), QString::fromStdString(reason));
}

void AutoSizeColumns(QTreeView* list) {
    for (int column = 0; column < list->header()->count(); ++column) {
        // Called through the base class, where it is public; the virtual call still gets the tree
        // view's own hint.
        int width = static_cast<QAbstractItemView*>(list)->sizeHintForColumn(column);
        // A hint of 12 becomes 60; a hint of 45 stays 45 and only widens further to the title's
        // own hint.
        if (width < kNarrowColumn) width = kWidenedColumn;
        // Our fonts are wider than the contents' own: the title must still read whole.
        list->setColumnWidth(column, std::max(width, list->header()->sectionSizeHint(column)));
    }
}

void HideHorizontalBarWhileEmpty(QTreeView* list) {
    QAbstractItemModel* rows = list->model();
    QObject* const watched = list;
    const auto follow = [watched, rows] {
        // A list being destroyed still gets the last signals of the rows it owns; it is no list
        // by then.
        auto* list = qobject_cast<QTreeView*>(watched);
        if (!list) return;
        const bool empty = rows->rowCount() == 0;
        // An empty list starts at its first column, also after rows that were scrolled.
        if (empty) list->horizontalScrollBar()->setValue(0);
        list->setHorizontalScrollBarPolicy(empty ? Qt::ScrollBarAlwaysOff : Qt::ScrollBarAsNeeded);
    };
    // The list is each connection's context, so the connections end with the list's QObject.
    QObject::connect(rows, &QAbstractItemModel::rowsInserted, list, follow);
    QObject::connect(rows, &QAbstractItemModel::rowsRemoved, list, follow);
    QObject::connect(rows, &QAbstractItemModel::modelReset, list, follow);
    QObject::connect(rows, &QAbstractItemModel::layoutChanged, list, follow);
    // Once now, so that a list that starts empty hides the bar at once.
    follow();
}

int AddListRow(QTreeWidget* list, bool autoSize, int64_t itemData, const QStringList& texts) {
    auto* row = new QTreeWidgetItem(list);
    for (int column = 0; column < texts.size() && column < list->columnCount(); ++column)
        row->setText(column, texts[column]);
    // Stored in column 0 whatever the column count, which is where ListRowData reads it.
    row->setData(0, kRowDataRole, QVariant::fromValue<qint64>(itemData));
    if (autoSize) AutoSizeColumns(list);
    return list->indexOfTopLevelItem(row);
}

int64_t ListRowData(const QTreeWidgetItem* row) { return row->data(0, kRowDataRole).toLongLong(); }

std::vector<int64_t> SelectedRowData(const QTreeWidget* list) {
    std::vector<int64_t> data;
    for (int row = 0; row < list->topLevelItemCount(); ++row)
        if (list->topLevelItem(row)->isSelected()) data.push_back(ListRowData(list->topLevelItem(row)));
    return data;
}

std::string CopyDescription(const std::string& description) {
    // The suffix is added before the cut: a description already kTextFieldBytes long loses the
    // whole suffix, and the copy keeps the same text.
    return CutAtCharacter(description + " Kopie", kTextFieldBytes);
}

QString FitTextBytes(const QString& text, int maxBytes) {
    return QString::fromStdString(CutAtCharacter(text.toStdString(), static_cast<size_t>(maxBytes)));
}

void AddComboStringUnique(QComboBox* combo, const QString& text) {
    // MatchFixedString compares without letter case, so "Abc" is not added beside "abc".
    if (text.isEmpty() || combo->findText(text, Qt::MatchFixedString) != -1) return;
    AddComboString(combo, text);
}

void LimitTextBytes(QLineEdit* field, int maxBytes) {
    field->setValidator(new Utf8ByteLimit(maxBytes, field));
}

void LimitTextBytes(QComboBox* combo, int maxBytes) {
    // A non-editable combo box has no edit field and gets no limit.
    if (combo->lineEdit()) LimitTextBytes(combo->lineEdit(), maxBytes);
}

void SetComboValue(QComboBox* combo, int value) {
    combo->setProperty(kGivenValueProperty, value);
    // Value 5 on a combo with three entries selects nothing, and ComboValue then returns 5 from
    // the property.
    combo->setCurrentIndex(value >= 0 && value < combo->count() ? value : -1);
}

int ComboValue(const QComboBox* combo) {
    const int index = combo->currentIndex();
    if (index >= 0) return index;
    const QVariant given = combo->property(kGivenValueProperty);
    // Without a selection and without any SetComboValue call, -1.
    return given.isValid() ? given.toInt() : -1;
}

void SetCheckValue(QCheckBox* box, int value) {
    box->setProperty(kGivenValueProperty, value);
    // Value 2 leaves the box clear, and CheckValue keeps returning 2 while it stays clear.
    box->setChecked(value == 1);
}

int CheckValue(const QCheckBox* box) {
    const QVariant given = box->property(kGivenValueProperty);
    // The given value counts only while the tick agrees with it. Given 2, a box ticked and then
    // cleared again still returns 2, and a ticked box returns 1.
    if (given.isValid() && (given.toInt() == 1) == box->isChecked()) return given.toInt();
    return box->isChecked() ? 1 : 0;
}

void FocusFirstControl(QWidget* window) {
    for (QWidget* next = window->nextInFocusChain(); next && next != window;
         next = next->nextInFocusChain()) {
        // The focus chain can lead outside the window, hence isAncestorOf. isVisibleTo lets this
        // run before the window itself is shown.
        if (window->isAncestorOf(next) && next->isEnabled() && next->isVisibleTo(window) &&
            (next->focusPolicy() & Qt::TabFocus)) {
            next->setFocus(Qt::OtherFocusReason);
            return;
        }
    }
    // No control in the window takes Tab focus, so the window gets it.
    window->setFocus(Qt::OtherFocusReason);
}

void EnsureFocus(QWidget* window) {
    if (!QApplication::focusWidget()) FocusFirstControl(window);
}

bool CheckStringValue(QWidget* owner, const QString& text, const QString& fieldName,
                      const LanguageClass& language, QWidget* field) {
    // && calls ReportMissing only for an empty text, and its true becomes the result.
    return text.isEmpty() && ReportMissing(owner, kTextConfigCheckString, fieldName, language, field);
}

bool CheckNumberValue(QWidget* owner, int number, const QString& fieldName, const LanguageClass& language,
                      QWidget* field) {
    return number == 0 && ReportMissing(owner, kTextConfigCheckNumber, fieldName, language, field);
}

bool CheckPortValue(QWidget* owner, int port, const QString& fieldName, const LanguageClass& language,
                    QWidget* field) {
    constexpr int kHighestPort = 65535;
    // Below 1 gets the same request as a number of 0 in CheckNumberValue.
    if (port < 1) return ReportMissing(owner, kTextConfigCheckNumber, fieldName, language, field);
    // 1 to 65535 is a valid port and reports nothing.
    if (port <= kHighestPort) return false;
    // The language file has no text for the upper bound; this one follows its style.
    Prompt(owner,
           QString::fromUtf8("Bitte geben Sie für das Feld '%1' eine Zahl bis %2 ein.")
               .arg(fieldName)
               .arg(kHighestPort),
           kDefaultCaption);
    if (field) field->setFocus(Qt::OtherFocusReason);
    return true;
}
