// Dictionaries: the generated tables, coded tokens, the registries and their
// one lock.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <set>
#include <thread>

#include "TSMemoryHooks.h"
#include "TokenTestSupport.h"

namespace string_dictionary_test {
using namespace token_test;

namespace {

class StringDictionaries : public ::testing::Test {
protected:
    void SetUp() override {
        int64_t n = 64;
        char stamp[64];
        codec = TSTextCodecCreate(std::malloc, std::free, &iface, &set, stamp, &n);
    }
    void TearDown() override {
        TSSetOfferedDictionaryTypes({});
        TSTextCodecInterface(codec, TSTextCodecDestroy, nullptr, nullptr, nullptr);
    }
    TSTextCodec *codec = nullptr;
    int (*iface)(TSTextCodec *, int, TSTextCodecContext *, TSTextCodecContext *, const TSTextEncodingSet *) = nullptr;
    TSTextEncodingSet set{};
};

TEST_F(StringDictionaries, NothingIsOfferedOrBuiltByDefault) {
    TSSymbolDictionaries.clearAll();
    EXPECT_TRUE(TSSymbolDictionaries.dictionaryTypes().empty());
    EXPECT_TRUE(TSStringDictionaries.dictionaryTypes().empty());
    EXPECT_EQ(TSSymbolDictionaries.largestDictionaryType(), 0u);
    EXPECT_FALSE(TSSymbolDictionaries.dictionaryForType(1));
    // A coded token with no dictionary: 53.
    ReaderRig rig(codec, std::string("O\x41\xE2\x01\x00\n", 6), 64, false);
    Driver d{rig, {}, 0};
    EXPECT_FALSE(d.expression());
    EXPECT_EQ(d.error, 53);
    TSSymbolDictionaryDefault(0);
    TSSymbolDictionaryDefault(2);
    EXPECT_FALSE(TSSymbolDictionaries.hasDictionaryType(1));
}

TEST_F(StringDictionaries, TypeOneReadsCodesAndCopiesThemAsNames) {
    TSSetOfferedDictionaryTypes({1});
    EXPECT_EQ(TSSymbolDictionaries.dictionaryTypes().size(), 1u);
    TSSymbolDictionaryDefault(1);
    TSSymbolDictionaryDefault(1);
    TSStringDictionaryPrepare();
    auto symbols = TSSymbolDictionaries.dictionaryForType(1);
    auto strings = TSStringDictionaries.dictionaryForType(1);
    ASSERT_TRUE(symbols);
    EXPECT_EQ(symbols.get(), TSSymbolDictionaries.dictionaryForType(1).get()) << "built once";
    struct Row {
        TSStringDictionary *d;
        uint16_t code;
        const char *text;
    } rows[] = {{symbols.get(), 1, "AbelianGroup"}, {symbols.get(), 4097, "ZTransform"},
                {symbols.get(), 4098, "$Aborted"},   {symbols.get(), 4265, "$VersionNumber"},
                {strings.get(), 0, "$$Failure"},     {strings.get(), 1, "$Aborted"},
                {strings.get(), 6211, "zvar"}};
    for (auto &r : rows) {
        ASSERT_TRUE(r.d->hasNumber(r.code)) << r.text;
        auto s = r.d->stringForNumber(r.code);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(s->theBytes), size_t(s->lengthOfBytes)), r.text);
    }
    EXPECT_FALSE(symbols->hasNumber(0));
    EXPECT_TRUE(symbols->hasNumber(4486));
    EXPECT_FALSE(symbols->hasNumber(4487));
    EXPECT_FALSE(strings->hasNumber(6212));
    EXPECT_TRUE(symbols->stringToNumberTable.empty());

