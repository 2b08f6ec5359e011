import os
import sys

# Some input faults wait for a key press on standard input; the suite must
# never block on a terminal, so it reads from an empty stdin.
_devnull = os.open(os.devnull, os.O_RDONLY)
os.dup2(_devnull, 0)
os.close(_devnull)

# Direct CMake builds (sanitizer legs) put their extension first on the path;
# the test-only extension always comes from a build folder.
for var in ("MORVANE_MODULE_DIR", "MORVANE_INTERNALS_DIR"):
    folder = os.environ.get(var)
    if folder:
        sys.path.insert(0, os.path.abspath(folder))
default_internals = os.path.join(os.path.dirname(__file__), "..", "build", "internals", "lib")
sys.path.append(os.path.abspath(default_internals))


def pytest_report_header(config):
    import morvane

    return "morvane from " + morvane.__file__
