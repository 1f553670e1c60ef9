// What every element says of its sweep steps is what they do: its forward
// step moves exactly the nodes it says it sets or shifts, and its result
// depends on exactly the potentials it says it reads; its backward step
// balances exactly the nodes it says it balances and reads no other
// current; an element that ties nothing keeps its currents at zero.
#include <gtest/gtest.h>

#include <algorithm>
#include <complex>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "elements/admittance_load.hpp"
#include "elements/bus.hpp"
#include "elements/load_balancer.hpp"
#include "elements/potential_ref.hpp"
#include "elements/power_load.hpp"
#include "elements/shunt_line.hpp"
#include "elements/simplified_line.hpp"
#include "elements/single_transformer.hpp"
#include "elements/switch.hpp"
#include "elements/voltage_source.hpp"
#include "test_support.hpp"

namespace {

bool holds(std::vector<int> const& ports, int port) { return std::find(ports.begin(), ports.end(), port) != ports.end(); }

// What an element says of its steps.
struct Description {
  // roles is declared before steps, so it is built first and steps can point into its zeroed
  // buffer of one byte per port; describe_sweep then records each port's roles there.
  explicit Description(Element const& element) : roles(element.ports.size(), 0), steps(roles.data()) {
    element.describe_sweep(steps);
  }
  // Copying is removed because steps points into roles' buffer, and a copy would point into the
  // original's buffer.
  Description(Description const&) = delete;
  Description& operator=(Description const&) = delete;
  bool has(int port, unsigned char role) const { return steps.has(port, role); }

  std::vector<unsigned char> roles;
  SweepDescription steps;
};

struct StepsCase {
  std::string name;
  std::function<std::unique_ptr<Element>()> make;
  std::vector<int> reference_ports;  // held at zero by a potential reference
  // The value ties_nodes() must report; when false, the backward step is expected to leave every
  // current at zero.
  bool ties_nodes;
};

std::vector<Complex> const kFour{{0.3, 0.1}, {0.05, 0.02}, {0.04, 0.01}, {0.31, 0.12}};

std::vector<StepsCase> steps_cases() {
  // The arrays are static because the make lambdas capture nothing and run after steps_cases has
  // returned, so the data they pass must still exist when the elements are built.
  static Complex const z[1] = {Complex(0.5, 0.2)};
  static Complex const y[1] = {Complex(0.0, 1e-3)};
  static std::vector<Complex> const y4{{0.0, 1e-3}, {0.0, -2e-4}, {0.0, -2e-4}, {0.0, 1.1e-3}};
  static Complex const voltages[3] = {Complex(230.0, 0.0), Complex(-115.0, -199.0), Complex(-115.0, 199.0)};
  static Complex const powers[3] = {Complex(1000.0, 200.0), Complex(800.0, 0.0), Complex(500.0, -100.0)};
  return {
      {"Bus", [] { return std::make_unique<Bus>(2); }, {}, false},
      {"Ground", [] { return std::make_unique<Ground>(); }, {}, false},
      {"PotentialRef", [] { return std::make_unique<PotentialRef>(); }, {0}, false},
      {"OpenSwitch", [] { return std::make_unique<OpenSwitch>(2); }, {}, false},
      {"Switch", [] { return std::make_unique<Switch>(2); }, {}, true},
      {"SimplifiedLine", [] { return std::make_unique<SimplifiedLine>(2, kFour.data()); }, {}, true},
      {"OneConductorShuntLine", [] { return std::make_unique<ShuntLine>(1, y, z); }, {2}, true},
      {"ShuntLine", [] { return std::make_unique<ShuntLine>(2, y4.data(), kFour.data()); }, {4}, true},
      {"SingleTransformer",
       [] { return std::make_unique<SingleTransformer>(Complex(0.1, 0.2), Complex(1e-4, -2e-4), Complex(0.05, 0.0)); },
       {},
       true},
      {"VoltageSource", [] { return std::make_unique<VoltageSource>(4, voltages); }, {}, true},
      {"DeltaVoltageSource", [] { return std::make_unique<DeltaVoltageSource>(3, voltages); }, {}, true},
      {"DeltaPotentialRef", [] { return std::make_unique<DeltaPotentialRef>(3); }, {}, true},
      {"PowerLoad", [] { return std::make_unique<PowerLoad>(4, powers); }, {}, true},
      {"DeltaAdmittanceLoad", [] { return std::make_unique<DeltaAdmittanceLoad>(3, y4.data()); }, {}, true},
      {"LoadBalancer",
       [] { return std::make_unique<LoadBalancer>(Complex(0.1, 0.05), Complex(0.0, -0.5), 1.0); },
       {},
       true},
  };
}

// An element under test with a one-port bus on the node of each of its ports
// (or a potential reference), so that the currents the other ports of a node
// carry, and the potentials of the nodes, can be set one by one.
class Bench {
 public:
  // probes_ gets one entry per port, so its index is the port number; a reference port gets
  // nullptr there and its own PotentialRef instead of a probe bus.
  explicit Bench(StepsCase const& c) : element_(c.make()) {
    int const n = static_cast<int>(element_->ports.size());
    for (int p = 0; p < n; ++p) {
      if (holds(c.reference_ports, p)) {
        refs_.push_back(std::make_unique<PotentialRef>());
        element_->connect(*refs_.back(), {{p, 0}});
        probes_.push_back(nullptr);
      } else {
        probes_.push_back(std::make_unique<Bus>(1));
        probes_.back()->connect(*element_, {{0, p}});
      }
    }
  }

