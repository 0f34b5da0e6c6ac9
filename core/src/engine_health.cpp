// The repair ladder as the engine drives it: the start of a run when the engine is wedged and
// the escalation to the next rung.
#include "engine.h"

namespace norvale {

// Minimal form: repair runs are not started yet. The wedge is still detected (the tick asks
// before calling), but no rung is taken and nothing reports a repair.
void Engine::start_ladder_run(uint64_t now) { (void)now; }

// Minimal form: with no run ever started there is nothing to escalate.
void Engine::escalate_ladder(uint64_t generation) { (void)generation; }

}  // namespace norvale
