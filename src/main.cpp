#include "lib.h"

namespace pixmora {

void main() { pixmora_lib::run(); }

} // namespace pixmora

// pixmora::main returns only when the start failed.
int main() {
    pixmora::main();
    return 1;
}
