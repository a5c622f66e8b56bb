// Device parameters: packed texts built by python3, the dump, copies.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "FailureSupport.h"
#include "TSDeviceParameters.h"

namespace {

// The bytes python3 writes for a list of fields, each followed by a zero.
std::string packedByPython(const std::string& fieldsLiteral) {
    // The shell sees the python program inside single quotes, so a fields literal must not contain
    // one itself. The doubled backslash reaches python as \0, which python turns into the zero
    // byte.
    std::string command = "timeout 30 /usr/bin/python3 -c 'import sys; sys.stdout.buffer.write(b\"\".join("
                          "f + b\"\\0\" for f in " + fieldsLiteral + "))'";
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[256];
        std::size_t n;
        // The count from fread decides how much is appended, so the zero bytes between fields
        // survive. A failed popen leaves the text empty, while even six empty fields give six
        // bytes, so the caller can take empty as failure.
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
            out.append(buffer, n);
        pclose(pipe);
    }
    return out;
}

TEST(DeviceParameters, PackedTexts) {
    struct Case {
        const char* fields;  // a python list of six byte strings
        const char* protocol;
        std::uint64_t mode;
        const char* name;
        std::uint64_t options;
    };
    // Numbers are read leniently: leading blanks are skipped and reading stops at the first
    // non-digit, so "\t12x" gives 12 and "x5" gives 0. A minus sign gives 0, and 23 nines stop at
    // UINT64_MAX.
    const Case cases[] = {
        {"[b\"\"]*6", "", 0, "", 0},
        {"[b\"TCPIP\", b\"18\", b\"n\", b\"host\", b\"a\", b\"3\"]", "TCPIP", 18, "n", 3},
        {"[b\"\", b\"x5\", b\"\", b\"\", b\"\", b\"\"]", "", 0, "", 0},
        {"[b\"\", b\" 7\", b\"\", b\"\", b\"\", b\"\\t12x\"]", "", 7, "", 12},
        {"[b\"\", b\"-5\", b\"\", b\"\", b\"\", b\"-1\"]", "", 0, "", 0},
        {"[b\"\", b\"2\", b\"\", b\"\", b\"\", b\"256\"]", "", 2, "", 256},
        {"[b\"\", b\"99999999999999999999999\", b\"\", b\"\", b\"\", b\"18446744073709551615\"]", "", UINT64_MAX,
         "", UINT64_MAX},
    };
    for (const Case& c : cases) {
        std::string bytes = packedByPython(c.fields);
        ASSERT_FALSE(bytes.empty()) << c.fields;
        TSDeviceParameters p(bytes.data());
        EXPECT_EQ(p.Protocol, c.protocol) << c.fields;
        EXPECT_EQ(p.Mode, c.mode) << c.fields;
        EXPECT_EQ(p.Name, c.name) << c.fields;
        EXPECT_EQ(p.Options, c.options) << c.fields;
    }
    // The bytes of the last two examples exactly.
    EXPECT_EQ(packedByPython("[b\"\", b\"2\", b\"\", b\"\", b\"\", b\"256\"]"),
              std::string("\0" "2\0\0\0\0" "256\0", 10));
    // The untouched fields stay empty, so the packed text is ten bytes: one zero, "2" and its
    // zero, three zeros, then "256" and its zero. Comparing by size() includes the last zero.
    TSDeviceParameters mode2;
    mode2.Mode = 2;
    mode2.Options = 256;
    EXPECT_EQ(std::string(mode2.packedText().data(), mode2.packedText().size()),
              packedByPython("[b\"\", b\"2\", b\"\", b\"\", b\"\", b\"256\"]"));
}

TEST(DeviceParameters, CopiesAndDump) {
    // The last field needs no written zero, because the literal's own terminator closes it.
    TSDeviceParameters p("IntraProcess\0" "2\0" "name\0" "loc\0" "auth\0" "512");
    int a = 0, b = 0;
    p.EndPoints.push_back(&a);
    p.EndPoints.push_back(&b);
    TSDeviceParameters copy(p);
    EXPECT_EQ(copy.EndPoints.size(), 2u);
    EXPECT_EQ(copy.EndPoints[1], &b);
    // Packed text carries the six text and number fields and no end points, so a copy made through
    // it loses both pointers that the copy constructor kept.
    EXPECT_TRUE(TSDeviceParameters(copy.packedText().c_str()).EndPoints.empty());
    copy = *&copy;
    EXPECT_EQ(copy.Name, "name");
    EXPECT_EQ(found_test::dumpOf(copy),
              "<TSDeviceParameters><Protocol>IntraProcess</Protocol><Name>name</Name><Location>loc</Location>"
              "<Authentication>auth</Authentication><Mode>2</Mode><Options>512</Options></TSDeviceParameters>");
}

} // namespace
