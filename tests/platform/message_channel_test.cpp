/*
 * Checks MessageChannel, a queue that any thread may post to and one reader drains. The tests
 * cover ordering and counts under concurrent posting, the plain and urgent wake-up callbacks set
 * through setWakeUp, and waitAndDrain's blocking with a timeout. Each test builds its own channel,
 * whose message is a variant of text or a bare Done.
 */
#include "platform/message_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace qk {
namespace {

using namespace std::chrono_literals;

struct Text {
    std::wstring text;
};
struct Done {};
using TestChannel = MessageChannel<std::variant<Text, Done>>;

TEST(MessageChannelTest, messagesFromManyThreadsArriveOnceInPostingOrderPerThread) {
    TestChannel channel;
    std::atomic<int> wakeUps = 0;
    channel.setWakeUp([&] { ++wakeUps; });
    constexpr int Threads = 4;
    constexpr int PerThread = 500;
    {
        // The jthreads join when this vector leaves the inner scope, so every post has finished
        // before the drain below reads the queue.
        std::vector<std::jthread> posters;
        for (int t = 0; t < Threads; ++t) {
            posters.emplace_back([&channel, t] {
                // Each value encodes its thread as value / PerThread and its place as value %
                // PerThread; thread 2's tenth post, for example, is 2 * 500 + 9 = 1009.
                for (int i = 0; i < PerThread; ++i) channel.post(Text{std::to_wstring(t * PerThread + i)});
            });
        }
    }
    std::vector<int> last(Threads, -1);
    int count = 0;
    for (auto& message : channel.tryDrain()) {
        const int value = std::stoi(std::get<Text>(message).text);
        // last starts at -1, so each thread's first value, 0, passes; requiring strictly greater
        // values proves per-thread order and that nothing arrives twice.
        EXPECT_GT(value % PerThread, last[value / PerThread]);
        last[value / PerThread] = value % PerThread;
        ++count;
    }
    EXPECT_EQ(Threads * PerThread, count);
    // One plain wake-up per post, with none lost under contention.
    EXPECT_EQ(Threads * PerThread, wakeUps.load());
    EXPECT_TRUE(channel.tryDrain().empty());
}

TEST(MessageChannelTest, onlyTheMessagesPickedOutAsUrgentRingTheSecondWakeUp) {
    TestChannel channel;
    std::vector<std::string> calls;
    channel.setWakeUp([&] { calls.push_back("wake"); }, [&] { calls.push_back("now"); },
                      [](const auto& message) { return std::holds_alternative<Done>(message); });
    channel.post(Text{L"a"});
    channel.post(Done{});
    channel.post(Text{L"b"});
    // The predicate matches only Done, so that post rings the plain wake-up first and then the
    // urgent one; the Text posts ring only the plain one.
    EXPECT_EQ((std::vector<std::string>{"wake", "wake", "now", "wake"}), calls);
    EXPECT_EQ(3u, channel.tryDrain().size());

    // Without a predicate nothing is urgent; removed callbacks are not called.
    calls.clear();
    channel.setWakeUp([&] { calls.push_back("wake"); }, [&] { calls.push_back("now"); });
    channel.post(Done{});
    // An empty callback clears the wake-up, so the second Done rings nothing.
    channel.setWakeUp({});
    channel.post(Done{});
    EXPECT_EQ(std::vector<std::string>{"wake"}, calls);
}

TEST(MessageChannelTest, waitReturnsWhenAMessageArrivesOrOnTimeOut) {
    TestChannel channel;
    // Nothing was posted, so this returns empty once the 1 ms timeout passes.
    EXPECT_TRUE(channel.waitAndDrain(1ms).empty());
    std::jthread poster([&] { channel.post(Done{}); });
    auto messages = channel.waitAndDrain(10s);
    ASSERT_EQ(1u, messages.size());
    EXPECT_TRUE(std::holds_alternative<Done>(messages[0]));
}

}  // namespace
}  // namespace qk
