// libFuzzer target: see fuzzpaths.h.
#include "fuzzpaths.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    kelmo::fuzz::backupFile(data, size);
    return 0;
}
