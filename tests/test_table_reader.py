"""The parse input table and data-file readers behind load_target_data."""
import os
import subprocess
import sys

import pytest

import _morvane_internals as internals
from helpers import fields, values
from morvane import EFloat64, ErrorCode


def write_tree(folder, table, files):
    (folder / "table.txt").write_text(table)
    for name, text in files.items():
        (folder / name).write_text(text)


def load(folder, **kwargs):
    code, times, vals = internals.read_table(str(folder), "table.txt", **kwargs)
    return code, values(times), values(vals)


ABC = "0 10 1\n1 9 2\n2 8 3\n"
A3 = "0 1\n1 2\n2 3\n"
B3 = "0 10\n1 20\n2 30\n"
WIDE = " ".join(str(k) for k in range(15)) + "\n" + " ".join(str(100 + k) for k in range(15)) + "\n"

# table, data files, expected time points, expected values
ACCEPTED = {
    "one entry": ('"infected.txt" [0 1 2]', {"infected.txt": ABC}, [0, 1, 2], [10, 1, 9, 2, 8, 3]),
    "two entries interleave by row": ('"a.txt" [0 1] "b.txt" [1]', {"a.txt": A3, "b.txt": B3}, [0, 1, 2],
                                      [1, 10, 2, 20, 3, 30]),
    "comment lines": ('"c.txt" [0 1]', {"c.txt": "# time value\n0 5\n #1 6\n1 7\n"}, [0, 1, 1], [5, 6, 7]),
    "word and comma between numbers": ('"d.txt" [0 1]', {"d.txt": "day 5, 6.5e-1\n"}, [5], [0.65]),
    "upper-case E ends a token": ('"d.txt" [0 1 2]', {"d.txt": "day 5, 6.5E-1\n"}, [5], [6.5, -1]),
    "three digits are two indices": ('"w.txt" [123 14]', {"w.txt": WIDE}, [12, 112], [3, 14, 103, 114]),
    "name with blanks and brackets": ('"my [data] 1.txt"\n[0 1]', {"my [data] 1.txt": A3}, [0, 1, 2], [1, 2, 3]),
    "unclosed last entry is dropped": ('"a.txt" [0 1] "b.txt" [1', {"a.txt": A3, "b.txt": B3}, [0, 1, 2],
                                       [1, 2, 3]),
    "comma separated list": ('"a.txt" [0,1]', {"a.txt": A3}, [0, 1, 2], [1, 2, 3]),
    "time-only first entry": ('"t.txt" [0] "a.txt" [1]', {"t.txt": "0\n1\n2\n", "a.txt": A3}, [0, 1, 2],
                              [1, 2, 3]),
}


@pytest.mark.parametrize("table, files, times, vals", ACCEPTED.values(), ids=ACCEPTED.keys())
def test_accepted_tables(tmp_path, table, files, times, vals):
    write_tree(tmp_path, table, files)
    code, got_times, got_values = load(tmp_path)
    assert (code, got_times, got_values) == (ErrorCode.NoError, times, vals)


def test_missing_file_without_columns_is_reported_but_loads(tmp_path, capfd):
    write_tree(tmp_path, '"a.txt" [0 1] "gone.txt" [ ] "b.txt" [1]', {"a.txt": A3, "b.txt": B3})
    assert load(tmp_path) == (ErrorCode.NoError, [0, 1, 2], [1, 10, 2, 20, 3, 30])
    assert capfd.readouterr().err == "Couldn't open  " + str(tmp_path) + "/gone.txt\n"


def test_values_are_point_intervals_appended_after_existing_entries(tmp_path):
    write_tree(tmp_path, '"a.txt" [0 1]', {"a.txt": "0 0.1\n1 0.2\n"})
    code, times, vals = internals.read_table(str(tmp_path), "table.txt", [EFloat64(-1.0)], [EFloat64(-2.0)])
    assert code == ErrorCode.NoError
    assert [fields(x) for x in times] == [(-1.0,) * 3, (0.0,) * 3, (1.0,) * 3]
    assert [fields(x) for x in vals] == [(-2.0,) * 3, (0.1,) * 3, (0.2,) * 3]


