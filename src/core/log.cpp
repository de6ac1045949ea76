/*
 * Keeps one spdlog logger per Target, built on first use over one shared discarding sink with
 * level off, so every record is dropped until the sinks and levels are replaced.
 */
#include "core/log.hpp"

#include <spdlog/sinks/null_sink.h>

#include <array>
#include <memory>

namespace talvorin::log {
namespace {

constexpr std::array<std::string_view, kTargetCount> kNames = {
    "talvorin", "talvorin::processing::files", "talvorin::parsing::opcodes", "talvorin::scoring::eval"};

struct Loggers {
    std::array<std::shared_ptr<spdlog::logger>, kTargetCount> by_target;
    Loggers() {
        auto sink = std::make_shared<spdlog::sinks::null_sink_mt>();
        for (int i = 0; i < kTargetCount; ++i) {
            by_target[i] = std::make_shared<spdlog::logger>(std::string(kNames[i]), sink);
            by_target[i]->set_level(spdlog::level::off);
        }
    }
};

Loggers& loggers() {
    static Loggers l;  // thread-safe one-time construction
    return l;
}

}  // namespace

// The enum value is the index, so kNames must list the names in the order of Target's enumerators.
std::string_view target_name(Target t) { return kNames[static_cast<int>(t)]; }

spdlog::logger& logger(Target t) { return *loggers().by_target[static_cast<int>(t)]; }

}  // namespace talvorin::log
