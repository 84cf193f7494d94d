// Entry point of the persistent VLM HTTP server.
#include <cstdio>

int main() {
  std::fprintf(stderr, "ERROR: the server is not assembled yet\n");
  return 1;
}
