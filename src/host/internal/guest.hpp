#pragma once
// How the reader tells that it runs as a container guest, for the host reader and its tests.

namespace orwen::host {

// Judged afresh at every call from the engines' files at the root (HOST_ROOT) and the first
// process's cgroup and environment (HOST_PROC); IsContainerGuest keeps the first judgement.
bool JudgeContainerGuest();

}  // namespace orwen::host
