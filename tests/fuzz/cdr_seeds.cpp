// Seeds: the encoding of each generated type's default message, after the
// two bytes that select that type.
#include "fuzz_cdr_types.hpp"
#include "fuzz_support.hpp"
#include "rosidl_runtime_cpp/cdr.hpp"

// Expands the same type list as the CDR fuzz target's decoder table, so the running index put
// before each seed is its decoder's position there.
void fuzz_seeds(std::vector<FuzzInput> & out)
{
  size_t index = 0;
// The index goes low byte first, as the target reads it: 300 is stored as 44, 1 and read back as
// 44 + 256.
#define CDR_FUZZ_SEED(type, name)                                                            \
  {                                                                                          \
    FuzzInput seed = {static_cast<uint8_t>(index & 0xff), static_cast<uint8_t>(index >> 8)}; \
    const std::vector<uint8_t> bytes = rosidl_runtime_cpp::to_cdr(type());                   \
    seed.insert(seed.end(), bytes.begin(), bytes.end());                                     \
    out.push_back(std::move(seed));                                                          \
    ++index;                                                                                 \
  }
  CDR_FUZZ_TYPES(CDR_FUZZ_SEED)
#undef CDR_FUZZ_SEED
}
