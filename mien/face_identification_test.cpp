/*
 * Runs identification rounds on drawn faces and checks bindings, callbacks and learned samples.
 * The score is steered through a 16-bit code: each bit in which face and user differ costs 6.25
 * points, so one flipped bit gives 93.75, two 87.5 and six 62.5. The fixture draws faces, sets up
 * their tracks, advances the frame number and records the callbacks in order, so a test mostly
 * counts rounds until a decision. The last test feeds the candidate step directly with hand-made
 * entries.
 */
#include "mien/face_identification.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "mien/testing/face_scene.h"

namespace mien {
namespace {

using mien_testing::faceAt;
using mien_testing::FaceFrame;
using mien_testing::ModuleSet;
using platform::flipCodeBits;

constexpr uint16_t kCode = 0x5A3C;

// The bytes are copied during the callback, because the pointer leads into the sample store or a
// reused record, and both can change in later rounds.
struct Event {
  int32_t callback;  // 2 or 3
  int32_t faceId;
  int32_t userId;
  uint32_t size;
  std::vector<uint8_t> data;
};

class FaceIdentificationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Forced scores and verdicts live outside the fixture, so they are reset before and after each
    // test to keep them from leaking into the next one.
    mienbaseStandInReset();
    ASSERT_TRUE(set_.ok);
    callbacks_ = {};
    // The callback has no capture, so the fixture travels through the user argument.
    callbacks_.user = [](int32_t face, int32_t user, const void* data, uint32_t size, void* arg) {
      auto* self = static_cast<FaceIdentificationTest*>(arg);
      const auto* bytes = static_cast<const uint8_t*>(data);
      self->events_.push_back({2, face, user, size, std::vector<uint8_t>(bytes, bytes + size)});
      // Called after the event is recorded and still inside the callback, so a test can register a
      // user in the middle of a round.
      if (self->onUser_) self->onUser_(face, user, data, size);
    };
    callbacks_.userArg = this;
    callbacks_.removed = [](int32_t face, int32_t user, void* arg) {
      static_cast<FaceIdentificationTest*>(arg)->events_.push_back({3, face, user, 0, {}});
    };
    callbacks_.removedArg = this;
  }
  void TearDown() override { mienbaseStandInReset(); }

  IdentificationModule& m() { return set_.identification; }
  void reacquire(int32_t bits);

  void registerCode(int32_t userId, uint16_t code) {
    std::vector<uint8_t> area = mien_testing::userAreaOfCode(code);
    // 16640 bytes are a full user area: 16 samples of 1040 bytes.
    ASSERT_EQ(registerUser(&m(), userId, area.data(), 16640), 0);
  }

  // Draws the faces and sets tracks on them: faces[k] in slot k as face 100 + k.
  void place(const std::vector<platform::RenderedFace>& faces) {
    // Wipes the earlier drawing, so placing a face again replaces it and leaves no second face in
    // the frame.
    frame_.clear();
    for (const auto& f : faces) frame_.draw(f);
    for (size_t k = 0; k < faces.size(); ++k) {
      ASSERT_TRUE(mien_testing::trackFace(&set_, frame_, faces[k], static_cast<int32_t>(k),
                                          100 + static_cast<int32_t>(k)));
    }
  }

  int32_t identify() {
    // The period is fixed at 15. The frame number moves on after each call, which decides when a
    // bound face is due.
    int32_t status = identifyFaces(&m(), frame_.pixels.data(), callbacks_, set_.tracks.data(), frame_number_, 15);
    ++frame_number_;
    return status;
  }

  // Frames of identification until the slot's userId leaves 0; returns how
  // many were run (limit when it never did).
  int32_t framesUntilDecided(int32_t slot, int32_t limit) {
    for (int32_t n = 1; n <= limit; ++n) {
      // EXPECT, because the ASSERT macros cannot be used in a function that returns a value.
      EXPECT_EQ(identify(), 0);
      if (set_.tracks[static_cast<size_t>(slot)].identity.userId != 0) return n;
    }
    // A decision in the very last round gives the same number, so tests that expect no decision
    // also check userId.
    return limit;
  }

  FaceFrame frame_;
  // Built from frame_, which must therefore be declared before it.
  ModuleSet set_{frame_, 4, mien_testing::defaultConfig()};
  CallbackSlots callbacks_{};
  std::vector<Event> events_;
  std::function<void(int32_t, int32_t, const void*, uint32_t)> onUser_;
  int32_t frame_number_ = 0;
};

