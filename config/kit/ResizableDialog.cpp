/*
 * Connects the widget-free resize layout to a QDialog. InitResize reads the current geometry of
 * the direct children named "c" + id, builds the records once and keeps one widget per record in
 * the same order. Every later resize asks the layout for new rectangles and applies them. A size
 * grip and a minimum size are added only for a top-level window. Until InitResize has run,
 * laidOut_ makes resizes do nothing.
 */
#include "config/kit/ResizableDialog.h"

#include <QSizeGrip>

namespace {

// Qt's right() is left + width - 1, so the edges are built from width and height to get the
// exclusive edges the layout uses.
ResizeRect ToResizeRect(const QRect& rect) {
    return ResizeRect{rect.left(), rect.top(), rect.left() + rect.width(), rect.top() + rect.height()};
}

QRect ToQRect(const ResizeRect& rect) {
    return QRect(rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top);
}

}  // namespace

ResizableDialog::ResizableDialog(QWidget* parent) : QDialog(parent) {}

DialogControls ResizableDialog::BuildWindow(const DialogTemplate& dialogTemplate, const DialogUnits& units) {
    DialogControls controls = BuildDialog(this, dialogTemplate, units);
    // The records take the controls' geometry as built, paired with the template size in pixels as
    // the size they were laid out for.
    InitResize(dialogTemplate.resizeMap,
               DialogSizeToPixels(units, dialogTemplate.width, dialogTemplate.height), true, true);
    return controls;
}

void ResizableDialog::InitResize(std::span<const ResizeMapEntry> map, QSize templateSize, bool addGripper,
                                 bool useMinimumSize) {
    const bool topLevel = isWindow();
    templateSize_ = templateSize;
    std::map<int, ResizeRect> controls;
    std::map<int, QWidget*> byId;
    for (const ResizeMapEntry& entry : map) {
        if (entry.id == -1) continue;
        // A map id without such a direct child is dropped here, and the layout code skips ids that
        // are not in `controls`.
        auto* widget = findChild<QWidget*>(QStringLiteral("c%1").arg(entry.id), Qt::FindDirectChildrenOnly);
        if (!widget) continue;
        controls[entry.id] = ToResizeRect(widget->geometry());
        byId[entry.id] = widget;
    }
    std::optional<ResizeRect> grip;
    if (addGripper && topLevel && !sizeGrip_) {
        // QSizeGrip hides itself while its window is maximised or full screen.
        sizeGrip_ = new QSizeGrip(this);
        const QSize gripSize = sizeGrip_->sizeHint();
        // The grip is placed by the template size, not the current size, because its record must
        // match the initial client size.
        sizeGrip_->setGeometry(templateSize.width() - gripSize.width(),
                               templateSize.height() - gripSize.height(), gripSize.width(),
                               gripSize.height());
        grip = ToResizeRect(sizeGrip_->geometry());
    }
    records_ = ::InitResize(map, controls, ResizeSize{templateSize.width(), templateSize.height()}, grip);
    widgets_.clear();
    for (const AfxResizeData& record : records_.records)
        widgets_.push_back(record.flags & RESIZE_GRIPPER ? sizeGrip_ : byId.at(record.id));
    if (topLevel && useMinimumSize) setMinimumSize(templateSize);
    laidOut_ = true;
    UpdateLayout();
}

void ResizableDialog::UpdateLayout() {
    if (!laidOut_) return;
    std::vector<ResizeRect> current;
    current.reserve(widgets_.size());
    for (QWidget* widget : widgets_) current.push_back(ToResizeRect(widget->geometry()));
    const std::vector<ResizeRect> placed = ::UpdateLayout(records_, ResizeSize{width(), height()}, current);
    for (size_t i = 0; i < widgets_.size(); ++i) {
        // Only records with a layout flag get a new geometry; RESIZE_REPAINT additionally asks for
        // a repaint.
        if (records_.records[i].flags & kResizeLayoutFlags) widgets_[i]->setGeometry(ToQRect(placed[i]));
        if (records_.records[i].flags & RESIZE_REPAINT) widgets_[i]->update();
    }
}

void ResizableDialog::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    // A minimised window keeps its layout.
    if (!(windowState() & Qt::WindowMinimized)) UpdateLayout();
}
