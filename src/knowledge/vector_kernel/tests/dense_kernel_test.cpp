#include "knowledge/vector_kernel/dense_kernel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace ombrix::knowledge {
namespace {

std::vector<float> random_floats(std::size_t n, std::mt19937& rng) {
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> out(n);
  for (auto& value : out) value = normal(rng);
  return out;
}

TEST(DenseKernel, VectorisedSumsEqualScalarReferenceBitForBit) {
  std::mt19937 rng(7);
  for (std::size_t dim : {1u, 7u, 8u, 31u, 32u, 33u, 100u, 768u, 1024u, 1029u}) {
    const auto a = random_floats(dim, rng);
    const auto b = random_floats(dim, rng);
    const float fast = squared_l2(a.data(), b.data(), dim);
    const float reference = squared_l2_reference(a.data(), b.data(), dim);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(fast), std::bit_cast<std::uint32_t>(reference)) << dim;
    double exact = 0.0;
    for (std::size_t i = 0; i < dim; ++i) exact += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
    EXPECT_NEAR(fast, exact, 1e-4 * std::max(1.0, exact)) << dim;
  }
}

TEST(DenseKernel, NotANumberPropagatesAndSortsAfterEveryNumber) {
  std::vector<float> a(64, 1.0f), b(64, 1.0f);
  a[40] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_TRUE(std::isnan(squared_l2(a.data(), b.data(), 64)));
  const Neighbour nan{std::numeric_limits<float>::quiet_NaN(), 0};
  const Neighbour inf{std::numeric_limits<float>::infinity(), 5};
  EXPECT_TRUE(neighbour_before(inf, nan));
  EXPECT_FALSE(neighbour_before(nan, inf));
  EXPECT_TRUE(neighbour_before(Neighbour{1.0f, 9}, Neighbour{1.0f, 10}));
}

TEST(DenseKernel, ParallelTopKMatchesBruteForceOnRandomData) {
  std::mt19937 rng(11);
  const std::size_t dim = 48, rows = 9000;
  const auto matrix = random_floats(rows * dim, rng);
  // Duplicate rows make ties, which must break by position.
  std::vector<float> tied = matrix;
  std::copy(matrix.begin(), matrix.begin() + dim, tied.begin() + 5000 * dim);
  const auto query = random_floats(dim, rng);
  std::vector<std::uint32_t> subset;
  for (std::uint32_t i = 0; i < rows; i += 3) subset.push_back(i);

  const std::vector<std::uint32_t>* none = nullptr;
  const std::vector<std::uint32_t>* some = &subset;
  ScanPool pool(4);
  const SplitMatrix split(tied.data(), rows, dim);
  for (const std::vector<std::uint32_t>* positions : {none, some}) {
    const std::size_t count = positions ? positions->size() : rows;
    std::vector<Neighbour> expected;
    for (std::size_t i = 0; i < count; ++i) {
      const auto p = positions ? (*positions)[i] : static_cast<std::uint32_t>(i);
      expected.push_back(Neighbour{squared_l2_reference(tied.data() + std::size_t{p} * dim, query.data(), dim), p});
    }
    std::sort(expected.begin(), expected.end(), neighbour_before);
    for (std::size_t k : {0u, 1u, 10u, 500u, 20000u}) {
      const auto got = nearest_rows(split.rows(), positions ? positions->data() : nullptr, count, query.data(), k, &pool);
      ASSERT_EQ(got.size(), std::min(k, count));
      for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].position, expected[i].position) << "k=" << k << " i=" << i;
        EXPECT_EQ(got[i].distance, expected[i].distance);
      }
    }
  }
}

