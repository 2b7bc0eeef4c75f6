#include "config/kit/DialogSeams.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QFileDialog>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHeaderView>
#include <QScreen>
#include <QStyle>
#include <QStyleOptionTitleBar>
#include <QTreeView>
#include <QUrl>
#include <algorithm>

#include "config/kit/QtGerman.h"

namespace {

// A window manager draws the caption between the frame's buttons, in a bold font as most do,
// and elides what does not fit ("Z…g" over a box that only says "OK"). The box is made wide
// enough for its caption beside the buttons of Qt's own title bar, and one more of them for
// frames that carry more than Qt's.
void WidenForCaption(QMessageBox& box) {
    auto* grid = qobject_cast<QGridLayout*>(box.layout());
    if (!grid || box.windowTitle().isEmpty()) return;
    QFont font = QApplication::font("QMdiSubWindowTitleBar");
    font.setBold(true);
    const int captionWidth = QFontMetrics(font).horizontalAdvance(box.windowTitle());
    QStyleOptionTitleBar bar;
    bar.initFrom(&box);
    const int barHeight = box.style()->pixelMetric(QStyle::PM_TitleBarHeight, &bar, &box);
    constexpr int kSomeFrame = 1000;
    bar.rect = QRect(0, 0, kSomeFrame, barHeight);
    bar.titleBarFlags = Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                        Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint;
    const QRect label =
        box.style()->subControlRect(QStyle::CC_TitleBar, &bar, QStyle::SC_TitleBarLabel, &box);
    const int buttons = kSomeFrame - label.width() + barHeight;
    const QMargins margins = grid->contentsMargins();
    int width = captionWidth + buttons - margins.left() - margins.right();
    // Never wider than the screen the box opens on.
    if (const QScreen* screen = box.screen())
        width = std::min(width, screen->availableGeometry().width() / 2);
    grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Minimum, QSizePolicy::Minimum), grid->rowCount(), 0,
                  1, grid->columnCount());
}

// Qt's own file dialog sizes its detail columns for English texts ("Size", "Date Modified");
// the German titles are longer. Whenever rows come, each column is made as wide as its title
// and, but for the names, as what it holds, and the dialog as wide as its columns, as far as
// the screen allows; nothing gets narrower, so a column the user widened stays so.
void FitFileListColumns(QFileDialog& dialog) {
    auto* list = dialog.findChild<QTreeView*>(QStringLiteral("treeView"));
    if (!list || !list->model()) return;
    const auto fit = [&dialog, list] {
        QHeaderView* header = list->header();
        for (int column = 0; column < header->count(); ++column) {
            int width = std::max(header->sectionSize(column), header->sectionSizeHint(column));
            if (column > 0)
                width = std::max(width, static_cast<QAbstractItemView*>(list)->sizeHintForColumn(column));
            if (width != header->sectionSize(column)) header->resizeSection(column, width);
        }
        const int missing = header->length() - list->viewport()->width();
        if (missing <= 0) return;
        int width = dialog.width() + missing;
        if (const QScreen* screen = dialog.screen())
            width = std::min(width, screen->availableGeometry().width());
        if (width > dialog.width()) dialog.resize(width, dialog.height());
    };
    QObject::connect(list->model(), &QAbstractItemModel::rowsInserted, list, fit);
    QObject::connect(list->model(), &QAbstractItemModel::layoutChanged, list, fit);
    fit();
}

}  // namespace

std::unique_ptr<QMessageBox> MakeMessageBox(QWidget* owner, const QString& text, const QString& caption,
                                            QMessageBox::Icon icon, QMessageBox::StandardButtons buttons,
                                            QMessageBox::StandardButton defaultButton) {
    auto box = std::make_unique<QMessageBox>(icon, caption, QString(), buttons, owner);
    // Before the text is set, so that it is never taken for markup.
    box->setTextFormat(Qt::PlainText);
    box->setText(text);
    WidenForCaption(*box);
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
        FitFileListColumns(dialog);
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
