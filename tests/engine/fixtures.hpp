#pragma once
// Test-only elements and helpers, and the load-flow solvers that the tests
// run over.

#include <algorithm>
#include <functional>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "elements/branch.hpp"
#include "elements/element.hpp"
#include "network/network.hpp"
#include "solvers/newton.hpp"
#include "solvers/solver.hpp"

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

// A single-phase feeder: the source's two ports on bus 1, whose second
// conductor `ref` holds at zero; a one-conductor line from bus 1 to bus 2;
// a two-port load from bus 2 back to that neutral.
inline void wire_single_phase_feeder(Element const& source, Element const& ref, Element const& bus1, Branch const& line,
                                     Element const& bus2, Element const& load) {
  bus1.connect(source, {{0, 0}, {1, 1}});
  bus1.connect(ref, {{1, 0}});
  line.connect_side(bus1, {{0, 0}}, true);
  line.connect_side(bus2, {{0, 0}}, false);
  bus2.connect(load, {{0, 0}});
  bus1.connect(load, {{1, 1}});
}

// Real part then imaginary part of each value.
inline std::vector<double> flatten(std::vector<Complex> const& values) {
  std::vector<double> out;
  for (Complex const& v : values) {
    out.push_back(v.real());
    out.push_back(v.imag());
  }
  return out;
}

// Records an element's taped port currents and its own equations as functions
// of its nodes' potentials and its own unknowns (independent variables) and of
// its parameters (dynamic parameters); all links are dropped afterwards, so the
// element keeps its values.
class ElementRecording {
 public:
  explicit ElementRecording(Element& element) : ports_(element.ports.size()) {
    for (auto& port : element.ports) {
      Connection* node = port.connection.get();
      if (!node->reference && std::find(nodes_.begin(), nodes_.end(), node) == nodes_.end()) nodes_.push_back(node);
    }
    std::vector<double> x0;
    std::vector<double> p0;
    for (Connection* node : nodes_) node->declare_independent_variables(x0);
    std::size_t const node_count = x0.size();
    element.declare_independent_variables(x0);
    equations_ = x0.size() - node_count;
    element.declare_dynamic_variables(p0);
    Eigen::VectorXd x = Eigen::Map<Eigen::VectorXd>(x0.data(), static_cast<Eigen::Index>(x0.size()));
    Eigen::VectorXd p = Eigen::Map<Eigen::VectorXd>(p0.data(), static_cast<Eigen::Index>(p0.size()));
    ADVector x_ad = x.cast<ADouble>();
    ADVector p_ad = p.cast<ADouble>();
    CppAD::Independent(x_ad, p_ad);
    int xi = 0;
    int pi = 0;
    for (Connection* node : nodes_) node->link_independent_variables(x_ad, x, xi);
    element.link_independent_variables(x_ad, x, xi);
    element.link_dynamic_variables(p_ad, p, pi);
    element.eval_currents(true);
    auto const outputs = static_cast<Eigen::Index>(2 * ports_ + equations_);
    ADVector y = ADVector::Constant(outputs, ADouble(-99.0));
    for (std::size_t k = 0; k < ports_; ++k) {
      y[2 * k] = element.ports[k].taped_current.real();
      y[2 * k + 1] = element.ports[k].taped_current.imag();
    }
    int index = static_cast<int>(2 * ports_);
    element.add_internal_equations(y, index);
    written_ = static_cast<std::size_t>(index) - 2 * ports_;
    fun_.Dependent(x_ad, y);
    // Zero voltages give NaN currents on purpose; checked builds would abort on them.
    fun_.check_for_nan(false);
    for (Connection* node : nodes_) node->potential.unlink_from(x.data(), x.data() + x.size());
    element.unlink_variables(x.data(), x.data() + x.size());
    element.unlink_variables(p.data(), p.data() + p.size());
  }

  // (port currents, equation residuals) at the given node potentials (in the
  // order of the element's distinct non-reference nodes), unknowns and parameters.
  std::pair<std::vector<Complex>, std::vector<Complex>> evaluate(std::vector<Complex> const& node_potentials,
                                                                 std::vector<Complex> const& unknowns,
                                                                 std::vector<Complex> const& parameters) {
    std::vector<double> x = flatten(node_potentials);
    auto const u = flatten(unknowns);
    x.insert(x.end(), u.begin(), u.end());
    if (!parameters.empty()) fun_.new_dynamic(flatten(parameters));
    std::vector<double> const y = fun_.Forward(0, x);
    std::vector<Complex> currents;
    std::vector<Complex> residuals;
    for (std::size_t k = 0; k < ports_; ++k) currents.emplace_back(y[2 * k], y[2 * k + 1]);
    for (std::size_t k = 2 * ports_; k < y.size(); k += 2) residuals.emplace_back(y[k], y[k + 1]);
    return {currents, residuals};
  }

  std::size_t equations() const { return equations_; }
  std::size_t written() const { return written_; }

 private:
  std::size_t ports_;
  std::size_t equations_ = 0;
  std::size_t written_ = 0;
  std::vector<Connection*> nodes_;
  CppAD::ADFun<double> fun_;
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

// A load-flow solver as a test parameter: its name, which also names the
// instantiated tests, and how to make one for a network.
struct SolverKind {
  std::string name;
  std::function<std::unique_ptr<AbstractSolver>(ElectricalNetwork*)> make;
};

inline void PrintTo(SolverKind const& kind, std::ostream* os) { *os << kind.name; }

inline SolverKind const kNewton{"Newton", [](ElectricalNetwork* n) { return std::make_unique<Newton>(n, false); }};
inline SolverKind const kNewtonOptimized{"NewtonOptimized",
                                         [](ElectricalNetwork* n) { return std::make_unique<Newton>(n, true); }};
inline SolverKind const kNewtonGoldstein{
    "NewtonGoldstein", [](ElectricalNetwork* n) { return std::make_unique<NewtonGoldstein>(n, false, 0.1, 0.9); }};
// The line search on an optimised tape. It bears the name of kNewtonGoldstein:
// the tests that take it run no other Goldstein solver.
inline SolverKind const kNewtonGoldsteinOptimized{
    "NewtonGoldstein", [](ElectricalNetwork* n) { return std::make_unique<NewtonGoldstein>(n, true, 0.1, 0.9); }};
inline SolverKind const kBackwardForward{"BackwardForward",
                                         [](ElectricalNetwork* n) { return std::make_unique<BackwardForward>(n); }};

inline std::vector<SolverKind> newton_solvers() { return {kNewton, kNewtonOptimized, kNewtonGoldstein}; }
inline std::vector<SolverKind> all_solvers() { return {kNewton, kNewtonOptimized, kNewtonGoldstein, kBackwardForward}; }