// Rows are kept as split halves and scans rule rows out by a bound on the
// high halves: whatever the values, a row must come back bit for bit and a
// scan must answer what comparing every stored float gives.
TEST(DenseKernel, SplitRowsComeBackBitForBitAndScansAnswerAsTheFloatsDo) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const std::vector<std::uint32_t> odd_bits{0x00000000u, 0x80000000u, 0x3f800000u, 0xbfc00000u, 0x7f7fffffu,
                                            0xff7fffffu, 0x00800000u, 0x00000001u, 0x80000001u, 0x7f800000u,
                                            0xff800000u, 0x7fc12345u, 0x7f800001u, 0xffffffffu, 0x3f80ffffu};
  std::vector<float> odd;
  for (const auto bits : odd_bits) odd.push_back(std::bit_cast<float>(bits));
  const SplitMatrix kept(odd.data(), 1, odd.size());
  std::vector<float> back(odd.size());
  kept.rows().row(0).copy_to(back.data(), back.size());
  for (std::size_t i = 0; i < odd.size(); ++i) EXPECT_EQ(std::bit_cast<std::uint32_t>(back[i]), odd_bits[i]) << i;
  EXPECT_EQ(kept.rows().row(0).slack, kInf);

  std::mt19937 rng(31);
  struct Case {
    const char* name;
    std::size_t dim;
    std::function<float(std::size_t row, std::size_t i)> value;
    std::function<float(std::size_t i)> query;
  };
  const auto base = random_floats(1029, rng);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  std::vector<float> jitter(12000 * 40);
  for (auto& x : jitter) x = noise(rng);
  std::uniform_int_distribution<int> exponent(-45, 18);
  std::vector<int> scales(12000);
  for (auto& e : scales) e = exponent(rng);
  const std::vector<Case> cases{
      // Rows far closer to each other than the high halves can tell apart.
      {"near ties", 40, [&](std::size_t r, std::size_t i) { return base[i] + 1e-4f * jitter[r * 40 + i] * float(r % 5 != 0); },
       [&](std::size_t i) { return base[i] + 2e-5f; }},
      // Subnormal rows, rows whose squares overflow, and everything between.
      {"wide magnitudes", 33, [&](std::size_t r, std::size_t i) { return jitter[r * 40 + i] * std::pow(10.0f, float(scales[r])); },
       [&](std::size_t i) { return 1e-3f * base[i]; }},
      {"rows with infinities and not-a-number", 37,
       [&](std::size_t r, std::size_t i) {
         if (r % 97 == 3 && i == 5) return std::numeric_limits<float>::quiet_NaN();
         if (r % 89 == 7 && i == 2) return r % 2 ? kInf : -kInf;
         return jitter[r * 40 + i];
       },
       [&](std::size_t i) { return base[i]; }},
      {"a not-a-number query", 32, [&](std::size_t r, std::size_t i) { return jitter[r * 40 + i]; },
       [&](std::size_t i) { return i == 9 ? std::numeric_limits<float>::quiet_NaN() : base[i]; }},
  };
  ScanPool pool(4);
  ScanPool* alone = nullptr;
  const std::size_t rows = 12000;
  std::vector<std::uint32_t> every_seventh;
  for (std::uint32_t i = 0; i < rows; i += 7) every_seventh.push_back(i);
  const std::vector<std::uint32_t>* every_row = nullptr;
  const std::vector<std::uint32_t>* some_rows = &every_seventh;
  for (const auto& c : cases) {
    std::vector<float> matrix(rows * c.dim);
    for (std::size_t r = 0; r < rows; ++r)
      for (std::size_t i = 0; i < c.dim; ++i) matrix[r * c.dim + i] = c.value(r, i);
    std::vector<float> query(c.dim);
    for (std::size_t i = 0; i < c.dim; ++i) query[i] = c.query(i);
    const SplitMatrix split(matrix.data(), rows, c.dim);
    if (std::string_view(c.name) == "near ties") {
      // Rows 0, 5, 10, ... hold the very same floats: their distance is computed once.
      EXPECT_EQ(split.rows().row(0).twin, 0u);
      EXPECT_EQ(split.rows().row(5).twin, 0u);
      EXPECT_EQ(split.rows().row(11995).twin, 0u);
      EXPECT_EQ(split.rows().row(6).twin, 6u);
    }
    for (const auto* selection : {every_row, some_rows}) {
      const std::size_t count = selection ? selection->size() : rows;
      std::vector<Neighbour> expected;
      for (std::size_t i = 0; i < count; ++i) {
        const auto p = selection ? (*selection)[i] : static_cast<std::uint32_t>(i);
        expected.push_back(Neighbour{squared_l2_reference(matrix.data() + p * c.dim, query.data(), c.dim), p});
      }
      std::sort(expected.begin(), expected.end(), neighbour_before);
      for (const std::size_t k : {1u, 9u, 300u}) {
        for (ScanPool* on : {alone, &pool}) {
          const auto got = nearest_rows(split.rows(), selection ? selection->data() : nullptr, count, query.data(), k, on);
          ASSERT_EQ(got.size(), k) << c.name;
          for (std::size_t i = 0; i < k; ++i) {
            ASSERT_EQ(got[i].position, expected[i].position) << c.name << ", k=" << k << ", i=" << i;
            ASSERT_EQ(std::bit_cast<std::uint32_t>(got[i].distance), std::bit_cast<std::uint32_t>(expected[i].distance));
          }
        }
      }
    }
  }
}

