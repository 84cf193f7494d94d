// Linked into engine tests (CMake object library nq_strict_coherence): turns
// on the stand-in's strict coherence mode before any test runs, so that a
// missing cache clean or invalidate gives wrong results, as on the board.
#include <cstdlib>

namespace {

const bool kStrictCoherence = [] {
  ::setenv("NQ_STANDIN_STRICT_COHERENCE", "1", 1);
  return true;
}();

}  // namespace
