#include "lib.h"

#include <malloc.h>

namespace pixmora {

void main() { pixmora_lib::run(); }

} // namespace pixmora

// pixmora::main returns only when the start failed.
int main() {
    // Each capture, encode and decode job may run on another thread, and glibc gives threads arenas
    // of their own (up to eight per core): freed image buffers then sit in many arenas that
    // malloc_trim cannot shrink, and the process grew by most of a megabyte a capture. Two arenas
    // keep it level; the threads contend little, as their work is mostly outside malloc.
    mallopt(M_ARENA_MAX, 2);
    pixmora::main();
    return 1;
}
