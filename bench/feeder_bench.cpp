// Times the solve loop on a radial four-wire feeder: a source, then sections
// of bus, line and constant-power load. Usage: feeder_bench [sections] [repeats]
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "elements/bus.hpp"
#include "elements/potential_ref.hpp"
#include "elements/power_load.hpp"
#include "elements/simplified_line.hpp"
#include "elements/voltage_source.hpp"
#include "solvers/newton.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

struct Feeder {
  std::vector<std::unique_ptr<Element>> owned;
  std::vector<Element*> order;
  std::vector<PowerLoad*> loads;

  template <class T, class... Args>
  T* add(Args&&... args) {
    auto element = std::make_unique<T>(std::forward<Args>(args)...);
    T* raw = element.get();
    owned.push_back(std::move(element));
    order.push_back(raw);
    return raw;
  }
};

}  // namespace

int main(int argc, char** argv) {
  using namespace std::complex_literals;
  int const sections = argc > 1 ? std::atoi(argv[1]) : 200;
  int const repeats = argc > 2 ? std::atoi(argv[2]) : 20;
  double const pi = std::acos(-1.0);
  Complex const voltages[3] = {230.0, 230.0 * std::exp(-2i * pi / 3.0), 230.0 * std::exp(2i * pi / 3.0)};
  Complex const initial[4] = {voltages[0], voltages[1], voltages[2], 0.0};
  // The whole feeder has 0.2 ohm + 0.1 ohm per conductor and carries about
  // 90 kW, whatever the number of sections, so every size stays solvable.
  double const n = sections;
  std::vector<Complex> z(16, (0.02 + 0.04i) / n);
  for (int k = 0; k < 4; ++k) z[k * 5] = (0.2 + 0.1i) / n;
  std::vector<std::pair<int, int>> const all = {{0, 0}, {1, 1}, {2, 2}, {3, 3}};

  Feeder feeder;
  auto* source = feeder.add<VoltageSource>(4, voltages);
  auto* upstream = feeder.add<Bus>(4, initial);
  upstream->connect(*source, all);
  upstream->connect(*feeder.add<PotentialRef>(), {{3, 0}});
  for (int s = 0; s < sections; ++s) {
    auto* line = feeder.add<SimplifiedLine>(4, z.data());
    auto* bus = feeder.add<Bus>(4, initial);
    Complex const powers[3] = {(40e3 + 5e3i * double(s % 3)) / n, 30e3 / n, (20e3 + 4e3i) / n};
    auto* load = feeder.add<PowerLoad>(4, powers);
    line->connect_side(*upstream, all, true);
    line->connect_side(*bus, all, false);
    bus->connect(*load, all);
    feeder.loads.push_back(load);
    upstream = bus;
  }
  ElectricalNetwork network(feeder.order);

  auto start = Clock::now();
  Newton solver(&network, true);
  double const record = seconds_since(start);
  std::printf("feeder of %d sections: %d variables\n", sections, solver.independents_size());
  std::printf("record and optimise the tape: %.3f ms\n", 1e3 * record);

  start = Clock::now();
  auto const [first_iterations, first_error] = solver.solve_load_flow(50, 1e-8);
  std::printf("first solve: %d iterations, %.3f ms (error %.2e)\n", first_iterations, 1e3 * seconds_since(start),
              first_error);

  int iterations = 0;
  start = Clock::now();
  for (int r = 0; r < repeats; ++r) {
    Complex const powers[3] = {(40e3 + 500.0i * double(r)) / n, (30e3 - 200.0 * r) / n, 20e3 / n};
    for (auto* load : feeder.loads) load->update_powers(powers);
    iterations += solver.solve_load_flow(50, 1e-8).first;
  }
  double const repeated = seconds_since(start);
  std::printf("%d repeated solves after load updates: %.3f ms each, %.3f ms per iteration\n", repeats,
              1e3 * repeated / repeats, 1e3 * repeated / std::max(iterations, 1));

  BackwardForward sweep(&network);
  start = Clock::now();
  auto const [sweeps, change] = sweep.solve_load_flow(200, 1e-8);
  std::printf("backward-forward: %d sweeps, %.3f ms (change %.2e)\n", sweeps, 1e3 * seconds_since(start), change);
  return 0;
}
