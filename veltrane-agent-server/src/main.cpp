#include <cstdio>
int main() { std::puts("veltrane-agent-server: under construction"); return 0; }
