// A page of the configuration dialog: a dialog template shown inside a tab of a TabControl,
// which builds its controls. Enter and Escape change nothing on a page: they neither close it
// nor press a button of it or of the configuration dialog around it.
#pragma once

#include "config/kit/DialogTemplate.h"
#include "config/kit/ResizableDialog.h"

class ConfigPage : public ResizableDialog {
    Q_OBJECT
  public:
    explicit ConfigPage(QWidget* parent = nullptr);

    // Called once the tab control has built the page's controls: finds them by their ids,
    // then InitPage.
    void TakeControls();
    const DialogControls& Controls() const { return controls_; }

    void accept() override {}
    void reject() override {}

  protected:
    // The page's own start: columns, entries, connections, states.
    virtual void InitPage() {}
    void keyPressEvent(QKeyEvent* event) override;

  private:
    DialogControls controls_;
};
