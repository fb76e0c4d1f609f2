#pragma once

#include <chrono>
#include <sys/types.h>
#include <vector>

// Processes left behind by a program this process started: while it adopts
// them (as the child subreaper), what is orphaned anywhere below this process
// is reparented to it rather than to init, so that it can end them. Its own
// children are told apart from adopted ones by a record of every child it
// starts; what a program it started detached leaves behind, in that
// program's session, is never taken for adopted.
namespace kestro::Orphans {

// Notes a child this process started (SpawnPlan does, for every child), and
// whether it leads a session of its own.
void started(pid_t pid, bool ownSession);

// From now on orphans below this process are reparented to it. False when the
// system refuses.
bool startAdopting();
// Orphans go to init again. The adopted ones still running are left to run,
// and reaped by a thread of their own when they end.
void stopAdopting();

// The children this process adopted, still running or not yet reaped; not
// what a program it started detached left, which is never ended here.
std::vector<pid_t> adopted();
// Reaps the adopted children that have ended.
void reapEnded();
// Ends every adopted child, and what each leaves behind in turn: SIGTERM,
// then SIGKILL to those still there after the grace; all are reaped. False
// when there were none.
bool endAdopted(std::chrono::milliseconds grace);

}  // namespace kestro::Orphans
