#!/usr/bin/env python3
"""Writes the oracle corpus: one descriptor a line, "<tag> <hex>".

W lines are well-formed single-collection descriptors on which our parser
and Wine's must agree exactly. M lines are malformed; there our parser may
also refuse them outright.
"""
import argparse
import random

MAIN, GLOBAL, LOCAL = 0, 1, 2


def item(kind, tag, value=None, size=None):
    """One short item; the data size is the smallest that holds value,
    read as signed when negative, unless given."""
    if value is None:
        return bytes([tag << 4 | kind << 2])
    if size is None:
        if -0x80 <= value <= 0xFF:
            size = 1
        elif -0x8000 <= value <= 0xFFFF:
            size = 2
        else:
            size = 4
    code = {0: 0, 1: 1, 2: 2, 4: 3}[size]
    data = (value & ((1 << (8 * size)) - 1)).to_bytes(size, "little")
    return bytes([tag << 4 | kind << 2 | code]) + data


def signed_size(value):
    if -0x80 <= value <= 0x7F:
        return 1
    if -0x8000 <= value <= 0x7FFF:
        return 2
    return 4


def usage_page(v, size=None): return item(GLOBAL, 0x0, v, size)
def logical_min(v): return item(GLOBAL, 0x1, v, signed_size(v))
def logical_max(v): return item(GLOBAL, 0x2, v, signed_size(v))
def physical_min(v): return item(GLOBAL, 0x3, v, signed_size(v))
def physical_max(v): return item(GLOBAL, 0x4, v, signed_size(v))
def unit_exponent(v): return item(GLOBAL, 0x5, v, signed_size(v))
def unit(v, size=None): return item(GLOBAL, 0x6, v, size)
def report_size(v, size=None): return item(GLOBAL, 0x7, v, size)
def report_id(v): return item(GLOBAL, 0x8, v)
def report_count(v, size=None): return item(GLOBAL, 0x9, v, size)
PUSH = item(GLOBAL, 0xA)
POP = item(GLOBAL, 0xB)
def usage(v, size=None): return item(LOCAL, 0x0, v, size)
def usage_min(v, size=None): return item(LOCAL, 0x1, v, size)
def usage_max(v, size=None): return item(LOCAL, 0x2, v, size)
def designator(v): return item(LOCAL, 0x3, v)
def designator_min(v): return item(LOCAL, 0x4, v)
def designator_max(v): return item(LOCAL, 0x5, v)
def string(v): return item(LOCAL, 0x7, v)
def string_min(v): return item(LOCAL, 0x8, v)
def string_max(v): return item(LOCAL, 0x9, v)
def main_item(kind, flags, size=None):
    return item(MAIN, {"in": 0x8, "out": 0x9, "feat": 0xB}[kind], flags, size)
def collection(kind): return item(MAIN, 0xA, kind)
END = item(MAIN, 0xC)


def cat(*parts):
    return b"".join(parts)


# ---------------------------------------------------------------- real-world shapes

def sli_f1(axis_bits):
    top = (1 << axis_bits) - 1
    return cat(
        usage_page(0x01), usage(0x04), collection(0x01),
        usage_page(0x09), usage_min(1), usage_max(32), logical_min(0), logical_max(1),
        report_size(1), report_count(32), main_item("in", 0x02),
        usage_page(0x01), usage(0x30), usage(0x31),
        logical_min(0), logical_max(top),
        report_size(axis_bits), report_count(2), main_item("in", 0x02),
        usage_min(0x33), usage_max(0x35), report_count(3), main_item("in", 0x02),
        usage_page(0xFF00), usage(0x01), logical_min(0), logical_max(0xFF),
        report_size(8), report_count(53), main_item("out", 0x02),
        END)


def boot_keyboard():
    return cat(
        usage_page(0x01), usage(0x06), collection(0x01),
        usage_page(0x07), usage_min(0xE0), usage_max(0xE7), logical_min(0), logical_max(1),
        report_size(1), report_count(8), main_item("in", 0x02),
        report_count(1), report_size(8), main_item("in", 0x01),
        report_count(5), report_size(1), usage_page(0x08), usage_min(1), usage_max(5),
        main_item("out", 0x02),
        report_count(1), report_size(3), main_item("out", 0x01),
        report_count(6), report_size(8), logical_min(0), logical_max(0x65),
        usage_page(0x07), usage_min(0), usage_max(0x65), main_item("in", 0x00),
        END)


