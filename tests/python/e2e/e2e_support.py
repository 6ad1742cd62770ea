"""What the end-to-end tests compare against."""
# The report that blanks the board: marker, blank gear, no LED, blank panels.
BLANK = bytes([0x00, 0x01, 0x20]) + bytes(15) + bytes(11) + bytes([0x20] * 8) + bytes(17)


def write_syscalls():
    """Write system calls this thread has made so far."""
    with open("/proc/thread-self/io") as io:
        for line in io:
            if line.startswith("syscw:"):
                return int(line.split()[1])
    raise AssertionError("this kernel does not count write system calls")
