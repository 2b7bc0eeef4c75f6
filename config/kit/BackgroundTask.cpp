#include "config/kit/BackgroundTask.h"

#include <QEventLoop>
#include <QPointer>
#include <QTimer>
#include <mutex>
#include <thread>

// Owned together by the task and its threads, so the task can go while a work still runs.
struct BackgroundTask::Shared {
    std::mutex mutex;
    bool alive = true;  // the task still takes answers; cleared under `mutex`
    // The running work's flag. Each work gets its own, so a late thread of an earlier work
    // never sees the next one's reset.
    std::shared_ptr<std::atomic<int>> abort;
};

BackgroundTask::BackgroundTask(QObject* parent) : QObject(parent), shared_(std::make_shared<Shared>()) {}

BackgroundTask::~BackgroundTask() {
    std::lock_guard lock(shared_->mutex);
    shared_->alive = false;
    if (shared_->abort) shared_->abort->store(1);
}

bool BackgroundTask::Start(Work work) {
    if (busy_) return false;
    busy_ = true;
    auto abort = std::make_shared<std::atomic<int>>(0);
    {
        std::lock_guard lock(shared_->mutex);
        shared_->abort = abort;
    }
    auto run = [this, shared = shared_, abort, work = std::move(work)] {
        std::function<void()> answer;
        try {
            answer = work(*abort);
        } catch (...) {
            // Nothing to show, but the owner must not stay busy for ever.
        }
        // Posted under the lock: the destructor clears `alive` under it before the task
        // goes, and a call posted before dies with the task's object.
        std::lock_guard lock(shared->mutex);
        if (!shared->alive) return;
        QMetaObject::invokeMethod(
            this,
            [this, answer = std::move(answer)] {
                busy_ = false;
                // The answer may close and delete the task's owner.
                QPointer<BackgroundTask> self(this);
                if (answer) answer();
                if (self) emit finished();
            },
            Qt::QueuedConnection);
    };
    // Detached: it holds only the shared state and what the work captured.
    std::thread(std::move(run)).detach();
    return true;
}

void BackgroundTask::Abort() {
    std::lock_guard lock(shared_->mutex);
    if (shared_->abort) shared_->abort->store(1);
}

bool BackgroundTask::WaitForEnd(int timeoutMs) {
    if (!busy_) return true;
    QEventLoop loop;
    connect(this, &BackgroundTask::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    // Painted meanwhile, but no clicks: the owner is usually closing and must not be entered
    // again from here.
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    return !busy_;
}
