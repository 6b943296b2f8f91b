"""What the process holds and can still have, read from /proc and by trying: for the tests and the
benchmarks of searches under memory limits."""

MIB = 1 << 20


def status(field):
    """A size field of /proc/self/status ("VmSize", "VmRSS", ...), in bytes."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise RuntimeError(f"/proc/self/status has no {field}")


def largest_allocation(step=4 * MIB, most=4096 * MIB):
    """The largest block Python can allocate now, to `step` (at most `most`)."""
    low, high = 0, most // step
    while low < high:
        middle = (low + high + 1) // 2
        try:
            block = bytearray(middle * step)
            del block
            low = middle
        except MemoryError:
            high = middle - 1
    return low * step
