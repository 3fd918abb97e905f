/*
 * Checks MD5 digests against known values, then the two kinds of UUID: version 3, which is the
 * same each time for a namespace and name, and version 4, which is random and so can be tested
 * just for its form and for repeats.
 */
#include "runtime/uuid/uuid.hpp"

#include <gtest/gtest.h>

#include <set>

namespace {

// Writes two digits for each byte, the high half first, as digests are usually printed.
std::string hex(const runtime::uuid::Bytes& b) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (auto c : b) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

TEST(Md5, KnownDigestsAcrossBlockEdges) {
    struct Case { std::string input; const char* want; };
    // MD5 appends one marker byte and an 8-byte length, and fills up to blocks of 64: 55 + 9 is
    // exactly 64, while 56 + 9 is 65 and spills over.
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65"},   // padding fits the block
        {std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},   // padding needs a second block
        {std::string(100, 'a'), "36a92cc94a9e0fa21f625f8bfb007adf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input.size());
        EXPECT_EQ(hex(runtime::uuid::md5(c.input)), c.want);
    }
}

TEST(Uuid3, X500NamespaceMatchesTheStandardForm) {
    EXPECT_EQ(runtime::uuid::uuid3(runtime::uuid::NAMESPACE_X500, "/tmp/x/log.txt17"),
              "f84d07c3-2eef-3dd4-9c1f-09bd735149a7");
}

TEST(Uuid4, RandomVersion4Texts) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        const std::string id = runtime::uuid::uuid4();
        ASSERT_EQ(id.size(), 36u);
        // Index 14 opens the third group (8 + 1 + 4 + 1) and holds the version.
        EXPECT_EQ(id[14], '4');
        // Index 19 opens the fourth group. Its top two bits are fixed at 10, which leaves 8, 9, a
        // or b.
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
