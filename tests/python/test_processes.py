"""Behaviour that needs processes of its own: the instance marker printed at
load, and a sweep of odd arguments that must never take the interpreter down."""
import json
import textwrap

from support import limit

MARKER = "Korvel Engine already running!"


def test_marker_printed_by_a_second_process_only(python_process, tmp_path):
    runtime = tmp_path / "runtime"
    runtime.mkdir()
    env = {"XDG_RUNTIME_DIR": str(runtime)}
    first = python_process.start(textwrap.dedent("""
        import sys
        import kvslif1_lite
        print("loaded", flush=True)
        sys.stdin.readline()
        print(kvslif1_lite.kvengine().get_device_info("name"))
    """), env=env)
    assert first.stdout.readline() == "loaded\n"

    working = 'import kvslif1_lite; print("|" + kvslif1_lite.kvengine().get_device_info("version"))'
    second = python_process.run(working, env=env)
    assert (second.returncode, second.stderr) == (0, "")
    assert second.stdout == MARKER + "|0.2.0.1 (Lite)\n"

    rest, errors = first.communicate("\n", timeout=limit(60))
    assert (first.returncode, errors) == (0, "")
    assert rest == "kvslif1_lite\n"

    # The marker goes with the process that held it.
    third = python_process.run(working, env=env)
    assert third.stdout == "|0.2.0.1 (Lite)\n"


def test_marker_folders_are_independent(python_process, tmp_path):
    holder = python_process.start("import sys, kvslif1_lite; print('loaded', flush=True); "
                                  "sys.stdin.readline()")
    assert holder.stdout.readline() == "loaded\n"
    # python_process gives every process a marker folder of its own.
    other = python_process.run("import kvslif1_lite")
    assert other.stdout == ""
    holder.communicate("\n", timeout=limit(60))


SWEEP = textwrap.dedent(r'''
    import gc, json, sys
    import kvslif1_lite
    from kvslif1_lite import kvengine

    class Text(str):
        pass

    class Index:
        def __index__(self):
            return 5

    class BadTruth:
        def __bool__(self):
            raise ZeroDivisionError("no truth")

    class BadRepr:
        def __repr__(self):
            raise RuntimeError("no repr")

    ODD = [
        None, True, 0, -1, 1, 16, 2 ** 31 - 1, 2 ** 31, -2 ** 31, -2 ** 31 - 1, 2 ** 63,
        2 ** 64, -2 ** 100, 10 ** 400, 1.5, float("inf"), float("nan"), 1j,
        b"", b"5", b"\xff" * 1000, bytearray(b"12"), memoryview(b"12"),
        [], ["5"], (), {}, {"a": 1}, set(),
        "", "5", "\0", "a\0b", "\ud800", "\udfff\ud800x", "x" * 1000000,
        "\u00e9" * 10000, "\U0001F600" * 20, "8.8.8.8.8.8.8.8.8.8.8.8.8.",
        "VERSION", "serial number", Text("12.34"), Index(), BadTruth(), BadRepr(), object(),
        kvengine, print,
    ]
    METHODS = ["set_gear", "init", "get_module", "get_device_info", "get_input_data",
               "start_input_listener", "stop_input_listener", "show_me", "set_rpm_led",
               "set_warning_led", "set_external_led", "set_brightness", "set_right_panel",
               "set_left_panel", "terminate"]
    ORDINARY = (TypeError, ValueError, OverflowError, ZeroDivisionError)

    def shapes(value):
        yield (value,)
        yield (value, 1)
        yield (1, value)
        yield ("5", value)
        yield (value, value, value)

    def describe(value):
        try:
            return repr(value)[:40]
        except Exception:
            return type(value).__name__

    progress = open("progress.txt", "w")
    unexpected = []
    calls = 0

    def call(kind, name, function, args, kwargs={}):
        global calls
        calls += 1
        progress.write("%s %s %s\n" % (kind, name, [describe(a) for a in args]))
        progress.flush()
        try:
            function(*args, **kwargs)
        except ORDINARY:
            pass
        except SystemError as error:
            if kind != "bare" or str(error) != "kvengine Not initialized!":
                unexpected.append([kind, name, [describe(a) for a in args], repr(error)])
        except BaseException as error:
            unexpected.append([kind, name, [describe(a) for a in args], repr(error)])

    initialised = kvengine()
    initialised.init()
    objects = {"engine": kvengine(), "after-init": initialised,
               "bare": kvengine.__new__(kvengine)}
    for kind, engine in objects.items():
        for name in METHODS:
            method = getattr(engine, name)
            call(kind, name, method, ())
            call(kind, name, method, ("5",), {"keyword": object()})
            for value in ODD:
                for args in shapes(value):
                    call(kind, name, method, args)
    for value in ODD:
        for args in shapes(value):
            call("new", "kvengine", kvengine, args)
            call("rerun", "__init__", objects["engine"].__init__, args)
    objects["engine"].show_me()
    del objects, initialised
    gc.collect()
    with open("sweep.json", "w") as out:
        json.dump({"calls": calls, "unexpected": unexpected}, out)
''')


def test_no_argument_crashes_the_interpreter(python_process, tmp_path, no_devices):
    # The debug allocator catches writes past a block and use after free.
    completed = python_process.run(SWEEP, env={"PYTHONMALLOC": "debug",
                                               "PYTHONFAULTHANDLER": "1"}, timeout=limit(300))
    progress = (tmp_path / "progress.txt").read_text().splitlines()
    assert completed.returncode == 0, (
        "interpreter died (%d) at %r\n%s" % (completed.returncode, progress[-1:],
                                             completed.stderr[-3000:]))
    result = json.loads((tmp_path / "sweep.json").read_text())
    assert result["unexpected"] == []
    assert result["calls"] == len(progress)
