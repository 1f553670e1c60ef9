"""The README's first load flow runs as printed and solves to the potentials of a NumPy model of its circuit."""

import contextlib
import io
from pathlib import Path

import numpy as np

from circuits import fixed_point

README = Path(__file__).resolve().parents[2] / "README.md"


def first_python_block():
    text = README.read_text(encoding="utf-8")
    start = text.index("```python\n", text.index("## A first load flow")) + len("```python\n")
    return text[start:text.index("```", start)]


def test_the_first_load_flow_solves_as_the_circuit_laws_say():
    names = {}
    with contextlib.redirect_stdout(io.StringIO()):
        exec(first_python_block(), names)
    assert names["error"] <= names["tolerance"]
    # After the update: an ideal source with its neutral at 0 V, the cable, and at its
    # far end a star load whose neutral returns its phase currents and also leaks
    # v_n / 10 ohm to earth.
    powers = np.array([12e3, 18e3, 6e3], dtype=complex)

    def drawn(v):
        phases = np.conj(powers / (v[:3] - v[3]))
        return np.append(phases, -phases.sum() + v[3] / 10.0)

    expected, currents = fixed_point(names["start"], names["z_line"], drawn)
    np.testing.assert_allclose(names["load_bus"].get_potentials(4), expected, rtol=0, atol=1e-7)
    np.testing.assert_allclose(names["earthing"].get_currents(2)[0], expected[3] / 10.0, rtol=0, atol=1e-8)
