// The limits' parts that need no Redis: its URLs, the windows counts fall in, the budget message,
// and what the limits do while the counts are down, over a stand-in store.
#include "usage_limits.h"

#include <gtest/gtest.h>

#include "redis_counters.h"
#include "usage_windows.h"

namespace brellix {
namespace usage_limits_test {

using namespace std::chrono;
using namespace std::chrono_literals;

// sys_days counts in UTC, so the machine's time zone has no effect on the tests. The date is not
// checked; pass one that exists.
system_clock::time_point utc(int y, unsigned m, unsigned d, int hour = 0, int minute = 0, int second = 0) {
  return sys_days(year(y) / month(m) / day(d)) + hours(hour) + minutes(minute) + seconds(second);
}

TEST(RedisUrl, ReadsTcpAndSocketAddresses) {
  struct Case {
    std::string url;
    std::string host;
    uint16_t port;
    std::string socket;
    std::string password;
    uint32_t db;
    // What text() gives back: the database is written out even when the URL left it out, and the
    // password is not shown.
    std::string shown;
  };
  // The password runs to the last @, so "s3cr@t/x" needs no escaping before its host. Brackets
  // come off an IPv6 host and return in the shown text. No database, or a bare slash, means
  // database 0. A socket address leaves the host empty and the port 0.
  const Case cases[] = {
      {"redis://127.0.0.1:6379", "127.0.0.1", 6379, "", "", 0, "redis://127.0.0.1:6379/0"},
      {"redis://redis.internal:6380/3", "redis.internal", 6380, "", "", 3, "redis://redis.internal:6380/3"},
      {"redis://:s3cr@t/x@10.0.0.5:6379/1", "10.0.0.5", 6379, "", "s3cr@t/x", 1, "redis://10.0.0.5:6379/1"},
      {"redis://[::1]:7000/", "::1", 7000, "", "", 0, "redis://[::1]:7000/0"},
      {"unix:///run/redis/redis.sock", "", 0, "/run/redis/redis.sock", "", 0, "unix:///run/redis/redis.sock"},
  };
  for (const Case& c : cases) {
    auto address = parse_redis_url(c.url);
    // A failed parse must stop the test here, since the lines below dereference the result.
    ASSERT_TRUE(address) << c.url << ": " << address.error().message();
    EXPECT_EQ(address->host, c.host) << c.url;
    EXPECT_EQ(address->port, c.port) << c.url;
    EXPECT_EQ(address->socket, c.socket) << c.url;
    EXPECT_EQ(address->password, c.password) << c.url;
    EXPECT_EQ(address->db, c.db) << c.url;
    EXPECT_EQ(address->text(), c.shown) << c.url;
  }
}

// A wrong URL is named by its fault alone: it may hold a password.
TEST(RedisUrl, RefusesWhatItCannotReachWithoutRepeatingIt) {
  struct Case {
    std::string url;
    std::string fault;
  };
  // Ends each message that names a particular fault. A wrong scheme has no such part, so its row
  // spells the expected form out right after the prefix.
  const std::string shape = "; expected redis://[:PASSWORD@]HOST:PORT[/DB] or unix:///PATH";
  // 0 and 65536 sit just outside the port range at either end. A password without its colon is a
  // fault of its own, not taken for a user name, and a bracketed IPv6 host still needs a port
  // after it.
  const Case cases[] = {
      {"http://hunter2@127.0.0.1:6379", "invalid Redis URL: expected redis://[:PASSWORD@]HOST:PORT[/DB] or unix:///PATH"},
      {"redis://hunter2@127.0.0.1:6379", "invalid Redis URL: the password goes after a colon, as :PASSWORD@" + shape},
      {"redis://:@127.0.0.1:6379", "invalid Redis URL: an empty password" + shape},
      {"redis://:hunter2@127.0.0.1", "invalid Redis URL: the port is missing" + shape},
      {"redis://:hunter2@127.0.0.1:0", "invalid Redis URL: the port must be a number from 1 to 65535" + shape},
      {"redis://:hunter2@127.0.0.1:65536", "invalid Redis URL: the port must be a number from 1 to 65535" + shape},
      {"redis://:hunter2@:6379", "invalid Redis URL: the host is missing" + shape},
      {"redis://:hunter2@127.0.0.1:6379/one", "invalid Redis URL: the database must be a number" + shape},
      {"redis://[::1]", "invalid Redis URL: the port is missing" + shape},
      {"unix://run/redis.sock", "invalid Redis URL: the socket's path must be absolute" + shape},
  };
  for (const Case& c : cases) {
    auto address = parse_redis_url(c.url);
    ASSERT_FALSE(address) << c.url;
    EXPECT_EQ(address.error().message(), c.fault) << c.url;
    // Guards the rule itself: a row whose expected text came to quote the password would pass the
    // comparison above and still fail here.
    EXPECT_EQ(address.error().message().find("hunter2"), std::string::npos);
  }
}

TEST(UsageWindows, MinutesDaysAndMonthsEndAtUtcBoundaries) {
  struct Case {
    system_clock::time_point now;
    std::string minute, day, month;
    std::string minute_end, day_end, month_end;
  };
  // The ends are the first moment of the next window. In the last second of a year all three meet
  // at 2027-01-01 00:00. On 28 February the day ends on the 29th in leap year 2028, but together
  // with the month on 1 March in 2027. Fractions of a second do not move a window.
  const Case cases[] = {
      {utc(2026, 12, 18, 15, 4, 9), "2026-12-18T15:04", "2026-12-18", "2026-12", "2026-12-18 15:05 UTC",
       "2026-12-19 00:00 UTC", "2027-01-01 00:00 UTC"},
      {utc(2026, 12, 31, 23, 59, 59), "2026-12-31T23:59", "2026-12-31", "2026-12", "2027-01-01 00:00 UTC",
       "2027-01-01 00:00 UTC", "2027-01-01 00:00 UTC"},
      {utc(2027, 1, 1), "2027-01-01T00:00", "2027-01-01", "2027-01", "2027-01-01 00:01 UTC", "2027-01-02 00:00 UTC",
       "2027-02-01 00:00 UTC"},
      {utc(2028, 2, 28, 12), "2028-02-28T12:00", "2028-02-28", "2028-02", "2028-02-28 12:01 UTC",
       "2028-02-29 00:00 UTC", "2028-03-01 00:00 UTC"},
      {utc(2027, 2, 28, 8, 30), "2027-02-28T08:30", "2027-02-28", "2027-02", "2027-02-28 08:31 UTC",
       "2027-03-01 00:00 UTC", "2027-03-01 00:00 UTC"},
      {utc(2026, 4, 30, 23, 0) + 500ms, "2026-04-30T23:00", "2026-04-30", "2026-04", "2026-04-30 23:01 UTC",
       "2026-05-01 00:00 UTC", "2026-05-01 00:00 UTC"},
  };
  for (const Case& c : cases) {
    UsageWindows windows = usage_windows(c.now);
    EXPECT_EQ(windows.minute, c.minute);
    EXPECT_EQ(windows.day, c.day);
    EXPECT_EQ(windows.month, c.month);
    EXPECT_EQ(utc_minute_text(windows.minute_end), c.minute_end) << c.minute;
    EXPECT_EQ(utc_minute_text(windows.day_end), c.day_end) << c.minute;
    EXPECT_EQ(utc_minute_text(windows.month_end), c.month_end) << c.minute;
  }
  // Retry-After rounds up, and is never 0.
  UsageWindows late = usage_windows(utc(2026, 12, 18, 15, 4, 59) + 999ms);
  // One millisecond is left of the minute, which plain truncation would turn into 0.
  EXPECT_EQ(late.seconds_until(late.minute_end), 1);
  UsageWindows early = usage_windows(utc(2026, 12, 18, 15, 4, 0) + 1ms);
  // 59.999 s are left, so the answer is 60 and not 59.
  EXPECT_EQ(early.seconds_until(early.minute_end), 60);
}

TEST(UsageLimits, TheBudgetMessageNamesTheBudgetTheSpendingAndTheReset) {
  // Spending may stand above the budget, and the message gives the real figure. Thousands are
  // grouped with commas, so 500 and 999 stay bare. The period's text is passed in, which lets one
  // function serve days and months.
  EXPECT_EQ(budget_message("alice", 2000000, "2026-12", 2003417, utc(2027, 1, 1)),
            "alice's budget of 2,000,000 tokens for 2026-12 is spent (2,003,417); it resets 2027-01-01 00:00 UTC");
  EXPECT_EQ(budget_message("bob", 500, "2026-12-18", 999, utc(2026, 12, 19)),
            "bob's budget of 500 tokens for 2026-12-18 is spent (999); it resets 2026-12-19 00:00 UTC");
}

// A store that answers from its own table of counts, or fails while told to, and counts its calls.
struct FakeCounters final : SharedCounters {
  bool down = false;
  int calls = 0;
  // Nothing empties this count when a minute ends, so a test has to keep its times within one
  // minute.
  uint32_t requests = 0;
  // One tally serves every caller, since the methods ignore the name they are given. Tests also
  // write to it directly to set up a state.
  Tally spent;

