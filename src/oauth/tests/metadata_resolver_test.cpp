// The metadata-document cache and its fetch permits.

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "core/clock.h"
#include "oauth/metadata_resolver.h"

namespace ombrix::oauth {
namespace {

// Holds every fetch until released; counts what it was asked.
class GatedFetcher final : public ClientMetadataFetcher {
 public:
  std::optional<ClientMetadataDocument> fetch(const std::string& url, std::chrono::milliseconds) override {
    std::unique_lock guard(lock_);
    ++fetches_;
    ++waiting_;
    changed_.notify_all();
    changed_.wait(guard, [this] { return open_; });
    --waiting_;
    return ClientMetadataDocument{url, {"https://x.example/cb"}, std::nullopt, {}};
  }
  void wait_for_waiting(int count) {
    std::unique_lock guard(lock_);
    ASSERT_TRUE(changed_.wait_for(guard, std::chrono::seconds(60), [&] { return waiting_ == count; }));
  }
  void open() {
    std::lock_guard guard(lock_);
    open_ = true;
    changed_.notify_all();
  }
  int fetches() {
    std::lock_guard guard(lock_);
    return fetches_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool open_ = false;
  int waiting_ = 0;
  int fetches_ = 0;
};

TEST(MetadataResolver, AFifthFetchIsRefusedAsBusyWithoutWaiting) {
  ManualClock clock(1000);
  auto fetcher = std::make_shared<GatedFetcher>();
  ClientMetadataResolver resolver(fetcher, clock);
  std::vector<std::future<MetadataOutcome>> running;
  for (int i = 0; i < 4; ++i) {
    running.push_back(std::async(std::launch::async, [&resolver, i] {
      return resolver.resolve("https://c" + std::to_string(i) + ".example/m");
    }));
  }
  fetcher->wait_for_waiting(4);
  EXPECT_TRUE(std::holds_alternative<MetadataBusy>(resolver.resolve("https://fifth.example/m")));
  fetcher->open();
  for (auto& outcome : running) EXPECT_TRUE(std::holds_alternative<ClientMetadataDocument>(outcome.get()));
  // Nothing was cached for the busy one; the others are hits now.
  EXPECT_TRUE(std::holds_alternative<ClientMetadataDocument>(resolver.resolve("https://fifth.example/m")));
  EXPECT_TRUE(std::holds_alternative<ClientMetadataDocument>(resolver.resolve("https://c0.example/m")));
  EXPECT_EQ(fetcher->fetches(), 5);
}

TEST(MetadataResolver, DocumentsLiveADayAndTheLeastRecentlyUsedEntryMakesRoom) {
  ManualClock clock(1000);
  auto fetcher = std::make_shared<GatedFetcher>();
  fetcher->open();
  ClientMetadataResolver resolver(fetcher, clock);
  for (int i = 0; i < 128; ++i) (void)resolver.resolve("https://c" + std::to_string(i) + ".example/m");
  (void)resolver.resolve("https://c0.example/m");        // used again: c1 is now the oldest
  (void)resolver.resolve("https://c128.example/m");      // evicts c1
  EXPECT_EQ(fetcher->fetches(), 129);
  (void)resolver.resolve("https://c0.example/m");
  EXPECT_EQ(fetcher->fetches(), 129);
  (void)resolver.resolve("https://c1.example/m");
  EXPECT_EQ(fetcher->fetches(), 130);

  clock.advance(ClientMetadataResolver::kDocumentLifetimeMs - 1);
  (void)resolver.resolve("https://c1.example/m");
  EXPECT_EQ(fetcher->fetches(), 130);
  clock.advance(1);
  (void)resolver.resolve("https://c1.example/m");
  EXPECT_EQ(fetcher->fetches(), 131);
}

}  // namespace
}  // namespace ombrix::oauth
