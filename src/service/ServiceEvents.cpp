#include "service/ServiceEvents.h"

#include <spdlog/sinks/stdout_sinks.h>

#include "platform/Log.h"
#include "platform/LogRotation.h"

namespace quillon {

namespace {

const logging::Logger& events() {
    static const logging::Logger l = logging::get("CorvanaService");
    return l;
}

constexpr const char* kPattern = "%Y-%m-%d %H:%M:%S.%e %l %n - %v";

// A sink that writes each line through at once: the debug file is read while
// the service runs.
class FlushingSink final : public spdlog::sinks::sink {
  public:
    explicit FlushingSink(std::shared_ptr<spdlog::sinks::sink> inner) : inner_(std::move(inner)) {
        inner_->set_pattern(kPattern);
    }
    void log(const spdlog::details::log_msg& msg) override {
        inner_->log(msg);
        inner_->flush();
    }
    void flush() override { inner_->flush(); }
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

  private:
    std::shared_ptr<spdlog::sinks::sink> inner_;
};

}  // namespace

namespace ServiceEvents {
void info(const std::string& text) {
    events()->info("{}", text);
}
void error(const std::string& text) {
    events()->error("{}", text);
}
}  // namespace ServiceEvents

struct EventSink::Sinks {
    std::shared_ptr<spdlog::sinks::sink> console;
    std::shared_ptr<spdlog::sinks::sink> file;
};

EventSink::EventSink() : sinks_(std::make_unique<Sinks>()) {
    sinks_->console = std::make_shared<FlushingSink>(std::make_shared<spdlog::sinks::stderr_sink_mt>());
    logging::addSink(sinks_->console);
}

EventSink::~EventSink() {
    logging::removeSink(sinks_->console);
    if (sinks_->file) logging::removeSink(sinks_->file);
}

bool EventSink::openFile(const std::filesystem::path& logFolder, std::string& why, std::size_t maxBytes) {
    try {
        const auto file = logFolder / DEBUG_FILE;
        // Emptied at each start; past the cap the file becomes the earlier
        // one and a new one begins, so the two never hold more than twice it.
        // No link at either name is followed (remove() takes a link itself).
        std::error_code ignored;
        std::filesystem::remove(logFolder / EARLIER_DEBUG_FILE, ignored);
        auto inner = logging::privateRotatingFile(
            file, logging::Rotation{.maxBytes = maxBytes, .earlierFiles = 1, .startEmpty = true});
        sinks_->file = std::make_shared<FlushingSink>(inner);
        logging::addSink(sinks_->file);
        return true;
    } catch (const std::exception& e) {
        why = e.what();
        return false;
    }
}

}  // namespace quillon