    std::string coded("\x4F\x41\xE2\x01\x00\x0A", 6);
    ReaderRig rig(codec, coded, 1, true, symbols.get(), strings.get());
    Driver d{rig, {}, 0};
    ASSERT_TRUE(d.expression()) << d.error;
    EXPECT_EQ(d.events, std::vector<std::string>{"#AbelianGroup"});
    // An absent code.
    ReaderRig absent(codec, std::string("\x4F\x41\xE2\xFF\xFF\x0A", 6), 64, false, symbols.get(), strings.get());
    Driver a{absent, {}, 0};
    EXPECT_FALSE(a.expression());
    EXPECT_EQ(a.error, 53);
    // Copied to a writer without coded tokens: the name in full.
    ReaderRig from(codec, coded, 64, false, symbols.get(), strings.get());
    WriterRig w(settings(codec, true, false, false));
    ASSERT_EQ(TSTokenWriter::transferExpressions(&w.writer, nullptr, w.out, &from.reader, nullptr, &from.cursor, 1), 0);
    EXPECT_EQ(w.bytes(), std::string("#\x4F" "D~\x4C" "AbelianGroup\n"));
    // After clearAll a link still holding the dictionary sees it empty.
    TSSymbolDictionaries.clearAll();
    EXPECT_FALSE(symbols->hasNumber(1));
    ReaderRig after(codec, coded, 64, false, symbols.get(), strings.get());
    Driver c{after, {}, 0};
    EXPECT_FALSE(c.expression());
    EXPECT_EQ(c.error, 53);
    TSStringDictionaries.clearAll();
}

// The tables are stored as texts with offsets; read back row by row they
// must keep the sizes, numbering, order and anchors the peers agree on, and
// a dictionary built from them must hold exactly those rows.
TEST_F(StringDictionaries, BuiltInTablesReadBackRowByRow) {
    auto folded = [](std::string t) {
        std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return char(std::tolower(c)); });
        return t;
    };
    struct Case {
        const TSBuiltinDictionaryTable &table;
        uint32_t rows;
        uint16_t first;
        std::vector<std::pair<uint16_t, const char *>> anchors;
    } cases[] = {{TSBuiltinSymbolDictionaryTable,
                  4486,
                  1,
                  {{1, "AbelianGroup"}, {4097, "ZTransform"}, {4098, "$Aborted"}, {4265, "$VersionNumber"},
                   {4486, "System`$InterfaceEnvironment"}}},
                 {TSBuiltinStringDictionaryTable, 6212, 0, {{0, "$$Failure"}, {1, "$Aborted"}, {6211, "zvar"}}}};
    for (const Case &c : cases) {
        ASSERT_EQ(c.table.rowCount, c.rows);
        EXPECT_EQ(c.table[c.rows].text, nullptr) << "a table ends at a null text";
        auto built = TSStringDictionary::createFromTable(c.table);
        std::vector<std::string> texts;
        for (uint32_t i = 0; i < c.rows; ++i) {
            const TSStringDictionaryEntry row = c.table[i];
            ASSERT_NE(row.text, nullptr);
            ASSERT_EQ(row.code, c.first + i);
            texts.emplace_back(row.text);
            const std::string &t = texts.back();
            ASSERT_TRUE(!t.empty() && t.size() <= 53) << row.code;
            for (unsigned char ch : t) ASSERT_TRUE(ch > 0x20 && ch < 0x7F) << row.code;
            auto s = built->stringForNumber(row.code);
            ASSERT_TRUE(s) << row.code;
            EXPECT_EQ(std::string(reinterpret_cast<char *>(s->theBytes), size_t(s->lengthOfBytes)), t);
        }
        EXPECT_EQ(std::set<std::string>(texts.begin(), texts.end()).size(), texts.size()) << "no text twice";
        for (auto &[code, text] : c.anchors) EXPECT_EQ(texts[code - c.first], text) << code;
        if (c.first == 0) {
            EXPECT_TRUE(std::is_sorted(texts.begin(), texts.end()));  // byte order
        } else {
            // The plain names and the "$" names, each in order with case ignored.
            for (auto [from, to] : {std::pair{0, 4097}, std::pair{4097, 4265}}) {
                std::vector<std::string> group;
                for (int i = from; i < to; ++i) group.push_back(folded(texts[i]));
                EXPECT_TRUE(std::is_sorted(group.begin(), group.end())) << from;
            }
        }
    }
}

