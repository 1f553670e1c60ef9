// Times the solve loop on a radial four-wire feeder: a source, then sections
// of bus, line and constant-power load; with a lateral length, a trunk whose
// laterals of that many sections each start with a closed switch.
// Usage: feeder_bench [sections] [repeats] [lateral]
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "long_feeder.hpp"
#include "solvers/newton.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main(int argc, char** argv) {
  using namespace std::complex_literals;
  int const sections = argc > 1 ? std::atoi(argv[1]) : 200;
  int const repeats = argc > 2 ? std::atoi(argv[2]) : 20;
  int const lateral = argc > 3 ? std::atoi(argv[3]) : 0;
  LongFeeder feeder(sections, lateral);
  ElectricalNetwork& network = *feeder.network;
  double const n = sections;

  auto start = Clock::now();
  Newton solver(&network, true);
  double const record = seconds_since(start);
  std::printf("feeder of %d sections%s: %d variables\n", sections,
              lateral > 0 ? ", laterals behind closed switches" : "", solver.independents_size());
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
