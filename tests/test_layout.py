"""The core's wings include only the wings below them, so that each can be read, built and tested on its own."""
import os
import re
import sys

import pytest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")

# Which folders each folder's files may include, besides their own.
ALLOWED = {
    "solvers": set(),
    "models": {"solvers"},
    "console": set(),
    "numbers": {"console"},
    "data": {"console", "numbers"},
    "parallel": {"console", "numbers", "data", "solvers"},
    "search": {"console", "numbers", "data", "solvers"},
    "estimation": {"console", "numbers", "data", "parallel", "search", "solvers", "models"},
}
# Only the bindings may reach the interpreter.
PYTHON_HEADERS = re.compile(r'#\s*include\s*[<"](pybind11/|Python\.h)')
LOCAL_INCLUDE = re.compile(r'#\s*include\s*"([^"]+)"')


def core_files():
    for wing in sorted(ALLOWED):
        folder = os.path.join(ROOT, wing)
        for name in sorted(os.listdir(folder)):
            if name.endswith((".hpp", ".cpp", ".h")):
                yield wing, os.path.join(folder, name)


def violations():
    found = []
    for wing, path in core_files():
        with open(path, encoding="utf-8") as f:
            for number, line in enumerate(f, 1):
                where = "%s/%s:%d" % (wing, os.path.basename(path), number)
                if PYTHON_HEADERS.search(line):
                    found.append("%s includes the interpreter: %s" % (where, line.strip()))
                match = LOCAL_INCLUDE.search(line)
                if not match:
                    continue
                target = match.group(1).split("/")[0]
                if "/" not in match.group(1):
                    found.append("%s includes %s without its folder" % (where, match.group(1)))
                elif target != wing and target not in ALLOWED[wing]:
                    found.append("%s includes upward: %s" % (where, match.group(1)))
    return found


def test_every_wing_is_a_folder_with_sources():
    for wing in ALLOWED:
        assert any(True for _ in core_files() if _[0] == wing), wing


def test_no_core_file_includes_a_wing_above_it_or_the_interpreter():
    assert violations() == []


@pytest.mark.parametrize("wing, line, allowed", [
    ("parallel", '#include "search/pso_options.hpp"', False),
    ("numbers", '#include "console/console_sink.hpp"', True),
    ("models", '#include <pybind11/pybind11.h>', False),
])
def test_the_rule_itself(tmp_path, monkeypatch, wing, line, allowed):
    # The checker on a planted file, so that a broken pattern cannot pass in silence.
    for name in ALLOWED:
        (tmp_path / name).mkdir()
        (tmp_path / name / "keep.hpp").write_text("")
    (tmp_path / wing / "planted.hpp").write_text(line + "\n")
    monkeypatch.setattr(sys.modules[__name__], "ROOT", str(tmp_path))
    assert (violations() == []) == allowed
