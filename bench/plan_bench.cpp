// Times a time series on a network written by netdesc.export (for example the
// IEEE European LV feeder's day): builds the engine objects in the order the
// Python builder uses, solves once, then sets the loads' powers of each step
// and solves again from the last solution. For profiling without Python.
// Usage: plan_bench FILE [newton|goldstein] [tolerance]
#include <algorithm>
#include <chrono>
#include <complex>
#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "elements/admittance_load.hpp"
#include "elements/bus.hpp"
#include "elements/potential_ref.hpp"
#include "elements/power_load.hpp"
#include "elements/simplified_line.hpp"
#include "elements/three_phase_transformer.hpp"
#include "elements/voltage_source.hpp"
#include "solvers/newton.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Reads the plan file as whitespace-separated tokens with operator>>. Any failed read, whether at
// the end of the file or on text that does not parse as the requested type, throws
// std::runtime_error.
class Reader {
 public:
  explicit Reader(char const* path) : in_(path) {
    if (!in_) throw std::runtime_error(std::string("cannot read ") + path);
  }

  template <class T>
  T next() {
    T value;
    if (!(in_ >> value)) throw std::runtime_error("the plan file ends early or holds an unexpected value");
    return value;
  }

  void expect(std::string const& word) {
    if (next<std::string>() != word) throw std::runtime_error("the plan file lacks \"" + word + "\"");
  }

  // The real part is read into re first, so the two numbers are taken in file order: real, then
  // imaginary.
  Complex complex() {
    double const re = next<double>();
    return {re, next<double>()};
  }

  std::vector<Complex> complexes(int count) {
    std::vector<Complex> values(count);
    for (auto& v : values) v = complex();
    return values;
  }

 private:
  std::ifstream in_;
};

// owned keeps every element alive for the whole run. made holds the file's objects and buses holds
// its buses, each in the order read, because the connections and the order section refer to them
// by number.
struct Network {
  std::vector<std::unique_ptr<Element>> owned;
  std::vector<Element*> made;
  std::vector<Element*> buses;

  template <class T, class... Args>
  T* own(Args&&... args) {
    owned.push_back(std::make_unique<T>(std::forward<Args>(args)...));
    return static_cast<T*>(owned.back().get());
  }
};

// Reads a kind word, then that kind's parameters. Sources and loads give a port count, then a
// count of complex values. A line gives n, then n times n impedances, so n = 4 reads 16 complex
// values. A transformer gives two port counts, two winding words, two complex values, a real and
// an integer. Any other word throws.
Element* read_object(Reader& in, Network& net) {
  auto const kind = in.next<std::string>();
  if (kind == "VoltageSource" || kind == "PowerLoad" || kind == "AdmittanceLoad") {
    int const n = in.next<int>();
    auto const values = in.complexes(in.next<int>());
    if (kind == "VoltageSource") return net.own<VoltageSource>(n, values.data());
    if (kind == "PowerLoad") return net.own<PowerLoad>(n, values.data());
    return net.own<AdmittanceLoad>(n, values.data());
  }
  if (kind == "SimplifiedLine") {
    int const n = in.next<int>();
    auto const z = in.complexes(n * n);
    return net.own<SimplifiedLine>(n, z.data());
  }
  if (kind == "ThreePhaseTransformer") {
    int const n1 = in.next<int>();
    int const n2 = in.next<int>();
    auto const whv = in.next<std::string>();
    auto const wlv = in.next<std::string>();
    Complex const z2 = in.complex();
    Complex const ym = in.complex();
    double const k = in.next<double>();
    return net.own<ThreePhaseTransformer>(n1, n2, whv, wlv, z2, ym, k, in.next<int>());
  }
  throw std::runtime_error("unknown object kind " + kind);
}

// Takes the vector by value, since nth_element reorders it. For an even count it returns the upper
// of the two middle values: with four times, index 2, the third smallest.
double median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

}  // namespace

