"""Read the text files that SEIRD_PDE writes back into numpy arrays.

A state file holds one recorded time: a header of "#" lines (the time, the
compartment names, the number of rows per compartment), then for every
compartment its grid rows, each row a line of tab-terminated values. The grid
mapping file gives the (x, y) coordinates of every table cell; row 0 is the
top of the domain (largest y).

    time, names, values = read_state("out/grid_0.txt")   # values[c, row, column]
    x, y = read_grid_mapping("out/gridmapping_grid_.txt")  # both (rows, columns)
    paths = state_files("out/", "grid_")                   # in step order
"""
import os
import re
from typing import List, Tuple

import numpy as np
import numpy.typing as npt

__all__ = ["read_state", "read_grid_mapping", "state_files", "grid_mapping_path"]

FloatArray = npt.NDArray[np.float64]

_TIME = "#[TIME]:"
_NAMES_START = "#The following dimensions are plotted:"
_ROWS = re.compile(r"^#The values are plotted in the above order\. Each dimension has (\d+) rows")
_PAIR = re.compile(r"\(([^,()]+),([^,()]+)\)")


def read_state(path: str) -> Tuple[float, List[str], FloatArray]:
    """Return (time, compartment names, values of shape (compartments, ny, nx))."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    if not lines or not lines[0].startswith(_TIME):
        raise ValueError(f"{path}: not a state file (first line does not start with {_TIME!r})")
    time = float(lines[0][len(_TIME):])
    names: List[str] = []
    rows = -1
    index = 1
    in_names = False
    while index < len(lines) and lines[index].startswith("#"):
        line = lines[index]
        index += 1
        match = _ROWS.match(line)
        if match:
            rows = int(match.group(1))
            break
        if line == _NAMES_START:
            in_names = True
        elif in_names:
            names.append(line[1:])
    if rows < 0:
        raise ValueError(f"{path}: header has no 'Each dimension has N rows' line")
    table = [_floats(line) for line in lines[index:] if line.strip()]
    if len(table) != rows * len(names):
        raise ValueError(
            f"{path}: expected {rows} rows for each of {len(names)} compartments "
            f"({rows * len(names)} lines), found {len(table)}"
        )
    widths = {len(row) for row in table}
    if len(widths) > 1:
        raise ValueError(f"{path}: rows of different lengths {sorted(widths)}")
    columns = widths.pop() if widths else 0
    values = np.array(table, dtype=np.float64).reshape(len(names), rows, columns)
    return time, names, values


def read_grid_mapping(path: str) -> Tuple[FloatArray, FloatArray]:
    """Return the coordinate arrays (x, y), each of shape (ny, nx)."""
    with open(path, encoding="utf-8") as f:
        lines = [line for line in f.read().splitlines() if line.strip() and not line.startswith("#")]
    grid = [[(float(x), float(y)) for x, y in _PAIR.findall(line)] for line in lines]
    if not grid or len({len(row) for row in grid}) != 1 or not grid[0]:
        raise ValueError(f"{path}: not a grid mapping file (expected rows of (x,y) pairs of equal length)")
    pairs = np.array(grid, dtype=np.float64)
    return pairs[:, :, 0], pairs[:, :, 1]


def state_files(folder: str, prefix: str = "") -> List[str]:
    """Paths of the state files prefix + step number + ".txt" in folder, in step order."""
    pattern = re.compile(re.escape(prefix) + r"(\d+)\.txt$")
    numbered = []
    for name in os.listdir(folder or "."):
        match = pattern.fullmatch(name)
        if match:
            numbered.append((int(match.group(1)), os.path.join(folder, name)))
    return [path for _, path in sorted(numbered)]


def grid_mapping_path(folder: str, prefix: str = "") -> str:
    """Where a run with this folder and prefix puts its grid mapping file."""
    return os.path.join(folder, "gridmapping_" + prefix + ".txt")


def _floats(line: str) -> List[float]:
    # Every value is followed by a tab, so the last field is empty.
    return [float(field) for field in line.split("\t") if field.strip()]
