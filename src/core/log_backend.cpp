// The stderr backend behind the logging facade: one line per record,
// "[2026-12-14T10:00:00Z INFO  talvorin::scoring::eval] message".
#include "core/log.hpp"
#include "core/log_filter.hpp"

#include <spdlog/formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <atomic>
#include <ctime>
#include <memory>
#include <mutex>

namespace talvorin::log {
namespace {

std::atomic<bool> g_installed{false};

std::string_view level_word(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace: return "TRACE";
        case spdlog::level::debug: return "DEBUG";
        case spdlog::level::info: return "INFO ";
        case spdlog::level::warn: return "WARN ";
        case spdlog::level::err: return "ERROR";
        case spdlog::level::critical: return "ERROR";
        default: return "     ";
    }
}

class LineFormatter final : public spdlog::formatter {
public:
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
        const std::time_t secs = spdlog::log_clock::to_time_t(msg.time);
        std::tm tm{};
        gmtime_r(&secs, &tm);
        char stamp[32];
        const size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);

        dest.push_back('[');
        dest.append(stamp, stamp + n);
        dest.push_back(' ');
        // Only the level word is coloured.
        msg.color_range_start = dest.size();
        const auto word = level_word(msg.level);
        dest.append(word.data(), word.data() + word.size());
        msg.color_range_end = dest.size();
        dest.push_back(' ');
        dest.append(msg.logger_name.data(), msg.logger_name.data() + msg.logger_name.size());
        dest.push_back(']');
        dest.push_back(' ');
        dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
        dest.push_back('\n');
    }
    std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(); }
};

std::shared_ptr<spdlog::sinks::sink> make_sink(std::string_view style) {
    using spdlog::color_mode;
    // "_mt" sinks: one mutex per sink, shared by every logger, so records that
    // worker threads write never interleave inside a line.
    if (style == "never") return std::make_shared<spdlog::sinks::stderr_sink_mt>();
    const color_mode mode = style == "always" ? color_mode::always : color_mode::automatic;
    return std::make_shared<spdlog::sinks::ansicolor_stderr_sink_mt>(mode);
}

}  // namespace

bool install_backend(const char* filter_directives, const char* style) {
    static std::mutex install_mutex;
    std::lock_guard<std::mutex> lock(install_mutex);
    if (g_installed.load(std::memory_order_acquire)) return false;

    auto sink = make_sink(style ? std::string_view(style) : std::string_view("auto"));
    sink->set_formatter(std::make_unique<LineFormatter>());
    const auto directives = parse_filter(filter_directives ? filter_directives : "");
    for (int i = 0; i < kTargetCount; ++i) {
        const auto target = static_cast<Target>(i);
        auto& lg = logger(target);
        // Every logger is still at level off, so no thread reaches its sinks
        // while they are replaced; the level store below publishes them.
        lg.sinks().assign(1, sink);
        lg.set_level(level_for(directives, target_name(target)));
    }
    g_installed.store(true, std::memory_order_release);
    return true;
}

bool backend_installed() { return g_installed.load(std::memory_order_acquire); }

}  // namespace talvorin::log
