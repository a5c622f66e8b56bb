// Numeric arrays and lists over links: packed and nested arrays built by
// python3's struct from the wire format (tests/Tessaron/array_wire.py), the
// getters' results and failures, the cursor functions, the writer's runs,
// and whole expressions copied between links.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <future>
#include <numeric>
#include <string>
#include <vector>

#include "LinkTestSupport.h"
#include "TSArrayCursor.h"
#include "TSEnvironment.h"
#include "TSLink.h"
#include "TSTokenStream.h"
#include "TSTokenWriter.h"
#include "tessaron.h"

namespace {

std::string command(const std::string& line) {
    std::string out;
    if (FILE* pipe = popen(("timeout 20 " + line).c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
            out.append(buffer, n);
        pclose(pipe);
    }
    return out;
}

std::vector<unsigned char> unhex(const std::string& text) {
    std::vector<unsigned char> out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

std::string hex(const void* data, std::size_t bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < bytes; ++i) {
        unsigned char c = static_cast<const unsigned char*>(data)[i];
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The bytes array_wire.py writes for these arguments.
std::vector<unsigned char> wire(const std::string& arguments) {
    return unhex(command("python3 " KS_SOURCE_DIR "/tests/Tessaron/array_wire.py " + arguments));
}

// Bytes a python3 expression prints as hex.
std::string pythonHex(const std::string& expression) {
    return command("python3 -c 'import struct,sys; sys.stdout.write((" + expression + ").hex())'");
}

class Arrays : public ::testing::Test {
protected:
    void SetUp() override {
        environment = TSCreateEnvironment(nullptr);
        ASSERT_NE(environment, nullptr);
        int error = -1;
        link = TSOpenLoopbackLink(environment, &error);
        ASSERT_NE(link, nullptr) << error;
    }
    void TearDown() override {
        if (link != nullptr)
            TSCloseLink(link);
        TSDestroyEnvironment(environment);
    }
    // Puts bytes on the link as they stand and makes them its input.
    void send(TSLINK to, const std::vector<unsigned char>& bytes) {
        ASSERT_FALSE(bytes.empty());
        ASSERT_EQ(tstoken::putBytes(to->stream, to->cursor.base, bytes.data(), static_cast<int64_t>(bytes.size())), 0);
        ASSERT_EQ(TSFlushOutput(to), 1);
    }
    void send(const std::vector<unsigned char>& bytes) { send(link, bytes); }
    // Everything the link holds as input, taken out raw.
    std::string drain(TSLINK from) {
        if (TSGetErrorCode(from) == 0) {
            EXPECT_EQ(TSFlushOutput(from), 1);
        }
        TSStreamCursor::giveBackView(&from->cursor);
        std::string out;
        unsigned char piece[4096];
        int64_t n;
        while ((n = TSChunkBuffer::read(from->cursor.base, piece, sizeof piece)) > 0)
            out += hex(piece, static_cast<std::size_t>(n));
        return out;
    }

    TSENV environment = nullptr;
    TSLINK link = nullptr;
};

TEST_F(Arrays, PackedAndNestedMatrixReadTheSame) {
    const std::string expected = pythonHex("struct.pack(\"<6i\", 1, -2, 3, 4, 2147483647, -6)");
    for (const char* form : {"packed", "packedsingle", "nested"}) {
        SCOPED_TRACE(form);
        send(wire(std::string(form) + " 2,3 228 i 1 -2 3 4 2147483647 -6"));
        int* data = nullptr;
        int* dims = nullptr;
        char** heads = nullptr;
        int depth = 0;
        ASSERT_EQ(TSGetArrayOfInt32(link, &data, &dims, &heads, &depth), 1) << TSGetErrorCode(link);
        ASSERT_EQ(depth, 2);
        EXPECT_EQ(dims[0], 2);
        EXPECT_EQ(dims[1], 3);
        EXPECT_STREQ(heads[0], "List");
        EXPECT_STREQ(heads[1], "List");
        EXPECT_EQ(hex(data, 6 * sizeof(int)), expected);
        TSDisposeArrayOfInt32(link, data, dims, heads, depth);
        // Nothing is left behind the array.
        EXPECT_EQ(TSHasPendingInput(link), 0);
    }
}

TEST_F(Arrays, KindsAsSentAndConvertedRuns) {
    // Kind 0 on packed reals gives the reals as they came.
    send(wire("packed 3 246 d 1.5 -2.25 1e300"));
    void* data = nullptr;
    int64_t* dims = nullptr;
    int64_t depth = 0;
    ASSERT_EQ(TSGetArrayLong(link, &data, &dims, nullptr, &depth, 0), 1);
    EXPECT_EQ(hex(data, 24), pythonHex("struct.pack(\"<3d\", 1.5, -2.25, 1e300)"));
    TSDisposeArrayLong(link, data, dims, nullptr, depth);

    // A run of 32-bit integers converted to reals in pieces (over 480 bytes).
    std::string values;
    for (int i = 0; i < 300; ++i)
        values += " " + std::to_string(i * 7 - 1000);
    send(wire("packed 300 228 i" + values));
    double* reals = nullptr;
    ASSERT_EQ(TSGetArrayOfReal64Long(link, &reals, &dims, nullptr, &depth), 1);
    for (int i = 0; i < 300; ++i)
        ASSERT_EQ(reals[i], i * 7 - 1000) << i;
    TSDisposeArrayOfReal64Long(link, reals, dims, nullptr, depth);

    // A value that does not fit: 7, and the array can be read again.
    send(wire("packed 2 230 q 1 5000000000"));
    int* narrow = nullptr;
    int* intDims = nullptr;
    int intDepth = 0;
    EXPECT_EQ(TSGetArrayOfInt32(link, &narrow, &intDims, nullptr, &intDepth), 0);
    EXPECT_EQ(TSGetErrorCode(link), 7);
    EXPECT_EQ(narrow, nullptr);
    EXPECT_EQ(intDims, nullptr);
    ASSERT_EQ(TSRecoverFromError(link), 1);
    int64_t* wide = nullptr;
    ASSERT_EQ(TSGetArrayOfInt64Long(link, &wide, &dims, nullptr, &depth), 1);
    EXPECT_EQ(wide[1], 5000000000LL);
    TSDisposeArrayOfInt64Long(link, wide, dims, nullptr, depth);

    // Kind 0 on nested integer text: 3, the text still there.
    send(wire("nestedtext 2,2 1 2 3 4"));
    EXPECT_EQ(TSGetArray(link, &data, &intDims, nullptr, &intDepth, 0), 0);
    EXPECT_EQ(TSGetErrorCode(link), 3);
    ASSERT_EQ(TSRecoverFromError(link), 1);
    ASSERT_EQ(TSGetArrayOfInt32(link, &narrow, &intDims, nullptr, &intDepth), 1);
    EXPECT_EQ(narrow[3], 4);
    TSDisposeArrayOfInt32(link, narrow, intDims, nullptr, intDepth);
}

TEST_F(Arrays, ZeroDimensionsDeepArraysAndLists) {
    for (const char* form : {"packed", "nested"}) {
        SCOPED_TRACE(form);
        send(wire(std::string(form) + " 3,0 228 i"));
        int* data = reinterpret_cast<int*>(1);
        int* dims = nullptr;
        int depth = 0;
        ASSERT_EQ(TSGetArrayOfInt32(link, &data, &dims, nullptr, &depth), 1) << TSGetErrorCode(link);
        EXPECT_EQ(data, nullptr);
        ASSERT_EQ(depth, 2);
        EXPECT_EQ(dims[0], 3);
        EXPECT_EQ(dims[1], 0);
        TSDisposeArrayOfInt32(link, data, dims, nullptr, depth);
        EXPECT_EQ(TSHasPendingInput(link), 0);
    }
    // Thirteen levels read like two.
    std::string deep = "1,1,1,1,1,1,1,1,1,1,1,2,3";
    for (const char* form : {"packed", "nested"}) {
        SCOPED_TRACE(form);
        send(wire(std::string(form) + " " + deep + " 246 d 1 2 3 4 5 6"));
        double* data = nullptr;
        int64_t* dims = nullptr;
        char** heads = nullptr;
        int64_t depth = 0;
        ASSERT_EQ(TSGetArrayOfReal64Long(link, &data, &dims, &heads, &depth), 1) << TSGetErrorCode(link);
        ASSERT_EQ(depth, 13);
        EXPECT_EQ(dims[11], 2);
        EXPECT_EQ(dims[12], 3);
        EXPECT_STREQ(heads[12], "List");
        EXPECT_EQ(data[5], 6.0);
        TSDisposeArrayOfReal64Long(link, data, dims, heads, depth);
    }
    // Lists: a matrix is 3; an empty list is null and 0.
    send(wire("packed 2,3 228 i 1 2 3 4 5 6"));
    int* list = nullptr;
    int count = -1;
    EXPECT_EQ(TSGetInt32List(link, &list, &count), 0);
    EXPECT_EQ(TSGetErrorCode(link), 3);
    ASSERT_EQ(TSRecoverFromError(link), 1);
    ASSERT_EQ(TSSkipExpression(link), 1);
    send(wire("nested 0 228 i"));
    list = reinterpret_cast<int*>(1);
    ASSERT_EQ(TSGetInt32List(link, &list, &count), 1);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(count, 0);
    send(wire("nested 4 226 h 1 -1 300 -300"));
    short* shorts = nullptr;
    ASSERT_EQ(TSGetInt16List(link, &shorts, nullptr), 1);
    EXPECT_EQ(hex(shorts, 8), pythonHex("struct.pack(\"<4h\", 1, -1, 300, -300)"));
    TSDisposeInt16List(link, shorts);
}

TEST_F(Arrays, WrongSublistsAndHostileShapesFailAtTheArraysStart) {
    // Dimensions 2^33 x 2^33, an 'A' count unlike the shape's product, a
    // 'D' payload that ends inside its shape, a product past 2^31.
    for (const char* arguments : {"8589934592,8589934592 1", "2,3 7", "2,3 6 4", "65536,65536 0"}) {
        SCOPED_TRACE(arguments);
        std::vector<unsigned char> bytes = wire(std::string("shape ") + arguments);
        std::vector<unsigned char> elements = wire("run 228 i 1 2 3 4 5 6");
        bytes.insert(bytes.end(), elements.begin(), elements.end());
        send(bytes);
        int* data = nullptr;
        int* dims = nullptr;
        int depth = 0;
        EXPECT_EQ(TSGetArrayOfInt32(link, &data, &dims, nullptr, &depth), 0);
        EXPECT_EQ(TSGetErrorCode(link), 2);
        EXPECT_EQ(data, nullptr);
        EXPECT_EQ(dims, nullptr);
        EXPECT_EQ(depth, 0);
        // The reader is back at the array's start: the same bytes are all there.
        EXPECT_EQ(drain(link), hex(bytes.data(), bytes.size()));
        ASSERT_EQ(TSRecoverFromError(link), 1);
    }
    // A sub-list of another length: 3, and the whole array still unread.
    std::vector<unsigned char> other = wire("nested 2,3 228 i 1 2 3 4 5 6");
    // The second row's count byte (short form 0x43) becomes 2 and its last element goes.
    std::size_t second = 0;
    for (std::size_t i = 1, seen = 0; i < other.size(); ++i)
        if (other[i] == 0x43 && other[i - 1] == 'F' && ++seen == 2)
            second = i;
    ASSERT_NE(second, 0u);
    other[second] = 0x42;
    other.resize(other.size() - 6);
    send(other);
    int* data = nullptr;
    int* dims = nullptr;
    int depth = 0;
    EXPECT_EQ(TSGetArrayOfInt32(link, &data, &dims, nullptr, &depth), 0);
    EXPECT_EQ(TSGetErrorCode(link), 3);
    EXPECT_EQ(drain(link), hex(other.data(), other.size()));
    ASSERT_EQ(TSRecoverFromError(link), 1);

    // Null outputs: 58 and nothing read; the 16-bit long getter without depth: 0.
    send(wire("packed 2 228 i 1 2"));
    EXPECT_EQ(TSGetArrayOfInt32(link, nullptr, &dims, nullptr, &depth), 0);
    EXPECT_EQ(TSGetErrorCode(link), 58);
    ASSERT_EQ(TSRecoverFromError(link), 1);
    short* shorts = nullptr;
    int64_t* wideDims = nullptr;
    EXPECT_EQ(TSGetArrayOfInt16Long(link, &shorts, &wideDims, nullptr, nullptr), 0);
    TSArrayCursor cursor;
    EXPECT_EQ(TSGetArrayNumbersCounted(link, nullptr, &cursor, nullptr, nullptr, 228), 0);
    EXPECT_EQ(TSGetErrorCode(link), 58);
    ASSERT_EQ(TSRecoverFromError(link), 1);
    int64_t* values = nullptr;
    int64_t wideDepth = 0;
    ASSERT_EQ(TSGetArrayOfInt64Long(link, &values, &wideDims, nullptr, &wideDepth), 1);
    EXPECT_EQ(values[1], 2);
    TSDisposeArrayOfInt64Long(link, values, wideDims, nullptr, wideDepth);
}

TEST_F(Arrays, CursorFunctionsReadPiecewise) {
    send(wire("nested 3,2 228 i 1 2 3 4 5 6"));
    TSArrayCursor cursor;
    ASSERT_EQ(TSGetArrayShape(link, &cursor), '+');
    EXPECT_EQ(cursor.rank, 2);
    EXPECT_EQ(cursor.elementsLeft, 6);
    double first[4] = {};
    ASSERT_EQ(TSGetArrayNumbersReal64(link, &cursor, first, 4), 1) << TSGetErrorCode(link);
    EXPECT_EQ(first[3], 4.0);
    long count = 10;
    int rest[10] = {};
    ASSERT_EQ(TSGetArrayNumbersCounted(link, nullptr, &cursor, rest, &count, 228), 1);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(rest[1], 6);
    EXPECT_EQ(TSHasPendingInput(link), 0);

    // Measure: the link is left at the first element, a mark rewinds to the array.
    send(wire("packed 2,2 246 d 1 2 3 4"));
    TSLinkMark* mark = TSPlaceMark(link);
    ASSERT_NE(mark, nullptr);
    TSArrayCursor* measured = nullptr;
    long depth = 0;
    int kind = 0;
    ASSERT_EQ(TSMeasureArray(link, nullptr, &measured, &depth, &kind), 1);
    EXPECT_EQ(depth, 2);
    EXPECT_EQ(kind, '*');
    EXPECT_EQ(measured->elementsLeft, 4);
    EXPECT_EQ(TSPeekRawTokenKind(link), 246);
    TSReleaseArrayCursor(link, nullptr, measured);
    ASSERT_NE(TSRewindToMark(link, mark, 0), nullptr);
    TSDisposeMark(link, mark);
    double* data = nullptr;
    int* dims = nullptr;
    int d = 0;
    ASSERT_EQ(TSGetArrayOfReal64(link, &data, &dims, nullptr, &d), 1);
    EXPECT_EQ(data[3], 4.0);
    TSDisposeArrayOfReal64(link, data, dims, nullptr, d);
}

// One call for every element of a packed run whose bytes are all in the
// input copies them straight into the caller's buffer, and still reads
// whole or not at all: a run whose last value is followed by a byte that is
// no separator, or that is cut short, fails with the buffer, the cursor and
// the reading position as they were, and the cut one reads whole once the
// rest has come.
TEST_F(Arrays, OneCallForAWholeRunReadsWholeOrNothing) {
    const std::vector<unsigned char> whole = wire("packed 2,3 246 d 1 2 3 4 5 6");
    ASSERT_FALSE(whole.empty());
    struct Case {
        const char* name;
        std::size_t cut;     // bytes left out at the end
        unsigned char last;  // the byte after the last value, when none is cut
        bool reads;
    };
    for (const Case& c : {Case{"newline", 0, '\n', true}, Case{"comma", 0, ',', true},
                          Case{"no separator", 0, 'X', false}, Case{"last value cut", 5, 0, false}}) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        std::vector<unsigned char> bytes(whole.begin(), whole.end() - static_cast<std::ptrdiff_t>(c.cut));
        if (c.cut == 0)
            bytes.back() = c.last;
        send(bytes);
        TSArrayCursor cursor;
        ASSERT_EQ(TSGetArrayShape(link, &cursor), '*');
        double buffer[6] = {-1, -1, -1, -1, -1, -1};
        const bool read = TSGetArrayNumbersReal64(link, &cursor, buffer, 6) == 1;
        EXPECT_EQ(read, c.reads) << "error " << TSGetErrorCode(link);
        for (int i = 0; i < 6; ++i)
            EXPECT_EQ(buffer[i], c.reads ? i + 1 : -1) << "element " << i;
        EXPECT_EQ(cursor.elementsLeft, c.reads ? 0 : 6);
        if (c.cut == 0)
            continue;
        ASSERT_EQ(TSRecoverFromError(link), 1);
        send(std::vector<unsigned char>(whole.end() - static_cast<std::ptrdiff_t>(c.cut), whole.end()));
        ASSERT_EQ(TSGetArrayNumbersReal64(link, &cursor, buffer, 6), 1) << "error " << TSGetErrorCode(link);
        for (int i = 0; i < 6; ++i)
            EXPECT_EQ(buffer[i], i + 1) << "element " << i;
    }
}

TEST_F(Arrays, WriterRunsAndCopiesBetweenLinks) {
    // putNumbers of three doubles on a writer that takes runs of them.
    TSTokenWriter* writer = link->writer;
    writer->settings.features |= TSFeatureRuns;
    writer->settings.runKinds.add(246 & 0x7F);
    const double three[3] = {0.5, -1e-300, 12345.678};
    ASSERT_EQ(TSTokenWriter::putNumbers(writer, link->stream, link->cursor.base, three, 246, 3), 0);
    EXPECT_EQ(drain(link), "50" "43" "f6" + pythonHex("struct.pack(\"<3d\", 0.5, -1e-300, 12345.678)") + "0a");

    // A packed array copied to a link without packed arrays arrives nested,
    // and reads back the same; copied to itself it stays packed.
    int error = 0;
    TSLINK plain = TSOpenLoopbackLink(environment, &error);
    ASSERT_NE(plain, nullptr);
    plain->writer->settings.features &= ~static_cast<uint64_t>(TSFeaturePackedArrays);
    std::vector<unsigned char> packed = wire("packed 2,3 246 d 1 2 3 4 5 6");
    send(packed);
    ASSERT_EQ(TSCopyExpression(plain, link), 1) << TSGetErrorCode(link) << " " << TSGetErrorCode(plain);
    ASSERT_EQ(TSFlushOutput(plain), 1);
    TSLinkMark* mark = TSPlaceMark(plain);
    ASSERT_EQ(TSNextRawTokenKind(plain), 'F');
    ASSERT_NE(TSRewindToMark(plain, mark, 0), nullptr);
    TSDisposeMark(plain, mark);
    double* data = nullptr;
    int* dims = nullptr;
    int depth = 0;
    ASSERT_EQ(TSGetArrayOfReal64(plain, &data, &dims, nullptr, &depth), 1) << TSGetErrorCode(plain);
    EXPECT_EQ(hex(data, 48), pythonHex("struct.pack(\"<6d\", 1, 2, 3, 4, 5, 6)"));
    TSDisposeArrayOfReal64(plain, data, dims, nullptr, depth);

    // A destination holding error 4: 0, the source unread.
    send(packed);
    plain->setError(4);
    EXPECT_EQ(TSCopyExpression(plain, link), 0);
    EXPECT_EQ(TSGetErrorCode(link), 0);
    EXPECT_EQ(drain(link), hex(packed.data(), packed.size()));
    TSCloseLink(plain);
}

TEST_F(Arrays, PendingInputMovesExactlyTheBufferedBytes) {
    int error = 0;
    TSLINK other = TSOpenLoopbackLink(environment, &error);
    ASSERT_NE(other, nullptr);
    std::vector<unsigned char> bytes = wire("packed 2,2 228 i 1 2 3 4");
    ASSERT_EQ(TSPutInteger(link, 7), 1);
    send(bytes);
    ASSERT_EQ(TSNextRawTokenKind(link), 228);
    int seven = 0;
    ASSERT_EQ(TSGetInt32(link, &seven), 1);
    ASSERT_EQ(TSCopyPendingInput(other, link), 1);
    EXPECT_EQ(TSHasPendingInput(link), 0);
    EXPECT_EQ(drain(other), hex(bytes.data(), bytes.size()));
    TSCloseLink(other);
}

// A packed array reads back whole at any length below the token cap: the
// cap on the empty sub-lists an empty array is rewritten into (2^20) is
// no cap on the elements of an array that has them. The head ('A', 'D')
// is python's, the elements a run of the sender's writer, over a link
// between two ends of the IntraProcess world.
TEST(ArraysOverALink, PackedRealsPastTheEmptyListCapTravelWhole) {
    TSENV environment = TSCreateEnvironment(nullptr);
    ASSERT_NE(environment, nullptr);
    TSLINK receiver = nullptr;
    TSLINK sender = nullptr;
    struct Ends {
        TSENV& environment;
        TSLINK& receiver;
        TSLINK& sender;
        ~Ends() {
            for (TSLINK link : {sender, receiver})
                if (link != nullptr)
                    TSCloseLink(link);
            TSDestroyEnvironment(environment);
        }
    } ends{environment, receiver, sender};
    auto open = [&](std::vector<std::string> words) {
        int error = 0;
        TSLINK opened = openLinkFromWords(environment, std::move(words), &error);
        EXPECT_NE(opened, nullptr) << error;
        return opened;
    };
    receiver = open({"-linkcreate", "-linkprotocol", "IntraProcess", "-linkoptions", "TSDontInteract"});
    ASSERT_NE(receiver, nullptr);
    sender = open({"-linkconnect", "-linkprotocol", "IntraProcess", "-linkname", TSGetLinkName(receiver)});
    ASSERT_NE(sender, nullptr);
    auto connected = std::async(std::launch::async, [&] { return TSCompleteConnection(sender); });
    ASSERT_EQ(TSCompleteConnection(receiver), 1) << TSGetErrorCode(receiver);
    ASSERT_EQ(connected.get(), 1) << TSGetErrorCode(sender);

    const int64_t mebi = int64_t(1) << 20;
    for (const int64_t n : {mebi - 1, mebi, mebi + 1, int64_t(4000000)}) {
        SCOPED_TRACE(n);
        std::vector<double> values(static_cast<std::size_t>(n));
        std::iota(values.begin(), values.end(), -1.5);
        const std::vector<unsigned char> head = wire("shape " + std::to_string(n) + " " + std::to_string(n));
        ASSERT_FALSE(head.empty());
        // The sender may wait for room while this side reads.
        auto sent = std::async(std::launch::async, [&] {
            TSChunkBuffer* out = sender->cursor.base;
            return tstoken::putBytes(sender->stream, out, head.data(), int64_t(head.size())) == 0 &&
                   TSTokenWriter::putNumbers(sender->writer, sender->stream, out, values.data(), 246, n) == 0 &&
                   TSFlushOutput(sender) == 1;
        });
        double* data = nullptr;
        int64_t* dims = nullptr;
        int64_t depth = 0;
        const int got = TSGetArrayOfReal64Long(receiver, &data, &dims, nullptr, &depth);
        const int error = TSGetErrorCode(receiver);
        if (got != 1) {
            // A sender waiting for room is ended with the link.
            TSCloseLink(receiver);
            receiver = nullptr;
        }
        const bool put = sent.get();
        ASSERT_EQ(got, 1) << error;
        ASSERT_TRUE(put) << TSGetErrorCode(sender);
        ASSERT_EQ(depth, 1);
        EXPECT_EQ(dims[0], n);
        EXPECT_EQ(std::memcmp(data, values.data(), values.size() * sizeof(double)), 0);
        TSDisposeArrayOfReal64Long(receiver, data, dims, nullptr, depth);
    }
}

// The cap still holds where it was meant to: an empty packed array whose
// levels above its first zero dimension would be rewritten into more than
// 2^20 empty sub-lists is refused at its start (2); one of 2^20 reads as
// an empty array, and so does one whose zero dimension comes first.
TEST_F(Arrays, EmptyArraysRewrittenIntoTooManySubListsAreRefused) {
    struct Case {
        const char* dimensions;
        bool refused;
    };
    const Case cases[] = {
        {"1048576,0", false}, {"1048577,0", true},   {"1024,1024,0", false},
        {"1024,1025,0", true}, {"2,1048577,0", true}, {"0,4000000", false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.dimensions);
        const std::vector<unsigned char> bytes = wire(std::string("shape ") + k.dimensions + " 0");
        send(bytes);
        double* data = nullptr;
        int64_t* dims = nullptr;
        int64_t depth = 0;
        const int got = TSGetArrayOfReal64Long(link, &data, &dims, nullptr, &depth);
        if (k.refused) {
            EXPECT_EQ(got, 0);
            EXPECT_EQ(TSGetErrorCode(link), 2);
            EXPECT_EQ(drain(link), hex(bytes.data(), bytes.size())) << "the reader is back at the start";
            ASSERT_EQ(TSRecoverFromError(link), 1);
            continue;
        }
        ASSERT_EQ(got, 1) << TSGetErrorCode(link);
        EXPECT_EQ(data, nullptr);
        EXPECT_EQ(dims[0], std::stoll(k.dimensions));
        TSDisposeArrayOfReal64Long(link, data, dims, nullptr, depth);
        EXPECT_EQ(TSHasPendingInput(link), 0);
    }
}

}  // namespace
