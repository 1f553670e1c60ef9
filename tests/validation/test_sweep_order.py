"""The backward-forward sweep on the IEEE European LV test feeder, fed at its LV bus by an
ideal source (the sweep has no step for its three-phase transformer). Listed as netdesc
builds it, each feeder's elements from the source outwards, it solves in the few sweeps of a
radial sweep and agrees with Newton; listed in reverse, or with only its lines in reverse,
it is refused instead of being reported converged (it used to return its start point, or
to take more than a thousand sweeps)."""

import numpy as np
import pytest

import meridel.vantric as mv
from case import european_lv
from netdesc.description import Network, balanced_phase_voltages, complex_text
from netdesc.engine import Network as EngineNetwork

ORDER_REFUSED = "2 No backward-forward method has been defined for elements in this order: "
TOLERANCE = 1e-8


def lv_fed_description():
    data = european_lv.description()
    elements = data["elements"]
    transformer = next(e for e in elements if e["type"] == "transformer")
    source = {"type": "source", "name": "lv_source", "phases": transformer["lv"][:3], "neutral": "earth",
              "voltages": [complex_text(v) for v in balanced_phase_voltages(400.0, european_lv.LV_ANGLE)],
              "z1": complex_text(0.001 + 0.01j), "z0": complex_text(0.001 + 0.01j)}
    data["elements"] = [source] + [e for e in elements if e["type"] not in ("source", "transformer")]
    for key in ("bus_nominal", "bus_angle"):
        data.pop(key, None)
    data["voltage_bases"] = [transformer["kv_lv"]]
    return data


@pytest.fixture(scope="module")
def description():
    return lv_fed_description()


def build(description):
    return EngineNetwork(Network(description, "ieee-european-lv-fed-at-lv"))


def lines_reversed(engine, description):
    """The network's objects with the lines' places taken by the lines in reverse order."""
    lines = {id(obj) for obj in engine.objects_of([e["name"] for e in description["elements"]
                                                   if e["type"] == "line"])}
    objects = list(engine.objects)
    places = [k for k, obj in enumerate(objects) if id(obj) in lines]
    reordered = list(objects)
    for place, source in zip(places, reversed(places)):
        reordered[place] = objects[source]
    return reordered


def test_listed_from_the_source_outwards_the_sweep_agrees_with_newton(description):
    by_newton = build(description)
    iterations, residual = mv.CyNewton(by_newton.network, True).solve_load_flow(20, TOLERANCE)
    assert residual <= TOLERANCE
    by_sweep = build(description)
    sweeps, change = mv.CyBackwardForward(by_sweep.network).solve_load_flow(100, TOLERANCE)
    assert change <= TOLERANCE and sweeps < 20
    expected = by_newton.potentials()
    actual = by_sweep.potentials()
    assert max(abs(actual[node] - expected[node]) for node in expected) < 1e-6


@pytest.mark.parametrize("reorder", ["reversed", "lines reversed"])
def test_out_of_order_the_sweep_is_refused(description, reorder):
    engine = build(description)
    objects = engine.objects[::-1] if reorder == "reversed" else lines_reversed(engine, description)
    assert len(objects) == len(engine.objects)
    solver = mv.CyBackwardForward(mv.CyElectricalNetwork(np.array(objects, dtype=object), len(objects)))
    with pytest.raises(RuntimeError) as error:
        solver.solve_load_flow(2000, TOLERANCE)
    assert str(error.value).startswith(ORDER_REFUSED)
