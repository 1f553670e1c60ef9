#pragma once
// Logging configuration and the error handler given to CppAD.

#include <string>

// Sets the line pattern and then the level of every logger by name:
// "trace", "debug", "info", "warning", "error", "critical" or "off".
void set_logging_config(std::string const& severity);

// CppAD error handler: turns a detected error into one error-level log record
// and returns normally.
void custom_handler(bool known, int line, char const* file, char const* exp, char const* msg);
