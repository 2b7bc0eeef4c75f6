/*
 * Maps a page's numbered child controls by id before the page's own start, and swallows Enter and
 * Escape so that neither closes the page nor reaches a button.
 */
#include "config/ConfigPage.h"

#include <QKeyEvent>
#include <QPushButton>

ConfigPage::ConfigPage(QWidget* parent) : ResizableDialog(parent) {}

void ConfigPage::TakeControls() {
    controls_.byId.clear();
    for (QWidget* child : findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        const QString name = child->objectName();
        bool isId = false;
        // "c1171" gives id 1171; a name without the leading 'c', or with no number after it,
        // leaves isId false and is skipped.
        const int id = name.startsWith('c') ? name.mid(1).toInt(&isId) : 0;
        if (isId) controls_.byId[id] = child;
    }
    // A button of a page is never pressed by Enter in a field.
    for (QPushButton* button : findChildren<QPushButton*>()) {
        button->setAutoDefault(false);
        button->setDefault(false);
    }
    InitPage();
}

void ConfigPage::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Escape:
            event->accept();
            return;
        default:
            ResizableDialog::keyPressEvent(event);
    }
}
