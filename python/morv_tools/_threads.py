"""How many threads a dataset's read uses when its `threads` is left to the
default (None).

A read outside Dask uses every CPU the process may run on. Inside a Dask
task, Dask already keeps a thread (or a process) busy for each core it was
given, so a read that took every core for itself again would put several
threads on each core: there it reads on one thread. A task is recognised on
the threads of a distributed worker (distributed.get_worker() answers), on
the threads of the pools of Dask's threaded scheduler, and in the worker
processes of Dask's multiprocessing scheduler. Only modules already imported
are looked at, so a process without Dask never imports it here.
"""

from __future__ import annotations

import os
import sys
import threading

# The batch reader's own bound on threads.
MOST_THREADS = 1024


def default_threads() -> int:
    """The threads a read uses where none are asked for: 1 inside a Dask
    task, else the CPUs this process may run on (os.process_cpu_count())."""
    if in_dask_task():
        return 1
    return max(1, min(os.process_cpu_count() or 1, MOST_THREADS))


def in_dask_task() -> bool:
    """Whether this thread runs a task of a Dask scheduler that keeps the
    cores busy itself: a distributed worker, the threaded scheduler's pool,
    or a worker process of the multiprocessing scheduler."""
    distributed = sys.modules.get("distributed")
    if distributed is not None:
        try:
            distributed.get_worker()
        except ValueError:  # not on a worker's task
            pass
        else:
            return True
    threaded = sys.modules.get("dask.threaded")
    if threaded is not None and _on_a_pool_thread(threaded):
        return True
    # That scheduler's workers are child processes that import it to start.
    # (multiprocessing itself is not imported here: morv-info and most
    # sessions never need it, and it costs more than the rest of the package.)
    return "dask.multiprocessing" in sys.modules and sys.modules["multiprocessing"].parent_process() is not None


def _on_a_pool_thread(threaded: object) -> bool:
    """Whether the current thread is one of the threaded scheduler's pools'
    (the default pool, and those it makes for num_workers= or for calls from
    other threads)."""
    pools = [getattr(threaded, "default_pool", None)]
    for by_count in list(getattr(threaded, "pools", {}).values()):
        pools += list(by_count.values())
    return any(_is_pool_thread(pool) for pool in pools if pool is not None)


def _is_pool_thread(pool: object) -> bool:
    # A ThreadPoolExecutor names its threads "<prefix>_<n>", and adds a thread
    # to _threads only once it has started it: a task that thread takes at
    # once runs before it is listed, so the name decides as well.
    current = threading.current_thread()
    prefix = getattr(pool, "_thread_name_prefix", None)
    if prefix and current.name.startswith(f"{prefix}_"):
        return True
    return current in getattr(pool, "_threads", ())