// Searches at once over the same rows share a pass; each must still get
// exactly the answer of a scan alone, whatever its k, its query and its
// selection, and its full-text leg must still run on its own thread.
TEST(DenseKernel, ScansAtOnceAnswerAsAloneAndShareTheirPass) {
  std::mt19937 rng(23);
  const std::size_t dim = 64, rows = 24000;
  auto matrix = random_floats(rows * dim, rng);
  std::copy(matrix.begin(), matrix.begin() + dim, matrix.begin() + 17000 * dim);  // a tie
  const SplitMatrix split(matrix.data(), rows, dim);
  const MatrixRows table = split.rows();
  std::vector<std::uint32_t> thirds, thirds_again, odd;
  for (std::uint32_t i = 0; i < rows; i += 3) thirds.push_back(i);
  thirds_again = thirds;  // the same rows in another array: may share
  for (std::uint32_t i = 1; i < rows; i += 2) odd.push_back(i);
  const std::vector<const std::vector<std::uint32_t>*> selections{nullptr, &thirds, &thirds_again, &odd};

  struct Search {
    std::vector<float> query;
    const std::vector<std::uint32_t>* selection;
    std::size_t k;
    std::vector<Neighbour> alone;
  };
  ScanPool pool(4);
  std::vector<Search> searches;
  for (std::size_t i = 0; i < 10; ++i) {
    Search search{random_floats(dim, rng), selections[i % selections.size()], std::size_t{1} + (i * 7) % 40, {}};
    const std::size_t count = search.selection ? search.selection->size() : rows;
    search.alone = nearest_rows(table, search.selection ? search.selection->data() : nullptr, count,
                                search.query.data(), search.k, &pool);
    searches.push_back(std::move(search));
  }
  if (searches[1].query == searches[5].query) FAIL();  // the draws differ

  for (int round = 0; round < 30 && (round < 3 || pool.shared_passes() == 0); ++round) {
    std::vector<std::vector<Neighbour>> got(searches.size());
    std::vector<int> legs_on_own_thread(searches.size(), 0);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < searches.size(); ++i) {
      threads.emplace_back([&, i] {
        const Search& search = searches[i];
        const auto me = std::this_thread::get_id();
        const std::size_t count = search.selection ? search.selection->size() : rows;
        got[i] = nearest_rows(table, search.selection ? search.selection->data() : nullptr, count,
                              search.query.data(), search.k, &pool, [&, i] {
                                if (std::this_thread::get_id() == me) ++legs_on_own_thread[i];
                                // A slow leg keeps its pass open while the others arrive.
                                if (i == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
                              });
      });
    }
    for (auto& thread : threads) thread.join();
    for (std::size_t i = 0; i < searches.size(); ++i) {
      EXPECT_EQ(legs_on_own_thread[i], 1) << "round " << round << ", search " << i;
      ASSERT_EQ(got[i].size(), searches[i].alone.size()) << "round " << round << ", search " << i;
      for (std::size_t j = 0; j < got[i].size(); ++j) {
        EXPECT_EQ(got[i][j].position, searches[i].alone[j].position) << "round " << round << ", search " << i;
        EXPECT_EQ(got[i][j].distance, searches[i].alone[j].distance);
      }
    }
  }
  EXPECT_GT(pool.shared_passes(), 0u);
}

// A scan's pass ends with its rows: a search that arrives while the leading
// search's full-text leg still runs must get its answer without waiting for
// that leg (it used to wait for the leader's slower leg as well as the rows).
TEST(DenseKernel, ASearchDoesNotWaitForTheLeadersOtherLeg) {
  std::mt19937 rng(41);
  const std::size_t dim = 32, rows = 16000;
  const auto matrix = random_floats(rows * dim, rng);
  const SplitMatrix split(matrix.data(), rows, dim);
  const auto leader_query = random_floats(dim, rng);
  const auto follower_query = random_floats(dim, rng);
  ScanPool pool(4);
  const auto follower_alone = nearest_rows(split.rows(), nullptr, rows, follower_query.data(), 5, &pool);

  std::mutex mutex;
  std::condition_variable changed;
  bool leg_started = false, follower_done = false;
  bool follower_done_during_leg = false;
  std::thread leader([&] {
    (void)nearest_rows(split.rows(), nullptr, rows, leader_query.data(), 5, &pool, [&] {
      std::unique_lock lock(mutex);
      leg_started = true;
      changed.notify_all();
      follower_done_during_leg = changed.wait_for(lock, std::chrono::seconds(10), [&] { return follower_done; });
    });
  });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return leg_started; });
  }
  const auto follower = nearest_rows(split.rows(), nullptr, rows, follower_query.data(), 5, &pool);
  {
    std::lock_guard lock(mutex);
    follower_done = true;
    changed.notify_all();
  }
  leader.join();
  EXPECT_TRUE(follower_done_during_leg);
  ASSERT_EQ(follower.size(), follower_alone.size());
  for (std::size_t i = 0; i < follower.size(); ++i) EXPECT_EQ(follower[i].position, follower_alone[i].position);
}

