// The extension's one exported symbol.
#include "module/quendral.hpp"

// libstdc++ keeps thread-local data (the stack of caught exceptions, call_once's slots) that it
// reaches through the dynamic TLS model: glibc would allocate it at a thread's first throw or
// catch and abort the process when malloc has nothing left — a MemoryError on a new thread would
// kill it. One initial-exec reference to a thread-local of libstdc++ makes the loader place its
// whole block in static TLS when the module is loaded, beside the module's own few pointers;
// the reference itself is never executed.
asm(".pushsection .text.quendral_static_tls,\"ax\",@progbits\n"
    "  movq _ZSt15__once_callable@gottpoff(%rip), %rax\n"
    ".popsection\n");

PyMODINIT_FUNC PyInit_quendral(void) { return quendral::module_init(); }
