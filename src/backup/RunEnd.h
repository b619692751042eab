#pragma once
// How the body of a backup run ended. Every run sorts what its body threw
// the same way; each run then answers each kind its own way (its own log
// text, outcome and clean-up).

#include <exception>
#include <stdexcept>
#include <string>

#include "model/Exceptions.h"
#include "platform/Faults.h"

namespace quillon {

struct RunEnd {
    enum class Kind {
        Finished,  // the body returned
        Base,      // one of our failures (BaseException)
        Runtime,   // any other std::runtime_error
        Other,     // any other std::exception
    };
    // Whether a programming fault or exhausted memory (see Faults.h) is
    // sorted as Other, or goes on up.
    enum class Faults { Sorted, PassOn };

    Kind kind = Kind::Finished;
    std::string what;  // the text of what was thrown

    explicit operator bool() const { return kind != Kind::Finished; }

    // Runs the body and sorts what it threw.
    template <class Body>
    static RunEnd of(Body&& body, Faults faults) {
        try {
            body();
            return {};
        } catch (const BaseException& e) {
            return {Kind::Base, e.what()};
        } catch (const std::runtime_error& e) {
            return {Kind::Runtime, e.what()};
        } catch (const std::exception& e) {
            if (faults == Faults::PassOn) passFaults(e);
            return {Kind::Other, e.what()};
        }
    }
};

}  // namespace quillon
