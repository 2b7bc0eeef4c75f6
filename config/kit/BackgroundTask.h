// One piece of work at a time off the UI thread, for a dialog that must stay painted while
// it waits for a server. The work's answer reaches the UI thread through a queued call, and
// never after the task object (and the dialog that owns it) is gone.
#pragma once

#include <QObject>
#include <atomic>
#include <functional>
#include <memory>

class BackgroundTask : public QObject {
    Q_OBJECT
  public:
    explicit BackgroundTask(QObject* parent = nullptr);
    // Sets the abort flag and returns at once: a work still running finishes on its thread
    // and its answer is dropped.
    ~BackgroundTask() override;

    // The work runs on a thread of its own and returns what to do on the UI thread with its
    // result; `abort` is set when the owner gives up (Abort or destruction). False, and
    // nothing started, while a work is still running.
    using Work = std::function<std::function<void()>(const std::atomic<int>& abort)>;
    bool Start(Work work);

    bool Busy() const { return busy_; }
    // Asks the running work to end soon (its waits see the flag).
    void Abort();
    // Waits up to `timeoutMs` for the running work to end, keeping the UI painted; true when
    // none runs any more.
    bool WaitForEnd(int timeoutMs);

  signals:
    // The work's answer ran on the UI thread; Busy() is false again.
    void finished();

  private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
    bool busy_ = false;
};
