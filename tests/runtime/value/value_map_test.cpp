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

// A map made with room for its entries keeps them in its own block: growing past the room, moving
// out of it, copying and removing must behave as for any map.
TEST(ValueMap, MapsMadeWithRoomBehaveAsAnyMap) {
    auto keys = [](const Map& m) {
        std::string out;
        for (const auto& [k, v] : m) out += k + "=" + runtime::str(v) + " ";
        return out;
    };
    struct Case { size_t room; int entries; };
    for (const Case c : {Case{3, 2}, Case{3, 3}, Case{3, 7}, Case{40, 30}}) {
        SCOPED_TRACE(testing::Message() << c.room << " " << c.entries);
        Value v = Value::new_map(c.room);
        std::string want;
        for (int i = 0; i < c.entries; ++i) {
            v["k" + std::to_string(i)] = std::string(20, static_cast<char>('a' + i));  // texts on the heap
            want += "k" + std::to_string(i) + "=" + std::string(20, static_cast<char>('a' + i)) + " ";
        }
        EXPECT_EQ(keys(v.as_map()), want);
        Map copy = v.as_map();
        Map moved = std::move(v.as_map());
        EXPECT_TRUE(v.as_map().empty());
        EXPECT_EQ(keys(copy), want);
        EXPECT_EQ(keys(moved), want);
        v.as_map() = moved;  // the emptied map takes entries again
        EXPECT_EQ(keys(v.as_map()), want);
        EXPECT_EQ(v.as_map().pop("k0").as_text(), std::string(20, 'a'));
        EXPECT_TRUE(v.as_map().erase("k1") || c.entries < 2);
        EXPECT_EQ(v.size(), static_cast<size_t>(std::max(c.entries - 2, 0)));
    }
    // A map moved into the map that holds it: the old entries go only after the move.
    Value outer = Value::new_map(2);
    Value inner = Value::new_map(1);
    inner["x"] = 1;
    outer["inner"] = inner;
    inner = Value();
    Map& held = outer.at("inner").as_map();
    outer.as_map() = std::move(held);
    EXPECT_EQ(keys(outer.as_map()), "x=1 ");
}
