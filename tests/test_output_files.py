"""The spatial model's files are written completely, or the run raises OSError naming the file."""
import contextlib
import errno
import os
import subprocess

import pytest

import morvane

STATE_FILE_LINES = 9 + 25  # header and the 5 x 5 grid of each compartment
METHODS = ["run", "run_linear_implicit"]


def model_writing_to(folder, prefix="out"):
    model = morvane.SEIRD_PDE(0.5, 0.2, 0.01, 10.0, 4.0, 0.05)
    model.change_minimum_stepsize(0.1)
    model.set_store_to_file(True, folder, prefix)
    return model


def start():
    return [0.9] * 25 + [0.1] * 25 + [0.0] * 75


def complete_state_files(folder, failed):
    """Names of the state files other than `failed`, each checked to be complete."""
    names = sorted(n for n in os.listdir(folder) if not n.startswith("gridmapping_") and n != failed)
    for name in names:
        with open(os.path.join(folder, name)) as f:
            assert len(f.read().splitlines()) == STATE_FILE_LINES, name
    return names


@contextlib.contextmanager
def mounted_tmpfs(where, options):
    """A small tmpfs at `where`, unmounted afterwards; skips when it cannot be mounted."""
    where.mkdir()
    try:
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", str(where)], capture_output=True,
                              text=True, timeout=30, stdin=subprocess.DEVNULL)
    except (OSError, subprocess.TimeoutExpired) as e:
        pytest.skip(f"cannot mount a tmpfs: {e}")
    if done.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs: {done.stderr.strip()}")
    try:
        yield where
    finally:
        subprocess.run(["umount", str(where)], capture_output=True, timeout=30, stdin=subprocess.DEVNULL)


@pytest.mark.parametrize("method", METHODS)
def test_a_prefix_too_long_for_a_name_is_an_oserror_naming_the_file(tmp_path, capfd, method):
    folder = str(tmp_path) + os.sep
    prefix = "p" * 300
    with pytest.raises(OSError) as raised:
        getattr(model_writing_to(folder, prefix), method)(0.0, start(), 0.3)
    assert raised.value.errno == errno.ENAMETOOLONG
    name = (prefix + "0.txt") if method == "run" else ("gridmapping_" + prefix + ".txt")
    assert raised.value.filename == folder + name


@pytest.mark.parametrize("method", METHODS)
def test_a_full_device_stops_the_run_at_its_file_and_earlier_files_stay(tmp_path, capfd, method):
    if not os.path.exists("/dev/full"):
        pytest.skip("no /dev/full to stand for a full disk")
    os.symlink("/dev/full", str(tmp_path / "out2.txt"))
    with pytest.raises(OSError) as raised:
        getattr(model_writing_to(str(tmp_path) + os.sep), method)(0.0, start(), 0.5)
    assert (raised.value.errno, raised.value.filename) == (errno.ENOSPC, str(tmp_path / "out2.txt"))
    assert complete_state_files(str(tmp_path), "out2.txt") == ["out0.txt", "out1.txt"]
    assert os.path.getsize(str(tmp_path / "gridmapping_out.txt")) > 0


@pytest.mark.parametrize("method", METHODS)
def test_a_full_small_filesystem_stops_the_run_and_earlier_files_stay(tmp_path, capfd, method):
    with mounted_tmpfs(tmp_path / "small", "size=16k") as small:
        with pytest.raises(OSError) as raised:
            getattr(model_writing_to(str(small) + os.sep), method)(0.0, start(), 5.0)
        assert raised.value.errno == errno.ENOSPC
        failed = os.path.basename(raised.value.filename)
        assert os.path.dirname(raised.value.filename) == str(small)
        written = complete_state_files(str(small), failed)
        assert written == sorted(f"out{k}.txt" for k in range(len(written)))


@pytest.mark.parametrize("method", METHODS)
def test_a_read_only_folder_is_an_oserror_at_the_first_file(tmp_path, capfd, method):
    if os.geteuid() != 0:
        folder = tmp_path / "ro"
        folder.mkdir()
        folder.chmod(0o555)
        context = contextlib.nullcontext(folder)
    else:  # permissions do not bind root: a read-only mount does
        context = mounted_tmpfs(tmp_path / "ro", "ro,size=16k")
    with context as folder:
        with pytest.raises(OSError) as raised:
            getattr(model_writing_to(str(folder) + os.sep), method)(0.0, start(), 0.3)
        assert raised.value.errno in (errno.EACCES, errno.EROFS)
        first = "out0.txt" if method == "run" else "gridmapping_out.txt"
        assert raised.value.filename == str(folder / first)
