#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "config/kit/BackgroundTask.h"

namespace {

using namespace std::chrono_literals;

constexpr int kLimitMs = 5000;

// Waits on the work's thread until `condition` holds, at most kLimitMs.
template <typename Condition>
bool WaitOnWorker(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLimitMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Keeps the UI thread's events going for `ms`.
void PumpFor(int ms) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(1ms);
    }
}

TEST(BackgroundTaskTest, TheAnswerRunsQueuedOnTheUiThreadAfterTheWorkOnAnother) {
    BackgroundTask task;
    QThread* workThread = nullptr;
    QThread* answerThread = nullptr;
    std::atomic<bool> workDone{false};
    int answers = 0;
    int finished = 0;
    QObject::connect(&task, &BackgroundTask::finished, [&] {
        ++finished;
        EXPECT_FALSE(task.Busy());
    });

    ASSERT_TRUE(task.Start([&](const std::atomic<int>& abort) -> std::function<void()> {
        workThread = QThread::currentThread();
        EXPECT_EQ(abort.load(), 0);
        workDone = true;
        return [&] {
            answerThread = QThread::currentThread();
            ++answers;
            EXPECT_FALSE(task.Busy()) << "the answer may start the next work";
        };
    }));
    EXPECT_TRUE(task.Busy());
    // A finished work still waits for the UI thread's event loop: never a direct call.
    ASSERT_TRUE(WaitOnWorker([&] { return workDone.load(); }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(answers, 0);
    EXPECT_TRUE(task.Busy());

    EXPECT_TRUE(task.WaitForEnd(kLimitMs));
    EXPECT_EQ(answers, 1);
    EXPECT_EQ(finished, 1);
    EXPECT_FALSE(task.Busy());
    EXPECT_NE(workThread, QThread::currentThread());
    EXPECT_EQ(answerThread, QThread::currentThread());
}

TEST(BackgroundTaskTest, OneWorkAtATimeAndAbortEndsItsWait) {
    BackgroundTask task;
    std::atomic<bool> sawAbort{false};
    std::atomic<int> secondRuns{0};
    int answers = 0;
    auto waitForAbort = [&](const std::atomic<int>& abort) -> std::function<void()> {
        sawAbort = WaitOnWorker([&] { return abort.load() != 0; });
        return [&] { ++answers; };
    };

    ASSERT_TRUE(task.Start(waitForAbort));
    EXPECT_FALSE(task.Start([&](const std::atomic<int>&) -> std::function<void()> {
        ++secondRuns;
        return {};
    }));
    // The work is still running: the wait gives up at its time-out, not at once and not later.
    QElapsedTimer timer;
    timer.start();
    EXPECT_FALSE(task.WaitForEnd(100));
    EXPECT_GE(timer.elapsed(), 90);
    EXPECT_LT(timer.elapsed(), 2000);
    EXPECT_TRUE(task.Busy());

    task.Abort();
    EXPECT_TRUE(task.WaitForEnd(kLimitMs));
    EXPECT_TRUE(sawAbort);
    EXPECT_EQ(answers, 1);

    // The next work starts with a flag of its own, not the last one's abort.
    std::atomic<int> nextFlag{-1};
    ASSERT_TRUE(task.Start([&](const std::atomic<int>& abort) -> std::function<void()> {
        nextFlag = abort.load();
        return {};
    }));
    EXPECT_TRUE(task.WaitForEnd(kLimitMs));
    EXPECT_EQ(nextFlag.load(), 0);
    EXPECT_EQ(secondRuns.load(), 0);
}

TEST(BackgroundTaskTest, DestroyingTheOwnerWhileAWorkRunsReturnsAtOnceAndDropsTheAnswer) {
    auto owner = std::make_unique<QObject>();
    auto* task = new BackgroundTask(owner.get());
    // Shared with the work: it outlives the task and the test's frame only through this.
    struct State {
        std::atomic<bool> started{false};
        std::atomic<bool> sawAbort{false};
        std::atomic<bool> release{false};
        std::atomic<bool> done{false};
        std::atomic<int> answers{0};
    };
    auto state = std::make_shared<State>();
    ASSERT_TRUE(task->Start([state](const std::atomic<int>& abort) -> std::function<void()> {
        state->started = true;
        WaitOnWorker([&] { return state->release.load(); });
        state->sawAbort = abort.load() != 0;
        state->done = true;
        return [state] { ++state->answers; };
    }));
    ASSERT_TRUE(WaitOnWorker([&] { return state->started.load(); }));

    QElapsedTimer timer;
    timer.start();
    owner.reset();
    EXPECT_LT(timer.elapsed(), 500) << "the owner's destruction waited for the work";

    state->release = true;
    ASSERT_TRUE(WaitOnWorker([&] { return state->done.load(); }));
    EXPECT_TRUE(state->sawAbort);
    // Whatever the thread could still post is gone with the task.
    PumpFor(100);
    EXPECT_EQ(state->answers.load(), 0);
}

}  // namespace
