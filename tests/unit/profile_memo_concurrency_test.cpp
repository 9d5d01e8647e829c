// The memo of the last accepted profile, shared by a connect and a refresh that may fetch at
// the same time.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "service/profile.h"

namespace quillnet {
namespace {

// A profile that says which reply it came from.
std::shared_ptr<const AppConfigResp> profileFor(int reply) {
  auto p = std::make_shared<AppConfigResp>();
  p->Username = "reply " + std::to_string(reply);
  return p;
}

std::string digestFor(int reply) {
  return "digest " + std::to_string(reply);
}

TEST(ProfileMemo, FindsOnlyTheKeptDigest) {
  ProfileMemo memo;
  EXPECT_EQ(memo.find(digestFor(1)), nullptr);
  auto one = profileFor(1);
  memo.keep(digestFor(1), one);
  EXPECT_EQ(memo.find(digestFor(1)), one);
  EXPECT_EQ(memo.find(digestFor(2)), nullptr);
  memo.keep(digestFor(2), profileFor(2));
  EXPECT_EQ(memo.find(digestFor(1)), nullptr) << "only the last reply is kept";
  // A profile kept without a digest stands for no reply at all.
  memo.keep("", profileFor(3));
  EXPECT_EQ(memo.find(""), nullptr);
}

// Whatever the interleaving, a digest is never answered with another reply's profile.
TEST(ProfileMemo, DigestAndProfileChangeTogether) {
  ProfileMemo memo;
  constexpr int kReplies = 4;
  constexpr int kRounds = 5000;
  std::vector<std::shared_ptr<const AppConfigResp>> profiles;
  for (int r = 0; r < kReplies; ++r) profiles.push_back(profileFor(r));

  std::vector<std::thread> threads;
  std::vector<int> mismatches(kReplies, 0);
  for (int t = 0; t < kReplies; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const int reply = (t + i) % kReplies;
        if (i % 3 == 0) memo.keep(digestFor(reply), profiles[static_cast<size_t>(reply)]);
        auto found = memo.find(digestFor(reply));
        if (found && found->Username != "reply " + std::to_string(reply)) ++mismatches[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kReplies; ++t) EXPECT_EQ(mismatches[static_cast<size_t>(t)], 0) << t;
}

}  // namespace
}  // namespace quillnet
