#pragma once
// Work for the user-interface thread. Toolkit objects (tray icon, balloons,
// windows) are touched only on that thread; every other thread hands its work
// over through a dispatcher. The tray of the desktop build supplies one over
// its toolkit's main thread; EventLoopDispatcher is the plain one of the
// headless agent and the tests.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace quillon {

class UiDispatcher {
  public:
    using Task = std::function<void()>;
    virtual ~UiDispatcher() = default;

    // Queues the task and returns at once. After the dispatcher has stopped
    // the task is dropped.
    virtual void post(Task task) = 0;
    // Runs the task on the user-interface thread and waits until it has run;
    // on that thread itself it runs at once. Returns false without waiting
    // further when `cancel` is requested or the dispatcher stops before the
    // task ran (the task may still run later, or be dropped).
    virtual bool postAndWait(Task task, std::stop_token cancel = {}) = 0;
    // True on the user-interface thread.
    virtual bool isUiThread() const = 0;
};

// The hand-over between a caller waiting in postAndWait and its queued task.
// The waiter wakes when the task has run, or when the queued task is
// destroyed unrun (a dropped queue, a stopped dispatcher).
class TaskHandover {
  public:
    TaskHandover();
    // The task to queue (once): runs `task`, then counts it as run.
    UiDispatcher::Task wrap(UiDispatcher::Task task);
    // Waits until the queued task ran or was dropped, or until `cancel` is
    // requested; true when it ran.
    bool wait(std::stop_token cancel);

  private:
    struct Completion;
    std::shared_ptr<Completion> completion_;
};

// One thread with a task queue; tasks run in the order they were posted. A
// task that throws is logged and the loop goes on. The destructor stops the
// thread, drops the tasks still queued and wakes their waiters.
class EventLoopDispatcher final : public UiDispatcher {
  public:
    EventLoopDispatcher();
    ~EventLoopDispatcher() override;
    EventLoopDispatcher(const EventLoopDispatcher&) = delete;
    EventLoopDispatcher& operator=(const EventLoopDispatcher&) = delete;

    void post(Task task) override;
    bool postAndWait(Task task, std::stop_token cancel = {}) override;
    bool isUiThread() const override;

    // Stops the loop after the running task; queued tasks are dropped.
    void stop();
    // Tasks waiting in the queue (not the one running).
    std::size_t queued();

  private:
    void loop(std::stop_token stop);

    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::deque<Task> queue_;
    bool stopped_ = false;
    std::atomic<std::thread::id> uiThread_{};
    std::jthread thread_;
};

}  // namespace quillon
