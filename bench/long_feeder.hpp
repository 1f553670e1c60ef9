#pragma once
// The C++ benchmarks' radial four-wire feeders: a source whose neutral is held
// at 0 V, then sections of line, bus and three-phase constant-power load; in
// the switched variant, a trunk whose laterals each start with a closed
// switch into a section without a reference of its own.

#include <cmath>
#include <complex>
#include <memory>
#include <utility>
#include <vector>

#include "elements/bus.hpp"
#include "elements/potential_ref.hpp"
#include "elements/power_load.hpp"
#include "elements/simplified_line.hpp"
#include "elements/switch.hpp"
#include "elements/voltage_source.hpp"
#include "network/network.hpp"

struct LongFeeder {
  std::vector<std::unique_ptr<Element>> owned;
  std::vector<Element*> order;
  std::vector<PowerLoad*> loads;
  std::unique_ptr<ElectricalNetwork> network;

  // The whole feeder has 0.2 ohm + 0.1 ohm per conductor and carries about
  // 90 kW, whatever the number of sections, so every size stays solvable.
  // `lateral`: 0 for one feeder of `sections` sections; otherwise a trunk
  // with, at each of its buses, a closed switch and then a lateral of
  // `lateral` sections, `sections` sections in all.
  explicit LongFeeder(int sections, int lateral = 0) {
    using namespace std::complex_literals;
    double const pi = std::acos(-1.0);
    Complex const voltages[3] = {230.0, 230.0 * std::exp(-2i * pi / 3.0), 230.0 * std::exp(2i * pi / 3.0)};
    Complex const initial[4] = {voltages[0], voltages[1], voltages[2], 0.0};
    double const n = sections;
    std::vector<Complex> z(16, (0.02 + 0.04i) / n);
    for (int k = 0; k < 4; ++k) z[static_cast<std::size_t>(k * 5)] = (0.2 + 0.1i) / n;
    std::vector<std::pair<int, int>> const all = {{0, 0}, {1, 1}, {2, 2}, {3, 3}};
    auto* source = add<VoltageSource>(4, voltages);
    auto* upstream = add<Bus>(4, initial);
    upstream->connect(*source, all);
    upstream->connect(*add<PotentialRef>(), {{3, 0}});
    auto const section = [&](Bus* from, int s) {
      auto* line = add<SimplifiedLine>(4, z.data());
      auto* bus = add<Bus>(4, initial);
      Complex const powers[3] = {(40e3 + 5e3i * double(s % 3)) / n, 30e3 / n, (20e3 + 4e3i) / n};
      auto* load = add<PowerLoad>(4, powers);
      line->connect_side(*from, all, true);
      line->connect_side(*bus, all, false);
      bus->connect(*load, all);
      loads.push_back(load);
      return bus;
    };
    if (lateral <= 0) {
      for (int s = 0; s < sections; ++s) upstream = section(upstream, s);
    } else {
      // Trunk sections of the lines' impedance too; the loads on the laterals.
      for (int s = 0; s < sections; s += lateral) {
        auto* trunk = add<SimplifiedLine>(4, z.data());
        auto* junction = add<Bus>(4, initial);
        trunk->connect_side(*upstream, all, true);
        trunk->connect_side(*junction, all, false);
        upstream = junction;
        auto* closed = add<Switch>(4);
        auto* start = add<Bus>(4, initial);
        closed->connect_side(*junction, all, true);
        closed->connect_side(*start, all, false);
        Bus* bus = start;
        for (int b = 0; b < lateral && s + b < sections; ++b) bus = section(bus, s + b);
      }
    }
    network = std::make_unique<ElectricalNetwork>(order);
  }

  template <class T, class... Args>
  T* add(Args&&... args) {
    auto element = std::make_unique<T>(std::forward<Args>(args)...);
    T* raw = element.get();
    owned.push_back(std::move(element));
    order.push_back(raw);
    return raw;
  }
};
