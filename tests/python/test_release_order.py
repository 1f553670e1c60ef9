"""Wrappers of a network released in random orders: whatever is left keeps
working after each release (property test, each seed in its own process)."""

import os
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))


@pytest.mark.parametrize("seed", range(4))
def test_random_release_orders(seed):
    script = os.path.join(HERE, "release_orders.py")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [HERE, os.environ.get("PYTHONPATH")])))
    result = subprocess.run([sys.executable, script, str(seed), "20"], capture_output=True, text=True, env=env,
                            timeout=300)
    assert result.returncode == 0, f"seed {seed}: exit {result.returncode}\n{result.stdout}\n{result.stderr}"
    assert result.stdout.split() == ["orders", "20"]
