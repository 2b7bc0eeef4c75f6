// A tab control that owns one page dialog per tab, made from the page's template. Only a
// click on a tab switches the page: the keyboard and the mouse wheel leave the tabs alone.
#pragma once

#include <QString>
#include <QTabWidget>
#include <span>

#include "config/kit/DialogTemplate.h"
#include "config/kit/ResizeLayout.h"

class QMenu;
class ResizableDialog;

// A page's template: its controls, its resize map and its size in dialog units.
struct PageTemplate {
    std::span<const ControlTemplate> controls;
    std::span<const ResizeMapEntry> resizeMap;
    int width = 0;
    int height = 0;
};

class TabControl : public QTabWidget {
    Q_OBJECT
  public:
    // With `deleteEnabled` a right click on the selected tab offers to delete it.
    explicit TabControl(bool deleteEnabled = false, QWidget* parent = nullptr);

    // Builds `page` from `pageTemplate` in `units` and appends it under `title`; the tab
    // control owns the page from here on, also when it fails. A page's controls follow the
    // page's size from its own template size. Returns the new tab's index, or -1 after telling
    // the user that the page could not be made.
    int AddTab(ResizableDialog* page, const QString& title, const PageTemplate& pageTemplate,
               const DialogUnits& units);

    // Removes the tab at `index` and deletes its page; an index without a tab does nothing.
    void DeleteSelectedTab(int index);

    // The menu a right click on the selected tab opens; nullptr without deleteEnabled.
    QMenu* ContextMenu() const { return contextMenu_; }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

  private:
    void ShowContextMenu(const QPoint& position);

    QMenu* contextMenu_ = nullptr;
};
