#pragma once
// Networks built in code for the tests: a grid owns its elements and flexible
// parameters; feeders of four-wire lines hang from a source bus.

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>
#include <vector>

#include "elements/bus.hpp"
#include "elements/control.hpp"
#include "elements/potential_ref.hpp"
#include "elements/power_load.hpp"
#include "elements/simplified_line.hpp"
#include "elements/voltage_source.hpp"
#include "network/network.hpp"
#include "test_support.hpp"

using PortPairs = std::vector<std::pair<int, int>>;

inline Complex const imaginary_unit(0.0, 1.0);

inline std::vector<Complex> phase_voltages(double magnitude) {
  double const pi = std::acos(-1.0);
  return {magnitude, magnitude * std::exp(-2.0 * pi / 3.0 * imaginary_unit),
          magnitude * std::exp(2.0 * pi / 3.0 * imaginary_unit)};
}

// A 4 x 4 series impedance; without mutual terms its admittance keeps exact
// zeros off the diagonal, which the Jacobian stores.
inline std::vector<Complex> impedance(double scale, bool mutual) {
  std::vector<Complex> z(16, mutual ? Complex(0.02, 0.05) * scale : Complex(0.0, 0.0));
  for (int k = 0; k < 4; ++k) z[static_cast<std::size_t>(k * 5)] = Complex(0.12 + 0.01 * k, 0.08) * scale;
  return z;
}

class Grid {
 public:
  template <class T, class... Args>
  T* add(Args&&... args) {
    auto element = std::make_unique<T>(std::forward<Args>(args)...);
    T* raw = element.get();
    owned_.push_back(std::move(element));
    order.push_back(raw);
    return raw;
  }
  Bus* bus(int n, double magnitude) {
    auto v = phase_voltages(magnitude);
    std::vector<Complex> potentials(v.begin(), v.begin() + std::min(n, 3));
    potentials.resize(static_cast<std::size_t>(n), Complex(0.0, 0.0));
    return add<Bus>(n, potentials.data());
  }
  // A source bus with its neutral held at zero.
  Bus* source(double magnitude) {
    auto const v = phase_voltages(magnitude);
    auto* source = add<VoltageSource>(4, v.data());
    Bus* bus = this->bus(4, magnitude);
    bus->connect(*source, same_ports(4));
    bus->connect(*add<PotentialRef>(), {{3, 0}});
    return bus;
  }
  FlexibleParameter* parameter(Control const& p, Control const& q, Projection const& projection, double s_max) {
    parameters_.push_back(std::make_unique<FlexibleParameter>(p, q, projection, s_max, -0.4 * s_max, 0.4 * s_max));
    return parameters_.back().get();
  }
  std::unique_ptr<ElectricalNetwork> network() const { return std::make_unique<ElectricalNetwork>(order); }

  std::vector<Element*> order;

 private:
  std::vector<std::unique_ptr<Element>> owned_;
  std::vector<std::unique_ptr<FlexibleParameter>> parameters_;
};

// Feeders of four-wire lines hanging from one source bus, with a
// single-phase constant-power load on every bus and a three-phase one on
// every third: the source bus's rows have about eight entries per feeder.
inline std::unique_ptr<ElectricalNetwork> hub_network(Grid& grid, int feeders, int buses) {
  Bus* hub = grid.source(230.0);
  for (int f = 0; f < feeders; ++f) {
    Bus* upstream = hub;
    auto const z = impedance(0.05, f % 2 == 0);
    for (int b = 0; b < buses; ++b) {
      auto* line = grid.add<SimplifiedLine>(4, z.data());
      Bus* bus = grid.bus(4, 230.0);
      line->connect_side(*upstream, same_ports(4), true);
      line->connect_side(*bus, same_ports(4), false);
      Complex const single[1] = {Complex(300.0 + 10.0 * b, 100.0 - 5.0 * f)};
      bus->connect(*grid.add<PowerLoad>(2, single), {{b % 3, 0}, {3, 1}});
      if (b % 3 == 2) {
        Complex const three[3] = {Complex(500.0, 100.0), Complex(400.0, 0.0), Complex(300.0, -50.0)};
        bus->connect(*grid.add<PowerLoad>(4, three), same_ports(4));
      }
      upstream = bus;
    }
  }
  return grid.network();
}
