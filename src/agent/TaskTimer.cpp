#include "agent/TaskTimer.h"

#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/Log.h"

namespace quillon {

namespace {

constinit const logging::FileLogger taskTimerLog{"TaskTimer"};

// How long a run thread without work waits for the next run before it ends.
constexpr std::chrono::seconds RUN_THREAD_KEEP{30};

// The threads the runs go to: a run starts at once on an idle thread or on a
// new one, so runs never queue behind each other; a thread idle for
// RUN_THREAD_KEEP ends. Shared by every timer of the process and never
// destroyed (a run may still be under way while the process ends).
class RunThreads {
  public:
    static RunThreads& shared() {
        static auto* threads = new RunThreads;
        return *threads;
    }

    void post(std::function<void()> job) {
        std::unique_lock lock(mutex_);
        jobs_.push_back(std::move(job));
        if (jobs_.size() <= idle_) {
            wake_.notify_one();
            return;
        }
        ++threads_;
        try {
            std::thread([this] { work(); }).detach();
        } catch (const std::system_error& e) {
            --threads_;
            taskTimerLog()->error("No thread for a timer's run: {}", e.what());
            if (threads_ > 0) return;  // a thread there takes it later
            auto run = std::move(jobs_.back());
            jobs_.pop_back();
            lock.unlock();
            run();
        }
    }

  private:
    void work() {
        pthread_setname_np(pthread_self(), "timer-run");
        std::unique_lock lock(mutex_);
        for (;;) {
            ++idle_;
            const bool got = wake_.wait_for(lock, RUN_THREAD_KEEP, [&] { return !jobs_.empty(); });
            --idle_;
            if (!got) break;
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
            job = nullptr;
            lock.lock();
        }
        --threads_;
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    std::size_t idle_ = 0;
    std::size_t threads_ = 0;
};

}  // namespace

namespace timer_detail {

struct Entry {
    TimerClock::Duration period{};  // zero: one run
    TaskTimer::Task task;
};

// The timer thread of one clock and the runs due of all its timers. It lives
// while a timer on that clock exists.
struct TimerThread : std::enable_shared_from_this<TimerThread> {
    using Due = std::multimap<TimerClock::TimePoint, std::shared_ptr<TaskTimer::State>>;

    explicit TimerThread(std::shared_ptr<TimerClock> c) : clock(std::move(c)) {}

    std::shared_ptr<TimerClock> clock;
    std::mutex mutex;
    std::condition_variable wake;
    // One place per timer that waits for a run: its earliest run's time.
    Due due;
    // Cancelled timers the thread tells it has let go of them.
    std::vector<std::shared_ptr<TaskTimer::State>> finishing;
    std::uint64_t generation = 0;  // bumped at every change the thread looks at
    std::size_t attached = 0;      // timers alive on this clock
    bool closing = false;

    void changed() {
        ++generation;
        wake.notify_all();
    }
    void enlist(const std::shared_ptr<TaskTimer::State>& state);
    void loop();
    void run(const std::shared_ptr<TaskTimer::State>& state);
};

// The timer threads by clock.
struct Registry {
    std::mutex mutex;
    std::map<const TimerClock*, std::shared_ptr<TimerThread>> threads;

