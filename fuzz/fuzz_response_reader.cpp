// libFuzzer target: see fuzzpaths.h.
#include "fuzzpaths.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    kelmo::fuzz::responseReader(data, size);
    return 0;
}