TEST_F(StringDictionaries, OrderFirstTextAndEquality) {
    TSStringDictionaryOrder less;
    auto b = TSUTF8String::createFromCString("b"), ab = TSUTF8String::createFromCString("ab"),
         ac = TSUTF8String::createFromCString("ac");
    EXPECT_TRUE(less(b, ab));
    EXPECT_TRUE(less(ab, ac));
    EXPECT_FALSE(less(ac, ab));
    TSStringDictionaryEntry twice[] = {{"first", 7}, {"second", 7}, {nullptr, 0}};
    auto d = TSStringDictionary::createFromTable(twice);
    auto s = d->stringForNumber(7);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(s->theBytes), size_t(s->lengthOfBytes)), "first");
    auto e = TSStringDictionary::createFromTable(twice);
    EXPECT_TRUE(d->isEqual(*e));
    EXPECT_EQ(d->numberForString(TSUTF8String::createFromCString("new")), 0);
    EXPECT_TRUE(*d != *e);
}

TEST_F(StringDictionaries, AFailedBuildLeavesNoTypeAndNoMemory) {
    TSSymbolDictionaries.clearAll();
    int faults = 0;
    for (int64_t nth = 1; nth < 200000; nth = nth * 3 / 2 + 1) {
        int64_t before = liveBlocks();
        TSSetMemoryHooks(testAllocate, testFree);
        failCountdown() = nth;
        bool threw = false;
        try {
            TSSymbolDictionaryDefault(1);
        } catch (const std::bad_alloc &) {
            threw = true;
        } catch (...) {
            threw = true;
        }
        bool faulted = failCountdown() == 0;
        failCountdown() = 0;
        if (threw) {
            ++faults;
            EXPECT_FALSE(TSSymbolDictionaries.hasDictionaryType(1)) << nth;
            TSResetMemoryHooks();
            EXPECT_EQ(liveBlocks(), before) << "fault " << nth << ": memory kept";
            continue;
        }
        EXPECT_TRUE(TSSymbolDictionaries.hasDictionaryType(1));
        TSSymbolDictionaries.clearAll();
        TSResetMemoryHooks();
        EXPECT_EQ(liveBlocks(), before);
        if (!faulted) break;
    }
    EXPECT_GT(faults, 0);
    TSSymbolDictionaryDefault(1);
    EXPECT_TRUE(TSSymbolDictionaries.dictionaryForType(1)->hasNumber(1));
    TSSymbolDictionaries.clearAll();
}

TEST_F(StringDictionaries, ThreadsBuildReadAndClearUnderOneLock) {
    TSSetOfferedDictionaryTypes({1});
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&] {
            while (!stop) {
                TSSymbolDictionaryDefault(1);
                TSStringDictionaryPrepare();
            }
        });
    threads.emplace_back([&] {
        while (!stop) {
            TSSymbolDictionaries.clearAll();
            TSStringDictionaries.clearAll();
        }
    });
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&] {
            while (!stop) {
                auto d = TSSymbolDictionaries.dictionaryForType(1);
                if (!d) continue;
                std::lock_guard<std::recursive_mutex> hold(TSDictionaryLock());
                if (d->hasNumber(1)) {
                    auto s = d->stringForNumber(1);
                    EXPECT_EQ(s->lengthOfBytes, 12u);
                }
            }
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop = true;
    for (auto &t : threads) t.join();
    TSSymbolDictionaries.clearAll();
    TSStringDictionaries.clearAll();
}

}  // namespace
}  // namespace string_dictionary_test
