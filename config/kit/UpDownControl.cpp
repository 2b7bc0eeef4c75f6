/*
 * Two auto-repeating arrow buttons and the buddy's Up and Down keys all step the buddy's number
 * through UserStep, which calls StepBy to rewrite the text and then emits stepped with the new
 * value. SetBuddy must come after the control has its width: it narrows the field by that width
 * and places the control at the field's right edge. resizeEvent splits the control's height
 * between the two buttons.
 */
#include "config/kit/UpDownControl.h"

#include <QKeyEvent>
#include <QLineEdit>
#include <QToolButton>
#include <algorithm>
#include <cstdint>

#include "foundation/TextRoutines.h"

UpDownControl::UpDownControl(QWidget* parent)
    : QWidget(parent), up_(new QToolButton(this)), down_(new QToolButton(this)) {
    up_->setArrowType(Qt::UpArrow);
    down_->setArrowType(Qt::DownArrow);
    for (QToolButton* button : {up_, down_}) {
        button->setAutoRepeat(true);
        // Without focus the buttons never take it from the buddy, whose arrow keys this control
        // filters.
        button->setFocusPolicy(Qt::NoFocus);
    }
    connect(up_, &QToolButton::clicked, this, [this] { UserStep(1); });
    connect(down_, &QToolButton::clicked, this, [this] { UserStep(-1); });
}

void UpDownControl::SetBuddy(QLineEdit* buddy) {
    // The earlier buddy's arrow keys stop stepping this control.
    if (buddy_) buddy_->removeEventFilter(this);
    buddy_ = buddy;
    if (!buddy_) return;
    buddy_->installEventFilter(this);
    const QRect field = buddy_->geometry();
    buddy_->setGeometry(field.x(), field.y(), std::max(0, field.width() - width()), field.height());
    setGeometry(buddy_->geometry().right() + 1, field.y(), width(), field.height());
}

void UpDownControl::SetRange(int lower, int upper) {
    lower_ = std::min(lower, upper);
    upper_ = std::max(lower, upper);
}

void UpDownControl::StepBy(int steps) {
    if (!buddy_ || !isEnabled()) return;
    // In 64 bits, so that a step beyond the 32-bit range saturates instead of wrapping.
    const int64_t current = StringToInt(buddy_->text().toStdString());
    const int64_t value = std::clamp<int64_t>(current + steps, lower_, upper_);
    buddy_->setText(QString::number(value));
}

void UpDownControl::UserStep(int steps) {
    if (!buddy_ || !isEnabled()) return;
    StepBy(steps);
    emit stepped(buddy_->text().toInt());
}

bool UpDownControl::eventFilter(QObject* watched, QEvent* event) {
    if (watched == buddy_ && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Up || key == Qt::Key_Down) {
            UserStep(key == Qt::Key_Up ? 1 : -1);
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void UpDownControl::resizeEvent(QResizeEvent*) {
    // With a height of 21 the up button gets 10 pixels and the down button 11: the odd pixel goes
    // to the lower one.
    const int half = height() / 2;
    up_->setGeometry(0, 0, width(), half);
    down_->setGeometry(0, half, width(), height() - half);
}
