#pragma once
// Test-only elements and helpers.

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "elements/element.hpp"

// An element without ports whose own unknowns x and parameters p obey the
// equations given as a function: residuals r(x, p), one per unknown.
class EquationElement : public Element {
 public:
  using Equations =
      std::function<void(std::vector<ADouble> const& x, std::vector<ADouble> const& p, std::vector<ADouble>& r)>;

  EquationElement(std::vector<double> const& x0, std::vector<double> const& p0, Equations equations)
      : Element(0), equations_(std::move(equations)) {
    for (double v : x0) unknowns.emplace_back(v);
    for (double v : p0) parameters.emplace_back(v);
  }

  void declare_independent_variables(std::vector<double>& values) const override {
    for (auto const& v : unknowns) v.declare(values);
  }
  void declare_dynamic_variables(std::vector<double>& values) const override {
    for (auto const& v : parameters) v.declare(values);
  }
  void link_independent_variables(ADVector const& taped, Eigen::VectorXd& values, int& index) override {
    for (auto& v : unknowns) v.link(taped, values, index);
  }
  void link_dynamic_variables(ADVector const& taped, Eigen::VectorXd& values, int& index) override {
    for (auto& v : parameters) v.link(taped, values, index);
  }
  void unlink_variables(double const* begin, double const* end) override {
    for (auto& v : unknowns) v.unlink_from(begin, end);
    for (auto& v : parameters) v.unlink_from(begin, end);
  }
  void eval_currents(bool) override {}
  void add_internal_equations(ADVector& residuals, int& index) const override {
    std::vector<ADouble> x;
    std::vector<ADouble> p;
    for (auto const& v : unknowns) x.push_back(v.taped());
    for (auto const& v : parameters) p.push_back(v.taped());
    std::vector<ADouble> r(unknowns.size(), ADouble(0.0));
    equations_(x, p, r);
    for (auto const& value : r) residuals[index++] = value;
  }

  std::vector<ADVariable<double>> unknowns;
  std::vector<ADVariable<double>> parameters;

 private:
  Equations equations_;
};

// Routes the default logger into a string for the lifetime of the object.
class LogCapture {
 public:
  explicit LogCapture(spdlog::level::level_enum level = spdlog::level::debug)
      : previous_(spdlog::default_logger()), previous_level_(spdlog::get_level()) {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_);
    auto logger = std::make_shared<spdlog::logger>("capture", sink);
    logger->set_pattern("%v");
    spdlog::set_default_logger(logger);
    spdlog::set_level(level);
  }
  ~LogCapture() {
    spdlog::set_default_logger(previous_);
    spdlog::set_level(previous_level_);
  }
  LogCapture(LogCapture const&) = delete;
  LogCapture& operator=(LogCapture const&) = delete;

  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(stream_.str());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  std::ostringstream stream_;
  std::shared_ptr<spdlog::logger> previous_;
  spdlog::level::level_enum previous_level_;
};
