// Forced into every C++ file of the clang fuzz build. The installed Cap'n Proto headers compare
// `const char*` with kj::StringPtr relying on C++20's reversed operator== candidates, which
// clang drops because StringPtr also declares operator!= (the rule gcc 12 does not apply yet).
// These give the comparison a direct candidate again.
#pragma once

#if defined(__clang__) && defined(__cplusplus) && __cpp_impl_three_way_comparison
#include <kj/string.h>

namespace kj {
inline bool operator==(const char* a, const StringPtr& b) { return b == StringPtr(a); }
inline bool operator!=(const char* a, const StringPtr& b) { return !(b == StringPtr(a)); }
}  // namespace kj
#endif
