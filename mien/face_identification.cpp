/*
 * Decides in rounds which registered user each tracked face is. A first pass scores the eligible
 * faces into rows packed without gaps, an assignment over these rows shares out the users, and a
 * second pass walks the tracks in the same order to confirm, reject or remove. Both passes have to
 * agree on the row numbers, and a non-null feature pointer is what marks a face as scored. User
 * callbacks run in the middle of a round and may register users, which the code allows for by
 * scoring a newly declared face once more. Learning new samples comes last, from the assignment
 * entries the second pass left standing.
 */
#include "mien/face_identification.h"

#include <cstring>

#include "mien/face_input.h"
#include "mien/model_chunks.h"

namespace mien {
namespace {

// Ends a running count without touching userId, so a bound face stays bound.
void clearCandidate(FaceTrack* track) {
  track->identity.candidateUser = -1;
  track->identity.confirmCount = 0;
  track->identity.rejectCount = 0;
}

// A face back from being lost is due whatever its user, a pending one in each frame, a bound one
// once per period: with period 15 and phase 3 in frames 3, 18 and 33. An unrecognised face (-1) is
// due only when it comes back.
bool eligible(const FaceTrack& t, int32_t frame, int32_t period) {
  if (t.state != kTrackTracking) return false;
  int32_t userId = t.identity.userId;
  return t.previousState == kTrackLost || userId == 0 ||
         (userId > 0 && frameResidue(frame, period) == t.identifyPhase);
}

// The face's feature into row, scored against every user into scores.
bool scoreFace(IdentificationModule* m, const uint8_t* image, const FaceTrack& t, uint8_t* row,
               ScoreEntry* scores) {
  FaceInput input;
  if (!buildFaceInput(t.shape, m->width, m->height, &input)) return false;
  // Starts as a rejection, so the face passes only if the library reports success and sets a
  // nonzero verdict.
  uint8_t verdict = 0;
  if (mienbaseVerifyLandmarks(&input.face, input.points, kLandmarkCount, modelChunk(kVerifyChunk),
                              &verdict) != 0 ||
      verdict == 0) {
    return false;
  }
  const float* a = t.attributes;
  // The number in front is not the index of the value: a[3] goes with 5 and a[2] with 6, while
  // a[4] is not passed. Keep the pairs together when editing.
  const AttributePair pairs[6] = {{1, a[0]}, {4, a[1]}, {5, a[3]}, {6, a[2]}, {2, a[6]}, {3, a[5]}};
  if (mienbaseExtractFeature(image, m->width, m->height, m->pitch, m->featureChunk, &input.face,
                             input.points, kLandmarkCount, pairs, 6, row, m->shared,
                             m->featureWorkSize) != 0) {
    return false;
  }
  return scoreFeatures(row, m->samples, 1, m->slotCount, kSamplesPerUser, m->featureChunk, scores) == 0;
}

// The range test comes first, so any slot value may be passed, including the -1 of an empty
// assignment.
bool unbound(const IdentificationModule& m, int32_t slot) {
  return slot >= 0 && slot < m.slotCount && m.users[slot].used && m.users[slot].boundFaceId == -1;
}

// Track and user entry refer to each other before the callback runs, so the callback finds the
// binding complete. It receives a pointer into the sample store itself, not a copy.
void bind(IdentificationModule* m, const CallbackSlots& callbacks, FaceTrack* t, int32_t slot) {
  UserEntry& user = m->users[slot];
  t->identity.userId = user.userId;
  user.boundFaceId = t->faceId;
  if (callbacks.user) {
    callbacks.user(t->faceId, user.userId, m->samples + int64_t{slot} * kSamplesPerUser,
                   kUserAreaBytes, callbacks.userArg);
  }
}

}  // namespace

CandidateChoice resolveCandidate(const IdentificationModule& m, const IdentificationRecord& identity,
                                 const ScoreEntry* scores, AssignmentEntry* assigned) {
  // Copied because the next line blanks the caller's entry. Only the bound branch fills it again,
  // which is how pending faces are kept out of the sample update.
  const AssignmentEntry entry = *assigned;
  *assigned = {kLowestScore, -1};
  if (identity.userId > 0) {
    int32_t own = userSlot(m, identity.userId);
    if (own < 0 || !scores) return {-1, -1, kLowestScore};
    *assigned = {scores[own].score, own};
    return {identity.userId, own, scores[own].score};
  }
  if (!unbound(m, entry.slot)) return {-1, -1, kLowestScore};
  return {m.users[entry.slot].userId, entry.slot, entry.score};
}

int32_t identifyFaces(IdentificationModule* m, const uint8_t* image,
                      const CallbackSlots& callbacks, FaceTrack* tracks, int32_t frame,
                      int32_t period) {
  // A period below 1 has to stop here, as frameResidue divides by it.
  if (!m->started || period < 1) return -1;
  const int32_t slots = m->slotCount;
  if (fillScores(m->scores, slots, slots) != 0) return -1;
  const MienConfig& c = m->config;

  int32_t e = 0;
  for (int32_t i = 0; i < slots; ++i) {
    FaceTrack& t = tracks[i];
    // Cleared for each track, since the second pass reads a non-null pointer as scored in this
    // round and the rows are reused.
    t.identity.feature = nullptr;
    if (!eligible(t, frame, period)) continue;
    // The row number counts successes, not slots: if slots 0 and 2 succeed and slot 1 fails, they
    // get rows 0 and 1.
    uint8_t* row = m->features + int64_t{e} * kFeatureBytes;
    if (scoreFace(m, image, t, row, m->scores + int64_t{e} * slots)) {
      t.identity.feature = row;
      ++e;
    } else {
      // Scored rows past e are refilled by the next face that succeeds.
      fillScores(m->scores + int64_t{e} * slots, 1, slots);
      // A returning face that was already decided cannot prove who it is without a feature and is
      // removed. A pending one has nothing to prove and stays.
      if (t.previousState == kTrackLost && t.identity.userId != 0) removeTrack(&t, callbacks, m);
    }
  }
  // With nothing scored or no assignment, the confirm and reject runs start over. This is a normal
  // outcome, so the result is still 0.
  if (e == 0 || assignUsers(m->scores, e, slots, m->shared, m->assignment) != 0) {
    for (int32_t i = 0; i < slots; ++i) clearCandidate(&tracks[i]);
    return 0;
  }

  int32_t r = 0;
  for (int32_t i = 0; i < slots; ++i) {
    FaceTrack& t = tracks[i];
    if (!t.identity.feature) {
      clearCandidate(&t);
      continue;
    }
    // Advanced before any of the exits below; otherwise later faces would read another face's
    // scores and assignment.
    const int32_t row = r++;
    const uint8_t* feature = t.identity.feature;
    ScoreEntry* scores = m->scores + int64_t{row} * slots;
    AssignmentEntry& assigned = m->assignment[row];
    const float s = assigned.score;
    const int32_t u = assigned.slot;

    // a. Back from being lost: it must still be the one it was.
    if (t.state == kTrackTracking && t.previousState == kTrackLost) {
      bool remove = false;
      if (t.identity.userId == -1) {
        // A face declared unrecognised that now resembles a free user is probably someone else, so
        // it goes.
        remove = unbound(*m, u) && s > c.rejectScore;
      } else if (t.identity.userId > 0) {
        int32_t own = userSlot(*m, t.identity.userId);
        // Stated as the negation of a full match, so a NaN score removes the face as well.
        remove = !(own >= 0 && u == own && s > c.confirmScore);
      }
      if (remove) {
        // A removed face teaches no user.
        assigned = {kLowestScore, -1};
        removeTrack(&t, callbacks, m);
        continue;
      }
    }

    // b. The candidate.
    const CandidateChoice choice = resolveCandidate(*m, t.identity, scores, &assigned);
    const int32_t candidate = choice.userId, candidateSlot = choice.slot;
    const float score = choice.score;

    if (candidate >= 0) {
      // c. Confirm.
      bool pending = t.identity.userId == 0;
      // The candidate must equal the one stored by the previous round, so the first sighting does
      // not count. With confirmFrames 5, round one notes the candidate, rounds two to six count 1
      // to 5, and the sixth binds.
      if (pending && t.identity.candidateUser == candidate && unbound(*m, candidateSlot) &&
          score >= c.confirmScore) {
        if (++t.identity.confirmCount >= c.confirmFrames) bind(m, callbacks, &t, candidateSlot);
      } else {
        t.identity.confirmCount = 0;
        t.identity.candidateUser = -1;
      }
    } else if (t.identity.userId > 0) {
      // A bound face whose user is no longer registered.
      clearCandidate(&t);
      continue;
    }

    // d. Reject (pending faces only).
    if (t.identity.userId == 0) {
      if (candidate >= 0 && score >= c.rejectScore) {
        // A score from rejectScore up to just below confirmScore clears this count without
        // confirming, so such a face stays pending.
        t.identity.rejectCount = 0;
      } else if (t.identity.rejectCount++ >= c.rejectFrames) {
        UserSample* record = m->declared;
        std::memcpy(record->feature, feature, kFeatureBytes);
        record->useCount = 0;
        record->sampleFlags = 1;
        record->sampleTag = 0;
        if (callbacks.user) callbacks.user(t.faceId, -1, record, kSampleBytes, callbacks.userArg);
        t.identity = {-1, -1, 0, 0, feature};
        // e. The caller may have registered the record inside the callback.
        AssignmentEntry best;
        // Uses its own entry, so the assignments of the other rows stay intact. Only a score above
        // 99 binds, which a user registered from this very feature can reach but a merely similar
        // one should not.
        if (scoreFeatures(feature, m->samples, 1, slots, kSamplesPerUser, m->featureChunk, scores) == 0 &&
            assignUsers(scores, 1, slots, m->shared, &best) == 0 && unbound(*m, best.slot) &&
            best.score > 99.0f) {
          bind(m, callbacks, &t, best.slot);
        }
      }
    }

    // f, g.
    t.identity.candidateUser = candidate;
    if (candidate < 0) t.identity.confirmCount = 0;
    if (t.identity.userId != 0) t.identity.rejectCount = 0;
  }

  if (c.sampleUpdate) {
    // Must follow the loop: only then have removed and unbound faces had their entries blanked. A
    // face bound in this round therefore teaches its user from its next scoring on.
    updateUserSamples(m->features, m->scores, m->assignment, e, kSamplesPerUser, slots, m->samples,
                      m->replaced, 70.0f, 99.0f, 67.0f);
  }
  return 0;
}

}  // namespace mien
