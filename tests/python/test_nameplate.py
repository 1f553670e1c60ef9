"""The README's rules for transformer parameters from nameplate data: a transformer built with them
gives back its nameplate short-circuit voltage and losses, no-load current and losses in the engine's
own short-circuit and open-circuit tests, for every kind of transformer and winding."""

import math
from pathlib import Path

import pytest

import meridel.vantric as mv

SQRT3 = math.sqrt(3)
README = Path(__file__).resolve().parents[2] / "README.md"


def nameplate_parameters(sn, u1w, u2w, sw, uk, pk, i0, p0):
    """z2 (ohm) of one LV winding and ym (S) of one HV winding: the guide's formulas.

    sn: rated power (VA), sw: the power of one winding (sn, or sn / 3 for three phases), u1w and
    u2w: rated voltages of one HV and one LV winding (V), uk and i0: short-circuit voltage and
    no-load current per unit, pk and p0: short-circuit and no-load losses (W).
    """
    r, g = pk / sn, p0 / sn
    z2 = complex(r, math.sqrt(uk**2 - r**2)) * u2w**2 / sw
    ym = complex(g, -math.sqrt(i0**2 - g**2)) * sw / u1w**2
    return z2, ym


def winding_voltages(whv, wlv, uhv, ulv):
    """(HV winding, LV winding, k) of a three-phase transformer of rated line-to-line voltages."""
    u1w = uhv if whv == "D" else uhv / SQRT3
    u2w = ulv if wlv == "d" else ulv / SQRT3
    # Each half of a zigzag phase sits at a third of the line-to-line voltage.
    half = ulv / 3 if wlv == "z" else u2w
    return u1w, u2w, half / u1w


# (sn, uhv, ulv, uk, pk, i0, p0) of the worked examples.
SINGLE = (50e3, 11e3, 240.0, 0.04, 800.0, 0.015, 120.0)
CENTRE = (25e3, 7.2e3, 240.0, 0.02, 350.0, 0.01, 60.0)
THREE = (160e3, 11e3, 416.0, 0.04, 2350.0, 0.012, 300.0)


def single(plate):
    sn, uhv, ulv, uk, pk, i0, p0 = plate
    z2, ym = nameplate_parameters(sn, uhv, ulv, sn, uk, pk, i0, p0)
    return z2, ym, ulv / uhv


def three_phase(plate, whv, wlv):
    sn, uhv, ulv, uk, pk, i0, p0 = plate
    u1w, u2w, k = winding_voltages(whv, wlv, uhv, ulv)
    z2, ym = nameplate_parameters(sn, u1w, u2w, sn / 3, uk, pk, i0, p0)
    return z2, ym, k


VECTOR_GROUPS = [("D", "y", 11), ("D", "y", 5), ("Y", "y", 0), ("Y", "y", 6), ("Y", "d", 11), ("Y", "d", 1),
                 ("Y", "z", 11), ("D", "d", 0), ("D", "d", 6), ("D", "z", 0), ("D", "z", 10)]
PORTS = {"D": 3, "Y": 4, "d": 3, "y": 4, "z": 4}


def transformers():
    """(id, nameplate, transformer built from it)."""
    out = [("single", SINGLE, mv.CySingleTransformer(*single(SINGLE))),
           ("centre-tapped", CENTRE, mv.CyCenterTransformer(*single(CENTRE)))]
    for whv, wlv, clock in VECTOR_GROUPS:
        z2, ym, k = three_phase(THREE, whv, wlv)
        made = mv.CyThreePhaseTransformer(PORTS[whv], PORTS[wlv], whv, wlv, z2, ym, k, clock)
        out.append((f"{whv}{wlv}{clock}", THREE, made))
    return out


CASES = transformers()


@pytest.mark.parametrize("plate, transformer", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_short_circuit_test_gives_the_nameplate_voltage_and_losses(plate, transformer):
    sn, uhv, ulv, uk, pk, i0, p0 = plate
    psc, vsc = transformer.compute_short_circuit_parameters(uhv, ulv, sn)
    assert vsc == pytest.approx(uk, rel=1e-12)
    # The test feeds uk times the rated voltage, at which the magnetising branch
    # also takes uk^2 of its no-load losses.
    assert psc == pytest.approx(pk + uk**2 * p0, rel=1e-9)


@pytest.mark.parametrize("plate, transformer", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_open_circuit_test_gives_the_nameplate_current_and_losses(plate, transformer):
    sn, uhv, ulv, uk, pk, i0, p0 = plate
    losses, current = transformer.compute_open_circuit_parameters(uhv, ulv, sn)
    assert losses == pytest.approx(p0, rel=1e-9)
    assert current == pytest.approx(i0, rel=1e-9)


def test_the_nameplate_ratio_of_a_dy_transformer_is_wrong_for_k():
    # k = 416 / 11000 puts sqrt(3) times the rated voltage on the LV windings:
    # at rated voltages the LV windings then carry a large current.
    sn, uhv, ulv, uk, pk, i0, p0 = THREE
    z2, ym, _ = three_phase(THREE, "D", "y")
    wrong = mv.CyThreePhaseTransformer(3, 4, "D", "y", z2, ym, ulv / uhv, 11)
    losses, current = wrong.compute_open_circuit_parameters(uhv, ulv, sn)
    assert losses > 100 * p0 and current > 1.0


def complex_text(value):
    sign = "-" if value.imag < 0 else "+"
    return f"{value.real:.4g} {sign} {abs(value.imag):.4g}j"


@pytest.mark.parametrize("parameters", [single(SINGLE), single(CENTRE), three_phase(THREE, "D", "y")],
                         ids=["single", "centre-tapped", "Dyn11"])
def test_the_readme_s_worked_examples_are_these(parameters):
    z2, ym, k = parameters
    text = README.read_text(encoding="utf-8")
    for shown in (f"z2 = {complex_text(z2)} ohm", f"ym = {complex_text(ym)} S", f"k = {k:.4g}"):
        assert shown in text
