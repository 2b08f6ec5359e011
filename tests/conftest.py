import os
import sys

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
