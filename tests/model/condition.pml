/*
 * A model of torqa::detail::condition_impl (src/condition.cpp), written to be
 * read beside it: every statement that mirrors the code names the function
 * and the numbered step it stands for. notify(all) is notify_one (all = 0) or
 * notify_all (all = 1); the waiter's return accounting is the common tail of
 * do_wait and do_timed_wait (account_for_return), numbered as in
 * do_timed_wait.
 *
 * Three waiters wait ROUNDS times each: every wait but the last is timed, the
 * last is timed or not. Two notifiers make NOTIFIES notifications each, each
 * a notify_one or a notify_all; the second then makes a final notify_all once
 * every waiter has registered for its last wait. A timed wait may time out
 * whenever the wake semaphore is empty. A time-out that the clock finds early
 * makes wait_until wait again from the same state, so it adds nothing.
 *
 * Steps that no other thread can observe are merged: enter_wait holds
 * m_admission_sem only for its one change; a section under m_counters_lock is
 * one step up to the point where it blocks on m_admission_sem, if it does.
 *
 * Checked over all interleavings (run.sh):
 *   - the counter properties, asserted wherever a counter changes:
 *       with a batch open, pending + registered = live waiters;
 *       with none open, registered = live waiters + departed;
 *   - a left-over unit causes at most one return, counted as departed or as
 *     a return of the open batch: `spare` counts the units on the wake
 *     semaphore that no batch is owed, a return with no batch open must take
 *     one of them, and at the end the semaphore holds exactly `spare` units;
 *   - no notification is lost: a notify_one made while more waiters are live
 *     than the open batch has wakes releases a unit; after a notify_all the
 *     open batch has a wake for every live waiter;
 *   - the overflow guard's subtraction does not underflow (every other one
 *     is tested by the code itself), and m_admission_sem is never released
 *     past its maximum;
 *   - end states: every batch closes, nobody stays in enter_wait, and the
 *     final notify_all lets every untimed waiter out;
 *   - progress: under weak fairness every run ends with all waiters and
 *     notifiers finished (ltl terminates; run with ROUNDS=1 to stay within
 *     seconds, the end states above cover the longer runs);
 *   - the free notify (notify 0) returns only where the core's steps would
 *     do nothing: no batch open, nobody registered but departed waiters,
 *     and no notification lost, at the instant it reads m_live_count.
 *
 * -DREJECTED builds the variant of do_timed_wait step 3.1 that also takes
 * one waiter out of m_registered_count. -DLAGGING builds a free notify that
 * reads a count which takes a waiter in only once it blocks on m_wake_sem
 * (do_wait 1), not when it registers: it misses a registration still in
 * progress. -DOUTCOMES drops the counter and notification assertions and
 * keeps what a caller would meet (hangs, underflows, batches left open), to
 * show what such a variant leads to.
 */

#ifndef ROUNDS
#define ROUNDS 2
#endif
#ifndef NOTIFIES
#define NOTIFIES 2
#endif
/* The overflow guard's threshold, small so that the guard runs. */
#ifndef GUARD_AT
#define GUARD_AT 2
#endif
#define NW 3

/* The core's kernel objects and counters. */
byte adm = 1;      /* m_admission_sem: count 1, maximum 1 */
byte wake = 0;     /* m_wake_sem */
bit lock = 0;      /* m_counters_lock */
byte departed = 0; /* m_departed_count */
byte registered = 0; /* m_registered_count */
byte pending = 0;  /* m_pending_wakes */

/* m_live_count: registered waiters that have not accounted for their return
 * (a live waiter is blocked or on its way out). */
short live = 0;
#ifdef LAGGING
short blocking = 0; /* the lagging count: live waiters that reached do_wait 1 */
#define free_count blocking
#else
#define free_count live
#endif

/* Observers, not part of the code. */
short spare = 0;   /* units on m_wake_sem that no batch is owed */
byte last_registered = 0; /* waiters registered for their last wait */
byte finished = 0; /* waiters and notifiers that have finished */

#ifdef OUTCOMES
#define observed(e) skip
#define counters_exact() skip
#define nothing_lost(all, wakes) skip
#define nothing_to_do() skip
#else
#define observed(e) assert(e)
#define counters_exact() \
    assert(pending == 0 || pending + registered == live); \
    assert(pending != 0 || registered == live + departed)
#define nothing_lost(all, wakes) \
    assert(all || wakes > 0 || live <= pending); \
    assert(!all || pending >= live)
/* What the core's steps would find where the free notify returns. */
#define nothing_to_do() \
    assert(pending == 0 && registered == departed); \
    nothing_lost(all, 0)
#endif

/* WaitForSingleObject(INFINITE) on a semaphore. */
#define take(sem) atomic { sem > 0 -> sem-- }

inline release_adm() {
    assert(adm == 0); /* ReleaseSemaphore past the maximum fails */
    adm = 1
}

