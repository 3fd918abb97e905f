#include <gtest/gtest.h>

#include "runtime/error.hpp"
#include "runtime/value/value.hpp"

using runtime::Map;
using runtime::Value;

TEST(ValueMap, KeepsInsertionOrderAcrossAssignAndErase) {
    for (int n : {5, 100}) {  // below and above the size where the hash index kicks in
        SCOPED_TRACE(n);
        Map m;
        for (int i = 0; i < n; ++i) m.set("k" + std::to_string(i), i);
        m.set("k1", "again");
        EXPECT_EQ((m.begin() + 1)->first, "k1");
        EXPECT_TRUE(m.erase("k0"));
        EXPECT_FALSE(m.erase("k0"));
        EXPECT_EQ(m.begin()->first, "k1");
        EXPECT_EQ(m.at("k1").as_text(), "again");
        EXPECT_EQ(m.at("k" + std::to_string(n - 1)).as_int(), n - 1);
        EXPECT_THROW(m.at("missing"), runtime::KeyError);
    }
}

TEST(ValueMap, CopiesShareMapsUntilDeepCopied) {
    Value a = Value::new_map();
    Value b = a;
    b["x"] = 1;
    EXPECT_TRUE(a.contains("x"));
    Value c = a.deep_copy();
    c["y"] = 2;
    EXPECT_FALSE(a.contains("y"));
    EXPECT_TRUE(a.same_object(b));
    EXPECT_FALSE(a.same_object(c));
}
