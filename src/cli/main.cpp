#include "cli/main.h"

#include <cstdio>

namespace vorn::cli {
int main(int, char**) {
  std::puts("vornnet 0.113.0");
  return 0;
}
}  // namespace vorn::cli
