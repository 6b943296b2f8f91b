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


class MallocHolder:
    """Takes from the C library's malloc all it can give (`exhaust`, blocks of 1 MiB down to 16
    bytes, at most a million) and gives it back (`release`): what a thread that meets a limit of
    memory in other code finds left."""

    def __init__(self):
        import ctypes
        self.libc = ctypes.CDLL(None)
        self.libc.malloc.restype, self.libc.malloc.argtypes = ctypes.c_void_p, [ctypes.c_size_t]
        self.libc.free.argtypes = [ctypes.c_void_p]
        self.held = (ctypes.c_void_p * 1_000_000)()
        self.count = 0

    def exhaust(self):
        for block in (1 << 20, 1 << 16, 1 << 12, 256, 16):
            while self.count < len(self.held):
                p = self.libc.malloc(block)
                if not p:
                    break
                self.held[self.count] = p
                self.count += 1
        return self.count

    def release(self):
        for i in range(self.count):
            self.libc.free(self.held[i])
        self.count = 0

    def touch(self):
        """A small block taken and given back: the calling thread's arena of the C library made."""
        self.libc.free(self.libc.malloc(16))


def first_call_with_malloc_exhausted(call, set_limit):
    """A thread made before `set_limit()` runs `call` (its first call into the engine) while it
    holds all that malloc can give. Returns how the call ended ("returned" or "MemoryError"), the
    blocks the thread held, how the same call ends on this thread once it let go, and the address
    space (VmSize) and the largest allocation measured under the limit before the call."""
    import gc
    import threading

    def outcome():
        try:
            call()
            return "returned"
        except MemoryError:
            return "MemoryError"

    hog, steps, found = MallocHolder(), [threading.Event() for _ in range(3)], {}

    def worker():
        hog.touch()  # the thread's arena of the C library, made before the limit
        steps[0].wait()
        hog.exhaust()  # what holding all that malloc has makes for good, before the measure
        hog.release()
        steps[1].set()
        steps[2].wait()
        found["blocks"] = hog.exhaust()
        found["ended"] = outcome()
        hog.release()
    thread = threading.Thread(target=worker)
    thread.start()
    set_limit()
    steps[0].set()
    steps[1].wait()
    gc.collect()
    found["size"], found["room"] = status("VmSize"), largest_allocation()
    steps[2].set()
    thread.join()
    found["again"] = outcome()
    gc.collect()
    return found
