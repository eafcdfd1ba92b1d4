/*
 * Runs the prefetch against fake downloaders and compares the calls made, the error returned and
 * the progress lines printed. CapturedOutput diverts the printed text while a test lasts, and
 * CountingDownloader wraps a test's own download body to record calls per digest and peak
 * concurrency. The bodies run on worker threads, so what they change is atomic or behind a mutex;
 * plain counters are read without the lock only once finish() or the destructor has joined the
 * workers. Where a test needs a certain interleaving, the downloads hold each other back through a
 * condition variable.
 */
#include "transfer/prefetch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/console_out.h"

namespace norv {
namespace {

using namespace std::chrono_literals;

// Bounds the waits on condition variables, so that a prefetch that stops making progress fails a
// test instead of hanging it.
constexpr auto kDeadline = std::chrono::seconds(20);
// Far longer than a test runs, so the reporter prints just its first and last lines and the output
// can be compared exactly.
constexpr std::chrono::hours kNoTick{1};

// Captures everything printed while it lives, one entry per write.
class CapturedOutput {
 public:
  // The hook holds `this`, so the tests declare the capture before the prefetch: it is then
  // destroyed after the threads that print. The lock is needed because the first line comes from
  // the calling thread and later ones from the reporter.
  CapturedOutput() {
    setOutputForTesting([this](std::string_view text) {
      std::lock_guard lock(mu_);
      writes_.emplace_back(text);
    });
  }
  ~CapturedOutput() { setOutputForTesting({}); }
  std::vector<std::string> writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> writes_;
};

std::unordered_set<std::string> digests(int n) {
  std::unordered_set<std::string> out;
  for (int i = 0; i < n; ++i) out.insert("d" + std::to_string(i));
  return out;
}

// Must match the text printed by the prefetch to the byte, newline included: line(2, 10) is
// "Downloading chunks: 2/10\n".
std::string line(int done, int total) {
  return "Downloading chunks: " + std::to_string(done) + "/" + std::to_string(total) + "\n";
}

// Counts calls per digest and the most calls running at once.
struct CountingDownloader {
  std::mutex mu;
  std::map<std::string, int> calls;
  int running = 0;
  int mostRunning = 0;

