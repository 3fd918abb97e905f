#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "runtime/aio/aio.hpp"
#include "support/run_loop.hpp"

namespace aio = runtime::aio;

namespace {

// Work with captures that have destructors (a heap text, a shared count), handed over as a named
// local as scripts/lint-coawait requires: offload itself must release it exactly once.
aio::Task<size_t> offload_with_captures(std::shared_ptr<int> token) {
    std::string text(200, 'x');
    size_t total = 0;
    for (int i = 0; i < 50; ++i) {
        auto work = [text, token] { return text.size() + static_cast<size_t>(*token); };
        total += co_await aio::offload(std::move(work));
    }
    co_return total;
}

}  // namespace

TEST(OffloadCaptures, CapturedStateSurvivesAndIsReleasedOnce) {
    auto token = std::make_shared<int>(1);
    EXPECT_EQ(support::run_loop(offload_with_captures(token)), 50u * 201u);
    EXPECT_EQ(token.use_count(), 1);
}
