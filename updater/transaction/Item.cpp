/*
 * Drives an item step by step to its done or undone end, and repeats a call that fails because a
 * file is in use. Both loops sleep between tries and return the last error once the time slept
 * reaches the budget.
 */
#include "transaction/Item.h"

#include <algorithm>

DWORD RunSteps(CItem& item, bool back, ItemContext& context, const InUseWait& wait, Step& step) {
  DWORD pause = wait.firstPauseMs, waited = 0;
  bool announced = false;
  // Each state is left within a few steps; the bound only guards against a
  // disk that changes under our feet.
  for (int steps = 0; steps < 64; ++steps) {
    if (back ? item.IsUndone() : item.IsDone()) return ERROR_SUCCESS;
    const DWORD error = back ? item.StepBack(context, step) : item.StepForward(context, step);
    if (error == ERROR_SUCCESS) continue;
    if (!IsInUseError(error) || !item.MayWait() || waited >= wait.budgetMs) return error;
    if (!announced) {
      context.events.Note({TransactionEventKind::FileWaiting, item.Relative(), error});
      announced = true;
    }
    ::Sleep(pause);
    // The sum runs on across steps, so the budget covers the whole item. By default the pauses are
    // 100, 200, 400, 800, 1600, then 3200 ms; since the budget is tested before a pause, the last
    // one ends at 22300 ms.
    waited += pause;
    pause = std::min(pause * 2, wait.longestPauseMs);
  }
  step = back ? Step::Undo : Step::RenameIntoPlace;
  return ERROR_INVALID_STATE;
}

DWORD RetryWhileInUse(const InUseWait& wait, const std::function<DWORD()>& call) {
  DWORD pause = wait.firstPauseMs, waited = 0;
  for (;;) {
    const DWORD error = call();
    if (!IsInUseError(error) || waited >= wait.budgetMs) return error;
    ::Sleep(pause);
    waited += pause;
    pause = std::min(pause * 2, wait.longestPauseMs);
  }
}
