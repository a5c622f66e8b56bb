// Checks the number converter against a table of cases whose expected results
// come from Python (struct, integer arithmetic, printf-style formatting and
// mpmath at 113 bits for binary128); see numeric_table.py.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "TSConvertNumbers.h"
#include "TSNumericFormats.h"

namespace {

std::string runCommand(const std::string &cmd) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // Output of a command that exits with an error is dropped whole, so a table cut short by the
    // timeout comes back empty instead of passing as a shorter one.
    int status = pclose(p);
    if (status != 0) out.clear();
    return out;
}

std::vector<uint8_t> unhex(const std::string &h) {
    std::vector<uint8_t> out;
    // "-" stands for no bytes, because the row is split at whitespace and an empty column would
    // shift the ones after it.
    if (h == "-") return out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(uint8_t(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}

std::string hex(const uint8_t *p, size_t n) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) s += d[p[i] >> 4], s += d[p[i] & 15];
    return s.empty() ? "-" : s;
}

TEST(NumericTable, AgreesWithPython) {
    const std::string script = std::string(KS_SOURCE_DIR) + "/tests/Tessaron/numeric_table.py";
    const std::string table = runCommand("timeout 120 /usr/bin/python3 " + script);
    ASSERT_FALSE(table.empty()) << "the case generator failed";
    std::istringstream in(table);
    std::string line;
    int failures = 0;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        unsigned s, d;
        int64_t count, result, countOut;
        std::string inHex, kind, outHex;
        f >> s >> d >> count >> inHex >> result >> countOut >> kind >> outHex;
        // A row with a missing or unreadable column ends the test rather than being compared with
        // half-read values.
        ASSERT_FALSE(f.fail()) << line;
        std::vector<uint8_t> src = unhex(inHex);
        src.resize(src.size() + 16, 0);  // a text source is NUL-terminated
        std::vector<uint8_t> dst(512, 0);
        int64_t n = count;
        // The source format goes in the low byte and the destination in the next, so 1 and 244
        // give 1 + 244 * 256 = 62465. n carries the count in and the resulting count out.
        int64_t r = TSConvertNumbers(uint64_t(s) | uint64_t(d) << 8, dst.data(), src.data(), &n);
        std::string why;
        // The first mismatch names the failure, and the output is looked at only when result and
        // count agree. With a result of -1 the count is not compared.
        if (r != result) why = "result " + std::to_string(r);
        else if (r != -1 && n != countOut) why = "count " + std::to_string(n);
        else if (kind == "b") {
            std::vector<uint8_t> want = unhex(outHex);
            // Only as many bytes as the table lists are compared.
            if (hex(dst.data(), want.size()) != hex(want.data(), want.size()))
                why = "value " + hex(dst.data(), want.size());
        } else if (kind == "t") {
            std::vector<uint8_t> want = unhex(outHex);
            // The first byte of dst is the offset of the text and n its length: with offset 1 and
            // n 3 the text is bytes 1 to 3, and byte 4 must be zero.
            std::string got(reinterpret_cast<char *>(dst.data() + dst[0]), size_t(n));
            std::string wantText(want.begin(), want.end());
            if (got != wantText || dst[dst[0] + n] != 0) why = "text " + got;
        } else if (kind == "N") {
            // A NaN is judged by its class and sign, not by its exact payload bits.
            bool nan, negative;
            if (d == 244) {
                float v;
                memcpy(&v, dst.data(), 4);
                nan = std::isnan(v), negative = std::signbit(v);
            } else if (d == 246) {
                double v;
                memcpy(&v, dst.data(), 8);
                nan = std::isnan(v), negative = std::signbit(v);
            } else {
                nan = (dst[15] & 0x7F) == 0x7F && (dst[14] & 0xFF) >= 0x80;  // exponent all ones, quiet bit
                negative = dst[15] & 0x80;
            }
            // For this kind the last column is a sign, so "-" means a negative NaN here, not empty
            // bytes.
            if (!nan || negative != (outHex == "-")) why = "not the expected NaN";
        }
        if (!why.empty()) {
            ++failures;
            // Only the first 20 mismatches are printed, but all are counted for the final check.
            if (failures <= 20) ADD_FAILURE() << "case '" << line << "': " << why;
        }
    }
    EXPECT_EQ(failures, 0);
}

}  // namespace
