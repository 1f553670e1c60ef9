"""Failed imports of the module, each in a fresh interpreter process: the
failure is reported, and a later import in the same process succeeds."""

import subprocess
import sys
import textwrap

import pytest

# Run after a successful import: the module is whole and usable.
USE = """
import numpy as np
import meridel.vantric as mv
assert mv.np is np
source = mv.CyVoltageSource(2, np.array([230.0 + 0j]))
reference = mv.CyPotentialRef()
load = mv.CyAdmittanceLoad(2, np.array([0.1 + 0j]))
source.connect(reference, [(1, 0)])
source.connect(load, [(0, 0), (1, 1)])
network = mv.CyElectricalNetwork(np.array([source, reference, load], dtype=object), 3)
mv.CyNewton(network, False).solve_load_flow(10, 1e-9)
assert abs(load.get_inner_currents(1)[0] - 23.0) < 1e-9
print("usable")
"""


def run(script):
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(script) + USE], capture_output=True, text=True,
                            timeout=120)
    assert result.returncode == 0, result.stderr
    return result.stdout


def test_without_numpy_the_import_fails_and_a_retry_succeeds():
    out = run("""
        import sys, traceback
        sys.modules["numpy"] = None
        try:
            import meridel.vantric
        except ModuleNotFoundError as error:
            text = "".join(traceback.format_exception(error))
            assert "init meridel.vantric" in text, text
            print("refused")
        assert "meridel.vantric" not in sys.modules
        del sys.modules["numpy"]
    """)
    assert out.split() == ["refused", "usable"]


def test_without_the_numpy_c_interface_the_import_fails_and_a_retry_succeeds():
    out = run("""
        import sys
        import numpy
        names = ["numpy._core._multiarray_umath", "numpy.core._multiarray_umath"]
        saved = {name: sys.modules.get(name) for name in names}
        sys.modules.update(dict.fromkeys(names))
        try:
            import meridel.vantric
        except ImportError as error:
            assert str(error) == "numpy._core.multiarray failed to import", error
            print("refused")
        for name, module in saved.items():
            if module is None:
                del sys.modules[name]
            else:
                sys.modules[name] = module
    """)
    assert out.split() == ["refused", "usable"]


@pytest.mark.parametrize("main_first, sub_first, printed", [
    # Without NumPy in the sub-interpreter its import fails; the main interpreter may import afterwards.
    ("", "sys.modules['numpy'] = None", "import of numpy halted; None in sys.modules"),
    # Once imported in the main interpreter, the module refuses any other.
    ("import meridel.vantric", "",
     "Interpreter change detected - this module can only be loaded into one interpreter per process."),
], ids=["failed_first_import", "second_interpreter"])
def test_imports_in_a_sub_interpreter(main_first, sub_first, printed):
    pytest.importorskip("_testcapi")
    sub = f"import sys\\n{sub_first}\\ntry:\\n    import meridel.vantric\\nexcept ImportError as e:\\n    print(e, flush=True)\\n"
    out = run(f"""
        import _testcapi
        {main_first}
        assert _testcapi.run_in_subinterp("{sub}") == 0
    """)
    assert out.splitlines() == [printed, "usable"]
