#pragma once

#include <chrono>
#include <functional>
#include <sys/types.h>

// Processes left behind by a program this process started: while it adopts
// them (as the child subreaper), what is orphaned anywhere below this process
// is reparented to it rather than to init, so that it can end them. Its own
// children are told apart from adopted ones by a record of every child it
// starts, made before anyone here can look for adopted ones; what the user
// opened through a detached program, in that program's session, is never
// taken for adopted.
namespace kestro::Orphans {

// Starts one child with `spawn` (0 with the child's id, or an error number)
// and notes it as this process's own before any adopted child is looked for,
// so that it is never reaped or signalled as one. SpawnPlan starts every
// child so. `ownSession`: the child leads a session of its own, whose
// programs are the user's.
int startOwn(const std::function<int(pid_t&)>& spawn, bool ownSession, pid_t& pid);

// What runs in the session is the user's, opened by a detached program that
// another launcher started (one on trial here, which said so). This
// process's own session is never spared.
void spareSession(pid_t session);

// From now on orphans below this process are reparented to it. False when the
// system refuses.
bool startAdopting();
// Orphans go to init again. The adopted ones still running are left to run,
// and reaped by a thread of their own when they end.
void stopAdopting();

// Ends what a program this process started left running once that program
// has ended: the processes of `group`, its process group (0 for none), and
// every adopted child but the user's, and what each leaves behind in turn.
// SIGTERM to all together; after `grace`, `beforeKill` runs and SIGKILL goes
// to what is left, and again to what they leave, for at most `killing`
// longer. The adopted ones that end are reaped. The program itself must
// still be an unreaped child here: that holds its group's id, so that no
// other process can come to have it. False when nothing was left.
bool endLeftovers(pid_t group, std::chrono::milliseconds grace, std::chrono::milliseconds killing,
                  const std::function<void()>& beforeKill);

}  // namespace kestro::Orphans
