// push_all's queues and groups: what a queue takes under its two bounds,
// who a sender reaches, and that a member that left is reached no more.
#include "http/push_all_group.h"

#include <gtest/gtest.h>

#include <string>

#include "http/websocket_writer.h"

namespace {

CPushAllMessageRef Message(std::size_t payload) {
  return CPushAllMessageRef(CPushAllMessage::Make(0x2, std::string(payload, 'a')));
}

// Offers count messages of that payload; returns how many the queue took.
std::size_t Fill(CPushAllQueue& queue, std::size_t payload, std::size_t count) {
  const CPushAllMessageRef message = Message(payload);
  std::size_t took = 0;
  for (std::size_t i = 0; i < count; ++i) took += queue.Offer(message);
  return took;
}

TEST(PushAllQueue, TakesUpToItsMessagesAndBytes) {
  const std::size_t oneMiBFrame = kMaxPushAllQueuedBytes - WebSocketHeaderLength(kMaxPushAllQueuedBytes);
  struct {
    std::size_t payload, offered, taken;
  } rows[] = {
      {5, 300, kMaxPushAllQueued},                                           // by count
      {0, kMaxPushAllQueued + 1, kMaxPushAllQueued},                         // empty messages count too
      {307200, 6, kMaxPushAllQueuedBytes / (307200 + 10)},                   // by bytes, headers included
      {oneMiBFrame, 2, 1},                                                   // one frame of exactly the bound
      {oneMiBFrame + 1, 1, 0},                                               // larger than a whole queue
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.payload);
    CPushAllQueue queue;
    EXPECT_EQ(Fill(queue, row.payload, row.offered), row.taken);
    EXPECT_EQ(queue.MayHaveMessages(), row.taken > 0);
    EXPECT_EQ(queue.Take().size(), row.taken);
    queue.Delivered();
    // A take empties the queue: the bounds count from zero again.
    EXPECT_FALSE(queue.MayHaveMessages());
    EXPECT_EQ(Fill(queue, row.payload, row.offered), row.taken);
  }
}

TEST(PushAllQueue, TakenMessagesKeepTheirOrderAndBytes) {
  CPushAllQueue queue;
  for (const char* text : {"one", "two", "three"})
    ASSERT_TRUE(queue.Offer(CPushAllMessageRef(CPushAllMessage::Make(0x1, text))));
  std::string got;
  for (const CPushAllMessageRef& m : queue.Take()) got += std::string(m->Payload()) + ",";
  queue.Delivered();
  EXPECT_EQ(got, "one,two,three,");
}

TEST(PushAllGroup, ReachesTheOtherMembersOfItsKeyOnly) {
  const std::size_t groupsBefore = PushAllGroupCount();
  CPushAllMembership a, b, c, otherGeneration, otherAddress;
  a.Join({7, 0, 8080});
  b.Join({7, 0, 8080});
  c.Join({7, 0, 8080});
  otherGeneration.Join({8, 0, 8080});
  otherAddress.Join({7, 0, 8081});
  EXPECT_EQ(a.Members(), 3u);
  EXPECT_EQ(PushAllGroupCount(), groupsBefore + 3);

  // c's queue is full: a's offer passes it over and says so.
  EXPECT_EQ(Fill(c.Queue(), 5, kMaxPushAllQueued), kMaxPushAllQueued);
  std::size_t refused = 0;
  EXPECT_EQ(a.Offer(Message(5), &refused), 1u);
  EXPECT_EQ(refused, 1u);
  EXPECT_FALSE(a.Queue().MayHaveMessages());  // a sender does not queue to itself
  EXPECT_TRUE(b.Queue().MayHaveMessages());
  EXPECT_FALSE(otherGeneration.Queue().MayHaveMessages());
  EXPECT_FALSE(otherAddress.Queue().MayHaveMessages());

  // Once b and c have left, a reaches nobody; the group goes with its last member.
  b.Leave();
  c = CPushAllMembership();
  EXPECT_EQ(a.Offer(Message(5), &refused), 0u);
  EXPECT_EQ(refused, 0u);
  a.Leave();
  otherGeneration.Leave();
  otherAddress.Leave();
  EXPECT_EQ(PushAllGroupCount(), groupsBefore);
}

}  // namespace