def wheel_mouse():
    return cat(
        usage_page(0x01), usage(0x02), collection(0x01),
        usage(0x01), collection(0x00),
        usage_page(0x09), usage_min(1), usage_max(5), logical_min(0), logical_max(1),
        report_count(5), report_size(1), main_item("in", 0x02),
        report_count(1), report_size(3), main_item("in", 0x01),
        usage_page(0x01), usage(0x30), usage(0x31), usage(0x38),
        logical_min(-127), logical_max(127), report_size(8), report_count(3),
        main_item("in", 0x06),
        END, END)


def gamepad_with_hat():
    return cat(
        usage_page(0x01), usage(0x05), collection(0x01),
        usage(0x39), logical_min(0), logical_max(7), physical_min(0), physical_max(315),
        unit(0x14), report_size(4), report_count(1), main_item("in", 0x42),
        unit(0), physical_min(0), physical_max(0),
        report_size(4), report_count(1), main_item("in", 0x01),
        usage_page(0x09), usage_min(1), usage_max(12), logical_max(1), report_size(1),
        report_count(12), main_item("in", 0x02),
        report_count(4), main_item("in", 0x01),
        usage_page(0x01), logical_min(-32768), logical_max(32767), report_size(16),
        report_count(4), usage(0x30), usage(0x31), usage(0x32), usage(0x35),
        main_item("in", 0x02),
        END)


def report_id_device():
    return cat(
        usage_page(0x0C), usage(0x01), collection(0x01),
        report_id(1), logical_min(0), logical_max(0x3FF), usage_min(0),
        usage_max(0x3FF, 2), report_size(16), report_count(1), main_item("in", 0x00),
        report_id(2), usage_page(0x01), usage(0x81), usage(0x82), usage(0x83),
        logical_min(0), logical_max(1), report_size(1), report_count(3),
        main_item("in", 0x06),
        report_count(5), main_item("in", 0x01),
        report_id(3), usage_page(0xFF00), usage(0x10), logical_max(0xFF), report_size(8),
        report_count(7), main_item("feat", 0x02),
        report_id(4), usage(0x11), report_count(31), main_item("out", 0x02),
        END)


def vendor_output_only():
    return cat(
        usage_page(0xFF00, 2), usage(0x01), collection(0x01),
        usage(0x02), logical_min(0), logical_max(0xFF), report_size(8),
        report_count(64), main_item("out", 0x02),
        END)


def digitizer():
    return cat(
        usage_page(0x0D), usage(0x04), collection(0x01),
        report_id(1), usage(0x22), collection(0x02),
        usage(0x42), usage(0x47), logical_min(0), logical_max(1), report_size(1),
        report_count(2), main_item("in", 0x02),
        report_count(6), main_item("in", 0x03),
        usage(0x51), report_size(8), logical_max(127), report_count(1),
        main_item("in", 0x02),
        usage_page(0x01), PUSH, usage(0x30), logical_max(4095), report_size(16),
        unit_exponent(0x0E), unit(0x11), physical_max(1500), main_item("in", 0x02),
        physical_max(900), usage(0x31), main_item("in", 0x02), POP,
        END,
        usage_page(0x0D), report_id(2), usage(0x55), logical_max(10), report_size(8),
        report_count(1), main_item("feat", 0x02),
        END)


def ups_like():
    return cat(
        usage_page(0x84), usage(0x04), collection(0x01),
        usage(0x24), collection(0x00),
        report_id(1), usage(0x30), usage(0x40), logical_min(0), logical_max(0xFFFF),
        unit(0x00F0D121, 4), unit_exponent(7), report_size(16), report_count(2),
        main_item("feat", 0x102),
        report_id(2), usage(0x35), unit(0), unit_exponent(0), report_size(8),
        report_count(1), main_item("feat", 0x182),
        usage_page(0x85), report_id(3), usage(0x66), logical_max(100), main_item("in", 0x02),
        usage(0x66), main_item("feat", 0x02),
        END, END)


REAL_WORLD = [sli_f1(8), sli_f1(16), boot_keyboard(), wheel_mouse(), gamepad_with_hat(),
              report_id_device(), vendor_output_only(), digitizer(), ups_like()]


