#include <cstdio>

int main() {
    std::puts("Orvel Desktop " ORVEL_VERSION);
    return 0;
}
