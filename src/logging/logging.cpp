/*
 * Sets spdlog's global line pattern and level from a severity word, and turns CppAD's error report
 * into one error-level record. An unknown word throws a runtime_error and leaves the level as it
 * was.
 */
#include "logging/logging.hpp"

#include <sstream>
#include <stdexcept>

#include <spdlog/spdlog.h>

#include "common/messages.hpp"

void set_logging_config(std::string const& severity) {
  // The pattern is set before the word is checked, so it changes even when an unknown word then
  // throws.
  spdlog::set_pattern("%x %X %l %v");
  spdlog::level::level_enum level;
  if (severity == "trace") {
    level = spdlog::level::trace;
  } else if (severity == "debug") {
    level = spdlog::level::debug;
  } else if (severity == "info") {
    level = spdlog::level::info;
  } else if (severity == "warning") {
    // The accepted words are not all spdlog's own names: "warning" maps to warn and "error" to
    // err.
    level = spdlog::level::warn;
  } else if (severity == "error") {
    level = spdlog::level::err;
  } else if (severity == "critical") {
    level = spdlog::level::critical;
  } else if (severity == "off") {
    level = spdlog::level::off;
  } else {
    throw std::runtime_error(messages::unknown_severity + severity + ".");
  }
  spdlog::set_level(level);
}

void custom_handler(bool known, int line, char const* file, char const* exp, char const* msg) {
  std::ostringstream text;
  text << (known ? messages::handler_known : messages::handler_unknown) << std::endl;
  // A null or empty message adds no line; a null expression or file prints as an empty indented
  // line.
  if (msg != nullptr && msg[0] != '\0') text << msg << std::endl;
  text << messages::handler_false_result << std::endl;
  text << "    " << (exp != nullptr ? exp : "") << std::endl;
  text << messages::handler_at_line << line << messages::handler_in_file << std::endl;
  text << "    " << (file != nullptr ? file : "") << std::endl;
  spdlog::error("{}", text.str());
}