# ---------------------------------------------------------------- generated ones

PAGES = [0x01, 0x02, 0x07, 0x08, 0x09, 0x0C, 0x0D, 0x0F, 0x84, 0xFF00, 0xFFA0]


class Generator:
    def __init__(self, rng):
        self.rng = rng

    def usage_value(self, zero=False):
        r = self.rng.random()
        if zero and r < 0.03:
            return 0  # no usage: the field stays, its capability goes
        if r < 0.1:
            return self.rng.randrange(0x100, 0x10000)
        if r < 0.15:
            return 0xFFFF
        return self.rng.randrange(1, 0x100)

    def encode_unsigned(self, maker, value):
        # Sometimes wider than needed: a parser must not care.
        need = 1 if value <= 0xFF else 2 if value <= 0xFFFF else 4
        size = self.rng.choice([s for s in (1, 2, 4) if s >= need]) if self.rng.random() < 0.2 \
            else need
        return maker(value, size)

    def usage_item(self, value, page=None):
        if page is not None:
            return usage(page << 16 | value, 4)
        return self.encode_unsigned(usage, value)

    def globals_for(self, size, signed):
        rng = self.rng
        parts = [self.encode_unsigned(report_size, size)]
        if signed and size > 1:
            top = (1 << (min(size, 32) - 1)) - 1
            lo, hi = -rng.randint(1, top), rng.randint(1, top)
        else:
            lo, hi = 0, rng.randint(1, (1 << min(size, 31)) - 1) if size else 0
        parts += [logical_min(lo), logical_max(hi)]
        if rng.random() < 0.3:
            parts += [physical_min(rng.randint(-1000, 0)), physical_max(rng.randint(1, 5000))]
        else:
            parts += [physical_min(0), physical_max(0)]
        if rng.random() < 0.2:
            parts += [unit(rng.choice([0x11, 0x14, 0x1001, 0x00F0D121])),
                      unit_exponent(rng.randint(-8, 7))]
        else:
            parts += [unit(0), unit_exponent(0)]
        return cat(*parts)

    def strings(self):
        rng = self.rng
        r = rng.random()
        if r < 0.1:
            return cat(string(rng.randint(1, 20)), designator(rng.randint(1, 20)))
        if r < 0.15:
            a = rng.randint(1, 20)
            return cat(string_min(a), string_max(a + rng.randint(0, 5)))
        if r < 0.2:
            a = rng.randint(1, 20)
            return cat(designator_min(a), designator_max(a + rng.randint(0, 5)))
        return b""

    def flags(self, kind, variable):
        rng = self.rng
        f = 0x02 if variable else 0x00
        if rng.random() < 0.1:
            f |= 0x01
        if rng.random() < 0.15:
            f |= 0x04
        if rng.random() < 0.1:
            f |= 0x08
        if rng.random() < 0.1:
            f |= 0x10
        if rng.random() < 0.1:
            f |= 0x20
        if rng.random() < 0.15:
            f |= 0x40
        if kind != "in" and rng.random() < 0.2:
            f |= 0x80
        if rng.random() < 0.05:
            f |= 0x100
        return main_item(kind, f)

    def field(self, kind):
        rng = self.rng
        page = rng.choice(PAGES)
        shape = rng.choice(["buttons", "buttons_listed", "values", "value_range", "array",
                            "array_listed", "padding", "const_usage", "extended", "zero_count",
                            "single_many"])
        head = usage_page(page)
        if shape == "buttons":
            lo = rng.randint(1, 40)
            hi = lo + rng.randint(0, 40)
            n = hi - lo + 1
            count = rng.choice([n, n, max(1, n - rng.randint(0, 3)), n + rng.randint(0, 3)])
            return cat(head, self.globals_for(1, False), self.strings(),
                       self.encode_unsigned(usage_min, lo), self.encode_unsigned(usage_max, hi),
                       self.encode_unsigned(report_count, count), self.flags(kind, True))
        if shape == "buttons_listed":
            us = [self.usage_value(True) for _ in range(rng.randint(1, 6))]
            count = len(us) + rng.choice([0, 0, 0, -1, 1, 2])
            return cat(head, self.globals_for(1, False), self.strings(),
                       *[self.usage_item(u) for u in us],
                       self.encode_unsigned(report_count, max(1, count)), self.flags(kind, True))
        if shape == "values":
            us = [self.usage_value(True) for _ in range(rng.randint(1, 6))]
            count = len(us) + rng.choice([0, 0, 0, -1, 1, 3])
            size = rng.choice([2, 4, 7, 8, 8, 10, 12, 16, 16, 24, 32])
            return cat(head, self.globals_for(size, rng.random() < 0.5), self.strings(),
                       *[self.usage_item(u) for u in us],
                       self.encode_unsigned(report_count, max(1, count)), self.flags(kind, True))
        if shape == "value_range":
            lo = self.usage_value()
            hi = min(0xFFFF, lo + rng.randint(0, 8))
            count = rng.randint(1, hi - lo + 3)
            size = rng.choice([4, 8, 12, 16, 32])
            return cat(head, self.globals_for(size, rng.random() < 0.5), self.strings(),
                       self.encode_unsigned(usage_min, lo), self.encode_unsigned(usage_max, hi),
                       self.encode_unsigned(report_count, count), self.flags(kind, True))
        if shape == "array":
            lo = rng.choice([0, 0, 1, rng.randint(1, 0x80)])
            hi = lo + rng.randint(0, 0x100)
            size = rng.choice([8, 8, 16, 5])
            return cat(head, self.globals_for(size, False), self.strings(),
                       self.encode_unsigned(usage_min, lo), self.encode_unsigned(usage_max, hi),
                       report_count(rng.randint(1, 6)), self.flags(kind, False))
        if shape == "array_listed":
            us = [self.usage_value() for _ in range(rng.randint(1, 5))]
            return cat(head, self.globals_for(8, False), self.strings(),
                       *[self.usage_item(u) for u in us],
                       report_count(rng.randint(1, 3)), self.flags(kind, False))
        if shape == "padding":
            return cat(report_size(rng.randint(1, 16)), report_count(rng.randint(1, 3)),
                       main_item(kind, rng.choice([0x01, 0x03])))
        if shape == "const_usage":
            return cat(head, self.globals_for(8, False), self.usage_item(self.usage_value()),
                       report_count(1), main_item(kind, 0x03))
        if shape == "extended":
            pages = [rng.choice(PAGES) for _ in range(rng.randint(1, 4))]
            us = [self.usage_value() for _ in pages]
            size = rng.choice([1, 8, 16])
            variable = rng.random() < 0.7
            return cat(head, self.globals_for(size, False),
                       *[self.usage_item(u, p) for u, p in zip(us, pages)],
                       report_count(len(us)), self.flags(kind, variable))
        if shape == "zero_count":
            return cat(head, self.globals_for(8, False), self.usage_item(self.usage_value()),
                       report_count(0), self.flags(kind, rng.random() < 0.5))
        # One usage, many fields: a byte buffer.
        return cat(head, self.globals_for(8, False), self.usage_item(self.usage_value()),
                   self.encode_unsigned(report_count, rng.randint(2, 120)), self.flags(kind, True))

    def body(self, depth, ids):
        rng = self.rng
        parts = []
        for _ in range(rng.randint(1, 5)):
            r = rng.random()
            if r < 0.15 and depth < 3:
                r = rng.random()
                if r < 0.7:
                    usage_part = self.usage_item(self.usage_value())
                elif r < 0.8:
                    lo = self.usage_value()
                    usage_part = cat(usage_min(lo), usage_max(min(0xFFFF, lo + 3)))
                elif r < 0.85:
                    usage_part = cat(usage_page(rng.choice(PAGES)), self.usage_item(self.usage_value()))
                elif r < 0.9:
                    usage_part = cat(self.usage_item(self.usage_value()), usage_page(rng.choice(PAGES)))
                else:
                    usage_part = b""
                parts.append(cat(usage_part, collection(rng.choice([0, 0, 2, 3, 4, 5, 6, 0x80])),
                                 self.body(depth + 1, ids), END))
                continue
            if ids and rng.random() < 0.4:
                parts.append(report_id(rng.choice(ids)))
            kind = rng.choice(["in", "in", "in", "out", "feat"])
            f = self.field(kind)
            if rng.random() < 0.1:
                f = cat(PUSH, f, POP)
            parts.append(f)
        return cat(*parts)

    def descriptor(self):
        rng = self.rng
        ids = []
        if rng.random() < 0.3:
            ids = rng.sample(range(1, 256), rng.randint(1, 4))
        page = rng.choice(PAGES)
        top = cat(usage_page(page), self.encode_unsigned(usage, self.usage_value()),
                  collection(rng.choice([1, 1, 1, 0, 2])))
        lead = report_id(ids[0]) if ids else b""
        return cat(top, lead, self.body(0, ids), END)