TEST_F(FaceIdentificationTest, BindsAPendingFaceInItsSixthStrongFrameThenTeachesItsUser) {
  registerCode(5, kCode);
  place({faceAt(100, 120, flipCodeBits(kCode, 1))});  // 93.75
  // One round notes the candidate and five more count it.
  EXPECT_EQ(framesUntilDecided(0, 30), 6);
  const FaceTrack& t = set_.tracks[0];
  EXPECT_EQ(t.identity.userId, 5);
  EXPECT_EQ(m().users[0].boundFaceId, 100);
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].callback, 2);
  EXPECT_EQ(events_[0].faceId, 100);
  EXPECT_EQ(events_[0].userId, 5);
  ASSERT_EQ(events_[0].size, 16640u);
  EXPECT_EQ(events_[0].data, mien_testing::userAreaOfCode(kCode));
  // Bound, it is scored again in the frames of its phase (0 of 15), and its
  // 93.75 teaches the user a second sample.
  EXPECT_EQ(m().samples[1].useCount, -1);
  while (frameResidue(frame_number_, 15) != 0) ASSERT_EQ(identify(), 0);
  // Six rounds have used frames 0 to 5 and the loop above runs 6 to 14, so this is frame 15, whose
  // residue 0 is the phase of slot 0.
  ASSERT_EQ(identify(), 0);
  // The sample that matched is counted as used once, and the new one starts at 0.
  EXPECT_EQ(m().samples[0].useCount, 1);
  EXPECT_EQ(m().samples[1].useCount, 0);
  EXPECT_EQ(std::memcmp(m().samples[1].feature, mien_testing::featureOfCode(flipCodeBits(kCode, 1)).data(), 1024), 0);
  EXPECT_EQ(events_.size(), 1u);
}

TEST_F(FaceIdentificationTest, AWeakMatchIsNeitherBoundNorDeclaredUnrecognised) {
  registerCode(5, kCode);
  place({faceAt(100, 120, flipCodeBits(kCode, 6))});  // 62.5
  // 62.5 is too low to confirm yet high enough to clear the reject count each time. Forty rounds
  // go well past both the sixth and the eleventh, where a decision would fall.
  EXPECT_EQ(framesUntilDecided(0, 40), 40);
  EXPECT_EQ(set_.tracks[0].identity.userId, 0);
  EXPECT_TRUE(events_.empty());
}

TEST_F(FaceIdentificationTest, WithNoUsersAFaceIsDeclaredUnrecognisedInItsEleventhFrame) {
  place({faceAt(100, 120, kCode)});
  // Without users there is never a candidate, so each round counts as a rejection: ten raise the
  // count to 10 and the eleventh finds the limit reached.
  EXPECT_EQ(framesUntilDecided(0, 30), 11);
  EXPECT_EQ(set_.tracks[0].identity.userId, -1);
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].userId, -1);
  // A single sample record: 1024 feature bytes and 16 bytes of other fields.
  ASSERT_EQ(events_[0].size, 1040u);
  UserSample record;
  // Copied into a real record, since a byte vector is not an object of that type.
  std::memcpy(&record, events_[0].data.data(), sizeof(record));
  EXPECT_EQ(std::memcmp(record.feature, mien_testing::featureOfCode(kCode).data(), 1024), 0);
  EXPECT_EQ(record.useCount, 0);
  EXPECT_EQ(record.sampleFlags & 1u, 1u);
  // Unrecognised, it is not scored again while it stays tracked.
  for (int32_t n = 0; n < 20; ++n) ASSERT_EQ(identify(), 0);
  EXPECT_EQ(events_.size(), 1u);
}

TEST_F(FaceIdentificationTest, ARecordRegisteredInsideTheCallbackBindsInTheSameFrame) {
  onUser_ = [this](int32_t, int32_t user, const void* data, uint32_t size) {
    if (user == -1) {
      // The declared record is registered as it came, 1040 bytes instead of a full area, so the
      // repeated scoring compares the feature with itself.
      EXPECT_EQ(registerUser(&m(), 9, data, static_cast<int32_t>(size)), 0);
    }
  };
  place({faceAt(100, 120, kCode)});
  EXPECT_EQ(framesUntilDecided(0, 30), 11);
  EXPECT_EQ(set_.tracks[0].identity.userId, 9);
  // Both callbacks come from the same round: first the declaration with -1, then the binding with
  // the whole user area.
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_[0].userId, -1);
  EXPECT_EQ(events_[1].userId, 9);
  EXPECT_EQ(events_[1].size, 16640u);
  EXPECT_EQ(m().users[0].boundFaceId, 100);
}

