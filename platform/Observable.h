#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

// A property whose observers hear of every change. Observers are called on the thread that
// made the change, after the new value is stored and outside any lock, so an observer may read
// the property (or others) freely. Safe to use from any thread.
class Observation;

namespace observable_detail {
struct ObserverList {
    std::mutex mutex;
    std::uint64_t nextId = 1;
    std::map<std::uint64_t, std::function<void()>> observers;

    std::uint64_t add(std::function<void()> callback) {
        std::lock_guard lock(mutex);
        observers.emplace(nextId, std::move(callback));
        return nextId++;
    }
    void remove(std::uint64_t id) {
        std::lock_guard lock(mutex);
        observers.erase(id);
    }
    void notify() {
        std::map<std::uint64_t, std::function<void()>> snapshot;
        {
            std::lock_guard lock(mutex);
            snapshot = observers;
        }
        for (auto& [id, callback] : snapshot) callback();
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
        list_->notify();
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