def test_trailing_slash_gives_a_double_slash_that_works(tmp_path, capfd):
    write_tree(tmp_path, '"a.txt" [0 1] "gone.txt" [1]', {"a.txt": A3})
    load_code, _, _ = internals.read_table(str(tmp_path) + "/", "table.txt")
    assert load_code == ErrorCode.ParseError  # gone.txt has no rows
    assert "Couldn't open  " + str(tmp_path) + "//gone.txt\n" in capfd.readouterr().err
    write_tree(tmp_path, '"a.txt" [0 1]', {"a.txt": A3})
    assert internals.read_table(str(tmp_path) + "/", "table.txt")[0] == ErrorCode.NoError


def test_override_directory_holds_the_data_files(tmp_path):
    data = tmp_path / "data"
    data.mkdir()
    (tmp_path / "table.txt").write_text('"a.txt" [0 1]')
    (data / "a.txt").write_text(A3)
    assert load(tmp_path, override_directory=str(data)) == (ErrorCode.NoError, [0, 1, 2], [1, 2, 3])
    assert load(tmp_path)[0] == ErrorCode.ParseError


def test_missing_table(tmp_path, capfd):
    code, times, vals = internals.read_table(str(tmp_path), "nothing.txt", [EFloat64(1.0)], [])
    assert (code, values(times), vals) == (ErrorCode.ParseError, [1.0], [])
    assert capfd.readouterr().err == "Couldn't open parse input table at " + str(tmp_path) + "/nothing.txt\n"


# table, data files, a phrase of the one-line message
REJECTED = {
    "first entry without index": ('"a.txt" [ ] "b.txt" [1]', {"a.txt": A3, "b.txt": B3}, "no column index"),
    "empty table": ("", {}, "no time points"),
    "missing first file": ('"gone.txt" [0 1]', {}, "no time points"),
    "only comments": ('"a.txt" [0 1]', {"a.txt": "# nothing\n#\n"}, "no time points"),
    "time column only": ('"a.txt" [0]', {"a.txt": A3}, "no values"),
    "empty last list": ('"a.txt" [0 1] "b.txt" [ ]', {"a.txt": A3, "b.txt": B3}, "no values"),
    "missing last file": ('"a.txt" [0 1] "gone.txt" [1]', {"a.txt": A3}, "no values"),
    "shorter last entry": ('"a.txt" [0 1] "b.txt" [1]', {"a.txt": A3, "b.txt": "0 10\n1 20\n"},
                           "different numbers of rows (3 and 2)"),
    "longer last entry": ('"a.txt" [0 1] "b.txt" [1]', {"a.txt": "0 1\n", "b.txt": B3},
                          "different numbers of rows (1 and 3)"),
    "missing middle file": ('"a.txt" [0 1] "gone.txt" [1] "b.txt" [1]', {"a.txt": A3, "b.txt": B3},
                            "different numbers of rows (0 and 3)"),
    "descending list fills half the rows": ('"f.txt" [0 2 1]', {"f.txt": "0 1 2\n1 3 4\n"},
                                            "time column of {table} has 2 rows but the values of \"f.txt\" fill 1 "
                                            "(2 values in 2 columns)"),
    "line without its value column": ('"a.txt" [0 1]', {"a.txt": "0 1\n1\n2 3\n3 4\n"},
                                      "time column of {table} has 4 rows but the values of \"a.txt\" fill 3 "
                                      "(3 values in 1 columns)"),
    "value file shorter than the time column": ('"t.txt" [0] "v.txt" [1]', {"t.txt": "0\n1\n2\n3\n", "v.txt": A3[:8]},
                                                "time column of {table} has 4 rows but the values of \"v.txt\" fill 2 "
                                                "(2 values in 1 columns)"),
    "value count not filling the last row": ('"a.txt" [0 1] "b.txt" [1 2]', {"a.txt": A3, "b.txt": "0 1 2\n1 3\n"},
                                             "different numbers of rows (3 and 1)"),
}


