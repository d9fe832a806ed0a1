// Refusals in the activity log: folded per address with a count, and kept
// apart so that no number of them pushes out a line of another kind.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/activity_log.hpp"
#include "core/events.hpp"

namespace orvel {
namespace {

const std::string k_wrong = "Stats: wrong access code. Copy it from Orvel Desktop into the phone's Orvel Desktop settings.";

// Time passes only when a test advances the fake clock, so refusals made in a loop all fall in the
// same window.
class RefusalLog : public ::testing::Test {
protected:
    std::vector<std::string> texts(std::string_view kind = "") const {
        std::vector<std::string> out;
        for (const auto& entry : log.entries())
            if (kind.empty() || entry.kind == kind) out.push_back(entry.text);
        return out;
    }
    // What was sent to the window, which can be less than the log holds: a count grows in its
    // entry with each refusal but is sent only at steps.
    std::vector<std::string> shown() {
        std::vector<std::string> out;
        for (const auto& [event, payload] : sink->events())
            if (event == "log") out.push_back(payload["text"]);
        return out;
    }
    // The count covers the refusals folded into this line, not the single lines before it.
    std::string folded(int count, const std::string& from, const std::string& text = k_wrong) const {
        return fmt::format("{} ({} times from {})", text, count, from);
    }

    // The order matters: members are built from top to bottom, and the log takes the clock and the
    // events, which take the sink.
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<RecordingEventSink> sink = std::make_shared<RecordingEventSink>();
    WindowEvents events{sink};
    ActivityLog log{clock, events};
};

TEST_F(RefusalLog, AnAddressGetsAFewLinesAWindowAndThenOneWithACount) {
    log.info("Ann's phone wants to link");
    for (int i = 0; i < 3; ++i) log.refusal("192.168.1.20", k_wrong);
    EXPECT_EQ(texts(), (std::vector<std::string>{"Ann's phone wants to link", k_wrong, k_wrong, k_wrong}));

    // The third line takes in the rest and moves to the end with the latest.
    log.refusal("192.168.1.20", k_wrong);
    // By now the third line reads "2 times". This line lands after it, so the fifth refusal has to
    // move the count past it.
    log.info("between");
    log.refusal("192.168.1.20", "This device was unlinked from this PC.");
    EXPECT_EQ(texts(), (std::vector<std::string>{"Ann's phone wants to link", k_wrong, k_wrong, "between",
                                                 folded(3, "192.168.1.20", "This device was unlinked from this PC.")}));
    // Another address has lines of its own.
    log.refusal("the relay", k_wrong);
    EXPECT_EQ(texts("err").back(), k_wrong);

    // The count stood at 3, so 996 more make 999. The four lines are two single ones, the relay's,
    // and the count, which has moved behind the relay's.
    for (int i = 0; i < 996; ++i) log.refusal("192.168.1.20", k_wrong);
    auto errs = texts("err");
    ASSERT_EQ(errs.size(), 4u);
    EXPECT_EQ(errs.back(), folded(999, "192.168.1.20"));
    EXPECT_EQ(log.entries().back().kind, "err");

    // A new window starts with single lines again; the old count stays.
    clock->advance(k_refusal_window_ms);
    log.refusal("192.168.1.20", k_wrong);
    errs = texts("err");
    ASSERT_EQ(errs.size(), 5u);
    EXPECT_EQ(errs[3], folded(999, "192.168.1.20"));
    EXPECT_EQ(errs[4], k_wrong);
}

TEST_F(RefusalLog, TheWindowSeesTheSingleLinesAndTheCountAtSteps) {
    // Two refusals stay single and 998 are folded, so the count passes 2, 10 and 100 but not yet
    // 1000. It starts at 2 because the third line counts itself.
    for (int i = 0; i < 1000; ++i) log.refusal("10.0.0.7", k_wrong);
    EXPECT_EQ(shown(), (std::vector<std::string>{k_wrong, k_wrong, k_wrong, folded(2, "10.0.0.7"),
                                                 folded(10, "10.0.0.7"), folded(100, "10.0.0.7")}));
    log.refusal("10.0.0.7", k_wrong);
    log.refusal("10.0.0.7", k_wrong);
    EXPECT_EQ(shown().back(), folded(1000, "10.0.0.7")) << "the count reaches 1000 with the 1002nd refusal";
    EXPECT_EQ(shown().size(), 7u);
}

TEST_F(RefusalLog, NoNumberOfRefusalsPushesOutALineOfAnotherKind) {
    log.info("Ann's phone wants to link");
    log.add("in", "chat from Ann's phone");
    // Strangers from many addresses, each as often as it likes.
    for (std::size_t address = 0; address < 2 * k_refusal_sources; ++address)
        for (int i = 0; i < 5; ++i) log.refusal(fmt::format("192.168.{}.{}", address / 250, address % 250), k_wrong);
    // Five refusals from one address make two single lines and a count of 3. Older refusal lines
    // give way to newer ones, while both lines of other kinds stay in front.
    auto entries = log.entries();
    ASSERT_GE(entries.size(), 2u);
    EXPECT_EQ(entries[0].text, "Ann's phone wants to link");
    EXPECT_EQ(entries[1].text, "chat from Ann's phone");
    EXPECT_EQ(texts("err").size(), k_refusal_lines_kept);
    // The newest refusals are the ones kept.
    EXPECT_EQ(texts("err").back(), folded(3, fmt::format("192.168.{}.{}", (2 * k_refusal_sources - 1) / 250,
                                                          (2 * k_refusal_sources - 1) % 250)));

    // The other kinds still keep their 300 among themselves.
    for (int i = 0; i < 400; ++i) log.info(fmt::format("line {}", i));
    EXPECT_EQ(texts("info").size(), k_log_limit);
    EXPECT_EQ(texts("err").size(), k_refusal_lines_kept);
    EXPECT_EQ(texts("info").front(), "line 100");

    log.clear();
    // The clock hasn't moved since this address was refused five times, so the window is the same,
    // yet its line is single again.
    log.refusal("192.168.0.1", k_wrong);
    EXPECT_EQ(texts(), std::vector<std::string>{k_wrong}) << "a cleared log forgets the counts";
}

TEST_F(RefusalLog, ALongTextKeepsItsCount) {
    // Three times the limit, so the text must be cut, and cut short enough to leave room for the
    // count at its end.
    const std::string huge(3 * k_log_entry_bytes, 'x');
    for (int i = 0; i < 5; ++i) log.refusal("192.168.1.20", huge);
    auto last = texts().back();
    EXPECT_LE(last.size(), k_log_entry_bytes);
    EXPECT_TRUE(last.ends_with(" (3 times from 192.168.1.20)")) << last.substr(last.size() - 40);
}

}  // namespace
}  // namespace orvel
