#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "mcp") == 0) {
    std::fprintf(stderr, "parlox mcp: not available in this build\n");
    return 1;
  }
  std::fprintf(stderr, "usage: parlox [mcp]\n");
  return 1;
}
