#include "core/log.hpp"
#include "core/log_filter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using talvorin::log::level_for;
using talvorin::log::parse_filter;
namespace lv = spdlog::level;

constexpr const char* kRoot = "talvorin";
constexpr const char* kFiles = "talvorin::processing::files";
constexpr const char* kOpcodes = "talvorin::parsing::opcodes";
constexpr const char* kEval = "talvorin::scoring::eval";

TEST(CoreLogFilter, LevelsPerTarget) {
    struct Case {
        const char* filter;
        const char* target;
        lv::level_enum want;
    };
    const Case cases[] = {
        // Without directives only errors pass.
        {"", kEval, lv::err},
        {" , ,", kRoot, lv::err},
        {"info", kEval, lv::info},
        {"INFO", kFiles, lv::info},
        // An area covers every target below it.
        {"talvorin=debug", kEval, lv::debug},
        {"talvorin=debug", kRoot, lv::debug},
        {"talvorin::scoring=info", kEval, lv::info},
        {"talvorin::scoring=info", kFiles, lv::err},
        {"talvorin::scoring=info", kRoot, lv::err},
        // A name that only shares a prefix with an area is not below it.
        {"talvorin::scor=info", kEval, lv::err},
        {"talvorin::scoring::eval::x=info", kEval, lv::err},
        // Most specific wins, in either order.
        {"info,talvorin::scoring::eval=debug", kEval, lv::debug},
        {"info,talvorin::scoring::eval=debug", kOpcodes, lv::info},
        {"talvorin::scoring::eval=off,talvorin=debug", kEval, lv::off},
        {"talvorin=debug,talvorin::scoring::eval=off", kRoot, lv::debug},
        {"debug,talvorin=warn", kFiles, lv::warn},
        // Later directive for the same area replaces the earlier one.
        {"talvorin=info,talvorin=trace", kRoot, lv::trace},
        // Unknown level words are ignored.
        {"talvorin=loud", kRoot, lv::err},
        {"info,talvorin::scoring::eval=loud", kEval, lv::info},
        // A bare area name enables everything under it.
        {"talvorin::parsing", kOpcodes, lv::trace},
        {" talvorin::parsing = Debug ", kOpcodes, lv::debug},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(level_for(parse_filter(c.filter), c.target), c.want) << c.filter << " / " << c.target;
    }
}

TEST(CoreLogBackend, InstallsOnceAndWritesOneLinePerRecord) {
    using talvorin::log::Target;
    // Warn records only: the module itself logs at info and debug, so the
    // backend installed here stays silent for every other test of the binary.
    testing::internal::CaptureStderr();
    const bool first = talvorin::log::install_backend("talvorin::parsing::opcodes=warn", "never");
    const bool second = talvorin::log::install_backend("trace", "never");
    TLV_LOG(spdlog::level::warn, Target::ParsingOpcodes, "first {}", 1);
    TLV_INFO(Target::ParsingOpcodes, "not shown");
    TLV_LOG(spdlog::level::warn, Target::ScoringEval, "not shown either");
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t)
        workers.emplace_back([t] {
            for (int i = 0; i < 50; ++i) TLV_LOG(spdlog::level::warn, Target::ParsingOpcodes, "w{}-{}", t, i);
        });
    for (auto& w : workers) w.join();
    const std::string err = testing::internal::GetCapturedStderr();
    // The backend stays for the life of the process; detach it so that tests
    // which raise a logger's level for their own sink print nothing here.
    for (int i = 0; i < talvorin::log::kTargetCount; ++i) {
        auto& lg = talvorin::log::logger(static_cast<Target>(i));
        lg.set_level(spdlog::level::off);
        lg.sinks().clear();
    }

    ASSERT_TRUE(first);
    EXPECT_FALSE(second);
    EXPECT_TRUE(talvorin::log::backend_installed());
    EXPECT_EQ(err.find("not shown"), std::string::npos);

    std::vector<std::string> lines;
    for (size_t pos = 0; pos < err.size();) {
        const size_t nl = err.find('\n', pos);
        ASSERT_NE(nl, std::string::npos);
        lines.push_back(err.substr(pos, nl - pos));
        pos = nl + 1;
    }
    ASSERT_EQ(lines.size(), 201u);
    // "[YYYY-MM-DDTHH:MM:SSZ WARN  talvorin::parsing::opcodes] first 1"
    const std::string& l = lines[0];
    ASSERT_EQ(l.size(), 1 + 20 + 1 + 5 + 1 + std::string(kOpcodes).size() + 2 + 7);
    EXPECT_EQ(l[0], '[');
    EXPECT_EQ(l[5], '-');
    EXPECT_EQ(l[11], 'T');
    EXPECT_EQ(l[20], 'Z');
    EXPECT_EQ(l.substr(21), std::string(" WARN  ") + kOpcodes + "] first 1");
    for (const auto& line : lines) {
        EXPECT_EQ(line.front(), '[');
        EXPECT_NE(line.find(std::string(" WARN  ") + kOpcodes + "] "), std::string::npos) << line;
    }
}

}  // namespace