@pytest.mark.parametrize("table, files, phrase", REJECTED.values(), ids=REJECTED.keys())
def test_rejected_tables_append_nothing(tmp_path, capfd, table, files, phrase):
    write_tree(tmp_path, table, files)
    code, times, vals = internals.read_table(str(tmp_path), "table.txt", [EFloat64(7.0)], [EFloat64(8.0)])
    assert (code, values(times), values(vals)) == (ErrorCode.ParseError, [7.0], [8.0])
    messages = [line for line in capfd.readouterr().err.splitlines() if line.startswith("Parse input table error")]
    assert len(messages) == 1
    assert phrase.format(table=str(tmp_path) + "/table.txt") in messages[0]
    assert str(tmp_path) + "/table.txt" in messages[0]


# file content, wanted columns, values read
TOKENS = {
    "date is one token": ("2020-03-01 7\n", [0, 1], [2020, 7]),
    "prefix of a token": ("1-2 3\n", [0, 1], [1, 3]),
    "text is no column": ("a;b;3;x4\n", [0, 1], [3, 4]),
    "tab and carriage return": ("\t+5\r\n", [0], [5]),
    "lower-case exponent": ("1e3 2\n", [0, 1], [1000, 2]),
    "e does not begin a token": ("e5 3\n", [0, 1], [5, 3]),
    "lone signs and stops": (". - +.5\n", [0, 1, 2], [0, 0, 0.5]),
    "two stops": ("1.2.3\n", [0], [1.2]),
    "repeated column taken once": ("1 2 3\n", [1, 1], [2]),
    "descending list takes only the first": ("0 1 2\n1 3 4\n", [0, 2, 1], [0, 2, 1, 4]),
    "short line yields fewer": ("1 2\n4 5 6\n", [0, 2], [1, 4, 6]),
    "empty lines yield nothing": ("\n\n1\n\n", [0], [1]),
    "last line without line feed": ("1 2\n3 4", [1], [2, 4]),
    "hash after a blank is data": (" # 3\n# 4\n", [0], [3]),
    "long token cut to 63 characters": ("1" + "0" * 70 + " 7\n", [0, 1], [1e62, 7]),
    "long fraction cut": ("0." + "0" * 61 + "9" + "9" * 10 + " 1\n", [0, 1], [0.0, 1]),
}


@pytest.mark.parametrize("text, columns, expected", TOKENS.values(), ids=TOKENS.keys())
def test_data_file_tokens(tmp_path, text, columns, expected):
    path = tmp_path / "d.txt"
    path.write_bytes(text.encode())
    got = internals.read_data_file(str(path), [EFloat64(-1.0)], columns)
    assert values(got)[0] == -1.0
    assert values(got)[1:] == pytest.approx(expected, rel=1e-15)
    assert all(low == value == high for value, low, high in map(fields, got))


def test_missing_data_file_leaves_destination(tmp_path, capfd):
    path = os.path.join(str(tmp_path), "none.txt")
    assert values(internals.read_data_file(path, [EFloat64(3.0)], [0])) == [3.0]
    assert capfd.readouterr().err == "Couldn't open  " + path + "\n"


def test_a_directory_named_as_table_cannot_be_opened(tmp_path, capfd):
    # It opens like a file and fails at the first read.
    (tmp_path / "table.txt").mkdir()
    code, times, vals = internals.read_table(str(tmp_path), "table.txt", [EFloat64(1.0)], [])
    assert (code, values(times), vals) == (ErrorCode.ParseError, [1.0], [])
    assert capfd.readouterr().err == "Couldn't open parse input table at " + str(tmp_path) + "/table.txt\n"


def test_a_directory_named_as_data_file_cannot_be_opened(tmp_path, capfd):
    (tmp_path / "d.txt").mkdir()
    path = str(tmp_path / "d.txt")
    assert values(internals.read_data_file(path, [EFloat64(3.0)], [0])) == [3.0]
    assert capfd.readouterr().err == "Couldn't open  " + path + "\n"


# --- what is not a data file ---------------------------------------------------------------------

