#include "support/log_capture.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <iostream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

using logger_filter = logger_test;

TEST_F(logger_filter, MinimumLevelDecidesWhatReachesTheHandler) {
    struct level_case {
        int minimum;
        int level;
        bool delivered;
    };
    const level_case cases[] = {
        {QVX_LOG_WARNING, QVX_LOG_INFO, false}, {QVX_LOG_WARNING, QVX_LOG_WARNING, true},
        {QVX_LOG_WARNING, QVX_LOG_ERROR, true}, {QVX_LOG_WARNING, 7, true},
        {QVX_LOG_WARNING, -1, false},           {QVX_LOG_VERBOSE, QVX_LOG_VERBOSE, true},
        {QVX_LOG_VERBOSE, QVX_LOG_DEBUG, true}, {QVX_LOG_VERBOSE, -1, false},
        {QVX_LOG_ERROR, QVX_LOG_WARNING, false}, {QVX_LOG_ERROR, QVX_LOG_ERROR, true},
    };
    for (const level_case& c : cases) {
        recorder.clear();
        logger()->set_log_level(static_cast<qvx_log_level>(c.minimum));
        logger()->log(static_cast<qvx_log_level>(c.level), "message at %d", c.level);
        SCOPED_TRACE(::testing::Message() << "minimum " << c.minimum << ", level " << c.level);
        ASSERT_EQ(recorder.lines().size(), c.delivered ? 1u : 0u);
        if (c.delivered) {
            EXPECT_EQ(static_cast<int>(recorder.lines()[0].level), c.level); // passed on unchanged, also outside 0..4
            EXPECT_EQ(recorder.lines()[0].text, "message at " + std::to_string(c.level));
        }
    }
}

TEST_F(logger_filter, DisabledLoggingDropsEveryLevelUntilReenabled) {
    logger()->set_enabled(false);
    for (int level = -1; level <= 7; ++level) logger()->log(static_cast<qvx_log_level>(level), "dropped");
    EXPECT_TRUE(recorder.lines().empty());

    logger()->set_enabled(true);
    logger()->log(QVX_LOG_INFO, "below the minimum");
    logger()->log(QVX_LOG_ERROR, "shown");
    ASSERT_EQ(recorder.lines().size(), 1u);
    EXPECT_EQ(recorder.lines()[0].text, "shown");
}

TEST_F(logger_filter, FormatsArgumentsWithoutTruncation) {
    const std::string long_text(6000, 'x');
    logger()->log(QVX_LOG_ERROR, "%s|%d|%.2f|%%", long_text.c_str(), -42, 1.5);
    ASSERT_EQ(recorder.lines().size(), 1u);
    EXPECT_EQ(recorder.lines()[0].text, long_text + "|-42|1.50|%");
}

TEST(logger_levels, ToStringNamesEveryLevelAndCallsTheRestError) {
    const std::pair<int, const char*> names[] = {{0, "VERBOSE"}, {1, "DEBUG"}, {2, "INFO"}, {3, "WARNING"},
                                                 {4, "ERROR"},   {5, "ERROR"}, {-1, "ERROR"}, {7, "ERROR"}};
    for (const auto& [level, name] : names) {
        EXPECT_EQ(qvx_logger::to_string(static_cast<qvx_log_level>(level)), name) << level;
    }
}

TEST(logger_singleton, FirstUseFromManyThreadsCreatesOneLogger) {
    std::vector<std::thread> threads;
    std::vector<qvx_logger*> seen(8, nullptr);
    for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&seen, i] { seen[i] = qvx_logger::get_logger(); });
    for (auto& t : threads) t.join();
    for (qvx_logger* p : seen) {
        EXPECT_NE(p, nullptr);
        EXPECT_EQ(p, qvx_logger::get_logger());
    }
}

// The built-in handler's line: "[Quorvix] [Mon, 07.03.2022 14:05:09] [WARNING]: text\n".
class builtin_handler : public logger_test {
protected:
    void SetUp() override { restore_logger_defaults(); }

    static std::string captured(void (*emit)()) {
        ::testing::internal::CaptureStdout();
        emit();
        std::cout.flush();
        return ::testing::internal::GetCapturedStdout();
    }
};