  // Counts first and compares after: with an rpm of 2 the third call raises the count to 3 and
  // gets a wait until the minute ends. The refused request stays counted until refund is called.
  // An rpm of 0 leaves the count alone, and a store that is down counts nothing.
  Result<Tally> arrive(std::string_view, uint32_t rpm, const UsageWindows& windows) override {
    if (auto failed = answer(); !failed) return std::unexpected(failed.error());
    // Works on a copy, so that a wait given to one request does not stick to the next.
    Tally tally = spent;
    if (rpm > 0 && ++requests > rpm) tally.rpm_wait = seconds(windows.seconds_until(windows.minute_end));
    return tally;
  }
  // Takes back one counted arrival. The count is unsigned and would wrap below 0, so each refund
  // needs an arrival that was counted before it.
  Result<void> refund(std::string_view, const UsageWindows&) override {
    if (auto failed = answer(); !failed) return failed;
    --requests;
    return {};
  }
  // Tokens count towards the minute, the day and the month at once; a test that wants them to
  // differ sets the fields itself.
  Result<void> spend(std::string_view, uint64_t tokens, const UsageWindows&) override {
    if (auto failed = answer(); !failed) return failed;
    spent.minute_tokens += tokens;
    spent.day_tokens += tokens;
    spent.month_tokens += tokens;
    return {};
  }
  Result<void> ping() override { return answer(); }
  std::string where() const override { return "the fake"; }