// A face bound to user 5, then tracked again after being lost with its code
// `bits` away from the user's.
void FaceIdentificationTest::reacquire(int32_t bits) {
  registerCode(5, kCode);
  place({faceAt(100, 120, kCode)});
  ASSERT_EQ(framesUntilDecided(0, 30), 6);
  place({faceAt(100, 120, flipCodeBits(kCode, bits))});
  FaceTrack& t = set_.tracks[0];
  // Placing the face again sets up its track anew, so the binding is put back by hand. The user
  // entry still names face 100.
  t.identity.userId = 5;  // still bound
  // Makes the face due at once, whatever its phase, and sends it through the check for returning
  // faces.
  t.previousState = kTrackLost;
  ASSERT_EQ(identify(), 0);
}

TEST_F(FaceIdentificationTest, ABoundFaceBackFromLostAtNinetyThreeStaysBound) {
  // One bit off scores 93.75, above the confirm score.
  reacquire(1);
  const FaceTrack& t = set_.tracks[0];
  EXPECT_EQ(t.state, kTrackTracking);
  EXPECT_EQ(t.identity.userId, 5);
  EXPECT_EQ(m().users[0].boundFaceId, 100);
  EXPECT_EQ(events_.size(), 1u);
}

TEST_F(FaceIdentificationTest, ABoundFaceBackFromLostAtEightySevenIsRemoved) {
  // Two bits off score 87.5. That would not count as a rejection for a pending face, but a
  // returning one has to exceed the confirm score.
  reacquire(2);
  const FaceTrack& t = set_.tracks[0];
  EXPECT_EQ(t.state, kTrackFree);
  EXPECT_EQ(t.faceId, -1);
  // The first event is the binding made while preparing the test, the second the removal.
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_[1].callback, 3);
  EXPECT_EQ(events_[1].faceId, 100);
  EXPECT_EQ(events_[1].userId, 5);
  // The removal also frees the user for another face.
  EXPECT_EQ(m().users[0].boundFaceId, -1);
  // A removed face teaches nothing: the user still has its one sample.
  EXPECT_EQ(m().samples[1].useCount, -1);
}

TEST_F(FaceIdentificationTest, OfTwoPendingFacesOnlyTheHigherScoringGetsTheUser) {
  registerCode(5, kCode);
  // Both faces resemble user 5, with 87.5 and 93.75, but a user is assigned to one face at most.
  place({faceAt(80, 120, flipCodeBits(kCode, 2)), faceAt(230, 120, flipCodeBits(kCode, 1))});
  ASSERT_EQ(identify(), 0);
  EXPECT_EQ(set_.tracks[0].identity.candidateUser, -1);
  EXPECT_EQ(set_.tracks[1].identity.candidateUser, 5);
  // Five, because the round above already noted the candidate.
  EXPECT_EQ(framesUntilDecided(1, 30), 5);
  EXPECT_EQ(set_.tracks[1].identity.userId, 5);
  // Losing the assignment leaves face 0 without a candidate. After six rounds it is still short of
  // the eleven that would declare it unrecognised.
  EXPECT_EQ(set_.tracks[0].identity.userId, 0);
}

TEST_F(FaceIdentificationTest, AFrameWithNoEligibleFaceRestartsEveryCount) {
  registerCode(5, kCode);
  place({faceAt(100, 120, kCode)});
  for (int32_t n = 0; n < 4; ++n) ASSERT_EQ(identify(), 0);
  // Four rounds give a count of 3, as the first only notes the candidate.
  EXPECT_EQ(set_.tracks[0].identity.confirmCount, 3);
  // A lost face is not eligible, so nothing is scored in the next round and the counts are
  // cleared.
  set_.tracks[0].state = kTrackLost;
  ASSERT_EQ(identify(), 0);
  EXPECT_EQ(set_.tracks[0].identity.confirmCount, 0);
  EXPECT_EQ(set_.tracks[0].identity.candidateUser, -1);
  set_.tracks[0].state = kTrackTracking;
  EXPECT_EQ(framesUntilDecided(0, 30), 6);  // from the start again
}

TEST_F(FaceIdentificationTest, NaNScoresNeverBindAnyone) {
  registerCode(5, kCode);
  place({faceAt(100, 120, kCode)});
  // Comparisons with NaN are false, so neither the confirm test nor the one that clears the reject
  // count can pass.
  mienbaseStandInForceScore(1, std::numeric_limits<float>::quiet_NaN());
  for (int32_t n = 0; n < 40; ++n) ASSERT_EQ(identify(), 0);
  // Leaves open whether the face ends pending or unrecognised; what matters is that user 5 is not
  // given to it.
  EXPECT_NE(set_.tracks[0].identity.userId, 5);
  EXPECT_EQ(m().users[0].boundFaceId, -1);
  for (const Event& e : events_) EXPECT_EQ(e.userId, -1);
}

