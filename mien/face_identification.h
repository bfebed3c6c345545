// Which registered user each tracked face is. A new face is pending and is
// scored every frame until a run of strong matches binds it to a user or a
// run of weak ones declares it unrecognised; a bound face is re-scored
// periodically (teaching its user new samples) and right after it comes back
// from being lost, when it must still match its user strongly or be removed.
#pragma once

#include <cstdint>

#include "mien/callbacks.h"
#include "mien/face_track.h"
#include "mien/identification_module.h"

namespace mien {

// One identification round over tracks[0..slotCount) at frame f with period
// P (identifyPeriod). Returns 0, or -1 when the module is not started or the
// score matrix cannot be prepared. Callbacks 2 and 3 run inside.
int32_t identifyFaces(IdentificationModule* module, const uint8_t* image,
                      const CallbackSlots& callbacks, FaceTrack* tracks, int32_t frame,
                      int32_t period);

// A face's candidate user: userId -1 (slot -1, lowest score) for none.
struct CandidateChoice {
  int32_t userId;
  int32_t slot;
  float score;
};

// The candidate of a face with identification record identity, from its
// score row (one entry per user slot) and its assignment entry. A bound face
// (userId >= 1) has its own user, with its own slot's score from the row,
// and *assigned becomes {that score, that slot}; none when its user is no
// longer registered. Any other face has the assigned slot's user when that
// slot holds a registered user bound to no face, else none, and *assigned
// becomes {lowest, -1}, so only bound faces teach their users.
CandidateChoice resolveCandidate(const IdentificationModule& module,
                                 const IdentificationRecord& identity, const ScoreEntry* scores,
                                 AssignmentEntry* assigned);

// Face residue of a frame counter: f mod P in 0..P-1 for any f.
inline int32_t frameResidue(int32_t frame, int32_t period) {
  int32_t r = frame % period;
  return r < 0 ? r + period : r;
}

}  // namespace mien
