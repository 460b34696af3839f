#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

// A property whose observers hear of every change. Observers are called on the thread that
// made the change, after the new value is stored and outside any lock, so an observer may read
// the property (or others) freely. Safe to use from any thread.
//
// Once Observation::reset() (or its destructor) has returned, its callback is not running on any
// other thread and is never called again, even by a notification that was already under way:
// an object may end its observation in its destructor and be gone at once. A callback that resets
// its own observation, or another one that the same notification has not reached yet, is fine;
// a reset that would wait for a callback which itself waits for the resetting thread deadlocks,
// as any such pair of locks would.
class Observation;

namespace observable_detail {

// One observer. The callers list holds the threads inside the callback, so that a reset can
// wait for the others and need not wait for itself.
struct Observer {
    explicit Observer(std::function<void()> cb) : callback(std::move(cb)) {}

    // Calls the callback unless the observer was reset.
    void call() {
        const auto self = std::this_thread::get_id();
        {
            std::lock_guard lock(mutex);
            if (retired) return;
            callers.push_back(self);
        }
        struct Leave {
            Observer* observer;
            std::thread::id self;
            ~Leave() {
                std::lock_guard lock(observer->mutex);
                auto& callers = observer->callers;
                callers.erase(std::find(callers.begin(), callers.end(), self));
                observer->left.notify_all();
            }
        } leave{this, self};
        callback();
    }

    // After this returns no other thread is inside the callback and none will enter it.
    void retire() {
        const auto self = std::this_thread::get_id();
        std::unique_lock lock(mutex);
        retired = true;
        left.wait(lock, [&] {
            return std::all_of(callers.begin(), callers.end(),
                               [&](std::thread::id caller) { return caller == self; });
        });
    }

    const std::function<void()> callback;
    std::mutex mutex;
    std::condition_variable left;
    std::vector<std::thread::id> callers;
    bool retired = false;
};

struct ObserverList {
    std::mutex mutex;
    std::uint64_t nextId = 1;
    std::map<std::uint64_t, std::shared_ptr<Observer>> observers;

    std::uint64_t add(std::function<void()> callback) {
        auto observer = std::make_shared<Observer>(std::move(callback));
        std::lock_guard lock(mutex);
        observers.emplace(nextId, std::move(observer));
        return nextId++;
    }
    void remove(std::uint64_t id) {
        std::shared_ptr<Observer> observer;
        {
            std::lock_guard lock(mutex);
            auto found = observers.find(id);
            if (found == observers.end()) return;
            observer = std::move(found->second);
            observers.erase(found);
        }
        observer->retire();
    }
    void notify() {
        std::vector<std::shared_ptr<Observer>> snapshot;
        {
            std::lock_guard lock(mutex);
            snapshot.reserve(observers.size());
            for (const auto& [id, observer] : observers) snapshot.push_back(observer);
        }
        for (const auto& observer : snapshot) observer->call();
    }
};
}  // namespace observable_detail

// Ends an observation when destroyed or reset; outliving the property is harmless.
class Observation {
public:
    Observation() = default;
    Observation(std::weak_ptr<observable_detail::ObserverList> list, std::uint64_t id)
        : list_(std::move(list)), id_(id) {}
    Observation(Observation&& other) noexcept { *this = std::move(other); }
    Observation& operator=(Observation&& other) noexcept {
        if (this != &other) {
            reset();
            list_ = std::move(other.list_);
            id_ = std::exchange(other.id_, 0);
        }
        return *this;
    }
    Observation(const Observation&) = delete;
    Observation& operator=(const Observation&) = delete;
    ~Observation() { reset(); }

    void reset() {
        if (auto list = list_.lock(); list && id_) list->remove(id_);
        list_.reset();
        id_ = 0;
    }
    bool active() const { return id_ != 0 && !list_.expired(); }

private:
    std::weak_ptr<observable_detail::ObserverList> list_;
    std::uint64_t id_ = 0;
};

template <class T>
class Observable {
public:
    Observable() = default;
    explicit Observable(T initial) : value_(std::move(initial)) {}
    Observable(const Observable&) = delete;
    Observable& operator=(const Observable&) = delete;

    T get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    T operator()() const { return get(); }

    // Stores the value and notifies every observer, whether or not the value differs.
    void set(T value) {
        {
            std::lock_guard lock(mutex_);
            value_ = std::move(value);
        }
        // Held for the whole notification: an observer may destroy the property's owner.
        auto list = list_;
        list->notify();
    }

    // Stores the value without telling anyone; for initialisers.
    void setQuietly(T value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }

    // The callback runs after each change; keep the returned observation for as long as wanted.
    [[nodiscard]] Observation observe(std::function<void()> callback) const {
        return Observation(list_, list_->add(std::move(callback)));
    }

private:
    mutable std::mutex mutex_;
    T value_{};
    std::shared_ptr<observable_detail::ObserverList> list_ =
        std::make_shared<observable_detail::ObserverList>();
};
