#include "config/kit/TabControl.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QTabBar>

#include "config/kit/DialogSeams.h"
#include "config/kit/ResizableDialog.h"
#include "config/kit/WindowControls.h"

TabControl::TabControl(bool deleteEnabled, QWidget* parent) : QTabWidget(parent) {
    // Without the focus the tab bar takes no arrow keys, and the filter drops the wheel and
    // the tab titles' shortcuts: a page changes only when a person clicks its tab.
    tabBar()->setFocusPolicy(Qt::NoFocus);
    tabBar()->installEventFilter(this);
    connect(tabBar(), &QTabBar::tabBarClicked, this, [this](int index) {
        // The bar selects the clicked tab after this signal; the page gets the focus then.
        if (index == -1 || index == currentIndex()) return;
        QMetaObject::invokeMethod(
            this,
            [this, index] {
                if (currentIndex() == index) FocusFirstControl(currentWidget());
            },
            Qt::QueuedConnection);
    });
    if (deleteEnabled) {
        contextMenu_ = new QMenu(this);
        contextMenu_->addAction(QStringLiteral("löschen"), this,
                                [this] { DeleteSelectedTab(currentIndex()); });
        tabBar()->setContextMenuPolicy(Qt::CustomContextMenu);
        connect(tabBar(), &QWidget::customContextMenuRequested, this, &TabControl::ShowContextMenu);
    }
}

int TabControl::AddTab(ResizableDialog* page, const QString& title, const PageTemplate& pageTemplate,
                       const DialogUnits& units) {
    if (pageTemplate.controls.empty() || pageTemplate.width <= 0 || pageTemplate.height <= 0) {
        delete page;
        Prompt(this, QStringLiteral("Create von \"%1\" Fehlgeschlagen (%2)").arg(title, "leere Vorlage"),
               QApplication::applicationName());
        return -1;
    }
    page->setWindowFlags(Qt::Widget);
    page->setFont(font());
    BuildControls(page, pageTemplate.controls, units);
    const QSize templateSize = DialogSizeToPixels(units, pageTemplate.width, pageTemplate.height);
    page->resize(templateSize);
    // The tab control sizes its pages: no size grip, no minimum size.
    page->InitResize(pageTemplate.resizeMap, templateSize, false, false);
    // The stack shows the current page only; a new page stays hidden behind the first.
    return addTab(page, title);
}

void TabControl::DeleteSelectedTab(int index) {
    QWidget* page = widget(index);
    if (!page) return;
    removeTab(index);
    delete page;
}

void TabControl::ShowContextMenu(const QPoint& position) {
    if (tabBar()->tabAt(position) != currentIndex() || currentIndex() == -1) return;
    contextMenu_->popup(tabBar()->mapToGlobal(position));
}

bool TabControl::eventFilter(QObject* watched, QEvent* event) {
    if (watched == tabBar() && (event->type() == QEvent::Wheel || event->type() == QEvent::Shortcut))
        return true;
    return QTabWidget::eventFilter(watched, event);
}

void TabControl::keyPressEvent(QKeyEvent* event) {
    // Ctrl+Tab and Ctrl+PageUp/PageDown would switch pages in a plain tab widget.
    if (event->modifiers() & Qt::ControlModifier) {
        switch (event->key()) {
            case Qt::Key_Tab:
            case Qt::Key_Backtab:
            case Qt::Key_PageUp:
            case Qt::Key_PageDown:
                event->ignore();
                return;
            default:
                break;
        }
    }
    QTabWidget::keyPressEvent(event);
}
