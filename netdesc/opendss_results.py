"""OpenDSS's results of a script made by opendss.py, read back per description node and element."""

import numpy as np


def element_currents(circuit, script):
    """Element -> current entering it at each terminal, summed over its OpenDSS parts."""
    totals = {e.name: np.zeros(len(e.terminals), complex) for e in script.case.elements}
    for full, (name, terminals) in script.conductors.items():
        circuit.SetActiveElement(full)
        element = circuit.ActiveCktElement
        currents = np.array(element.Currents).view(complex)
        nconds = element.NumConductors
        for t, indices in enumerate(terminals):
            for j, index in enumerate(indices):
                if index is not None:
                    totals[name][index] += currents[t * nconds + j]
    for e in script.case.elements:
        if e.kind == "line" and "y" in e.data:
            totals[e.name][-1] = -totals[e.name][:-1].sum()
    return totals


class Potentials:
    """Reads the potentials of chosen nodes from OpenDSS's vector of all node voltages."""

    def __init__(self, circuit, script, nodes):
        where = {name.lower(): k for k, name in enumerate(circuit.AllNodeNames)}
        self.nodes = list(nodes)
        self.index = np.array([where[("%s.%d" % script.node(node)).lower()] for node in self.nodes])

    def read(self, circuit):
        """The potentials, in the order of the nodes given."""
        return np.asarray(circuit.AllBusVolts).view(complex)[self.index]

    def by_node(self, circuit):
        return dict(zip(self.nodes, self.read(circuit)))