  // The returned function holds `this`, so the counter has to outlive the prefetch using it.
  // Without a body each download succeeds at once.
  ChunkDownloader fn(std::function<Error(const std::string&)> body = nullptr) {
    return [this, body](const std::string& h) {
      {
        std::lock_guard lock(mu);
        ++calls[h];
        mostRunning = std::max(mostRunning, ++running);
      }
      // Runs outside the lock; holding it here would serialize the downloads and keep mostRunning
      // at 1 whatever the prefetch did.
      Error err = body ? body(h) : Error();
      std::lock_guard lock(mu);
      --running;
      return err;
    };
  }
};

TEST(PrefetchChunks, EveryDigestOnceAndProgressFromZeroToTotal) {
  struct Case {
    int digests;
    int parallel;
  };
  // Covers fewer digests than workers, more digests than workers, a single worker, and a queue
  // much longer than the worker count.
  const Case cases[] = {{1, 6}, {50, 6}, {50, 1}, {3000, 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.digests) + " digests, parallel " + std::to_string(c.parallel));
    CapturedOutput out;
    CountingDownloader d;
    PrefetchOptions options;
    options.parallel = c.parallel;
    options.tick = kNoTick;
    const auto need = digests(c.digests);
    EXPECT_TRUE(prefetchChunks(need, d.fn(), options).ok());
    EXPECT_EQ(d.calls.size(), need.size());
    for (const auto& [h, n] : d.calls) {
      EXPECT_TRUE(need.count(h)) << h;
      EXPECT_EQ(n, 1) << h;
    }
    // Only an upper bound: how many downloads really overlap depends on scheduling.
    EXPECT_LE(d.mostRunning, c.parallel);
    // Within the first tick: the first line with 0, then the last with the total, nothing between.
    EXPECT_EQ(out.writes(), (std::vector<std::string>{line(0, c.digests), line(c.digests, c.digests)}));
  }
}

TEST(PrefetchChunks, OneWorkerRunsOneDownloadAtATime) {
  CapturedOutput out;
  CountingDownloader d;
  PrefetchOptions options;
  options.parallel = 1;
  options.tick = kNoTick;
  ASSERT_TRUE(prefetchChunks(digests(20), d.fn([](const std::string&) {
                std::this_thread::yield();
                return Error();
              }),
                             options)
                  .ok());
  EXPECT_EQ(d.mostRunning, 1);
  EXPECT_EQ(d.calls.size(), 20u);
}

// A total of 0 makes showProgress() return before it prints or starts the reporter, so finish()
// has no last line to print either.
TEST(PrefetchChunks, EmptySetPrintsNothing) {
  CapturedOutput out;
  CountingDownloader d;
  EXPECT_TRUE(prefetchChunks({}, d.fn()).ok());
  EXPECT_TRUE(d.calls.empty());
  EXPECT_TRUE(out.writes().empty());
}

TEST(PrefetchChunks, FirstErrorIsReturnedAndLaterJobsAreDropped) {
  CapturedOutput out;
  CountingDownloader d;
  PrefetchOptions options;
  options.parallel = 1;  // one worker: every job after the failure is taken after it
  options.tick = kNoTick;
  std::atomic<int> n{0};
  // Calls 1 and 2 succeed and call 3 fails, so two chunks are counted and the last line is 2/10.
  // Which digests these are depends on the set's order and does not matter.
  Error err = prefetchChunks(
      digests(10), d.fn([&](const std::string&) { return ++n == 3 ? Error::make("chunk hash mismatch") : Error(); }),
      options);
  EXPECT_EQ(err.message(), "chunk hash mismatch");
  EXPECT_EQ(d.calls.size(), 3u);  // the remaining 7 were dropped without a download
  EXPECT_EQ(out.writes(), (std::vector<std::string>{line(0, 10), line(2, 10)}));
}

TEST(PrefetchChunks, ErrorsAreReturnedUnchanged) {
  CapturedOutput out;
  const Error cause = Error::make("i/o stalled", ErrorKind::kTimeout);
  const Error wrapped = Error::wrap("read body", cause);
  PrefetchOptions options;
  options.tick = kNoTick;
  Error err = prefetchChunks(
      digests(1), [&](const std::string&) { return wrapped; }, options);
  EXPECT_EQ(err.message(), "read body: i/o stalled");
  EXPECT_TRUE(err.is(ErrorKind::kTimeout));
}

TEST(PrefetchChunks, OfTwoFailuresTheFirstStoredIsKept) {
  // Two downloads run at once; the second to start fails first, the other only after that.
  CapturedOutput out;
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  bool earlyFailed = false;
  PrefetchOptions options;
  options.parallel = 2;
  options.tick = kNoTick;
  Error err = prefetchChunks(
      digests(2),
      [&](const std::string&) {
        std::unique_lock lock(mu);
        const int me = ++started;
        cv.notify_all();
        // Neither download goes on until both have started, so both jobs are taken before an error
        // exists that would drop one. A timeout gives a different message, which fails the check
        // below.
        if (!cv.wait_for(lock, kDeadline, [&] { return started == 2; })) return Error::make("never ran together");
        if (me == 2) {
          earlyFailed = true;
          cv.notify_all();
          return Error::make("first failure");
        }
        cv.wait_for(lock, kDeadline, [&] { return earlyFailed; });
        lock.unlock();
        // Give the other worker time to store its error; the order is what the test is about.
        std::this_thread::sleep_for(200ms);
        return Error::make("second failure");
      },
      options);
  EXPECT_EQ(err.message(), "first failure");
  EXPECT_EQ(out.writes().back(), line(0, 2));
}

TEST(PrefetchChunks, DownloadsUnderWayFinishAndCountAfterAFailure) {
  CapturedOutput out;
  std::mutex mu;
  std::condition_variable cv;
  bool failed = false;
  int started = 0;
  PrefetchOptions options;
  options.parallel = 2;
  options.tick = kNoTick;
  std::atomic<int> calls{0};
  Error err = prefetchChunks(
      digests(2),
      [&](const std::string&) {
        ++calls;
        std::unique_lock lock(mu);
        const int me = ++started;
        cv.notify_all();
        // The first to start waits for the other's failure and then succeeds. Its success is still
        // counted after the error is recorded, hence 1/2 at the end.
        if (me == 1) {
          // The slow one: still running when the other fails.
          cv.wait_for(lock, kDeadline, [&] { return failed; });
          return Error();
        }
        failed = true;
        cv.notify_all();
        return Error::make("GET u: 404 Not Found");
      },
      options);
  EXPECT_EQ(err.message(), "GET u: 404 Not Found");
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(out.writes().back(), line(1, 2));
}

TEST(PrefetchChunks, TickLinesCountUpAndTheLastShowsTheTotal) {
  CapturedOutput out;
  PrefetchOptions options;
  options.parallel = 2;
  options.tick = 2ms;
  std::atomic<int> done{0};
  ASSERT_TRUE(prefetchChunks(
                  digests(40),
                  [&](const std::string&) {
                    std::this_thread::sleep_for(1ms);
                    ++done;
                    return Error();
                  },
                  options)
                  .ok());
  const auto writes = out.writes();
  // 40 downloads of at least 1 ms on two workers take about 20 ms or more, so 2 ms ticks can fall
  // in between, but their number is up to the scheduler. Only the first line, the last line and
  // the order are certain.
  ASSERT_GE(writes.size(), 2u);
  EXPECT_EQ(writes.front(), line(0, 40));
  EXPECT_EQ(writes.back(), line(40, 40));
  int last = -1;
  for (const std::string& w : writes) {
    int d = -1;
    int t = -1;
    ASSERT_EQ(std::sscanf(w.c_str(), "Downloading chunks: %d/%d\n", &d, &t), 2) << w;
    EXPECT_EQ(t, 40);
    EXPECT_GE(d, last);  // never goes down
    last = d;
  }
}

TEST(ChunkPrefetch, ChunksAddedWhileItRunsCountFromTheFirstLine) {
  CapturedOutput out;
  CountingDownloader d;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> arrived;
  PrefetchOptions options;
  options.tick = kNoTick;
  ChunkPrefetch prefetch(d.fn(), options, [&](const std::string& h) {
    std::lock_guard lock(mu);
    arrived.push_back(h);
    cv.notify_all();
  });
  for (int i = 0; i < 5; ++i) prefetch.add("early" + std::to_string(i));
  {
    std::unique_lock lock(mu);
    // The callback runs after the chunk is counted, so five arrivals guarantee that
    // showProgress(8) starts at 5/8.
    ASSERT_TRUE(cv.wait_for(lock, kDeadline, [&] { return arrived.size() == 5; }));
  }
  EXPECT_TRUE(out.writes().empty());  // nothing is shown before the total is known
  prefetch.showProgress(8);
  for (int i = 0; i < 3; ++i) prefetch.add("late" + std::to_string(i));
  EXPECT_TRUE(prefetch.finish().ok());
  EXPECT_EQ(out.writes(), (std::vector<std::string>{line(5, 8), line(8, 8)}));
  EXPECT_EQ(arrived.size(), 8u);
  EXPECT_EQ(d.calls.size(), 8u);
}

// The caller adds chunks while it goes on with other work (the check, which also tells what to
// stage): however many it adds, it never waits for a download.
TEST(ChunkPrefetch, AddingNeverWaitsForTheDownloads) {
  CapturedOutput out;
  CountingDownloader d;
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  bool timedOut = false;  // a download gave up waiting, and let all the others go
  const auto waitForRelease = [&](const std::string&) {
    std::unique_lock lock(mu);
    // Downloads are held until every add() has returned, so an add() that waited for one would be
    // stuck until the deadline. The first to time out releases the rest, which keeps a failing run
    // from waiting once per chunk.
    if (!cv.wait_for(lock, kDeadline, [&] { return released; })) {
      timedOut = released = true;
      cv.notify_all();
    }
    return Error();
  };
  ChunkPrefetch prefetch(d.fn(waitForRelease), PrefetchOptions{});
  constexpr int kChunks = 5000;
  for (int i = 0; i < kChunks; ++i) prefetch.add("d" + std::to_string(i));
  {
    std::lock_guard lock(mu);
    EXPECT_FALSE(timedOut);  // every add returned while no download could end
    released = true;
  }
  cv.notify_all();
  EXPECT_TRUE(prefetch.finish().ok());
  EXPECT_EQ(d.calls.size(), static_cast<size_t>(kChunks));
}

TEST(ChunkPrefetch, DestroyedBeforeFinishDropsWhatIsQueuedAndWaitsForTheDownloadUnderWay) {
  CapturedOutput out;
  CountingDownloader d;
  std::atomic<bool> started{false};
  std::atomic<bool> ended{false};
  PrefetchOptions options;
  options.parallel = 1;
  {
    // The inner block makes the destructor run before the checks. The sleep keeps this download
    // under way meanwhile, so `ended` is true only if the destructor waited for it.
    ChunkPrefetch prefetch(d.fn([&](const std::string&) {
                             started = true;
                             std::this_thread::sleep_for(100ms);
                             ended = true;
                             return Error();
                           }),
                           options);
    // The wait after this matters: destroying the prefetch before the worker took a job would drop
    // all ten. Once one has started, the other nine are skipped and one call remains.
    for (int i = 0; i < 10; ++i) prefetch.add("d" + std::to_string(i));
    while (!started) std::this_thread::yield();
  }
  EXPECT_TRUE(ended);
  EXPECT_EQ(d.calls.size(), 1u);
  EXPECT_TRUE(out.writes().empty());
}

}  // namespace
}  // namespace norv
