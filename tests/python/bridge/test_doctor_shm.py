"""doctor on the shared-memory games: each file with its size against the
game's structure, zeroed or holding data; a file too small named with both
sizes and its likely cause; a version the bridge does not know."""
import os

from bridge_support import boards  # noqa: F401
from shm_images import AC_NAMES, acc_pages, bridge_file, r3e_image
from test_doctor import problems, run_doctor


def shm_config(tmp_path, games):
    path = tmp_path / "shm.toml"
    path.write_text("[games]\nenabled = [%s]\n" % ", ".join('"%s"' % g for g in games))
    return str(path)


def section(lines):
    start = next(i for i, line in enumerate(lines) if line.startswith("Shared memory"))
    end = next((i for i in range(start + 1, len(lines)) if not lines[i].startswith("  ")),
               len(lines))
    return lines[start:end]


def test_files_sizes_and_states(boards, tmp_path):
    boards.plug()
    shm = tmp_path / "shm"
    shm.mkdir()
    for name, page in zip(AC_NAMES, acc_pages()):
        (shm / name).write_bytes(bridge_file(page))
    (shm / "LMU_Data").write_bytes(bytes(505000))
    (shm / "$R3E").write_bytes(r3e_image((3, 5), file_size=39320))   # a 2.x-sized preset
    done = run_doctor(tmp_path, "--config", shm_config(tmp_path, ["acc", "lmu", "r3e", "rf2"]),
                      "--shm-dir", str(shm))
    lines = section(done.stdout.splitlines())
    assert lines[0] == "Shared memory (%s):" % shm
    assert "  acpmf_graphics: 2048 bytes (the game's structure: 1588), holds data" in lines
    assert "  acc: running" in lines
    assert "  LMU_Data: 505000 bytes (the game's structure: 324820), zeroed" in lines
    assert "  lmu: no game running (zeroed, or the game says so)" in lines
    assert any(line.startswith("  $rFactor2SMMP_Scoring$: not there") for line in lines)
    [small] = problems(lines)
    assert "$R3E is 39320 bytes" in small and "needs 43996" in small
    assert "older version of the game" in small
    assert lines[lines.index(small) + 1].startswith("    next: ")
    assert done.returncode == 1


def test_unknown_version_is_a_problem_named(boards, tmp_path):
    boards.plug()
    shm = tmp_path / "shm"
    shm.mkdir()
    (shm / "$R3E").write_bytes(r3e_image((3, 7)))
    done = run_doctor(tmp_path, "--config", shm_config(tmp_path, ["r3e"]), "--shm-dir", str(shm))
    [problem] = problems(section(done.stdout.splitlines()))
    assert "version 3.7 is not one this bridge knows" in problem
    assert os.listdir(str(shm)) == ["$R3E"]      # nothing created
