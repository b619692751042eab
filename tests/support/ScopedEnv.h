#pragma once
// An environment variable of this process set (or removed) for one scope;
// what was there before is put back when the object goes away, also when the
// test fails half-way.

#include <stdlib.h>

#include <optional>
#include <string>

namespace quillon::testing {

class ScopedEnv {
  public:
    // Sets the variable; nullopt removes it.
    ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
        if (const char* before = ::getenv(name_.c_str())) before_ = before;
        set(value);
    }
    ~ScopedEnv() { set(before_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    void set(const std::optional<std::string>& value) const {
        if (value)
            ::setenv(name_.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }

  private:
    std::string name_;
    std::optional<std::string> before_;
};

// Runs a step when the scope ends (a reload after a ScopedEnv went away).
template <typename Step>
class AtScopeEnd {
  public:
    explicit AtScopeEnd(Step step) : step_(std::move(step)) {}
    ~AtScopeEnd() { step_(); }
    AtScopeEnd(const AtScopeEnd&) = delete;
    AtScopeEnd& operator=(const AtScopeEnd&) = delete;

  private:
    Step step_;
};

}  // namespace quillon::testing
