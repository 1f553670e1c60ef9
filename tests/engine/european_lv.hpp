#pragma once
// The LV network of the IEEE European LV test feeder, read from its OpenDSS
// files in the source tree (netdesc/data/ieee-european-lv): its 905 line
// sections (sequence data, Kron-reduced: three conductors, the neutral held
// at 0 V at every bus) and its 55 single-phase loads at their nominal power,
// fed by an ideal source at the transformer's LV bus. For the tests that
// compare two computations of the Newton solver on a real feeder.

#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "grid.hpp"

namespace european_lv {

inline std::string data_file(std::string const& name) {
  return std::string(MERIDEL_SOURCE_DIR) + "/netdesc/data/ieee-european-lv/" + name;
}

// The "key=value" fields of each "New Kind.name ..." line of a file.
inline std::vector<std::map<std::string, std::string>> records(std::string const& name) {
  std::ifstream in(data_file(name));
  if (!in) throw std::runtime_error("cannot read " + data_file(name));
  std::vector<std::map<std::string, std::string>> out;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string word;
    if (!(words >> word) || word != "New" || !(words >> word)) continue;
    std::map<std::string, std::string> fields{{"name", word.substr(word.find('.') + 1)}};
    while (words >> word) {
      auto const equal = word.find('=');
      if (equal != std::string::npos) fields[word.substr(0, equal)] = word.substr(equal + 1);
    }
    out.push_back(std::move(fields));
  }
  return out;
}

inline std::unique_ptr<ElectricalNetwork> network(Grid& grid) {
  // Per metre: Zs = (2 Z1 + Z0) / 3 on the diagonal, Zm = (Z0 - Z1) / 3 off it.
  std::map<std::string, std::vector<Complex>> per_metre;
  for (auto const& code : records("LineCode.txt")) {
    Complex const z1(std::stod(code.at("R1")), std::stod(code.at("X1")));
    Complex const z0(std::stod(code.at("R0")), std::stod(code.at("X0")));
    double const scale = code.at("Units") == "km" ? 1e-3 : 1.0;
    std::vector<Complex> z(9, (z0 - z1) / 3.0 * scale);
    for (int k = 0; k < 3; ++k) z[static_cast<std::size_t>(4 * k)] = (2.0 * z1 + z0) / 3.0 * scale;
    per_metre[code.at("name")] = z;
  }
  std::map<std::string, Bus*> buses;
  auto const bus = [&](std::string const& name) {
    auto found = buses.find(name);
    if (found != buses.end()) return found->second;
    Bus* made = grid.bus(4, 230.0);
    made->connect(*grid.add<PotentialRef>(), {{3, 0}});
    return buses[name] = made;
  };
  auto const voltages = phase_voltages(230.0);
  Bus* source_bus = bus("1");
  source_bus->connect(*grid.add<VoltageSource>(4, voltages.data()), same_ports(4));
  for (auto const& line : records("Lines.txt")) {
    std::vector<Complex> z = per_metre.at(line.at("Linecode"));
    double const metres = std::stod(line.at("Length")) * (line.at("Units") == "km" ? 1e3 : 1.0);
    for (auto& value : z) value *= metres;
    auto* section = grid.add<SimplifiedLine>(3, z.data());
    section->connect_side(*bus(line.at("Bus1")), same_ports(3), true);
    section->connect_side(*bus(line.at("Bus2")), same_ports(3), false);
  }
  for (auto const& load : records("Loads.txt")) {
    std::string const at = load.at("Bus1");
    int const phase = std::stoi(at.substr(at.find('.') + 1)) - 1;
    double const p = 1e3 * std::stod(load.at("kW"));
    double const pf = std::stod(load.at("PF"));
    Complex const power[1] = {Complex(p, p * std::tan(std::acos(pf)))};
    bus(at.substr(0, at.find('.')))->connect(*grid.add<PowerLoad>(2, power), {{phase, 0}, {3, 1}});
  }
  return grid.network();
}

}  // namespace european_lv
