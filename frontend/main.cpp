#include <cstdio>

int main() {
    std::fprintf(stderr, "korvanescript: this build has no front end yet.\n");
    return 255;
}