  // The store's calls all come through here before they touch a count, so failed calls are
  // included in the number and change nothing else.
  Result<void> answer() {
    ++calls;
    if (down) return varnel::fail("connecting: Connection refused");
    return {};
  }
};

// UsageLimits over a fake store, with what it reports kept for the checks. The callback holds this
// object's address, so a Story must stay where it was built. The limits are declared last and so
// destroyed first, while the lists the callback writes to still exist.
struct Story {
  FakeCounters* store = nullptr;
  std::vector<std::string> lines;
  std::vector<bool> states;
  std::unique_ptr<UsageLimits> limits;

  explicit Story(CountsDown mode) {
    auto counters = std::make_unique<FakeCounters>();
    // Taken before the store is moved into the limits, which own it from then on; the pointer is
    // good only as long as they live.
    store = counters.get();
    limits = std::make_unique<UsageLimits>(std::move(counters), mode, [this](bool up, const std::string& line) {
      states.push_back(up);
      lines.push_back(line);
    });
  }
};

TEST(UsageLimits, DecidesByTheCountsInOrderOfWhatLastsLongest) {
  Story story(CountsDown::Open);
  // Half a minute into the window, hence the waits of 30 s below.
  const auto now = utc(2026, 12, 18, 15, 4, 30);
  const TokenLimits tokens{.tpm = 100, .day = 1000, .month = 5000};
  EXPECT_EQ(story.limits->admit("alice", 2, tokens, now).kind, LimitVerdict::Kind::Admit);
  // Brings the minute to exactly 100 of 100 tokens: reaching a limit is enough to refuse the next
  // request.
  story.limits->spend("alice", 100, now);
  LimitVerdict tpm = story.limits->admit("alice", 2, tokens, now);
  EXPECT_EQ(tpm.kind, LimitVerdict::Kind::TooFast);
  EXPECT_EQ(tpm.wait, 30s);
  EXPECT_EQ(tpm.message, "alice spends more than 100 tokens a minute; try again in 30 s");
  // Refused for its tokens, the request gave its place in the minute back.
  EXPECT_EQ(story.store->requests, 1u);
  // Clears the minute by hand, as if its tokens had not been spent; the day and the month keep
  // their 100.
  story.store->spent.minute_tokens = 0;
  EXPECT_EQ(story.limits->admit("alice", 2, tokens, now).kind, LimitVerdict::Kind::Admit);
  // One request was kept and one more admitted, so this is the third of the two allowed.
  LimitVerdict rpm = story.limits->admit("alice", 2, tokens, now);
  EXPECT_EQ(rpm.kind, LimitVerdict::Kind::TooFast);
  EXPECT_EQ(rpm.message, "alice makes more than 2 requests a minute; try again in 30 s");
  // The caller is still over the request rate as well, yet the day's budget is named, because
  // waiting out the minute would not help.
  story.store->spent.day_tokens = 1200;
  LimitVerdict day = story.limits->admit("alice", 2, tokens, now);
  EXPECT_EQ(day.kind, LimitVerdict::Kind::BudgetSpent);
  EXPECT_EQ(day.message, "alice's budget of 1,000 tokens for 2026-12-18 is spent (1,200); it resets 2026-12-19 00:00 UTC");
  // Exactly at the month's limit while the day's is still exceeded: the month outlasts the day and
  // is the one named.
  story.store->spent.month_tokens = 5000;
  EXPECT_EQ(story.limits->admit("alice", 2, tokens, now).message,
            "alice's budget of 5,000 tokens for 2026-12 is spent (5,000); it resets 2027-01-01 00:00 UTC");
  // A caller with no limits costs the store nothing as they arrive.
  int calls = story.store->calls;
  EXPECT_EQ(story.limits->admit("bob", 0, {}, now).kind, LimitVerdict::Kind::Admit);
  EXPECT_EQ(story.store->calls, calls);
  EXPECT_TRUE(story.lines.empty());
}

// The store goes down and comes back: one line each way, no call while it is not due another try,
// and counting where it left off once it answers.
TEST(UsageLimits, FailOpenTellsTheFailureOnceAndTriesAgainEachSecond) {
  // The two modes differ only in the verdict while the store is down and in the end of the line;
  // the timing of the tries is the same.
  struct Case {
    CountsDown mode;
    LimitVerdict::Kind while_down;
    std::string line;
  };
  const Case cases[] = {
      {CountsDown::Open, LimitVerdict::Kind::Admit, "requests go on uncounted"},
      {CountsDown::Closed, LimitVerdict::Kind::CountsDown, "requests are refused with 503"},
  };
  for (const Case& c : cases) {
    Story story(c.mode);
    const TokenLimits tokens{.day = 10};
    auto now = utc(2026, 12, 18, 15, 0, 0);
    // The store's first call. It succeeds and reports nothing, because the limits count as up from
    // the start.
    story.limits->probe(now);
    EXPECT_TRUE(story.limits->up());
    story.store->down = true;
    // Five rounds from 0 to 400 ms. The first admit is the store's second call and fails;
    // everything after it falls within the second that must pass before another try.
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(story.limits->admit("alice", 1, tokens, now + i * 100ms).kind, c.while_down);
      story.limits->spend("alice", 50, now + i * 100ms);
    }
    EXPECT_FALSE(story.limits->up());
    // The first call failed; the others were not due.
    EXPECT_EQ(story.store->calls, 2);
    ASSERT_EQ(story.lines.size(), 1u);
    EXPECT_EQ(story.lines[0], "shared limits and budgets in the fake do not answer (connecting: Connection refused); "
                              "until they do, " + c.line);
    // A second on, one more try, which fails without a word.
    EXPECT_EQ(story.limits->admit("alice", 1, tokens, now + 1s).kind, c.while_down);
    // Exactly one second after the failure is already due, so this was call three. Its failure
    // puts the next try another second off, at 2 s.
    EXPECT_EQ(story.store->calls, 3);
    EXPECT_EQ(story.lines.size(), 1u);
    story.store->down = false;
    // The store answers again by now, but nobody asks it before the next try is due, so the
    // verdict is still the one for a store that is down.
    EXPECT_EQ(story.limits->admit("alice", 1, tokens, now + 1500ms).kind, c.while_down);
    EXPECT_EQ(story.store->calls, 3);
    // The retry is the request's own arrival. Its admission also shows that the five spends of 50
    // tokens were not saved up and added later: 250 would be far over the day's 10.
    EXPECT_EQ(story.limits->admit("alice", 1, tokens, now + 2s).kind, LimitVerdict::Kind::Admit);
    EXPECT_TRUE(story.limits->up());
    ASSERT_EQ(story.lines.size(), 2u);
    EXPECT_EQ(story.lines[1], "shared limits and budgets in the fake answer again; counting resumes");
    EXPECT_EQ(story.states, (std::vector<bool>{false, true}));
    // Spending while it was down went uncounted; counting goes on from here.
    story.limits->spend("alice", 12, now + 2s);
    // 12 tokens against a day's 10 now refuse the caller.
    EXPECT_EQ(story.limits->admit("alice", 5, tokens, now + 2s).kind, LimitVerdict::Kind::BudgetSpent);
  }
}

}  // namespace usage_limits_test
}  // namespace brellix