    static Registry& shared() {
        static auto* registry = new Registry;
        return *registry;
    }
};

}  // namespace timer_detail

namespace {

using timer_detail::Entry;
using timer_detail::Registry;
using timer_detail::TimerThread;

std::shared_ptr<TimerThread> attach(const std::shared_ptr<TimerClock>& clock) {
    auto& registry = Registry::shared();
    std::lock_guard guard(registry.mutex);
    auto& slot = registry.threads[clock.get()];
    if (slot) {
        std::lock_guard lock(slot->mutex);
        if (!slot->closing) {
            ++slot->attached;
            return slot;
        }
    }
    auto thread = std::make_shared<TimerThread>(clock);
    thread->attached = 1;
    std::thread([thread] {
        pthread_setname_np(pthread_self(), "timer");
        thread->loop();
    }).detach();
    slot = thread;
    return thread;
}

}  // namespace

struct TaskTimer::State {
    std::string name;
    std::shared_ptr<TimerThread> thread;
    std::condition_variable ended;  // with thread->mutex
    std::multimap<TimerClock::TimePoint, Entry> queue;
    std::optional<TimerThread::Due::iterator> place;  // in thread->due
    bool cancelled = false;
    bool running = false;
    bool finished = false;   // cancelled, nothing under way and let go of
    bool releasing = false;  // cancelled while waiting: the timer thread has yet to let go
    bool started = false;    // a task was scheduled
    std::thread::id runner;
    std::stop_source stop;
};

namespace timer_detail {

void TimerThread::enlist(const std::shared_ptr<TaskTimer::State>& state) {
    if (state->place) due.erase(*state->place);
    state->place = due.emplace(state->queue.begin()->first, state);
    changed();
}

void TimerThread::loop() {
    std::unique_lock lock(mutex);
    for (;;) {
        for (const auto& state : finishing) {
            state->releasing = false;
            if (!state->running) state->finished = true;  // else its run's end tells
            state->ended.notify_all();
        }
        finishing.clear();
        if (attached == 0) {
            closing = true;
            break;
        }
        const auto seen = generation;
        if (due.empty()) {
            wake.wait(lock, [&] { return generation != seen; });
            continue;
        }
        auto first = due.begin();
        if (clock->now() < first->first) {
            std::vector<TimerClock::TimePoint> deadlines;
            deadlines.reserve(due.size());
            for (const auto& [at, state] : due) deadlines.push_back(at);
            clock->sleepUntilFirst(lock, wake, deadlines, [&] { return generation != seen; });
            continue;
        }
        auto state = first->second;
        due.erase(first);
        state->place.reset();
        state->running = true;
        // Outside the lock: without a thread to be had the run goes on here.
        lock.unlock();
        RunThreads::shared().post([self = shared_from_this(), state] { self->run(state); });
        lock.lock();
    }
    lock.unlock();
    auto& registry = Registry::shared();
    std::lock_guard guard(registry.mutex);
    auto at = registry.threads.find(clock.get());
    if (at != registry.threads.end() && at->second.get() == this) registry.threads.erase(at);
}

void TimerThread::run(const std::shared_ptr<TaskTimer::State>& state) {
    std::optional<Entry> entry;
    TimerClock::TimePoint started;
    {
        std::lock_guard lock(mutex);
        if (state->cancelled || state->queue.empty()) {
            state->running = false;
            if (state->cancelled) state->finished = true;
            state->ended.notify_all();
            return;
        }
        auto next = state->queue.begin();
        entry = std::move(next->second);
        state->queue.erase(next);
        started = clock->now();
        state->runner = std::this_thread::get_id();
    }
    try {
        entry->task();
    } catch (const std::exception& e) {
        taskTimerLog()->error("Timer {}: task failed: {}", state->name, e.what());
    } catch (...) {
        taskTimerLog()->error("Timer {}: task failed", state->name);
    }
    {
        std::lock_guard lock(mutex);
        state->runner = {};
        state->running = false;
        if (entry->period > TimerClock::Duration::zero() && !state->cancelled) {
            state->queue.emplace(started + entry->period, std::move(*entry));
            entry.reset();
        }
        if (state->cancelled) {
            state->finished = true;
        } else if (!state->queue.empty()) {
            enlist(state);
        }
        state->ended.notify_all();
    }
    // A one-time task's captures go here, outside the lock.
}

}  // namespace timer_detail

TaskTimer::TaskTimer(std::string name, std::shared_ptr<TimerClock> clock) : state_(std::make_shared<State>()) {
    state_->name = std::move(name);
    state_->thread = attach(clock ? clock : steadyTimerClock());
}

TaskTimer::~TaskTimer() {
    cancel();
    auto& thread = *state_->thread;
    std::unique_lock lock(thread.mutex);
    if (abandoned_ || state_->runner == std::this_thread::get_id()) {
        // Only until the timer thread no longer sleeps for it (a moment).
        state_->ended.wait(lock, [&] { return !state_->releasing; });
    } else {
        state_->ended.wait(lock, [&] { return state_->finished; });
    }
    --thread.attached;
    thread.changed();
}

bool TaskTimer::schedule(Task task, std::chrono::milliseconds delay) {
    return add(std::move(task), delay, TimerClock::Duration::zero());
}

bool TaskTimer::schedule(Task task, std::chrono::milliseconds delay, std::chrono::milliseconds period) {
    if (period <= std::chrono::milliseconds::zero()) {
        taskTimerLog()->error("Timer {}: a period of {} ms is refused", state_->name, period.count());
        return false;
    }
    return add(std::move(task), delay, period);
}

bool TaskTimer::add(Task task, std::chrono::milliseconds delay, TimerClock::Duration period) {
    auto& thread = *state_->thread;
    std::lock_guard lock(thread.mutex);
    if (state_->cancelled) {
        taskTimerLog()->warn("Timer {} is cancelled: the task is not scheduled", state_->name);
        return false;
    }
    if (delay < std::chrono::milliseconds::zero()) delay = std::chrono::milliseconds::zero();
    state_->queue.emplace(thread.clock->now() + delay, Entry{period, std::move(task)});
    state_->started = true;
    if (!state_->running) thread.enlist(state_);
    return true;
}

void TaskTimer::cancel() {
    std::multimap<TimerClock::TimePoint, Entry> dropped;
    {
        auto& thread = *state_->thread;
        std::lock_guard lock(thread.mutex);
        if (state_->cancelled) return;
        state_->cancelled = true;
        dropped.swap(state_->queue);
        if (state_->place) {
            // The timer thread lets go of it and then tells (a test's clock
            // then no longer shows its sleep).
            thread.due.erase(*state_->place);
            state_->place.reset();
            thread.finishing.push_back(state_);
            state_->releasing = true;
            thread.changed();
        } else if (!state_->running) {
            state_->finished = true;
            state_->ended.notify_all();
        }
    }
    state_->stop.request_stop();
    // The dropped tasks' captures go here, outside the lock.
}

void TaskTimer::abandon() {
    cancel();
    abandoned_ = true;
}

bool TaskTimer::isCancelled() const {
    std::lock_guard lock(state_->thread->mutex);
    return state_->cancelled;
}

std::stop_token TaskTimer::stopToken() const {
    return state_->stop.get_token();
}

bool TaskTimer::awaitEnd(std::chrono::milliseconds bound) const {
    std::unique_lock lock(state_->thread->mutex);
    if (!state_->started) return true;
    return state_->ended.wait_for(lock, bound, [&] { return state_->finished; });
}

bool TaskTimer::isTimerThread() const {
    std::lock_guard lock(state_->thread->mutex);
    return state_->runner == std::this_thread::get_id();
}

const std::string& TaskTimer::name() const {
    return state_->name;
}

}  // namespace quillon
