// Logging configuration by level name, the line pattern, and the records that
// the differentiation library's error handler writes.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <cppad/cppad.hpp>

#include "logging/logging.hpp"

namespace {

// Date, time, level name and message, as the engine's pattern writes them.
std::regex line_with(std::string const& level, std::string const& message) {
  // The level and message go into the expression unescaped, so they must hold no regex
  // metacharacters; with regex_match and the trailing line break, the whole capture must be
  // exactly one record.
  return std::regex(R"(\d\d/\d\d/\d\d \d\d:\d\d:\d\d )" + level + " " + message + "\n");
}

}  // namespace

// Every test writes into a string through a logger installed as the default
// one; the original default logger comes back afterwards.
class Logging : public testing::Test {
 protected:
  // The previous default logger is kept before being replaced, so TearDown can put it back.
  void SetUp() override {
    saved_ = spdlog::default_logger();
    auto const sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
    auto const logger = std::make_shared<spdlog::logger>("capture", sink);
    logger->set_level(spdlog::level::info);
    spdlog::set_default_logger(logger);
  }

  // The level and pattern resets run after the saved logger is back, so they reach it as well as
  // the global settings.
  void TearDown() override {
    spdlog::set_default_logger(saved_);
    spdlog::set_level(spdlog::level::info);
    spdlog::set_pattern("%+");
  }

  // Records hold only "<level>|<message>", with no line break added.
  static void bare_records() {
    // Only the current default logger gets this formatter, so a later set_logging_config that sets
    // a pattern replaces it.
    spdlog::default_logger()->set_formatter(
        std::make_unique<spdlog::pattern_formatter>("%l|%v", spdlog::pattern_time_type::local, std::string()));
  }

  // Clearing the stream means each check sees only the records written since the previous take.
  std::string take() {
    std::string const text = out_.str();
    out_.str("");
    return text;
  }

  // The capture sink writes into this stream by reference, so it must outlive the capture logger
  // that TearDown replaces.
  std::ostringstream out_;

 private:
  std::shared_ptr<spdlog::logger> saved_;
};

TEST_F(Logging, LevelNamesSelectTheLevel) {
  struct Case {
    char const* name;
    spdlog::level::level_enum level;
    // A level passes its own records and those above it, e.g. warning keeps warn, error and
    // critical: 3.
    int records_written;  // of one record at each level from trace to critical
  };
  std::vector<Case> const cases{
      {"trace", spdlog::level::trace, 6},  {"debug", spdlog::level::debug, 5}, {"info", spdlog::level::info, 4},
      {"warning", spdlog::level::warn, 3}, {"error", spdlog::level::err, 2},   {"critical", spdlog::level::critical, 1},
      {"off", spdlog::level::off, 0},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    set_logging_config(c.name);
    EXPECT_EQ(spdlog::get_level(), c.level);
    EXPECT_EQ(spdlog::default_logger()->level(), c.level);
    // Loggers made later take the same level.
    auto const later = std::make_shared<spdlog::logger>("later");
    // initialize_logger registers the logger and gives it the current global level.
    spdlog::initialize_logger(later);
    EXPECT_EQ(later->level(), c.level);
    // Dropping the name lets the next case register a logger called "later" again.
    spdlog::drop("later");

    spdlog::trace("m");
    spdlog::debug("m");
    spdlog::info("m");
    spdlog::warn("m");
    spdlog::error("m");
    spdlog::critical("m");
    std::string const text = take();
    // Each record of the configured pattern ends in one line break, so line breaks count records.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), c.records_written) << text;
  }
}

TEST_F(Logging, PatternIsDateTimeLevelMessage) {
  set_logging_config("info");
  spdlog::info("hello {}", 1);
  EXPECT_TRUE(std::regex_match(take(), line_with("info", "hello 1")));
  spdlog::warn("careful");
  EXPECT_TRUE(std::regex_match(take(), line_with("warning", "careful")));
}

TEST_F(Logging, UnknownNamesThrowAndKeepTheLevel) {
  // Names are matched exactly: no case folding, no trimming, and the short name "warn" is refused.
  for (std::string const name : {"warn", "Warning", "", "OFF", " info", "information"}) {
    SCOPED_TRACE("name '" + name + "'");
    // Starting each case at critical lets the check after the failure show that the level did not
    // move.
    set_logging_config("critical");
    bare_records();
    try {
      set_logging_config(name);
      ADD_FAILURE() << "no exception";
    } catch (std::runtime_error const& error) {
      // The message repeats the rejected name verbatim.
      EXPECT_EQ(std::string(error.what()), "Unknown severity string " + name + ".");
    }
    EXPECT_EQ(spdlog::get_level(), spdlog::level::critical);
    // The pattern was set before the name was checked.
    spdlog::error("hidden");
    // At critical only this record passes, so the capture holds exactly one line.
    spdlog::critical("shown");
    EXPECT_TRUE(std::regex_match(take(), line_with("critical", "shown")));
  }
}

TEST_F(Logging, HandlerReportOfAKnownErrorWithMessage) {
  bare_records();
  // The whole report is one error-level record with line breaks inside it.
  custom_handler(true, 42, "src/file.cpp", "x > 0", "value out of range");
  EXPECT_EQ(take(),
            "error|Error from a known source:\n"
            "value out of range\n"
            "Error detected by false result for\n"
            "    x > 0\n"
            "at line 42 in the file \n"
            "    src/file.cpp\n");
}

TEST_F(Logging, HandlerReportOfAnUnknownErrorWithoutMessage) {
  bare_records();
  // With known false and an empty message, the header has no colon and no message line follows it.
  custom_handler(false, 7, "f.hpp", "ok", "");
  EXPECT_EQ(take(),
            "error|Error from unknown source\n"
            "Error detected by false result for\n"
            "    ok\n"
            "at line 7 in the file \n"
            "    f.hpp\n");
}

TEST_F(Logging, HandlerInstalledInTheDifferentiationLibraryReportsAndReturns) {
  bare_records();
  {
    // The handler stays installed only while this object lives.
    CppAD::ErrorHandler const scoped(custom_handler);
    // Call reaches custom_handler, which logs and returns, so no exception leaves Call.
    EXPECT_NO_THROW(CppAD::ErrorHandler::Call(true, 3, "tape.hpp", "n > 0", "empty tape"));
  }
  EXPECT_EQ(take(),
            "error|Error from a known source:\n"
            "empty tape\n"
            "Error detected by false result for\n"
            "    n > 0\n"
            "at line 3 in the file \n"
            "    tape.hpp\n");
}

TEST_F(Logging, LevelDecidesWhetherHandlerReportsAreWritten) {
  set_logging_config("off");
  // At "off", even the handler's error record and a critical record are dropped.
  custom_handler(true, 1, "f", "e", "m");
  spdlog::critical("c");
  EXPECT_EQ(take(), "");

  set_logging_config("error");
  spdlog::debug("----- Tape evaluation -----");
  EXPECT_EQ(take(), "");
  custom_handler(false, 1, "f", "e", "");
  std::string const report = take();
  // The leading space ties the level name to the pattern's date and time prefix.
  EXPECT_NE(report.find(" error Error from unknown source\n"), std::string::npos) << report;
}
