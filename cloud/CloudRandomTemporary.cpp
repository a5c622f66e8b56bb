/*
 * Builds a text of count random ASCII digits and letters; zero or less gives none.
 */
#include <cstdlib>
#include <string>

std::string randomAlphanumericString(int count) {
    static const char alphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    std::string out;
    for (int i = 0; i < count; ++i) out += alphabet[std::rand() % 62];
    return out;
}
