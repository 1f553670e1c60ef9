import pathlib
import sys

# The case reader and the builders live next to the tests.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
