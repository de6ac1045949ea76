// Logging facade: one logger per code area, named after the area's full path.
//
// Records go nowhere until the backend is installed (install_backend); after that
// each logger's level comes from the filter directives read at installation.
// Callers use the macros so that a disabled record costs one level test and no
// formatting.
#pragma once

#include <spdlog/spdlog.h>

#include <string_view>

namespace talvorin::log {

enum class Target { Root, ProcessingFiles, ParsingOpcodes, ScoringEval };
inline constexpr int kTargetCount = 4;

std::string_view target_name(Target t);

// The logger of a target; never null, safe from any thread.
spdlog::logger& logger(Target t);

// Installs the stderr backend once per process. Returns false when a backend was
// already installed (the environment is then not read again).
bool install_backend(const char* filter_directives, const char* style);
bool backend_installed();

}  // namespace talvorin::log

#define TLV_LOG(level, target, ...)                                                   \
    do {                                                                              \
        auto& tlv_logger_ = ::talvorin::log::logger(target);                          \
        if (tlv_logger_.should_log(level)) tlv_logger_.log(level, __VA_ARGS__);       \
    } while (0)
#define TLV_DEBUG(target, ...) TLV_LOG(spdlog::level::debug, target, __VA_ARGS__)
#define TLV_INFO(target, ...) TLV_LOG(spdlog::level::info, target, __VA_ARGS__)
