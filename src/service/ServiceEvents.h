#pragma once
// The service's events: information and error events, one text each, through
// the logger "CorvanaService". The event sink sends every log line of the
// process (events and the classes' debug and error lines) to standard error,
// which systemd hands to the journal, and to "CorvanaService.debug" in the
// service's log folder, emptied at each start and kept under its size cap
// (one earlier file, "CorvanaService.1.debug", beside it). Lines that carry
// outside text carry it through logging::outside.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

namespace quillon {

namespace ServiceEvents {
void info(const std::string& text);
void error(const std::string& text);
}  // namespace ServiceEvents

class EventSink {
  public:
    static constexpr const char* DEBUG_FILE = "CorvanaService.debug";
    static constexpr const char* EARLIER_DEBUG_FILE = "CorvanaService.1.debug";
    static constexpr std::size_t DEFAULT_MAX_BYTES = 10 * 1024 * 1024;

    // Starts the standard-error sink; the file comes with openFile.
    EventSink();
    ~EventSink();
    EventSink(const EventSink&) = delete;
    EventSink& operator=(const EventSink&) = delete;

    // Creates (empties) the debug file in the folder, which rotates once it
    // would pass maxBytes; false and `why` when it cannot be opened.
    bool openFile(const std::filesystem::path& logFolder, std::string& why, std::size_t maxBytes = DEFAULT_MAX_BYTES);

  private:
    struct Sinks;
    std::unique_ptr<Sinks> sinks_;
};

}  // namespace quillon
