// Deep links held for the web client: only the newest waits, and it is tried again once a page
// has loaded, also when that happened while an attempt was on its way.
#include "shell/link_mailbox.hpp"

#include <gtest/gtest.h>

namespace kiv::shell {
namespace {

TEST(LinkMailbox, TheNewestRefusedLinkWaitsForTheNextPage) {
  LinkMailbox box;
  EXPECT_FALSE(box.page_loaded());  // the boot page: nothing waits

  auto first = box.arrived("kiv://channel/1");
  auto second = box.arrived("kiv://channel/2");
  // Refusals can come back in any order; the older link is never kept.
  EXPECT_FALSE(box.refused(second));
  EXPECT_FALSE(box.refused(first));
  EXPECT_EQ(box.waiting(), "kiv://channel/2");

  auto third = box.arrived("kiv://channel/3");
  EXPECT_FALSE(box.waiting()) << "a new link supersedes the one waiting";
  EXPECT_FALSE(box.refused(third));
  EXPECT_EQ(box.waiting(), "kiv://channel/3");

  auto retry = box.page_loaded();
  ASSERT_TRUE(retry);
  EXPECT_EQ(retry->link, "kiv://channel/3");
  EXPECT_FALSE(box.waiting());

  // Refused again on that same page load (say the page was not the web client's): it waits for
  // the next one.
  EXPECT_FALSE(box.refused(*retry));
  auto again = box.page_loaded();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->link, "kiv://channel/3");
  // Taken by the page this time: nothing is tried again.
  EXPECT_FALSE(box.page_loaded());
}

TEST(LinkMailbox, ARefusalFromBeforeAPageLoadedIsTriedAgainAtOnce) {
  LinkMailbox box;
  auto attempt = box.arrived("kiv://channel/abc");
  // The page finished loading while the attempt was judged in the page that was there before.
  EXPECT_FALSE(box.page_loaded());
  auto retry = box.refused(attempt);
  ASSERT_TRUE(retry);
  EXPECT_EQ(retry->link, "kiv://channel/abc");
  // Refused once more against the loaded page: now it waits.
  EXPECT_FALSE(box.refused(*retry));
  EXPECT_EQ(box.waiting(), "kiv://channel/abc");
  // A newer link that the page takes leaves nothing waiting.
  box.arrived("kiv://channel/new");
  EXPECT_FALSE(box.page_loaded());
}

}  // namespace
}  // namespace kiv::shell