TEST_F(builtin_handler, WritesOneFormattedLinePerMessage) {
    const std::string out = captured([] {
        qvx_logger::get_logger()->log(QVX_LOG_WARNING, "rate %d", 44100);
        qvx_logger::get_logger()->log(static_cast<qvx_log_level>(7), "%s", "");
    });
    const std::regex shape(
        R"(\[Quorvix\] \[[A-Z][a-z]{2}, [0-3][0-9]\.[01][0-9]\.[0-9]{4} [0-2][0-9]:[0-5][0-9]:[0-6][0-9]\] )"
        R"(\[WARNING\]: rate 44100\n)"
        R"(\[Quorvix\] \[[^\]]+\] \[ERROR\]: \n)");
    EXPECT_TRUE(std::regex_match(out, shape)) << out;
}

TEST_F(builtin_handler, NullHandlerRestoresStandardOutput) {
    log_recorder host;
    logger()->initialize(&host);
    const std::string to_host = captured([] { qvx_logger::get_logger()->log(QVX_LOG_ERROR, "to host"); });
    EXPECT_EQ(to_host, "");
    ASSERT_EQ(host.lines().size(), 1u);

    logger()->initialize(nullptr);
    const std::string to_stdout = captured([] { qvx_logger::get_logger()->log(QVX_LOG_ERROR, "to stdout"); });
    EXPECT_NE(to_stdout.find("[ERROR]: to stdout\n"), std::string::npos) << to_stdout;
    EXPECT_EQ(host.lines().size(), 1u);
}

// Handlers never run at the same time, so lines from concurrent threads never mix.
class exclusive_handler : public qvx_logger_handler {
public:
    void handle(qvx_log_level, const char* message) override {
        if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
        text += message;
        text += '\n';
        inside.fetch_sub(1);
    }
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::string text;
};

TEST_F(logger_test, ConcurrentLoggingDeliversWholeLinesOneAtATime) {
    exclusive_handler handler;
    logger()->initialize(&handler);
    constexpr int per_thread = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < per_thread; ++i) qvx_logger::get_logger()->log(QVX_LOG_ERROR, "thread %d line %d", t, i);
        });
    }
    for (auto& th : threads) th.join();
    logger()->initialize(nullptr);

    EXPECT_EQ(handler.overlaps.load(), 0);
    std::istringstream lines(handler.text);
    std::set<std::string> seen;
    for (std::string line; std::getline(lines, line);) seen.insert(line);
    EXPECT_EQ(seen.size(), 4u * per_thread);
    EXPECT_EQ(seen.count("thread 3 line 199"), 1u);
}

TEST_F(logger_test, ConcurrentHandlerSwapWhileOtherThreadsLog) {
    // The handler pointer is swapped without the logger's mutex; it must still be read whole.
    log_recorder first, second;
    constexpr int messages = 2000;
    std::atomic<bool> done{false};
    logger()->initialize(&first);
    std::thread writer([&done] {
        for (int i = 0; i < messages; ++i) qvx_logger::get_logger()->log(QVX_LOG_ERROR, "swap %d", i);
        done.store(true);
    });
    for (int i = 0; !done.load(); ++i) logger()->initialize(i % 2 == 0 ? &first : &second);
    writer.join();
    logger()->initialize(nullptr);
    EXPECT_EQ(first.lines().size() + second.lines().size(), static_cast<size_t>(messages));
}

// A handler that holds its message until released, so the logger's mutex stays taken meanwhile.
class held_handler : public qvx_logger_handler {
public:
    void handle(qvx_log_level, const char*) override {
        std::unique_lock<std::mutex> lock(gate);
        entered = true;
        changed.notify_all();
        changed.wait(lock, [this] { return released; });
    }
    void wait_until_entered() {
        std::unique_lock<std::mutex> lock(gate);
        changed.wait(lock, [this] { return entered; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(gate);
        released = true;
        changed.notify_all();
    }

private:
    std::mutex gate;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
};

TEST_F(logger_test, ConcurrentFilteredMessagesDoNotWaitForABusyHandler) {
    // Frames log a debug trace that the default level filters out; a slow host handler busy with
    // another thread's warning must not hold them up.
    held_handler handler;
    logger()->initialize(&handler);
    std::thread warner([] { qvx_logger::get_logger()->log(QVX_LOG_WARNING, "slow to deliver"); });
    handler.wait_until_entered();

    std::future<void> filtered = std::async(std::launch::async, [] {
        for (int i = 0; i < 100; ++i) qvx_logger::get_logger()->log(QVX_LOG_DEBUG, "trace %d", i);
    });
    const bool finished = filtered.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    handler.release();
    warner.join();
    filtered.wait();
    logger()->initialize(nullptr);
    EXPECT_TRUE(finished) << "a filtered message waited for the handler of another thread's message";
}
