/*
 * Builds the base failure so that an absent message stays distinguishable from an empty one, while
 * what() still gives a valid text.
 */
#include "model/Exceptions.h"

namespace quillon {

// The base class is initialised first, so orEmpty() reads the message before it is moved from.
BaseException::BaseException(Text message) : std::runtime_error(orEmpty(message)), message_(std::move(message)) {}

BaseException::BaseException(Text message, int status)
    : std::runtime_error(orEmpty(message)), message_(std::move(message)), errorStatus_(status) {}

BaseException::BaseException(Text code, Text message)
    : std::runtime_error(orEmpty(message)), errorCode_(std::move(code)), message_(std::move(message)) {}

BaseException::BaseException(Text message, std::exception_ptr cause)
    : std::runtime_error(orEmpty(message)), message_(std::move(message)), cause_(std::move(cause)) {}

const char* BaseException::what() const noexcept {
    return message_ ? message_->c_str() : "";
}

}  // namespace quillon