// A hybrid search runs its full-text leg as the "meanwhile" of its scan:
// the parts must run beside it on the workers (not after it), each once,
// and a failure of the leg must wait for the parts that use its stack.
TEST(ScanPoolTest, MeanwhileRunsOnTheCallingThreadWhileWorkersTakeTheParts) {
  ScanPool pool(4);
  for (const std::size_t parts : {1u, 3u}) {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> runs(parts, 0);
    std::size_t done = 0;
    const auto caller = std::this_thread::get_id();
    std::atomic<bool> part_on_caller{false};
    const std::function<void(std::size_t)> body = [&](std::size_t part) {
      if (std::this_thread::get_id() == caller) part_on_caller = true;
      std::lock_guard lock(mutex);
      ++runs[part];
      ++done;
      changed.notify_all();
    };
    bool all_done_meanwhile = false;
    int meanwhile_runs = 0;
    pool.run(parts, body, [&] {
      ++meanwhile_runs;
      EXPECT_EQ(std::this_thread::get_id(), caller);
      std::unique_lock lock(mutex);
      all_done_meanwhile = changed.wait_for(lock, std::chrono::seconds(20), [&] { return done == parts; });
    });
    EXPECT_EQ(meanwhile_runs, 1);
    EXPECT_TRUE(all_done_meanwhile) << parts;
    EXPECT_FALSE(part_on_caller) << parts;
    EXPECT_EQ(runs, std::vector<int>(parts, 1)) << parts;
  }

  std::atomic<int> finished{0};
  const std::function<void(std::size_t)> slow = [&](std::size_t) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ++finished;
  };
  EXPECT_THROW(pool.run(6, slow, [] { throw std::runtime_error("the leg failed"); }), std::runtime_error);
  EXPECT_EQ(finished.load(), 6);

  // And the scan answers as it does alone.
  std::mt19937 rng(5);
  const std::size_t dim = 16, rows = 12000;
  const auto matrix = random_floats(rows * dim, rng);
  const auto query = random_floats(dim, rng);
  bool ran = false;
  const SplitMatrix split(matrix.data(), rows, dim);
  const auto alone = nearest_rows(split.rows(), nullptr, rows, query.data(), 10, &pool);
  const auto beside = nearest_rows(split.rows(), nullptr, rows, query.data(), 10, &pool, [&] { ran = true; });
  EXPECT_TRUE(ran);
  ASSERT_EQ(beside.size(), alone.size());
  for (std::size_t i = 0; i < alone.size(); ++i) EXPECT_EQ(beside[i].position, alone[i].position);
}

// The calling thread wakes only the first workers and the woken ones wake
// the rest: every part of a scan must still find a worker of its own at
// once, beside the caller's full-text leg or beside the caller's own part.
// Each part here waits until all of them run together, so a wake-up that is
// not passed on leaves parts to run one after another and the wait times
// out (once: the parts after it give up at once).
TEST(ScanPoolTest, EveryPartFindsAWorkerAtOnceThoughTheCallerWakesFew) {
  ScanPool pool(16);
  for (const bool beside_the_caller : {true, false}) {
    for (const std::size_t parts : {3u, 9u, 15u}) {
      std::mutex mutex;
      std::condition_variable changed;
      std::size_t inside = 0;
      std::size_t together = 0;  // parts that saw every part inside at once
      bool gave_up = false;
      const std::function<void(std::size_t)> body = [&](std::size_t) {
        std::unique_lock lock(mutex);
        ++inside;
        changed.notify_all();
        if (changed.wait_for(lock, std::chrono::seconds(20), [&] { return inside == parts || gave_up; }) && !gave_up) {
          ++together;
        } else {
          gave_up = true;
          changed.notify_all();
        }
      };
      if (beside_the_caller) {
        pool.run(parts, body, [] {});
      } else {
        pool.run(parts, body);
      }
      EXPECT_EQ(together, parts) << parts << " parts, " << (beside_the_caller ? "beside a leg" : "caller scanning");
    }
  }
}

}  // namespace
}  // namespace ombrix::knowledge
