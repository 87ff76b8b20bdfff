#include <cstdio>

int main() {
  std::printf("vantrel %s\n", VANTREL_VERSION);
  return 0;
}
