#pragma once
// The agent's own failures. BaseException carries an optional error code
// text, a message that may be absent, and an integer status (an HTTP status
// or an internal code); the server requests raise its descendants
// CrawlAdapterException and UploadChunkFileException, which the engines and
// windows catch.

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

#include "model/Text.h"

namespace quillon {

class BaseException : public std::runtime_error {
  public:
    explicit BaseException(Text message);
    BaseException(Text message, int status);
    BaseException(Text code, Text message);
    BaseException(Text message, std::exception_ptr cause);

    const char* what() const noexcept override;

    virtual Text getErrorCode() const { return errorCode_; }
    virtual int getErrorStatus() const { return errorStatus_; }
    virtual void setErrorCode(Text code) { errorCode_ = std::move(code); }
    virtual void setErrorStatus(int status) { errorStatus_ = status; }
    virtual void setMessage(Text message) { message_ = std::move(message); }
    virtual Text getMessage() const { return message_; }

    // The failure that caused this one, if any.
    std::exception_ptr getCause() const { return cause_; }

  private:
    Text errorCode_;
    Text message_;
    int errorStatus_ = 0;
    std::exception_ptr cause_;
};

// A server request failed on the network or in the HTTP protocol.
class CrawlAdapterException : public BaseException {
  public:
    explicit CrawlAdapterException(Text message) : BaseException(std::move(message)) {}
    CrawlAdapterException(Text message, std::exception_ptr cause)
        : BaseException(std::move(message), std::move(cause)) {}
};

// The server refused a chunk upload; the raiser sets the status (507, 502 or
// 1011) with setErrorStatus before throwing.
class UploadChunkFileException : public BaseException {
  public:
    explicit UploadChunkFileException(Text message) : BaseException(std::move(message)) {}
    UploadChunkFileException(Text message, std::exception_ptr cause)
        : BaseException(std::move(message), std::move(cause)) {}
    int getErrorStatus() const override { return BaseException::getErrorStatus(); }
    void setErrorStatus(int status) override { BaseException::setErrorStatus(status); }
};

class DatabaseException : public BaseException {
  public:
    explicit DatabaseException(Text message) : BaseException(std::move(message)) {}
    DatabaseException(Text message, std::exception_ptr cause) : BaseException(std::move(message), std::move(cause)) {}
};

class EndpointGeneralException : public BaseException {
  public:
    explicit EndpointGeneralException(Text message) : BaseException(std::move(message)) {}
    EndpointGeneralException(Text message, std::exception_ptr cause)
        : BaseException(std::move(message), std::move(cause)) {}
};

// Not a BaseException: a handler for BaseException does not catch it.
class QuillonRuntimeException : public std::runtime_error {
  public:
    explicit QuillonRuntimeException(const std::string& message) : std::runtime_error(message) {}
};

// A blocking wait was cut short by a stop request.
class InterruptedException : public std::runtime_error {
  public:
    InterruptedException() : std::runtime_error("interrupted") {}
};

// Texts of the chunk-upload refusals.
inline constexpr const char* CHUNK_DISK_FULL_MESSAGE = "ChunkFile Disk Full  Exception ";
inline constexpr const char* CHUNK_USER_LIMIT_MESSAGE = "ChunkFile User Limit Exceed ";

}  // namespace quillon