int run(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: plan_bench FILE [newton|goldstein] [tolerance]\n");
    return 2;
  }
  std::string const method = argc > 2 ? argv[2] : "newton";
  double const tolerance = argc > 3 ? std::stod(argv[3]) : 1e-8;
  // The file must open with the word meridel-plan and then 1, or the run stops with an error.
  Reader in(argv[1]);
  in.expect("meridel-plan");
  in.expect("1");

  auto start = Clock::now();
  Network net;
  // The earth and the reference are made first and tied at their port 0; a connection with a
  // negative bus number goes to this ground.
  auto* ground = net.own<Ground>();
  auto* reference = net.own<PotentialRef>();
  ground->connect(*reference, {{0, 0}});
  in.expect("buses");
  int const bus_count = in.next<int>();
  for (int b = 0; b < bus_count; ++b) {
    int const ports = in.next<int>();
    auto const initial = in.complexes(ports);
    net.buses.push_back(net.own<Bus>(ports, initial.data()));
  }
  in.expect("objects");
  int const object_count = in.next<int>();
  for (int o = 0; o < object_count; ++o) {
    Element* object = read_object(in, net);
    // Each connection is three integers: the bus number, the bus's port and the object's port.
    int const pairs = in.next<int>();
    for (int p = 0; p < pairs; ++p) {
      int const bus = in.next<int>();
      int const bus_port = in.next<int>();
      int const port = in.next<int>();
      (bus < 0 ? static_cast<Element*>(ground) : net.buses.at(bus))->connect(*object, {{bus_port, port}});
    }
    net.made.push_back(object);
  }
  // Network order: earth and its reference, then objects and buses as the file lists them.
  std::vector<Element*> order = {ground, reference};
  // Each entry is a word and an index: b picks a bus, and any other word picks an object from
  // made. at throws on an index out of range.
  in.expect("order");
  int const ordered = in.next<int>();
  for (int k = 0; k < ordered; ++k) {
    auto const what = in.next<std::string>();
    int const index = in.next<int>();
    order.push_back(what == "b" ? net.buses.at(index) : net.made.at(index));
  }
  in.expect("steps");
  int const steps = in.next<int>();
  int const load_count = in.next<int>();
  std::vector<PowerLoad*> loads;
  // dynamic_cast gives null for an object that is not a PowerLoad, and the check that follows
  // turns that into an error before any step runs.
  for (int l = 0; l < load_count; ++l) loads.push_back(dynamic_cast<PowerLoad*>(net.made.at(in.next<int>())));
  if (std::find(loads.begin(), loads.end(), nullptr) != loads.end()) throw std::runtime_error("a step sets a non-load");
  std::vector<std::vector<Complex>> powers;
  // All the powers are read before timing starts: one row per step, with one complex power per
  // listed load.
  for (int s = 0; s < steps; ++s) powers.push_back(in.complexes(load_count));
  double const read = seconds_since(start);

  ElectricalNetwork network(order);
  start = Clock::now();
  std::unique_ptr<AbstractNewton> solver;
  if (method == "goldstein") {
    solver = std::make_unique<NewtonGoldstein>(&network, true, 0.1, 0.9);
  } else {
    solver = std::make_unique<Newton>(&network, true);
  }
  double const setup = seconds_since(start);
  std::printf("%d buses, %d objects, %d loads, %d steps; read and built in %.3f ms; %s set up in %.3f ms\n",
              bus_count, object_count, load_count, steps, 1e3 * read, method.c_str(), 1e3 * setup);

  start = Clock::now();
  auto const [first_iterations, first_error] = solver->solve_load_flow(100, tolerance);
  std::printf("first solve: %d iterations, %.3f ms (error %.2e)\n", first_iterations, 1e3 * seconds_since(start),
              first_error);

  std::vector<double> times;
  int iterations = 0;
  auto const all = Clock::now();
  for (auto const& row : powers) {
    // Each load gets its one complex value from the row, passed as a pointer to that value.
    for (int l = 0; l < load_count; ++l) loads[l]->update_powers(&row[l]);
    // Only the solve is timed for each step; the load updates count only in the overall time.
    auto const step = Clock::now();
    auto const [count, error] = solver->solve_load_flow(100, tolerance);
    times.push_back(seconds_since(step));
    iterations += count;
    // Written as a negated comparison so that a NaN error, for which every comparison is false,
    // also counts as no convergence.
    if (!(error <= tolerance)) {
      std::fprintf(stderr, "step %zu: no convergence (%d iterations, error %.2e)\n", times.size(), count, error);
      return 1;
    }
  }
  double const total = seconds_since(all);
  std::printf("%d steps: %.3f s in all (load updates included), median solve %.3f ms, %d iterations (%.3f ms each)\n",
              steps, total, 1e3 * median(times), iterations, 1e3 * total / std::max(iterations, 1));
  return 0;
}

// Any exception from reading, building or solving is printed with its message and gives exit
// status 1; bad usage gives 2.
int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (std::exception const& error) {
    std::fprintf(stderr, "plan_bench: %s\n", error.what());
    return 1;
  }
}