TEST_F(FaceIdentificationTest, FailedFeatureOfAFaceBackFromLostRemovesIt) {
  registerCode(5, kCode);
  place({faceAt(100, 120, kCode)});
  ASSERT_EQ(framesUntilDecided(0, 30), 6);
  set_.tracks[0].previousState = kTrackLost;
  // The face is unchanged and would still match. Only the landmark check fails, so no feature is
  // produced and the bound face cannot prove itself.
  mienbaseStandInForceVerdict(0);
  ASSERT_EQ(identify(), 0);
  EXPECT_EQ(set_.tracks[0].state, kTrackFree);
  EXPECT_EQ(events_.back().callback, 3);
  // A module that was reset but never started is refused before its buffers or the tracks are
  // touched.
  IdentificationModule idle;
  resetIdentification(&idle);
  EXPECT_EQ(identifyFaces(&idle, frame_.pixels.data(), callbacks_, set_.tracks.data(), 0, 15), -1);
}

// Step b on its own: users at slots 0 (id 7, free to bind), 1 (id 8, bound
// to face 40), 2 (id 9, free to bind); slot 3 holds no user.
TEST_F(FaceIdentificationTest, ResolvesTheCandidateOfOneAssignmentEntry) {
  for (int32_t id : {7, 8, 9}) {
    std::vector<uint8_t> area = mien_testing::userAreaOfCode(static_cast<uint16_t>(0x100 * id));
    ASSERT_EQ(registerUser(&m(), id, area.data(), 16640), 0);
  }
  // Confirms that users fill the slots in the order of registration, which the table below relies
  // on.
  ASSERT_EQ(m().users[1].userId, 8);
  m().users[1].boundFaceId = 40;
  // The scores differ from those in the assignment entries, so a result shows whether it came from
  // the row or from the entry.
  const ScoreEntry row[4] = {{81.25f, 0}, {72.5f, 2}, {66.0f, 1}, {kLowestScore, -1}};
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Row {
    const char* name;
    int32_t userId;  // the face's
    AssignmentEntry entry;
    CandidateChoice want;
    AssignmentEntry assignedAfter;
  };
  const AssignmentEntry none{kLowestScore, -1};
  const CandidateChoice noCandidate{-1, -1, kLowestScore};
  const Row rows[] = {
      {"pending, free user", 0, {93.75f, 0}, {7, 0, 93.75f}, none},
      {"pending, user bound to another face", 0, {99.0f, 1}, noCandidate, none},
      {"pending, no user assigned", 0, {kLowestScore, -1}, noCandidate, none},
      {"pending, slot without a user", 0, {50.0f, 3}, noCandidate, none},
      {"pending, slot past the store", 0, {50.0f, 4}, noCandidate, none},
      {"pending, slot INT32_MIN", 0, {50.0f, INT32_MIN}, noCandidate, none},
      {"pending, NaN score kept as given", 0, {nan, 2}, {9, 2, nan}, none},
      {"unrecognised, free user", -1, {62.5f, 2}, {9, 2, 62.5f}, none},
      {"bound to 9: its own slot's score", 9, {81.25f, 0}, {9, 2, 66.0f}, {66.0f, 2}},
      {"bound to 8, though another user is assigned", 8, {93.75f, 0}, {8, 1, 72.5f}, {72.5f, 1}},
      {"bound to a user no longer registered", 12, {81.25f, 0}, noCandidate, none},
  };
  // NaN is unequal to itself, so the row that passes one through needs its own comparison.
  auto same = [](float a, float b) { return a == b || (std::isnan(a) && std::isnan(b)); };
  for (const Row& r : rows) {
    IdentificationRecord identity{-1, r.userId, 0, 0, nullptr};
    // A fresh copy for each row, since the call overwrites the entry.
    AssignmentEntry assigned = r.entry;
    CandidateChoice got = resolveCandidate(m(), identity, row, &assigned);
    EXPECT_EQ(got.userId, r.want.userId) << r.name;
    EXPECT_EQ(got.slot, r.want.slot) << r.name;
    EXPECT_TRUE(same(got.score, r.want.score)) << r.name << ": " << got.score;
    EXPECT_EQ(assigned.slot, r.assignedAfter.slot) << r.name;
    EXPECT_EQ(assigned.score, r.assignedAfter.score) << r.name;
  }
  // No score row: a bound face has no candidate rather than a read through null.
  AssignmentEntry assigned{90.0f, 2};
  // The entry names slot 2, which does hold user 9, yet it must not be used in place of the absent
  // row.
  CandidateChoice got = resolveCandidate(m(), IdentificationRecord{-1, 9, 0, 0, nullptr}, nullptr, &assigned);
  EXPECT_EQ(got.userId, -1);
  EXPECT_EQ(assigned.slot, -1);
}

}  // namespace
}  // namespace mien
