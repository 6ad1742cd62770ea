"""The module's own messages among the bridge's: each a line of its own."""
import subprocess
import sys

from bridge_support import boards, environment, limit  # noqa: F401


def test_the_modules_load_message_is_a_line_of_its_own(boards, tmp_path):
    # Other processes with the module loaded (this one too): the import says so.
    holder = subprocess.Popen(
        [sys.executable, "-c", "import kvslif1_lite, sys; print('loaded', flush=True); "
                               "sys.stdin.read()"],
        env=environment(), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
        universal_newlines=True)
    try:
        assert holder.stdout.readline().endswith("loaded\n")
        # Standard output and error in one stream, as a terminal or the journal shows them.
        done = subprocess.run([sys.executable, "-m", "slif1dash", "--replay", "f1", "--speed",
                               "64"], cwd=str(tmp_path), env=environment(),
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, universal_newlines=True,
                              timeout=limit(60))
    finally:
        holder.stdin.close()
        holder.wait(timeout=limit(30))
    lines = done.stdout.splitlines()
    assert done.returncode == 0, done.stdout
    assert lines[0].startswith("slif1dash: the kvslif1_lite module says: ")
    assert lines[0].endswith(" already running!"), lines[0]
    assert all(line.startswith("slif1dash: ") for line in lines), lines
