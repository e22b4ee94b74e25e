#include "platform/counting_iterator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stop_token>
#include <string>

namespace qk {
namespace {

// A search over a long text gives up within one check interval of a stop
// request, counted in characters examined; without a request it runs to the end.
TEST(CountingIteratorTest, aStopRequestEndsALongSearchWithinOneCheckInterval) {
    const std::wstring text(100 * StopCheckInterval, L'a');
    std::stop_source stop;
    const std::stop_token token = stop.get_token();
    std::ptrdiff_t budget = budgetFor(text);
    const CountingIterator begin(text.data(), &budget, &token);
    const CountingIterator end(text.data() + text.size(), &budget, &token);

    EXPECT_EQ(end, std::find(begin, end, L'b'));
    EXPECT_EQ(budgetFor(text) - static_cast<std::ptrdiff_t>(text.size()), budget);

    stop.request_stop();
    budget = budgetFor(text);
    EXPECT_THROW((void)std::find(begin, end, L'b'), SearchStopped);
    EXPECT_GE(budget, budgetFor(text) - StopCheckInterval);

    // Without a token a stop cannot end the search; the budget still does.
    budget = 10;
    EXPECT_THROW((void)std::find(CountingIterator(text.data(), &budget), CountingIterator(text.data() + text.size(), &budget), L'b'),
                 TooComplex);
}

}  // namespace
}  // namespace qk