inline notify(all, wakes) {
    if
    :: atomic { free_count == 0 -> nothing_to_do() }    /* notify 0: nobody live, returns */
    :: free_count != 0 ->                               /* notify 0: goes on */
        atomic {
            lock == 0 -> lock = 1;                      /* notify 1 */
            if
            :: pending != 0 ->                          /* notify 2 */
                if
                :: registered != 0 ->
                    if
                    :: all -> wakes = registered
                    :: else -> wakes = 1
                    fi;
                    pending = pending + wakes;
                    registered = registered - wakes
                :: else
                fi
            :: else ->
                adm > 0 -> adm--;                       /* notify 3.1, may block */
                if
                :: registered > departed ->             /* notify 3.2 */
                    if
                    :: departed != 0 ->
                        registered = registered - departed;
                        departed = 0
                    :: else
                    fi;
                    if
                    :: all -> wakes = registered
                    :: else -> wakes = 1
                    fi;
                    pending = wakes;
                    registered = registered - wakes
                :: else ->
                    release_adm()                       /* notify 3.3 */
                fi
            fi;
            counters_exact();
            nothing_lost(all, wakes);
            lock = 0                                    /* notify 4 */
        };
        if
        :: wakes != 0 -> wake = wake + wakes            /* notify 5 */
        :: else
        fi
    fi
}

proctype waiter(byte me)
{
    byte round = 0;
    bit timed;
    bit woken;
    byte was_pending;
    byte was_departed;
    bit guard;

    do
    :: round == ROUNDS -> break
    :: else ->
        atomic {
            adm > 0 ->                                  /* enter_wait 1, 3 */
            registered++;                               /* enter_wait 2 */
            live++;                                     /* enter_wait 2: m_live_count */
            if
            :: round == ROUNDS - 1 -> last_registered++
            :: else
            fi;
            counters_exact();
            if
            :: round < ROUNDS - 1 -> timed = 1
            :: else ->
                if
                :: timed = 1
                :: timed = 0
                fi
            fi
        }
#ifdef LAGGING
        blocking++;
#endif
        if
        :: !timed ->
            take(wake);                                 /* do_wait 1 */
            woken = 1
        :: else ->
            if                                          /* do_timed_wait 1 (wait_until) */
            :: atomic { wake > 0 -> wake--; woken = 1 } /* WAIT_OBJECT_0 */
            :: wake == 0                                /* WAIT_TIMEOUT, the clock reads the deadline */
            fi
        fi;
        atomic {
            lock == 0 -> lock = 1;                      /* do_timed_wait 2 */
            was_pending = pending;
            was_departed = departed;
            live--;                                     /* do_timed_wait 2: m_live_count */
#ifdef LAGGING
            blocking--;
#endif
            if
            :: was_pending != 0 ->
                if                                      /* do_timed_wait 3.1 */
                :: !woken && registered == 0 -> departed++
#ifdef REJECTED
                :: !woken && registered != 0 -> registered--
#endif
                :: else
                fi;
                if
                :: !woken -> spare++ /* the batch's unit stays */
                :: else
                fi;
                pending--;                              /* do_timed_wait 3.2 */
                if
                :: pending == 0 ->                      /* do_timed_wait 3.3 */
                    if
                    :: registered != 0 ->
                        release_adm();
                        was_pending = 0
                    :: else ->
                        if
                        :: departed != 0 -> departed = 0
                        :: else
                        fi
                    fi
                :: else
                fi
            :: else ->                                  /* do_timed_wait 4 */
                if
                :: woken -> observed(spare > 0); spare-- /* a left-over unit */
                :: else
                fi;
                departed++;
                guard = (departed == GUARD_AT)
            fi;
            counters_exact();
            if
            :: guard ->                                 /* do_timed_wait 4: overflow guard */
                adm > 0 -> adm--;                       /* may block */
                assert(registered >= departed);
                registered = registered - departed;
                release_adm();
                departed = 0;
                counters_exact()
            :: else
            fi;
            lock = 0                                    /* do_timed_wait 5 */
        }
        if
        :: was_pending == 1 ->                          /* do_timed_wait 6 */
            do
            :: was_departed > 0 ->
                atomic { wake > 0 -> wake--; spare--; observed(spare >= 0) };
                was_departed--
            :: else -> break
            od;
            release_adm()
        :: else
        fi;
        atomic { round++; timed = 0; woken = 0; was_pending = 0; was_departed = 0; guard = 0 }
    od;
    finished++
}

proctype notifier(bit final)
{
    byte n = 0;
    bit all;
    byte wakes;

    do
    :: n == NOTIFIES -> break
    :: else ->
        if
        :: all = 0
        :: all = 1
        fi;
        notify(all, wakes);
        atomic { n++; all = 0; wakes = 0 }
    od;
    if
    :: final ->
        last_registered == NW;
        notify(1, wakes)
    :: else
    fi;
    finished++
}

init {
    atomic {
        run waiter(0);
        run waiter(1);
        run waiter(2);
        run notifier(0);
        run notifier(1)
    }
    finished == NW + 2;
    assert(pending == 0 && adm == 1 && lock == 0 && live == 0);
    observed(registered == departed && wake == spare)
}

ltl terminates { <> (finished == NW + 2) }