  Element& element() { return *element_; }
  bool probed(int port) const { return probes_[static_cast<std::size_t>(port)] != nullptr; }
  int ports() const { return static_cast<int>(probes_.size()); }

  // Starting potentials and currents, moved at one port when asked.
  void set_state(int moved_potential = -1, int moved_current = -1) {
    for (int p = 0; p < ports(); ++p) {
      if (!probed(p)) continue;
      Complex const shift = p == moved_potential ? Complex(1.0, 2.0) : Complex(0.0, 0.0);
      // The potential goes through the element's connection, which is the node the element shares
      // with that port's probe bus.
      element_->ports[static_cast<std::size_t>(p)].connection->write_potential(Complex(200.0 + 7.0 * p, -3.0 * p) +
                                                                              shift);
      Complex const extra = p == moved_current ? Complex(3.0, -1.0) : Complex(0.0, 0.0);
      probes_[static_cast<std::size_t>(p)]->ports[0].current = Complex(2.0 + p, 1.0 - 0.5 * p) + extra;
      element_->ports[static_cast<std::size_t>(p)].current = Complex(-1.0 - 0.25 * p, 0.5 * p);
    }
  }

  // Only valid for probed ports, since reference ports hold nullptr in probes_.
  Complex probe_current(int port) const { return probes_[static_cast<std::size_t>(port)]->ports[0].current; }

  // Resets the state before each forward step, so repeated calls with different moved ports start
  // from identical values.
  std::vector<Complex> after_forward(int moved = -1) {
    set_state(moved);
    element_->forward();
    return potentials_of(*element_);
  }

  std::vector<Complex> after_backward(int moved = -1) {
    set_state(-1, moved);
    element_->backward();
    return currents_of(*element_);
  }

 private:
  std::unique_ptr<Element> element_;
  std::vector<std::unique_ptr<Bus>> probes_;
  std::vector<std::unique_ptr<PotentialRef>> refs_;
};

TEST(SweepDescription, ForwardMovesWhatItSetsFromWhatItReads) {
  for (auto const& c : steps_cases()) {
    SCOPED_TRACE(c.name);
    Bench bench(c);
    Description const steps(bench.element());
    EXPECT_EQ(steps.steps.ties_nodes(), c.ties_nodes);
    bench.set_state();
    // Taken after set_state; after_forward writes the same state again, so this is the potential
    // just before the forward step.
    std::vector<Complex> const before = potentials_of(bench.element());
    std::vector<Complex> const after = bench.after_forward();
    for (int p = 0; p < bench.ports(); ++p) {
      if (!bench.probed(p)) continue;
      SCOPED_TRACE(p);
      bool const moves = steps.has(p, sweep_role::set | sweep_role::shifted);
      // Exact comparison: a port the element does not write must keep its potential bit for bit.
      EXPECT_EQ(after[static_cast<std::size_t>(p)] != before[static_cast<std::size_t>(p)], moves);
    }
    // Each port's potential is moved by 1 + 2j in turn. Its role as an input is confirmed when any
    // written potential then differs from the unmoved run.
    for (int q = 0; q < bench.ports(); ++q) {
      if (!bench.probed(q) || (steps.has(q, sweep_role::read) && steps.has(q, sweep_role::set))) continue;
      SCOPED_TRACE("moved potential " + std::to_string(q));
      std::vector<Complex> const moved = bench.after_forward(q);
      bool differs = false;
      for (int p = 0; p < bench.ports(); ++p) {
        bool const written = steps.has(p, sweep_role::set | sweep_role::shifted);
        // The 1e-12 margin keeps rounding from counting as a dependence.
        if (written && std::abs(moved[static_cast<std::size_t>(p)] - after[static_cast<std::size_t>(p)]) > 1e-12) {
          differs = true;
        }
      }
      EXPECT_EQ(differs, steps.has(q, sweep_role::read));
    }
  }
}

TEST(SweepDescription, BackwardBalancesWhatItSaysAndReadsNoOtherCurrent) {
  for (auto const& c : steps_cases()) {
    SCOPED_TRACE(c.name);
    Bench bench(c);
    Description const steps(bench.element());
    // Backward runs with no moved current; these currents are the baseline that the moved runs
    // below are compared with.
    std::vector<Complex> const currents = bench.after_backward();
    for (int p = 0; p < bench.ports(); ++p) {
      SCOPED_TRACE(p);
      // This loop is not filtered by probed, so reference ports must also end at zero when nothing
      // is tied.
      if (!c.ties_nodes) EXPECT_EQ(currents[static_cast<std::size_t>(p)], Complex(0.0, 0.0));
      // A balanced port's current must cancel the probe's current on the same node, so the node
      // sums to zero. For example, a probe at port 1 carrying 3 + 0.5j must be matched by -3 -
      // 0.5j.
      if (steps.has(p, sweep_role::balanced)) EXPECT_EQ(currents[static_cast<std::size_t>(p)], -bench.probe_current(p));
    }
    for (int q = 0; q < bench.ports(); ++q) {
      if (!bench.probed(q)) continue;
      SCOPED_TRACE("moved current " + std::to_string(q));
      // Adding 3 - j to one probe's current must change the element's currents exactly when that
      // port is balanced. This shows the backward step reads no current at the nodes it does not
      // balance.
      EXPECT_EQ(bench.after_backward(q) != currents, steps.has(q, sweep_role::balanced));
    }
  }
}

}  // namespace
