/*
 * Keeps a process-wide, counted set of paths that are in use, each with an optional lock
 * descriptor. A Registration adds its path when made and removes it when it ends, so an entry
 * lives as long as its last holder. One mutex guards the map, and every access goes through it.
 */
#include "model/InFlightArtefacts.h"

#include <utility>

namespace quillon {

InFlightArtefacts& InFlightArtefacts::instance() {
    static InFlightArtefacts registry;
    return registry;
}

void InFlightArtefacts::add(std::string_view absolutePath) {
    std::lock_guard lock(mutex_);
    ++paths_[std::string(absolutePath)].count;
}

void InFlightArtefacts::remove(std::string_view absolutePath) {
    // Declared before the guard and so destroyed after it. A path added twice has count 2: the
    // first removal leaves 1 and keeps the entry, the second reaches 0, takes the descriptor out
    // and erases the entry.
    platform::UniqueFd released;  // closed once the registry is unlocked
    std::lock_guard lock(mutex_);
    auto it = paths_.find(std::string(absolutePath));
    if (it == paths_.end()) return;
    if (--it->second.count <= 0) {
        released = std::move(it->second.lock);
        paths_.erase(it);
    }
}

void InFlightArtefacts::holdLock(std::string_view absolutePath, platform::UniqueFd lock) {
    std::lock_guard guard(mutex_);
    auto it = paths_.find(std::string(absolutePath));
    // The lock is kept only for a path already registered; otherwise the descriptor stays in the
    // parameter and ends with it.
    if (it != paths_.end()) it->second.lock = std::move(lock);
}

bool InFlightArtefacts::contains(std::string_view absolutePath) const {
    std::lock_guard lock(mutex_);
    return paths_.count(std::string(absolutePath)) != 0;
}

std::size_t InFlightArtefacts::size() const {
    std::lock_guard lock(mutex_);
    return paths_.size();
}

InFlightArtefacts::Registration::Registration(std::string absolutePath) : path_(std::move(absolutePath)), held_(true) {
    instance().add(path_);
}

InFlightArtefacts::Registration InFlightArtefacts::Registration::claim(std::string absolutePath) {
    InFlightArtefacts& registry = instance();
    {
        std::lock_guard lock(registry.mutex_);
        // Test and insertion are one step under the mutex, so of two simultaneous claims for a
        // path just one succeeds. The other gets an empty registration.
        auto [it, added] = registry.paths_.try_emplace(absolutePath);
        if (!added) return {};
        it->second.count = 1;
    }
    Registration registration;
    registration.path_ = std::move(absolutePath);
    registration.held_ = true;
    return registration;
}

InFlightArtefacts::Registration::Registration(Registration&& other) noexcept
    : path_(std::move(other.path_)), held_(std::exchange(other.held_, false)) {}

InFlightArtefacts::Registration& InFlightArtefacts::Registration::operator=(Registration&& other) noexcept {
    if (this != &other) {
        // Gives up the path held so far before taking over the new one; the self-assignment test
        // keeps an object from releasing its own path.
        release();
        path_ = std::move(other.path_);
        held_ = std::exchange(other.held_, false);
    }
    return *this;
}

InFlightArtefacts::Registration::~Registration() {
    release();
}

void InFlightArtefacts::Registration::release() {
    if (held_) instance().remove(path_);
    // Clearing the flag makes a second release do nothing, so the count drops once per
    // registration.
    held_ = false;
}

}  // namespace quillon