# A child process reads the table, so that a reader that blocks (a FIFO without a writer) or never ends
# (/dev/zero) fails by the timeout instead of hanging the suite.
READ_IN_CHILD = """
import sys
import _morvane_internals as internals
code, times, values = internals.read_table(sys.argv[1], "table.txt")
print(int(code), len(times), len(values))
"""


def read_in_child(folder):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", READ_IN_CHILD, str(folder)], env=env, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return done.stdout.split(), done.stderr


def dev_zero_through_dots(folder):
    return os.path.relpath("/dev/zero", str(folder)).replace(os.sep, "/")


def make_fifo(folder, name):
    os.mkfifo(str(folder / name))
    return name


def make_directory(folder, name):
    (folder / name).mkdir()
    return name


# How the odd file is made; it is named by the table ("table.txt" itself) or by the table's only entry.
ODD_FILES = {
    "fifo": make_fifo,
    "directory": make_directory,
    "dev-zero": lambda folder, name: dev_zero_through_dots(folder),
}


@pytest.mark.parametrize("make", ODD_FILES.values(), ids=ODD_FILES.keys())
def test_a_data_file_that_is_no_regular_file_is_refused_without_blocking(tmp_path, make):
    name = make(tmp_path, "d.txt")
    (tmp_path / "table.txt").write_text('"%s" [0 1]' % name)
    out, err = read_in_child(tmp_path)
    assert out == [str(int(ErrorCode.ParseError)), "0", "0"]
    assert err == "Couldn't open  %s/%s\n" % (tmp_path, name)


@pytest.mark.parametrize("make", [make_fifo, make_directory], ids=["fifo", "directory"])
def test_a_table_that_is_no_regular_file_is_refused_without_blocking(tmp_path, make):
    make(tmp_path, "table.txt")
    out, err = read_in_child(tmp_path)
    assert out == [str(int(ErrorCode.ParseError)), "0", "0"]
    assert err == "Couldn't open parse input table at %s/table.txt\n" % tmp_path


def test_the_table_may_name_its_files_through_dots_and_links(tmp_path):
    # The path is read as the user wrote it: only what it leads to is checked.
    (tmp_path / "data").mkdir()
    (tmp_path / "data" / "a.txt").write_text(A3)
    os.symlink(str(tmp_path / "data" / "a.txt"), str(tmp_path / "link.txt"))
    write_tree(tmp_path, '"data/../data/a.txt" [0] "link.txt" [1]', {})
    assert load(tmp_path) == (ErrorCode.NoError, [0, 1, 2], [1, 2, 3])


def sparse_file(path, size):
    with open(str(path), "wb") as f:
        f.truncate(size)


@pytest.mark.parametrize("named", ["table", "data file"])
def test_a_file_larger_than_1_gib_is_refused_with_its_name(tmp_path, capfd, named):
    big = tmp_path / ("table.txt" if named == "table" else "a.txt")
    sparse_file(big, 2**30 + 1)
    if named == "data file":
        (tmp_path / "table.txt").write_text('"a.txt" [0 1]')
    code, times, vals = internals.read_table(str(tmp_path), "table.txt")
    assert (code, times, vals) == (ErrorCode.ParseError, [], [])
    err = capfd.readouterr().err
    assert err.endswith(str(big) + " is larger than 1 GiB\n")
    assert err.startswith("Parse input table error: " if named == "table" else "Data file error: ")


@pytest.mark.parametrize("length, refused", [(2**24, False), (2**24 + 1, True)])
def test_a_line_longer_than_16_mib_is_refused_with_its_name(tmp_path, capfd, length, refused):
    (tmp_path / "a.txt").write_text("0 1\n" + "#" * length + "\n1 2\n")
    (tmp_path / "table.txt").write_text('"a.txt" [0 1]')
    code, times, vals = load(tmp_path)
    err = capfd.readouterr().err
    if refused:
        assert (code, times, vals) == (ErrorCode.ParseError, [], [])
        assert err == "Data file error: line 2 of %s/a.txt is longer than 16 MiB\n" % tmp_path
    else:
        assert (code, times, vals, err) == (ErrorCode.NoError, [0, 1], [1, 2], "")