# ---------------------------------------------------------------- malformed ones

def malformed():
    sli = sli_f1(8)
    out = []
    # Cut anywhere: at an item boundary the collection stays open, inside an
    # item the last item is truncated.
    for n in range(len(sli)):
        out.append(sli[:n])
    base = cat(usage_page(1), logical_min(0), logical_max(100), report_size(8))

    def app(*body):
        return cat(usage_page(1), usage(4), collection(1), base, *body, END)

    x = cat(usage(0x30), report_count(1), main_item("in", 2))
    out += [
        b"",
        cat(usage_page(1), usage(4), collection(1), END),          # no fields
        cat(x, usage_page(1), usage(4), collection(1), x, END),    # field before the collection
        cat(usage_page(1), usage(4), collection(1), x, END, x),    # field after it
        cat(app(x), END),                                          # one end too many
        cat(END, app(x)),
        app(*([collection(0)] * 40), x, *([END] * 40)),            # deep but fine
        app(*([collection(0)] * 300), x, *([END] * 300)),          # deeper than we go
        app(*([collection(0)] * 20), x),                           # never closed
        app(bytes([0xFE, 2, 0x10, 0xAA, 0xBB]), x),                # long item
        app(bytes([0xFE, 0, 0x10]), x),
        app(item(LOCAL, 0xA, 1), usage(0x30), usage(0x31), item(LOCAL, 0xA, 0),
            report_count(1), main_item("in", 2)),                  # delimiters
        app(POP, x),                                               # pop with nothing pushed
        app(*([PUSH] * 100), x, *([POP] * 100)),
        app(usage(0x30), report_count(0xFFFF), main_item("in", 2)),
        app(usage(0x30), report_count(0x10000), main_item("in", 2)),
        app(usage(0x30), report_count(0xFFFFFFFF, 4), main_item("in", 2)),
        app(usage(0x30), report_size(0x10000, 4), report_count(1), main_item("in", 2)),
        app(usage(0x30), report_size(32), report_count(0x1000), main_item("in", 2)),
        app(usage_min(0x35), usage_max(0x32), report_count(4), main_item("in", 2)),
        app(usage_min(0x30), report_count(1), main_item("in", 2)),
        app(usage_max(0x30), report_count(1), main_item("in", 2)),
        app(usage_min(0), usage_max(0xFFFF, 2), report_count(1), main_item("in", 0)),
        app(usage_min(0xFFF0, 2), usage_max(0xFFFF, 2), report_count(1), main_item("in", 2)),
        app(usage(0xFFFF, 2), report_count(1), main_item("in", 2)),
        app(item(GLOBAL, 0x8, 0x101, 2), x),                       # report ID past a byte
        app(report_id(0), x),
        app(bytes([0x0D]), x),                                     # reserved item type
        app(bytes([0xC5, 1]), x),                                  # unknown global
        app(bytes([0x69, 1]), x),                                  # unknown local
        app(bytes([0xD1, 1]), x),                                  # unknown main
        app(*[cat(usage(0x30), report_count(1), main_item("in", 2)) for _ in range(600)]),
    ]
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seed", type=int, default=20240611)
    parser.add_argument("--count", type=int, default=600)
    parser.add_argument("output")
    args = parser.parse_args()
    rng = random.Random(args.seed)
    generator = Generator(rng)
    with open(args.output, "w") as out:
        out.write("# real-world shapes\n")
        for d in REAL_WORLD:
            out.write("W " + d.hex() + "\n")
        out.write("# generated, seed %d\n" % args.seed)
        for _ in range(args.count):
            out.write("W " + generator.descriptor().hex() + "\n")
        out.write("# malformed\n")
        for d in malformed():
            out.write("M " + d.hex() + "\n")


if __name__ == "__main__":
    main()
