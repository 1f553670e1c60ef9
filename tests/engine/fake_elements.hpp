#pragma once
// Elements that exist only in the tests. Each one exposes what the network or
// a solver does to an element, or injects a behaviour that the real elements
// never show (NaN currents, a missing sweep step, scripted changes).

#include <cstddef>
#include <initializer_list>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "elements/element.hpp"

namespace fakes {

// Port k draws I_k = c_k * V_k, plain or taped; its backward step is the plain evaluation.
class LinearLoad : public ElementImpl<LinearLoad> {
 public:
  explicit LinearLoad(std::vector<Complex> coefficients)
      : ElementImpl<LinearLoad>(static_cast<int>(coefficients.size())), coefficients_(std::move(coefficients)) {}
  LinearLoad(std::initializer_list<Complex> coefficients) : LinearLoad(std::vector<Complex>(coefficients)) {}

  using ElementImpl<LinearLoad>::eval_currents;
  template <class S>
  void eval_currents() {
    for (std::size_t k = 0; k < ports.size(); ++k) {
      S const c(coefficients_[k].real(), coefficients_[k].imag());
      ports[k].current_of<S>() = c * ports[k].potential<S>();
    }
  }
  void backward() override { eval_currents<Complex>(); }

 private:
  std::vector<Complex> coefficients_;
};

// Appends "<name>.backward" and "<name>.forward" to a shared log; forward
// returns the scripted changes one after the other, repeating the last one.
class Scripted : public Element {
 public:
  Scripted(std::string name, std::vector<std::string>* log, std::vector<double> changes = {0.0})
      : Element(1), name_(std::move(name)), log_(log), changes_(std::move(changes)) {}

  void eval_currents(bool) override {}
  void backward() override {
    ++backward_calls;
    if (log_ != nullptr) log_->push_back(name_ + ".backward");
  }
  double forward() override {
    ++forward_calls;
    if (log_ != nullptr) log_->push_back(name_ + ".forward");
    std::size_t const k = next_ < changes_.size() ? next_++ : changes_.size() - 1;
    return changes_[k];
  }

  int backward_calls = 0;
  int forward_calls = 0;

 private:
  std::string name_;
  std::vector<std::string>* log_;
  std::vector<double> changes_;
  std::size_t next_ = 0;
};

// An element that has no step of the backward-forward sweep.
class NoSweep : public Element {
 public:
  NoSweep() : Element(1) {}
  void eval_currents(bool) override {}
};

// Taped evaluation: every port's taped current is its taped potential with
// the real part (or the imaginary part) multiplied by NaN, so the recorded
// value is NaN while the current stays a variable of the tape.
class NanCurrent : public Element {
 public:
  NanCurrent(int n, bool imaginary) : Element(n), imaginary_(imaginary) {}
  void eval_currents(bool ad) override {
    if (!ad) return;
    ADouble const nan(std::numeric_limits<double>::quiet_NaN());
    for (auto& port : ports) {
      ADComplex const v = port.potential<ADComplex>();
      port.taped_current = imaginary_ ? ADComplex(v.real(), v.imag() * nan) : ADComplex(v.real() * nan, v.imag());
    }
  }

 private:
  bool imaginary_;
};

// One port, one complex unknown and two parameters (a complex and a real).
// Its equation is unknown - factor * power.
class WithVariables : public Element {
 public:
  WithVariables(Complex port_potential, Complex unknown_, Complex power_, double factor_)
      : Element(1, &port_potential), unknown(unknown_), power(power_), factor(factor_) {}

  void eval_currents(bool) override {}
  void declare_independent_variables(std::vector<double>& values) const override { unknown.declare(values); }
  void declare_dynamic_variables(std::vector<double>& values) const override {
    power.declare(values);
    factor.declare(values);
  }
  void link_independent_variables(ADVector const& taped, Eigen::VectorXd& values, int& index) override {
    unknown.link(taped, values, index);
  }
  void link_dynamic_variables(ADVector const& taped, Eigen::VectorXd& values, int& index) override {
    power.link(taped, values, index);
    factor.link(taped, values, index);
  }
  void add_internal_equations(ADVector& residuals, int& index) const override {
    ADComplex const scaled(factor.taped() * power.taped().real(), factor.taped() * power.taped().imag());
    add_dependent_variable(residuals, index,
                           ADComplex(unknown.taped().real() - scaled.real(), unknown.taped().imag() - scaled.imag()));
  }
  void unlink_variables(double const* begin, double const* end) override {
    unknown.unlink_from(begin, end);
    power.unlink_from(begin, end);
    factor.unlink_from(begin, end);
  }

  ADVariable<Complex> unknown;
  ADVariable<Complex> power;
  ADVariable<double> factor;
};

}  // namespace fakes
