// Two arrow buttons that step the whole number shown in a buddy edit field by one, within a
// range (the whole 32-bit range unless set); the arrow keys in the buddy do the same.
#pragma once

#include <QWidget>
#include <climits>

class QLineEdit;
class QToolButton;

class UpDownControl : public QWidget {
    Q_OBJECT
  public:
    explicit UpDownControl(QWidget* parent = nullptr);

    // The field is narrowed by this control's width, which sits at its right edge.
    void SetBuddy(QLineEdit* buddy);
    QLineEdit* Buddy() const { return buddy_; }
    void SetRange(int lower, int upper);
    // Steps the buddy's number by `steps` (up is positive): its leading decimal number, as a
    // save reads it (none is 0), brought into the range. Only a user's step is signalled.
    void StepBy(int steps);

  signals:
    // The user changed the buddy's value through this control.
    void stepped(int value);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    void UserStep(int steps);

    QLineEdit* buddy_ = nullptr;
    QToolButton* up_;
    QToolButton* down_;
    int lower_ = INT_MIN;
    int upper_ = INT_MAX;
};
